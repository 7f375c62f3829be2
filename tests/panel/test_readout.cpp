// "Read all (SDO)": what it reads in which order, where a failure stops it, the icons it
// leaves, and how the rows follow the group or the first DAC number.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/panel/panel_test_support.h"

using namespace panel_test;

namespace {

// Fixture that makes the reach of a read-out visible. Before each test it puts the "sent" icon on
// every group and row and gives the node values that differ from those on the panel. After a click
// on the button, an icon or spin with its old content shows a place the read-out did not get to.
class ReadOut : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        bring_up();
        // An output state that the unlock after the read-out leaves the output icon alone
        // for, so that the read-out's own icon stays visible.
        node.send_tpdo(4, {0xC0, 0xD4, 0x01, 0x00, 0x88, 0x13, 0x18, 3}, 0);  // 120000 mV, 5000 mV, 24 V
        // The frame carries its values low byte first: C0 D4 01 00 is 0x0001D4C0 = 120000, and 88
        // 13 is 0x1388 = 5000. The 120000 is also the old measured Vpp that must survive a failed
        // read in a later test.
        refresh();
        // Mark every group, so that an icon the read-out does not reach is seen unchanged.
        for (GtkWidget *icon : {rate_icon, vpp_icon, output_icon}) set_icon(icon, ICON_SENT);
        for (GtkWidget *icon : row_icons) set_icon(icon, ICON_SENT);
        // New values in the node, so that a group the read-out refreshes is seen changed.
        node.set_u16(0x214F, 0, 77);
        node.set_u32(0x6412, 1, 5000);
        node.set_u16(0x2411, 1, 999);
    }
    void read_all_clicked() { gtk_button_clicked(GTK_BUTTON(read_all_button)); }
    // Matches a whole log line exactly, with index and subindex in hex, and says nothing about
    // order. Tests that care about order search script() themselves.
    bool sent(const std::string &line) const {
        std::vector<std::string> s = script();
        return std::find(s.begin(), s.end(), line) != s.end();
    }
};

struct StopCase {
    const char *name;
    uint16_t index;
    uint8_t subindex;
    int value;  // -1: the node aborts the read
    // The line the log must end with. It names the failing object only where the failure stops the
    // read-out; otherwise it is the last measured value.
    const char *last_request;
    const char *rate, *vpp, *output;  // icons afterwards
    bool rows_read;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class ReadOutStops : public ReadOut, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ReadOutStops, AtTheFirstFailingGroup) {
    const StopCase &c = GetParam();
    // A value of 0 or more is answered normally, so a mode of 3 or a group of 5 tests the range
    // check, while -1 tests a refused read.
    if (c.value < 0) {
        node.abort_on(c.index, c.subindex, 0x06040047);
    } else {
        node.set_u8(c.index, c.subindex, (uint8_t)c.value);
    }
    read_all_clicked();

    // A refusal by the node adds no line of its own, so the failed read itself is the last line
    // when nothing follows it.
    EXPECT_EQ(script().back(), c.last_request);
    EXPECT_EQ(stock_of(rate_icon), c.rate);
    EXPECT_EQ(stock_of(vpp_icon), c.vpp);
    EXPECT_EQ(stock_of(output_icon), c.output);
    const bool rate_read = std::string(c.rate) == "gtk-apply";
    const bool vpp_read = std::string(c.vpp) == "gtk-apply";
    // The expected numbers follow from the icons: an applied group shows the value planted in
    // SetUp (77, 5000), any other keeps what the panel had before (20, 150000).
    EXPECT_EQ(spin_value(rate_spin), rate_read ? 77 : 20);
    EXPECT_EQ(spin_value(vpp_spin), vpp_read ? 5000 : 150000);
    EXPECT_EQ(spin_value(setpoint_spins[0]), c.rows_read ? 999 : 101);
    EXPECT_EQ(stock_of(row_icons[0]), c.rows_read ? "gtk-apply" : "gtk-go-forward");
    EXPECT_EQ(combo_text(values_combo), "Raw");
    EXPECT_EQ(combo_text(group_combo), "All DACs");
}

// Cases are in read order: mode, rate, Vpp, output, group, so each later group's failure leaves
// one more icon applied. The mode has no icon here and fails on the rate icon. A group failure
// leaves all three applied but the rows unread. The last two cases do not stop anything: the run
// still ends at subindex 0x10, DAC 16.
INSTANTIATE_TEST_SUITE_P(
    Groups, ReadOutStops,
    ::testing::Values(
        StopCase{"mode_above_2", 0x2423, 0, 3, "read 2423/00", "gtk-cancel", "gtk-go-forward", "gtk-go-forward", false},
        StopCase{"mode_aborted", 0x2423, 0, -1, "read 2423/00", "gtk-cancel", "gtk-go-forward", "gtk-go-forward", false},
        StopCase{"rate_aborted", 0x214F, 0, -1, "read 214F/00", "gtk-cancel", "gtk-go-forward", "gtk-go-forward", false},
        StopCase{"vpp_aborted", 0x6412, 1, -1, "read 6412/01", "gtk-apply", "gtk-cancel", "gtk-go-forward", false},
        StopCase{"output_aborted", 0x2011, 0, -1, "read 2011/00", "gtk-apply", "gtk-apply", "gtk-cancel", false},
        StopCase{"group_above_4", 0x2140, 0, 5, "read 2140/00", "gtk-apply", "gtk-apply", "gtk-apply", false},
        StopCase{"group_aborted", 0x2140, 0, -1, "read 2140/00", "gtk-apply", "gtk-apply", "gtk-apply", false},
        StopCase{"live_value_aborted", 0x2405, 1, -1, "read 2402/10", "gtk-apply", "gtk-apply", "gtk-apply", true},
        StopCase{"measured_value_aborted", 0x2402, 3, -1, "read 2402/10", "gtk-apply", "gtk-apply", "gtk-apply", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReadOut, FailedLiveValueReadsLeaveZeroOrTheOldValue) {
    node.abort_on(0x2405, 1, 0x06040047);
    node.abort_on(0x6402, 4, 0x06040047);
    // The byte is taken as signed: 0x80 is 128 - 256 = -128.
    node.set_u8(0x2405, 2, 0x80);
    read_all_clicked();
    refresh();
    EXPECT_EQ(text_of(vref_entry), "0");
    EXPECT_EQ(text_of(vpow_entry), "-128");
    EXPECT_EQ(text_of(vpp_entry), "120000") << "the old measured Vpp";
}

TEST_F(ReadOut, SilentNodeFailsEachLiveValueAndTheModeThenStops) {
    // The node's SDO server is silent, its heartbeat goes on through the time-outs: a
    // node lost meanwhile would take the Vpp icon back by itself.
    node.silent_sdo = true;
    for (int delay = 50; delay <= 400; delay += 50) node.send_heartbeat_state(5, delay);
    read_all_clicked();
    ASSERT_EQ(device_state.nmt_state, 5) << "the node was not lost";
    std::vector<std::string> expected;
    // The five live values fail one by one without stopping the read-out; the sixth read, the
    // mode, stops it. Each leaves a request and an abort with 05040000, the CANopen code for an
    // SDO time-out, so twelve lines in all.
    for (const char *object : {"2405/01", "2405/02", "6402/04", "6402/01", "6402/02", "2423/00"}) {
        expected.push_back(std::string("read ") + object);
        expected.push_back(std::string("abort ") + object + " 05040000");
    }
    EXPECT_EQ(script(), expected);
    for (GtkWidget *w : {vref_entry, vpow_entry, vpp_entry}) EXPECT_EQ(text_of(w), "N/D");
    for (GtkWidget *w : temperature_entries) EXPECT_EQ(text_of(w), "No data");
    EXPECT_EQ(stock_of(rate_icon), "gtk-cancel");
    EXPECT_EQ(stock_of(vpp_icon), "gtk-go-forward");
    refresh();
    EXPECT_NE(status_text(2).find("SDO transaction timeout"), std::string::npos) << status_text(2);
}

TEST_F(ReadOut, CalibratedModeReadsCalibratedValuesWithoutWritingTheMode) {
    node.set_u8(0x2423, 0, 2);
    read_all_clicked();
    EXPECT_EQ(combo_text(values_combo), "Calibr");
    EXPECT_TRUE(sent("read 2403/01"));
    EXPECT_TRUE(sent("read 2403/10"));
    EXPECT_FALSE(sent("read 2402/01"));
    EXPECT_TRUE(node.written.find({0x2423, 0}) == node.written.end()) << "handler blocked while set";
    EXPECT_EQ(channel_entry_of(1)->source, 2);
    refresh();
    // Texts are compared with their two trailing blanks. DAC 1 and DAC 16 have different values,
    // so a value in the wrong row would show.
    EXPECT_EQ(text_of(measured_entries[0]), "0.5000  ");
    EXPECT_EQ(text_of(measured_entries[15]), "8.0000  ");
}

TEST_F(ReadOut, GroupListFollowsTheNodeUpToItsFirstUnreadableSlot) {
    node.set_u8(0x2140, 0, 2);
    node.abort_on(0x2142, 5, tesk_test::kAbortNoSubindex);
    read_all_clicked();

    EXPECT_EQ(combo_text(group_combo), "Group 2");
    EXPECT_TRUE(node.written.find({0x2140, 0}) == node.written.end()) << "handler blocked while set";
    // The list of group 2 is object 0x2142. Slots 1 to 4 give DACs 17 to 20, slot 5 fails, and
    // rows 4 to 15 keep their former numbers 5 to 16.
    const int expected_dacs[PANEL_ROWS] = {17, 18, 19, 20, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(text_of(dac_number_entries[i]), std::to_string(expected_dacs[i]));
        EXPECT_EQ(stock_of(row_icons[i]), "gtk-apply") << "setpoint read for row " << i;
        EXPECT_EQ(spin_value(setpoint_spins[i]), 100 + expected_dacs[i]);
    }
    std::vector<std::string> s = script();
    auto first_list_read = std::find(s.begin(), s.end(), "read 2142/01");
    ASSERT_NE(first_list_read, s.end());
    // Offsets count from the read of slot 1, so [4] is slot 5, the failing one, and [5] is the
    // first setpoint, DAC 0x11 = 17.
    EXPECT_EQ(first_list_read[4], "read 2142/05");
    EXPECT_EQ(first_list_read[5], "read 2411/11") << "no slot after the failed one is read";
    EXPECT_FALSE(sensitive(first_dac_spin));
    refresh();
    EXPECT_EQ(text_of(measured_entries[0]), "1017");
    EXPECT_EQ(text_of(measured_entries[4]), "1005");
}

TEST_F(ReadOut, AllDacsRowsStartAtTheFirstDacNumber) {
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(first_dac_spin), 33);
    // Drops the frames sent up to here, so that those checked below come from the click.
    host.sent.clear();
    read_all_clicked();
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(device_state.row_dac[i], 33 + i);
        EXPECT_EQ(spin_value(setpoint_spins[i]), 133 + i);
    }
    // Subindexes are hex DAC numbers: the first row is 33 = 0x21, the last is 33 + 15 = 48 = 0x30.
    EXPECT_TRUE(sent("read 2411/21"));
    EXPECT_TRUE(sent("read 2402/30"));
    EXPECT_TRUE(sensitive(first_dac_spin));
}

TEST_F(ReadOut, FailedSetpointReadMarksItsRowAndStopsTheSetpoints) {
    // DAC 4 sits on row 3 because the rows start at DAC 1.
    node.abort_on(0x2411, 4, 0x06040047);
    read_all_clicked();
    EXPECT_EQ(stock_of(row_icons[2]), "gtk-apply");
    EXPECT_EQ(stock_of(row_icons[3]), "gtk-cancel");
    EXPECT_EQ(stock_of(row_icons[4]), "gtk-cdrom") << "cleared by the renumbering, not read";
    EXPECT_FALSE(sent("read 2411/05"));
    EXPECT_TRUE(sent("read 2402/10")) << "measured values are still read";
}

}  // namespace
