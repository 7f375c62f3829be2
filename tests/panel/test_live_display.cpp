// Live values from TPDOs in the read-only entries, the output controls that follow the
// reported output state, the unlock rules and the panel reset.
#include <string>
#include <vector>

#include "panel/live_display.h"
#include "tests/panel/panel_test_support.h"

using namespace panel_test;

namespace {

// Every test here starts from a panel that is already brought up, so the entries hold read-out
// values such as 1001 for channel 1 and a change can be told from a first display.
class LiveDisplay : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        bring_up();
    }
    // Refreshes after the send because the refresh turns the stored values into text. The payload
    // is little-endian: bytes 0 to 3 hold Vpp as a signed 32-bit value, 4 and 5 Vref as signed
    // 16-bit, 6 Vpow as signed 8-bit, and 7 the output state.
    void tpdo4(std::vector<uint8_t> bytes) {
        node.send_tpdo(4, std::move(bytes), 0);
        refresh();
    }
};

struct VoltageCase {
    std::vector<uint8_t> tpdo4;
    const char *vpp, *vref, *vpow;
};

TEST_F(LiveDisplay, VoltagesShowAsSignedIntegersOfTheirWidth) {
    // The bytes 40 E2 01 00 are 0x0001E240 = 123456 and 88 13 are 0x1388 = 5000. The first row
    // fails if a field is read as unsigned, and the last one holds the lowest 32-bit and 16-bit
    // values.
    const VoltageCase cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0}, "-1", "-1", "-128"},
        {{0x40, 0xE2, 0x01, 0x00, 0x88, 0x13, 0x18, 0}, "123456", "5000", "24"},
        {{0x00, 0x00, 0x00, 0x80, 0x00, 0x80, 0x7F, 0}, "-2147483648", "-32768", "127"},
    };
    for (const VoltageCase &c : cases) {
        tpdo4(c.tpdo4);
        EXPECT_EQ(text_of(vpp_entry), c.vpp);
        EXPECT_EQ(text_of(vref_entry), c.vref);
        EXPECT_EQ(text_of(vpow_entry), c.vpow);
        // Zero means the refresh has shown the frame, unlike the 255 that blocks the display after
        // a panel reset.
        EXPECT_EQ(device_state.new_tpdo4, 0);
    }
    // TPDO3 carries two signed 32-bit temperatures, low byte first: F9 FF FF FF is -7 and 2A 00 00
    // 00 is 42.
    node.send_tpdo(3, {0xF9, 0xFF, 0xFF, 0xFF, 0x2A, 0x00, 0x00, 0x00}, 0);
    refresh();
    EXPECT_EQ(text_of(temperature_entries[0]), "-7");
    EXPECT_EQ(text_of(temperature_entries[1]), "42");
}

// A TPDO1 holds two records of a channel byte followed by a signed 24-bit value, so 02 D6 FF FF
// gives channel 2 the value -42. A TPDO2 holds one 32-bit float followed by the channel byte,
// which is why five bytes are enough.
TEST_F(LiveDisplay, ChannelValuesShowRawAsIntegerAndCalibratedWithFourDecimals) {
    node.send_tpdo(1, {0x02, 0xD6, 0xFF, 0xFF, 0x05, 0xFF, 0xFF, 0x7F}, 0);  // ch 2: -42, ch 5: 8388607
    node.send_tpdo(2, {0x00, 0x00, 0xC0, 0x3F, 0x03, 0, 0, 0}, 0);            // ch 3: 1.5f
    node.send_tpdo(2, {0x00, 0x00, 0x48, 0xC3, 0x04}, 0);                     // ch 4: -200.0f, 5 bytes
    refresh();
    EXPECT_EQ(text_of(measured_entries[1]), "-42");
    // Calibrated text is padded on the right to eight characters; -200.0000 already has nine and
    // gets no padding.
    EXPECT_EQ(text_of(measured_entries[2]), "1.5000  ");
    EXPECT_EQ(text_of(measured_entries[3]), "-200.0000");
    EXPECT_EQ(text_of(measured_entries[4]), "8388607");
    EXPECT_EQ(text_of(measured_entries[0]), "1001") << "a channel with nothing new keeps its text";
    // A source of 0 means that the channel has nothing waiting to be shown.
    for (int channel : {2, 3, 4, 5}) EXPECT_EQ(channel_entry_of(channel)->source, 0);
}

TEST_F(LiveDisplay, RowsSharingADacBothShowItAndRowsWithoutADacShowNothing) {
    // Object 0x2141 lists the DACs of group 1, one subindex per row. Rows 0 and 1 share DAC 7,
    // while 0 and 65 lie just outside the usable numbers on either side.
    node.set_u8(0x2141, 1, 7);
    node.set_u8(0x2141, 2, 7);
    node.set_u8(0x2141, 3, 0);
    node.set_u8(0x2141, 4, 65);
    gtk_combo_box_set_active(GTK_COMBO_BOX(group_combo), 1);
    EXPECT_EQ(text_of(dac_number_entries[2]), "0");
    EXPECT_EQ(text_of(dac_number_entries[3]), "65");

    // The second record names channel 0 with the value 1. It must not reach row 2, whose DAC
    // number is 0.
    node.send_tpdo(1, {0x07, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, 0);  // ch 7: 99
    refresh();
    // Both rows have to be served before the channel's source is cleared; clearing it at the first
    // match would leave row 1 with its old text.
    EXPECT_EQ(text_of(measured_entries[0]), "99");
    EXPECT_EQ(text_of(measured_entries[1]), "99");
    EXPECT_EQ(channel_entry_of(7)->source, 0);

    gtk_button_clicked(GTK_BUTTON(read_all_button));
    refresh();
    EXPECT_EQ(text_of(measured_entries[2]), "No data");
    EXPECT_EQ(text_of(measured_entries[3]), "No data");
    // Subindex 0x41 is 65. Rows 2 and 3 must be skipped both for measured values (0x2402) and for
    // setpoints (0x2411).
    for (const std::string &line : script()) {
        EXPECT_NE(line, "read 2402/00");
        EXPECT_NE(line, "read 2402/41");
        EXPECT_NE(line, "read 2411/00");
        EXPECT_NE(line, "read 2411/41");
    }
}

TEST_F(LiveDisplay, BlockedFlagsKeepThePlaceholdersUntilTheNextReadOut) {
    reset_panel();
    // These bytes give Vpp 10000, Vref 100 and Vpow 12, all different from what the node answers
    // over SDO, so the source of a displayed value can be recognised.
    tpdo4({0x10, 0x27, 0x00, 0x00, 0x64, 0x00, 0x0C, 0x00});
    node.send_tpdo(1, {0x01, 0x05, 0x00, 0x00, 0, 0, 0, 0}, 0);
    refresh();
    EXPECT_EQ(device_state.tpdo4_dword, 10000) << "stored all the same";
    // The value 255 blocks the display: a frame that arrives now updates the stored values but
    // does not lift the block.
    EXPECT_EQ(device_state.new_tpdo4, 255);
    EXPECT_EQ(text_of(vpp_entry), "N/D");
    EXPECT_EQ(text_of(vref_entry), "N/D");
    EXPECT_EQ(text_of(measured_entries[0]), "No data");

    gtk_button_clicked(GTK_BUTTON(read_all_button));
    refresh();
    // The read-out lifts the block and shows the node's SDO values, not the 10000 and 100 received
    // while blocked.
    EXPECT_EQ(text_of(vpp_entry), "120000");
    EXPECT_EQ(text_of(vref_entry), "5000");
    EXPECT_EQ(text_of(measured_entries[0]), "1001");
}

struct OutputCase {
    const char *name;
    // Goes into byte 7 of TPDO4. The two flags below are the expected sensitivity of the On button
    // and of the Vpp controls; Off stays usable in all four cases.
    uint8_t state;
    bool on, vpp;
    const char *icon;
};
// GoogleTest finds this overload by argument type and prints the case name in place of a raw byte
// dump.
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class OutputState : public LiveDisplay, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputState, ControlsAndIconFollowTheReportedState) {
    const OutputCase &c = GetParam();
    // The controls are updated only when the state changes, so the "off" case first reports state
    // 1 to make the 0 a real change.
    if (c.state == 0) tpdo4({0, 0, 0, 0, 0, 0, 0, 1});  // come from another state
    set_icon(output_icon, ICON_READ);                    // seen again if the state leaves it
    tpdo4({0, 0, 0, 0, 0, 0, 0, c.state});
    EXPECT_TRUE(sensitive(output_off_button));
    EXPECT_EQ(sensitive(output_on_button), c.on);
    EXPECT_EQ(sensitive(vpp_spin), c.vpp);
    EXPECT_EQ(sensitive(vpp_set_button), c.vpp);
    EXPECT_EQ(stock_of(output_icon), c.icon);
}

// State 3 has no icon of its own, so the gtk-apply expected for it is the mark set by the test.
// Vpp can be set only in state 1.
INSTANTIATE_TEST_SUITE_P(States, OutputState,
                         ::testing::Values(OutputCase{"off", 0, true, false, "gtk-cdrom"},
                                           OutputCase{"on", 1, false, true, "gtk-yes"},
                                           OutputCase{"stopped", 2, false, false, "gtk-stop"},
                                           OutputCase{"unknown", 3, false, false, "gtk-apply"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveDisplay, UnchangedOutputStateLeavesTheControlsAlone) {
    tpdo4({0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_EQ(stock_of(output_icon), "gtk-yes");
    // The icon and the disabled spin button are marks that contradict state 1. Any update of the
    // output controls would overwrite them.
    set_icon(output_icon, ICON_READ);
    gtk_widget_set_sensitive(vpp_spin, FALSE);
    // The bytes A0 86 01 00 are 0x000186A0 = 100000. Only Vpp is new here, which shows that the
    // voltages are refreshed independently of the output state.
    tpdo4({0xA0, 0x86, 0x01, 0x00, 0, 0, 0, 1});
    EXPECT_EQ(text_of(vpp_entry), "100000");
    EXPECT_EQ(stock_of(output_icon), "gtk-apply");
    EXPECT_FALSE(sensitive(vpp_spin));
}

TEST_F(LiveDisplay, UnlockFollowsTheGroupModeForTheFirstDacSpin) {
    // The first DAC number has a meaning only for "All DACs" (entry 0), so the unlock after an
    // operation must leave its spin button locked while a group is chosen.
    gtk_combo_box_set_active(GTK_COMBO_BOX(group_combo), 2);
    gtk_button_clicked(GTK_BUTTON(read_all_button));
    EXPECT_EQ(combo_text(group_combo), "Group 2");
    EXPECT_FALSE(sensitive(first_dac_spin));
    EXPECT_TRUE(sensitive(group_combo));

    gtk_combo_box_set_active(GTK_COMBO_BOX(group_combo), 0);
    gtk_button_clicked(GTK_BUTTON(read_all_button));
    EXPECT_TRUE(sensitive(first_dac_spin));
}

TEST_F(LiveDisplay, PanelResetReturnsValuesRowsAndStatusToTheirStartState) {
    tpdo4({0, 0, 0, 0, 0, 0, 0, 1});
    // Fills the status list with something to clear; otherwise the empty rows expected below could
    // pass without the reset doing anything.
    node.send_emergency(0x8181, 0x11, 0);
    refresh();
    // The Vpp setpoint and its icon are changed because the reset must keep them, unlike the
    // output and rate icons.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(vpp_spin), 1000);
    set_icon(vpp_icon, ICON_SENT);

    reset_panel();
    for (GtkWidget *w : {vref_entry, vpow_entry, vpp_entry}) {
        EXPECT_EQ(text_of(w), "N/D");
        EXPECT_FALSE(sensitive(w));
    }
    for (GtkWidget *w : temperature_entries) {
        EXPECT_EQ(text_of(w), "No data");
        EXPECT_FALSE(sensitive(w));
    }
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(text_of(measured_entries[i]), "No data");
        EXPECT_EQ(text_of(dac_number_entries[i]), "0");
        EXPECT_EQ(stock_of(row_icons[i]), "gtk-cdrom");
        EXPECT_EQ(device_state.row_dac[i], 0);
        // The bring-up read 100 plus the DAC number into each row, so row 0 holds 101.
        EXPECT_EQ(spin_value(setpoint_spins[i]), 101 + i) << "setpoints are left alone";
    }
    for (int c = 1; c <= CHANNELS; ++c) {
        EXPECT_EQ(channel_entry_of(c)->raw, 0);
        EXPECT_EQ(channel_entry_of(c)->source, 0);
    }
    EXPECT_EQ(stock_of(output_icon), "gtk-cdrom");
    EXPECT_EQ(stock_of(rate_icon), "gtk-cdrom");
    EXPECT_EQ(stock_of(vpp_icon), "gtk-go-forward") << "left alone";
    EXPECT_EQ(spin_value(vpp_spin), 1000);
    EXPECT_EQ(label_of(tpdo_button), "Disable TPDO");
    EXPECT_TRUE(sensitive(output_on_button));
    EXPECT_TRUE(sensitive(output_off_button));
    EXPECT_FALSE(sensitive(vpp_set_button));
    EXPECT_EQ(device_state.device_verified, 0);
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(status_text(row), "");
        EXPECT_EQ(status_colour(row), "gray100");
    }

    // The first tick must still leave the node row empty; the node state appears only with the
    // second.
    clock.tick(1);
    EXPECT_EQ(status_text(0), "");
    clock.tick(1);
    EXPECT_EQ(status_text(0), "NMT state:   Uncertain") << "on the second tick after the reset";
    EXPECT_EQ(status_colour(0), "LightBlue");
}

// A node that is gone (heartbeat watchdog ran out) or that reset itself (boot-up
// while checked) leaves nothing in the panel that looks like a current reading.
struct GoneCase {
    const char *name;
    bool reboot;            // boot-up message; otherwise the heartbeats stop
    const char *node_row;   // the node row once it is shown
    const char *node_colour;
    bool still_checked;     // device_verified afterwards, and the commands usable
};
void PrintTo(const GoneCase &c, std::ostream *os) { *os << c.name; }

class GoneNode : public LiveDisplay, public ::testing::WithParamInterface<GoneCase> {
protected:
    // The output on at 5000 mV, temperatures, Vref, Vpow and a channel value shown.
    void show_live_values() {
        node.send_tpdo(4, {0x88, 0x13, 0x00, 0x00, 0x10, 0x27, 0x18, 0x01}, 0);  // Vpp 5000, Vref 10000, Vpow 24, on
        node.send_tpdo(3, {0x1F, 0x00, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00}, 0);  // 31, 33 degrees
        node.send_tpdo(1, {0x01, 0x39, 0x30, 0x00, 0x02, 0x40, 0x00, 0x00}, 0);  // ch 1: 12345, ch 2: 64
        refresh();
        // These checks make sure that real values are on screen first, since placeholders that
        // were never replaced would satisfy the later expectations too. The ASSERT macros need a
        // function returning void.
        ASSERT_EQ(text_of(vpp_entry), "5000");
        ASSERT_EQ(text_of(temperature_entries[0]), "31");
        ASSERT_EQ(text_of(measured_entries[0]), "12345");
        ASSERT_EQ(stock_of(output_icon), "gtk-yes");
        ASSERT_TRUE(sensitive(vpp_set_button));
    }
    // Ends with a refresh on both paths. The watchdog path checks the stored state before it,
    // which separates a watchdog that did not fire from a display that did not follow.
    void lose_node(const GoneCase &c) {
        if (c.reboot) {
            node.send_bootup(0);
            refresh();
        } else {
            clock.tick(61);  // the watchdog's 1200 ms without a heartbeat
            ASSERT_EQ(device_state.nmt_state, NMT_STATE_LOST);
            refresh();
        }
    }
};

TEST_P(GoneNode, ValuesAndOutputGoBackToTheirPlaceholdersUntilNewTpdos) {
    const GoneCase &c = GetParam();
    show_live_values();
    lose_node(c);

    EXPECT_EQ(text_of(vpp_entry), "N/D");
    EXPECT_EQ(text_of(vref_entry), "N/D");
    EXPECT_EQ(text_of(vpow_entry), "N/D");
    EXPECT_EQ(text_of(temperature_entries[0]), "No data");
    EXPECT_EQ(text_of(temperature_entries[1]), "No data");
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(text_of(measured_entries[i]), "No data") << "row " << i;
        EXPECT_EQ(text_of(dac_number_entries[i]), std::to_string(i + 1)) << "the rows keep their DACs";
    }
    EXPECT_EQ(stock_of(output_icon), "gtk-cdrom");
    EXPECT_FALSE(sensitive(vpp_spin));
    EXPECT_FALSE(sensitive(vpp_set_button));
    // A node lost by the watchdog stays verified, so its commands remain usable; a boot-up clears
    // the verification and locks them. Find is usable in both cases, as it is the way back.
    EXPECT_EQ(sensitive(output_on_button), c.still_checked);
    EXPECT_EQ(sensitive(output_off_button), c.still_checked);
    EXPECT_EQ(status_text(0), c.node_row);
    EXPECT_EQ(status_colour(0), c.node_colour);
    EXPECT_EQ(device_state.device_verified, c.still_checked ? 1 : 0);
    EXPECT_EQ(sensitive(read_all_button), c.still_checked);
    EXPECT_EQ(sensitive(setpoint_spins[0]), c.still_checked);
    EXPECT_TRUE(sensitive(bringup_button));

    // Nothing shows again by itself: a later refresh keeps the placeholders.
    refresh();
    EXPECT_EQ(text_of(vpp_entry), "N/D");
    EXPECT_EQ(text_of(measured_entries[0]), "No data");

    // New TPDOs of the node are its current readings and show as they come.
    node.send_tpdo(4, {0x00, 0x00, 0x00, 0x00, 0x10, 0x27, 0x17, 0x00}, 0);  // Vpp 0, Vpow 23, off
    node.send_tpdo(1, {0x02, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0);  // ch 2: 7
    refresh();
    EXPECT_EQ(text_of(vpp_entry), "0");
    EXPECT_EQ(text_of(vpow_entry), "23");
    EXPECT_EQ(text_of(measured_entries[1]), "7");
    // The 12345 shown before the loss must not return when another channel reports.
    EXPECT_EQ(text_of(measured_entries[0]), "No data") << "channel 1 sent nothing new";
    EXPECT_EQ(text_of(temperature_entries[0]), "No data") << "no TPDO3 yet";
}

// The icons of the setpoint rows and of Vpp say whether the panel shows what the node
// holds. Once the node is lost or has reset itself they go back to what they show before
// a read-out, whatever they showed; the setpoints stay in their spin buttons, to be sent
// again, and the other groups' icons are left to their own rules.
TEST_P(GoneNode, SetpointAndVppIconsGoBackToTheirStateBeforeAReadOut) {
    const GoneCase &c = GetParam();
    // A second read-out with setpoint 1000 in channel 1 and Vpp 5000 mV; the setpoint of
    // channel 16, in the last row, cannot be read.
    node.set_u16(0x2411, 1, 1000);
    node.set_u32(0x6412, 1, 5000);
    node.abort_on(0x2411, 16, tesk_test::kAbortNoObject);
    gtk_button_clicked(GTK_BUTTON(read_all_button));
    // Row 1 sent and accepted, row 2 changed in the panel and not sent.
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(setpoint_spins[1]), 2000);
    gtk_button_clicked(GTK_BUTTON(row_set_buttons[1]));
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(setpoint_spins[2]), 3000);
    show_live_values();

    const char *const before[PANEL_ROWS] = {
        "gtk-apply", "gtk-go-forward", "gtk-cdrom", "gtk-apply",  // rows 0 to 3
        "gtk-apply", "gtk-apply",      "gtk-apply", "gtk-apply",
        "gtk-apply", "gtk-apply",      "gtk-apply", "gtk-apply",
        "gtk-apply", "gtk-apply",      "gtk-apply", "gtk-cancel",  // rows 12 to 15
    };
    for (int i = 0; i < PANEL_ROWS; ++i) ASSERT_EQ(stock_of(row_icons[i]), before[i]) << "row " << i;
    ASSERT_EQ(stock_of(vpp_icon), "gtk-apply");
    ASSERT_EQ(spin_value(setpoint_spins[0]), 1000);
    ASSERT_EQ(spin_value(vpp_spin), 5000);

    lose_node(c);

    for (int i = 0; i < PANEL_ROWS; ++i) EXPECT_EQ(stock_of(row_icons[i]), "gtk-cdrom") << "row " << i;
    EXPECT_EQ(stock_of(vpp_icon), "gtk-cdrom");
    EXPECT_EQ(stock_of(rate_icon), "gtk-apply") << "the TPDO settings' icon keeps its last read";
    EXPECT_EQ(stock_of(output_icon), "gtk-cdrom") << "no output state reported since";
    // Row 15 was cleared for the read-out that then failed.
    const int setpoints[PANEL_ROWS] = {1000, 2000, 3000, 104, 105, 106, 107, 108,
                                       109,  110,  111,  112, 113, 114, 115, 0};
    for (int i = 0; i < PANEL_ROWS; ++i) EXPECT_EQ(spin_value(setpoint_spins[i]), setpoints[i]) << "row " << i;
    EXPECT_EQ(spin_value(vpp_spin), 5000);

    // The node's TPDOs after the loss show again, but do not bring a tick back: only a
    // read-out does.
    node.send_tpdo(4, {0x88, 0x13, 0x00, 0x00, 0x10, 0x27, 0x18, 0x00}, 0);
    node.send_heartbeat_state(5, 0);
    refresh();
    EXPECT_EQ(text_of(vpp_entry), "5000");
    EXPECT_EQ(stock_of(vpp_icon), "gtk-cdrom");
    EXPECT_EQ(stock_of(row_icons[0]), "gtk-cdrom");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, GoneNode,
    ::testing::Values(GoneCase{"watchdog", false, "NMT state:   Uncertain", "LightBlue", true},
                      GoneCase{"bootup", true, "NMT state:   Bootup", "Green", false}),
    [](const auto &info) { return std::string(info.param.name); });

// A checked node resets itself, sends a few heartbeats and falls silent: its stale
// values are blanked and its commands locked at the boot-up, and the watchdog, reloaded
// by the boot-up and by each heartbeat, shows it lost 1200 ms after the last one.
TEST_F(GoneNode, RebootedNodeThatFallsSilentIsShownLost) {
    show_live_values();
    node.send_bootup(0);
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Bootup");
    EXPECT_EQ(status_colour(0), "Green");
    EXPECT_EQ(text_of(vpp_entry), "N/D");
    EXPECT_EQ(text_of(measured_entries[0]), "No data");
    EXPECT_EQ(device_state.device_verified, 0);
    EXPECT_FALSE(sensitive(read_all_button));
    EXPECT_FALSE(sensitive(setpoint_spins[0]));
    EXPECT_FALSE(sensitive(nmt_combo));

    for (int i = 0; i < 3; ++i) {
        clock.tick(50);  // a heartbeat every second, within the watchdog's 1200 ms
        node.send_heartbeat_state(0x7F, 0);
    }
    const uint32_t last_heartbeat = clock.now();
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Pre-operational");
    EXPECT_EQ(status_colour(0), "Green");

    // Silence: the node counts as lost on the 61st tick after the last heartbeat, and
    // the next refresh shows it.
    clock.tick(int(last_heartbeat + 60 - clock.now()));
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_PRE_OPERATIONAL) << "one tick before the watchdog runs out";
    EXPECT_EQ(status_text(0), "NMT state:   Pre-operational");
    clock.tick(1);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_LOST);
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Uncertain");
    EXPECT_EQ(status_colour(0), "LightBlue");

    // Still blanked and locked; later silence leaves the row as it is.
    clock.tick(200);
    EXPECT_EQ(status_text(0), "NMT state:   Uncertain");
    EXPECT_EQ(status_colour(0), "LightBlue");
    EXPECT_EQ(text_of(vpp_entry), "N/D");
    EXPECT_FALSE(sensitive(read_all_button));
    EXPECT_TRUE(sensitive(bringup_button));
}

TEST_F(GoneNode, RebootedNodeStaysWatchedAndFindChecksItAgain) {
    show_live_values();
    node.send_bootup(0);
    refresh();
    ASSERT_EQ(device_state.device_verified, 0);
    EXPECT_EQ(device_state.heartbeat_period_ms, 1200) << "the watchdog goes on after the reset";

    host.sent.clear();
    node.sdo_log.clear();
    gtk_button_clicked(GTK_BUTTON(bringup_button));
    EXPECT_EQ(device_state.device_verified, 1);
    EXPECT_EQ(device_state.heartbeat_period_ms, 1200);
    refresh();
    EXPECT_EQ(text_of(vpp_entry), "120000") << "the read-out of the new bring-up shows";
    EXPECT_TRUE(sensitive(read_all_button));
    EXPECT_EQ(stock_of(row_icons[0]), "gtk-apply") << "the rows read back again";
    EXPECT_EQ(stock_of(vpp_icon), "gtk-apply");
}

TEST_F(GoneNode, ABootUpDuringALockedOperationLeavesTheControlsToItsUnlock) {
    show_live_values();
    // Imitates a handler in the middle of an operation. The boot-up may blank the values at once,
    // but enabling controls now would let the user start a second operation inside the first.
    device_state.host_lock_depth = 1;  // a handler holds the host lock and waits
    lock_controls();
    node.send_bootup(0);
    refresh();
    EXPECT_EQ(text_of(vpp_entry), "N/D");
    EXPECT_FALSE(sensitive(bringup_button)) << "the handler's unlock decides";
    device_state.host_lock_depth = 0;
    // The unlock applies what the boot-up left behind: the node is no longer verified, so Find
    // opens and Read all stays locked.
    unlock_controls();
    EXPECT_TRUE(sensitive(bringup_button));
    EXPECT_FALSE(sensitive(read_all_button));
}

TEST_F(GoneNode, HeartbeatsAfterTheLossBringTheOperationalStateBackButNoOldValue) {
    show_live_values();
    clock.tick(61);
    refresh();
    // State 5 is Operational in the CANopen heartbeat. It restores the node row, but Vpp needs a
    // new TPDO4 or a read-out before it shows a number again.
    node.send_heartbeat_state(5, 0);
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Operational");
    EXPECT_EQ(text_of(vpp_entry), "N/D");
    EXPECT_EQ(device_state.device_verified, 1);
}

}  // namespace
