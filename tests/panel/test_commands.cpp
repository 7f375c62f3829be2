// Commands on a node that is up: SDO writes of the rate, setpoints, mode, group and
// TPDO enable; RPDOs for the output and the Vpp setpoint; and their icons and reports.
#include <string>
#include <vector>

#include "tests/panel/panel_test_support.h"

using namespace panel_test;

namespace {

// Operates the panel's controls on a node that is already up and checks the frames, the icons and
// the status rows. SetUp() ends with an empty frame list, so a test sees just the traffic of its
// own clicks. The icons follow a value through its life: gtk-apply after it was read from the
// node, gtk-cdrom once it is edited or not read, gtk-go-forward after sending and gtk-cancel after
// a failed SDO write. Error texts are looked at after refresh(), while icons and frames can be
// checked as soon as the click returns.
class Commands : public PanelTest {
protected:
    // The base comes first, since bring_up() needs the started plug-in and the attached node. If
    // its ASSERT fails, GoogleTest counts that as a fatal failure of SetUp() and skips the test
    // body.
    void SetUp() override {
        PanelTest::SetUp();
        bring_up();
    }
};

TEST_F(Commands, VppSetpointGoesOutAsRpdo2LittleEndian) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(vpp_spin), 225000);
    EXPECT_EQ(stock_of(vpp_icon), "gtk-cdrom");
    gtk_button_clicked(GTK_BUTTON(vpp_set_button));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].frame.identifier, 0x301u);
    // 225000 is 0x00036EE8, sent as E8 6E 03 00. The identifier is 0x300 plus node 1.
    EXPECT_EQ(tesk_test::frame_text(host.sent[0].frame), "301 E8 6E 03 00");
    EXPECT_EQ(host.sent[0].frame.flags, 0);
    EXPECT_EQ(stock_of(vpp_icon), "gtk-go-forward");
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Operational") << "no node error while operational";
}

struct PdoCase {
    const char *name;
    // The address of the widget variable, not its value: the cases are built before a fixture has
    // started the plug-in and created the widgets. The test dereferences it at the click.
    GtkWidget **button;
    // State byte of the heartbeat: 0x05 is operational, 0x7F pre-operational, 0x04 stopped.
    uint8_t heartbeat;
    const char *frame;
    bool node_error;
};
void PrintTo(const PdoCase &c, std::ostream *os) { *os << c.name; }

class PdoCommand : public Commands, public ::testing::WithParamInterface<PdoCase> {};

// The frame goes out in each state; a node that is not operational changes the report in row 0,
// not the sending.
TEST_P(PdoCommand, IsSentAndReportedWhenTheNodeIsNotOperational) {
    const PdoCase &c = GetParam();
    node.send_heartbeat_state(c.heartbeat, 0);
    refresh();
    gtk_button_clicked(GTK_BUTTON(*c.button));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(tesk_test::frame_text(host.sent[0].frame), c.frame);
    refresh();
    if (c.node_error) {
        EXPECT_EQ(status_text(0), "Invalid NMT state");
        EXPECT_EQ(status_colour(0), "Orange");
    } else {
        EXPECT_EQ(status_text(0), "NMT state:   Operational");
    }
}

// The Vpp case leaves the spin button alone, so it sends the value shown after the bring-up: F0 49
// 02 00 is 0x000249F0, 150000.
INSTANTIATE_TEST_SUITE_P(
    Pdos, PdoCommand,
    ::testing::Values(PdoCase{"on_operational", &output_on_button, 0x05, "201 01", false},
                      PdoCase{"on_pre_operational", &output_on_button, 0x7F, "201 01", true},
                      PdoCase{"off_stopped", &output_off_button, 0x04, "201 00", true},
                      PdoCase{"off_operational", &output_off_button, 0x05, "201 00", false},
                      PdoCase{"vpp_pre_operational", &vpp_set_button, 0x7F, "301 F0 49 02 00", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A PDO gets no answer, so the icon stands for the click and not for delivery; a frame the host
// refuses is reported in row 2 alone.
TEST_F(Commands, RefusedFrameIsReportedAndTheVppIconStillShowsSent) {
    host.refuse_next = 1;
    gtk_button_clicked(GTK_BUTTON(vpp_set_button));
    EXPECT_EQ(stock_of(vpp_icon), "gtk-go-forward");
    refresh();
    EXPECT_EQ(status_text(2), "Unable to send CAN data into the network");
    EXPECT_EQ(status_colour(2), "Orange");
}

TEST_F(Commands, RateIsWrittenAndItsIconTellsTheOutcome) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(rate_spin), 50);
    EXPECT_EQ(stock_of(rate_icon), "gtk-cdrom");
    gtk_button_clicked(GTK_BUTTON(rate_button));
    // The rate is a 16-bit value, low byte first: 50 is 0x0032.
    EXPECT_EQ(script(), std::vector<std::string>{"write 214F/00 32 00"});
    EXPECT_EQ(stock_of(rate_icon), "gtk-go-forward");

    node.abort_on(0x214F, 0, 0x06090030);
    gtk_button_clicked(GTK_BUTTON(rate_button));
    EXPECT_EQ(stock_of(rate_icon), "gtk-cancel");
    refresh();
    EXPECT_EQ(status_text(2), "Index 0x214F   subind 0x00   SDO abort code 0x06090030 received");

    node.silent_sdo = true;
    gtk_button_clicked(GTK_BUTTON(rate_button));
    EXPECT_EQ(stock_of(rate_icon), "gtk-cancel");
    refresh();
    // The icon was gtk-cancel already, so it is this text that tells the time-out from the earlier
    // abort.
    EXPECT_EQ(status_text(2), "Index 0x214F   subind 0x00   SDO transaction timeout");
}

TEST_F(Commands, RowSetWritesTheSetpointOfTheRowsDac) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(first_dac_spin), 9);  // rows show DACs 9 to 24
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(setpoint_spins[4]), 1234);
    EXPECT_EQ(stock_of(row_icons[4]), "gtk-cdrom");
    host.sent.clear();
    // Row index 4 with first DAC 9 is DAC 13, sub-index 0x0D, and 1234 is 0x04D2, sent as D2 04.
    // Row index 5 below is DAC 14.
    gtk_button_clicked(GTK_BUTTON(row_set_buttons[4]));
    EXPECT_EQ(script(), std::vector<std::string>{"write 2411/0D D2 04"});
    EXPECT_EQ(stock_of(row_icons[4]), "gtk-go-forward");
    EXPECT_EQ(node.get_u32(0x2411, 13), 1234u);

    node.abort_on(0x2411, 14, 0x06090030);
    gtk_button_clicked(GTK_BUTTON(row_set_buttons[5]));
    EXPECT_EQ(stock_of(row_icons[5]), "gtk-cancel");
    EXPECT_EQ(stock_of(row_icons[4]), "gtk-go-forward");
}

TEST_F(Commands, RowWithoutADacWritesSubindexZeroAndTheNodeDecides) {
    // Object 0x2141 holds the DAC numbers of group 1, so a 0 in its first slot leaves row 0
    // without a DAC once that group is chosen.
    node.set_u8(0x2141, 1, 0);
    gtk_combo_box_set_active(GTK_COMBO_BOX(group_combo), 1);
    host.sent.clear();
    gtk_button_clicked(GTK_BUTTON(row_set_buttons[0]));
    EXPECT_EQ(script(), std::vector<std::string>{"write 2411/00 00 00"});
    EXPECT_EQ(stock_of(row_icons[0]), "gtk-cancel") << "the node has no 0x2411 sub 0";
}

// The label names what the next click will do, so "Disable TPDO" means that they are on. The
// script is compared before the refused write, which turns the label all the same.
TEST_F(Commands, TpdoButtonTogglesTheEnableAndItsLabel) {
    ASSERT_EQ(label_of(tpdo_button), "Disable TPDO") << "the set-up enabled the TPDOs";
    gtk_button_clicked(GTK_BUTTON(tpdo_button));
    EXPECT_EQ(label_of(tpdo_button), "Enable TPDO ");
    gtk_button_clicked(GTK_BUTTON(tpdo_button));
    EXPECT_EQ(label_of(tpdo_button), "Disable TPDO");
    EXPECT_EQ(script(), (std::vector<std::string>{"write 6423/00 00", "write 6423/00 01"}));

    node.abort_on(0x6423, 0, 0x08000020);
    gtk_button_clicked(GTK_BUTTON(tpdo_button));
    EXPECT_EQ(label_of(tpdo_button), "Enable TPDO ") << "the label follows the flag, not the node";
}

TEST_F(Commands, ValueModeIsWrittenWithoutIconOrReadBack) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(values_combo), 2);
    // -1 means no active entry, and the panel writes mode 0 for it.
    gtk_combo_box_set_active(GTK_COMBO_BOX(values_combo), -1);
    EXPECT_EQ(script(), (std::vector<std::string>{"write 2423/00 02", "write 2423/00 00"}));
    EXPECT_EQ(stock_of(rate_icon), "gtk-apply");
}

TEST_F(Commands, GroupChoiceRenumbersTheRows) {
    gtk_combo_box_set_active(GTK_COMBO_BOX(group_combo), 2);
    // Three steps that depend on each other: the group is written, its 16 slots are read from
    // 0x2140 + group, here 0x2142, and the setpoints are read for the DACs found there. Slots 1 to
    // 16 of group 2 hold DACs 17 to 32, so the last reads run from 2411/11 to 2411/20.
    std::vector<std::string> expected = {"write 2140/00 02"};
    char line[32];
    for (int slot = 1; slot <= 16; ++slot) {
        g_snprintf(line, sizeof line, "read 2142/%02X", slot);
        expected.push_back(line);
    }
    for (int dac = 17; dac <= 32; ++dac) {
        g_snprintf(line, sizeof line, "read 2411/%02X", dac);
        expected.push_back(line);
    }
    EXPECT_EQ(script(), expected);
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(text_of(dac_number_entries[i]), std::to_string(17 + i));
        EXPECT_EQ(spin_value(setpoint_spins[i]), 117 + i);
        EXPECT_EQ(stock_of(row_icons[i]), "gtk-apply");
        // Measured values are not part of this read-back, so the renumbered rows have none yet.
        EXPECT_EQ(text_of(measured_entries[i]), "No data");
    }
    EXPECT_FALSE(sensitive(first_dac_spin));

    host.sent.clear();
    // The value is kept though the rows ignore it: when the group goes back to 0, they start at
    // 40.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(first_dac_spin), 40);
    EXPECT_EQ(text_of(dac_number_entries[0]), "17") << "the rows do not follow it in group mode";

    gtk_combo_box_set_active(GTK_COMBO_BOX(group_combo), 0);
    EXPECT_EQ(script(), std::vector<std::string>{"write 2140/00 00"}) << "setpoints are not read back";
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(text_of(dac_number_entries[i]), std::to_string(40 + i));
        EXPECT_EQ(spin_value(setpoint_spins[i]), 0);
        EXPECT_EQ(stock_of(row_icons[i]), "gtk-cdrom");
    }
    EXPECT_TRUE(sensitive(first_dac_spin));
}

TEST_F(Commands, FirstDacRenumbersAtOnceWithoutTraffic) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(first_dac_spin), 49);
    EXPECT_TRUE(host.sent.empty());
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(text_of(dac_number_entries[i]), std::to_string(49 + i));
        EXPECT_EQ(text_of(measured_entries[i]), "No data");
    }
    // The first byte is the DAC number and 0x0B the low byte of its value, 11. DAC 64 is row 64 -
    // 49 = 15.
    node.send_tpdo(1, {64, 0x0B, 0, 0, 0, 0, 0, 0}, 0);
    refresh();
    EXPECT_EQ(text_of(measured_entries[15]), "11") << "the last row shows DAC 64";
}

// After the abort no slots are read and the rows stay as they were, but the selector keeps showing
// the group that was asked for.
TEST_F(Commands, FailedGroupWriteLeavesTheRows) {
    node.abort_on(0x2140, 0, 0x06090030);
    gtk_combo_box_set_active(GTK_COMBO_BOX(group_combo), 3);
    EXPECT_EQ(script(), std::vector<std::string>{"write 2140/00 03"});
    EXPECT_EQ(combo_text(group_combo), "Group 3");
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(text_of(dac_number_entries[i]), std::to_string(1 + i));
        EXPECT_EQ(stock_of(row_icons[i]), "gtk-apply");
    }
    EXPECT_TRUE(sensitive(first_dac_spin));
}

TEST_F(Commands, SecondWriteWhileOneWaitsFailsAsBusy) {
    node.answer_delay_ticks = 5;
    bool clicked = false;
    clock.on_tick = [&](uint32_t) {
        if (clicked) return;
        // Set before the click, so that a further tick cannot click again.
        clicked = true;
        gtk_button_clicked(GTK_BUTTON(row_set_buttons[2]));  // inside the rate write's wait
    };
    gtk_button_clicked(GTK_BUTTON(rate_button));
    EXPECT_TRUE(clicked);
    EXPECT_EQ(stock_of(row_icons[2]), "gtk-cancel");
    EXPECT_EQ(stock_of(rate_icon), "gtk-go-forward");
    EXPECT_EQ(script(), std::vector<std::string>{"write 214F/00 14 00"}) << "the busy write sends nothing";
    refresh();
    // Row 2 is DAC 3, hence sub-index 0x03; the busy write fails with -10 at once, and the rate
    // write it interrupted still ends well.
    EXPECT_EQ(status_text(2), "Index 0x2411   subind 0x03   SDO transaction error: -10");
}

}  // namespace
