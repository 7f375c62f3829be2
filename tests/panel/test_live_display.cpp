// Live values from TPDOs in the read-only entries, the output controls that follow the
// reported output state, the unlock rules and the panel reset.
#include <string>
#include <vector>

#include "panel/live_display.h"
#include "tests/panel/panel_test_support.h"

using namespace panel_test;

namespace {

class LiveDisplay : public PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        bring_up();
    }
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
        EXPECT_EQ(device_state.new_tpdo4, 0);
    }
    node.send_tpdo(3, {0xF9, 0xFF, 0xFF, 0xFF, 0x2A, 0x00, 0x00, 0x00}, 0);
    refresh();
    EXPECT_EQ(text_of(temperature_entries[0]), "-7");
    EXPECT_EQ(text_of(temperature_entries[1]), "42");
}

TEST_F(LiveDisplay, ChannelValuesShowRawAsIntegerAndCalibratedWithFourDecimals) {
    node.send_tpdo(1, {0x02, 0xD6, 0xFF, 0xFF, 0x05, 0xFF, 0xFF, 0x7F}, 0);  // ch 2: -42, ch 5: 8388607
    node.send_tpdo(2, {0x00, 0x00, 0xC0, 0x3F, 0x03, 0, 0, 0}, 0);            // ch 3: 1.5f
    node.send_tpdo(2, {0x00, 0x00, 0x48, 0xC3, 0x04}, 0);                     // ch 4: -200.0f, 5 bytes
    refresh();
    EXPECT_EQ(text_of(measured_entries[1]), "-42");
    EXPECT_EQ(text_of(measured_entries[2]), "1.5000  ");
    EXPECT_EQ(text_of(measured_entries[3]), "-200.0000");
    EXPECT_EQ(text_of(measured_entries[4]), "8388607");
    EXPECT_EQ(text_of(measured_entries[0]), "1001") << "a channel with nothing new keeps its text";
    for (int channel : {2, 3, 4, 5}) EXPECT_EQ(channel_entry_of(channel)->source, 0);
}

TEST_F(LiveDisplay, RowsSharingADacBothShowItAndRowsWithoutADacShowNothing) {
    node.set_u8(0x2141, 1, 7);
    node.set_u8(0x2141, 2, 7);
    node.set_u8(0x2141, 3, 0);
    node.set_u8(0x2141, 4, 65);
    gtk_combo_box_set_active(GTK_COMBO_BOX(group_combo), 1);
    EXPECT_EQ(text_of(dac_number_entries[2]), "0");
    EXPECT_EQ(text_of(dac_number_entries[3]), "65");

    node.send_tpdo(1, {0x07, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, 0);  // ch 7: 99
    refresh();
    EXPECT_EQ(text_of(measured_entries[0]), "99");
    EXPECT_EQ(text_of(measured_entries[1]), "99");
    EXPECT_EQ(channel_entry_of(7)->source, 0);

    gtk_button_clicked(GTK_BUTTON(read_all_button));
    refresh();
    EXPECT_EQ(text_of(measured_entries[2]), "No data");
    EXPECT_EQ(text_of(measured_entries[3]), "No data");
    for (const std::string &line : script()) {
        EXPECT_NE(line, "read 2402/00");
        EXPECT_NE(line, "read 2402/41");
        EXPECT_NE(line, "read 2411/00");
        EXPECT_NE(line, "read 2411/41");
    }
}

TEST_F(LiveDisplay, BlockedFlagsKeepThePlaceholdersUntilTheNextReadOut) {
    reset_panel();
    tpdo4({0x10, 0x27, 0x00, 0x00, 0x64, 0x00, 0x0C, 0x00});
    node.send_tpdo(1, {0x01, 0x05, 0x00, 0x00, 0, 0, 0, 0}, 0);
    refresh();
    EXPECT_EQ(device_state.tpdo4_dword, 10000) << "stored all the same";
    EXPECT_EQ(device_state.new_tpdo4, 255);
    EXPECT_EQ(text_of(vpp_entry), "N/D");
    EXPECT_EQ(text_of(vref_entry), "N/D");
    EXPECT_EQ(text_of(measured_entries[0]), "No data");

    gtk_button_clicked(GTK_BUTTON(read_all_button));
    refresh();
    EXPECT_EQ(text_of(vpp_entry), "120000");
    EXPECT_EQ(text_of(vref_entry), "5000");
    EXPECT_EQ(text_of(measured_entries[0]), "1001");
}

struct OutputCase {
    const char *name;
    uint8_t state;
    bool on, vpp;
    const char *icon;
};
void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class OutputState : public LiveDisplay, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputState, ControlsAndIconFollowTheReportedState) {
    const OutputCase &c = GetParam();
    if (c.state == 0) tpdo4({0, 0, 0, 0, 0, 0, 0, 1});  // come from another state
    set_icon(output_icon, ICON_READ);                    // seen again if the state leaves it
    tpdo4({0, 0, 0, 0, 0, 0, 0, c.state});
    EXPECT_TRUE(sensitive(output_off_button));
    EXPECT_EQ(sensitive(output_on_button), c.on);
    EXPECT_EQ(sensitive(vpp_spin), c.vpp);
    EXPECT_EQ(sensitive(vpp_set_button), c.vpp);
    EXPECT_EQ(stock_of(output_icon), c.icon);
}

INSTANTIATE_TEST_SUITE_P(States, OutputState,
                         ::testing::Values(OutputCase{"off", 0, true, false, "gtk-cdrom"},
                                           OutputCase{"on", 1, false, true, "gtk-yes"},
                                           OutputCase{"stopped", 2, false, false, "gtk-stop"},
                                           OutputCase{"unknown", 3, false, false, "gtk-apply"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveDisplay, UnchangedOutputStateLeavesTheControlsAlone) {
    tpdo4({0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_EQ(stock_of(output_icon), "gtk-yes");
    set_icon(output_icon, ICON_READ);
    gtk_widget_set_sensitive(vpp_spin, FALSE);
    tpdo4({0xA0, 0x86, 0x01, 0x00, 0, 0, 0, 1});
    EXPECT_EQ(text_of(vpp_entry), "100000");
    EXPECT_EQ(stock_of(output_icon), "gtk-apply");
    EXPECT_FALSE(sensitive(vpp_spin));
}

TEST_F(LiveDisplay, UnlockFollowsTheGroupModeForTheFirstDacSpin) {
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
    node.send_emergency(0x8181, 0x11, 0);
    refresh();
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

    clock.tick(1);
    EXPECT_EQ(status_text(0), "");
    clock.tick(1);
    EXPECT_EQ(status_text(0), "NMT state:   Uncertain") << "on the second tick after the reset";
    EXPECT_EQ(status_colour(0), "LightBlue");
}

}  // namespace
