// The status list: every text and colour a user can meet, the order in which pending
// codes reach the rows, and "Clear errors".
#include <string>

#include "tests/panel/panel_test_support.h"

using namespace panel_test;

namespace {

// Fixture in which each test starts from a panel that has already been through bring_up(), so a
// test only has to inject its own event and refresh.
class StatusList : public PanelTest {
protected:
    void SetUp() override {
        // The base set-up comes first because bring_up() works on the panel and the simulated node
        // that the base class provides.
        PanelTest::SetUp();
        bring_up();
    }
};

struct EmergencyCase {
    uint16_t code;
    uint8_t error_register;
    const char *text;
    const char *colour;
};

// All cases run on one panel, so each text must replace the one before it. Only code 0x0000 is
// LightGreen. The tested codes 0x0042, 0x0080 and 0x00FF are Yellow, and 0x0100, the first value
// past that byte, is already Orange and has no name.
TEST_F(StatusList, EmergenciesAreDecodedIntoTheReceiveRow) {
    const EmergencyCase cases[] = {
        {0x0000, 0x00, "Error RESET / NO error", "LightGreen"},
        {0x0080, 0x01, "Analog input global interrupt disabled", "Yellow"},
        {0x0042, 0x00, "Error RESET / NO error", "Yellow"},
        {0x00FF, 0x00, "Error RESET / NO error", "Yellow"},
        {0x3380, 0x05, "Voltage set value exceeded", "Orange"},
        {0x3381, 0x05, "Output voltage exceeded", "Orange"},
        {0x3382, 0x05, "DAC control value exceeded", "Orange"},
        {0x3383, 0x05, "Voltage control lost", "Orange"},
        {0x338F, 0x05, "Voltage control safe stopped", "Orange"},
        {0x5180, 0x81, "SPI 1 timeout", "Orange"},
        {0x5181, 0x81, "SPI 2 timeout", "Orange"},
        {0x5182, 0x81, "ADC U timeout", "Orange"},
        {0x6280, 0x81, "Watchdog reboot will follow", "Orange"},
        {0x8180, 0x11, "CAN software overrun", "Orange"},
        {0x8181, 0x11, "CAN hardware overrun", "Orange"},
        {0x8182, 0x11, "CAN error warning limit", "Orange"},
        {0x8183, 0x11, "CAN write timeout", "Orange"},
        {0xFF80, 0x80, "Device is in the error state", "Orange"},
        {0xFF90, 0x80, "Output power is off", "Orange"},
        {0x3384, 0x05, "???", "Orange"},
        {0x0100, 0x00, "???", "Orange"},
    };
    for (const EmergencyCase &c : cases) {
        node.send_emergency(c.code, c.error_register, 0);
        refresh();
        char expected[200];
        // The %04X and %02X widths pad with zeros: code 0x0080 with register 0x01 must read
        // "0x0080" and "0x01".
        g_snprintf(expected, sizeof expected, "Emergency code 0x%04X received;    %s;    Error register 0x%02X",
                   c.code, c.text, c.error_register);
        EXPECT_EQ(status_text(1), expected);
        EXPECT_EQ(status_colour(1), c.colour) << expected;
        // No receive code may stay pending after the refresh, or it could take the row from the
        // next case.
        EXPECT_EQ(device_state.rx_status, 0);
    }
    // The last case spelled out, so the layout is checked against a literal and not only against
    // the format string used in the loop.
    EXPECT_EQ(status_text(1), "Emergency code 0x0100 received;    ???;    Error register 0x00");
}

TEST_F(StatusList, ShortPdoIsReported) {
    // Seven data bytes make the PDO one byte short. The row then shows the same text that receive
    // code -29 gives in RefreshActsOnEverySixthTick.
    node.send_tpdo(1, {1, 2, 3, 4, 5, 6, 7}, 0);
    refresh();
    EXPECT_EQ(status_text(1), "Invalid received PDO length");
    EXPECT_EQ(status_colour(1), "Orange");
}

struct NmtCase {
    uint8_t heartbeat;
    const char *name;
    const char *colour;
};

// 0x84 must read as Stopped, like 0x04, so the top bit of the heartbeat byte does not count. 0x33
// has no name but still sets LightGreen: the case before it left Yellow, so the colour cannot be a
// leftover.
TEST_F(StatusList, HeartbeatStatesAreNamedAndColoured) {
    const NmtCase cases[] = {
        {0x00, "Bootup", "Green"},       {0x04, "Stopped", "Yellow"},  {0x05, "Operational", "LightGreen"},
        {0x7F, "Pre-operational", "Green"}, {0x84, "Stopped", "Yellow"}, {0x33, "Uncertain", "LightGreen"},
    };
    for (const NmtCase &c : cases) {
        node.send_heartbeat_state(c.heartbeat, 0);
        refresh();
        EXPECT_EQ(status_text(0), std::string("NMT state:   ") + c.name);
        EXPECT_EQ(status_colour(0), c.colour) << c.name;
    }
}

TEST_F(StatusList, LostNodeIsUncertainOnLightBlueAndUnknownKeepsTheColour) {
    node.send_heartbeat_state(5, 0);  // reloads the watchdog: 61 ticks
    clock.tick(60);
    EXPECT_EQ(status_text(0), "NMT state:   Operational");
    // The 61st tick uses up the watchdog, and the state becomes 255 without any frame from the
    // node.
    clock.tick(1);
    EXPECT_EQ(device_state.nmt_state, 255);
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Uncertain");
    EXPECT_EQ(status_colour(0), "LightBlue");

    // State 254 is set by hand here. It changes the text only, so the LightBlue written for 255
    // has to remain.
    device_state.nmt_state = 254;
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Uncertain");
    EXPECT_EQ(status_colour(0), "LightBlue");

    // The same check from another starting colour: Stopped paints the row Yellow, and 254 must
    // leave that as well.
    node.send_heartbeat_state(0x04, 0);
    refresh();
    device_state.nmt_state = 254;
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Uncertain");
    EXPECT_EQ(status_colour(0), "Yellow") << "254 does not write the colour";
}

TEST_F(StatusList, NodeErrorStaysUntilTheNextHeartbeat) {
    node.send_heartbeat_state(0x7F, 0);
    refresh();
    // Switching the output on while the node is pre-operational is refused, which puts a node
    // error into row 0.
    gtk_button_clicked(GTK_BUTTON(output_on_button));
    refresh();
    EXPECT_EQ(status_text(0), "Invalid NMT state");
    EXPECT_EQ(status_colour(0), "Orange");
    // A second refresh with nothing new must not put the NMT state back over the error.
    refresh();
    EXPECT_EQ(status_text(0), "Invalid NMT state");
    node.send_heartbeat_state(0x05, 0);
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Operational");
    EXPECT_EQ(status_colour(0), "LightGreen");
}

struct SdoErrorCase {
    int16_t result;
    uint32_t abort_code;
    const char *text;
};

// Result -20 quotes the abort code and -12 reads as a timeout. The other results are printed as
// plain numbers.
TEST_F(StatusList, SdoFailuresNameTheObject) {
    const SdoErrorCase cases[] = {
        {-20, 0x06070010, "Index 0x2411   subind 0x05   SDO abort code 0x06070010 received"},
        {-12, 0, "Index 0x2411   subind 0x05   SDO transaction timeout"},
        {-1, 0, "Index 0x2411   subind 0x05   SDO transaction error: -1"},
        {-2, 0, "Index 0x2411   subind 0x05   SDO transaction error: -2"},
        {-10, 0, "Index 0x2411   subind 0x05   SDO transaction error: -10"},
        {-13, 0, "Index 0x2411   subind 0x05   SDO transaction error: -13"},
        {-14, 0, "Index 0x2411   subind 0x05   SDO transaction error: -14"},
        {-15, 0, "Index 0x2411   subind 0x05   SDO transaction error: -15"},
        {-30, 0, "Index 0x2411   subind 0x05   SDO transaction error: -30"},
        {-33, 0, "Index 0x2411   subind 0x05   SDO transaction error: -33"},
        {-39, 0, "Index 0x2411   subind 0x05   SDO transaction error: -39"},
    };
    for (const SdoErrorCase &c : cases) {
        // Fields in order: index, subindex, result, abort code. A result other than 0 marks the
        // record as waiting to be shown.
        device_state.last_sdo_error = {0x2411, 5, c.result, c.abort_code};
        refresh();
        EXPECT_EQ(status_text(2), c.text);
        EXPECT_EQ(status_colour(2), "Orange");
        EXPECT_EQ(device_state.last_sdo_error.result, 0) << "the record is open again";
    }
}

// Both failures share row 2, and a refresh shows one of them. The transmit failure wins, and the
// SDO record waits for the next refresh that acts, six ticks later.
TEST_F(StatusList, TransmitFailureGoesBeforeAPendingSdoFailure) {
    device_state.tx_status = -50;
    device_state.last_sdo_error = {0x214F, 0, -12, 0};
    refresh();  // acts on its last tick
    EXPECT_EQ(status_text(2), "Unable to send CAN data into the network");
    EXPECT_EQ(status_colour(2), "Orange");
    EXPECT_EQ(device_state.tx_status, 0);
    clock.tick(5);
    EXPECT_EQ(status_text(2), "Unable to send CAN data into the network") << "one refresh per 6 ticks";
    clock.tick(1);
    EXPECT_EQ(status_text(2), "Index 0x214F   subind 0x00   SDO transaction timeout");
}

TEST_F(StatusList, NodeErrorGoesBeforeTheNmtState) {
    node.send_heartbeat_state(0x04, 0);
    // The heartbeat has already left state 4 to be shown. The node error takes the row and sets
    // both state fields to 254, so Stopped does not appear afterwards.
    device_state.node_status = -211;
    refresh();
    EXPECT_EQ(status_text(0), "Invalid CANopen device");
    EXPECT_EQ(device_state.nmt_state, 254);
    EXPECT_EQ(device_state.shown_nmt_state, 254);
}

// Three unnamed codes are pending at once. Each goes to its own row in a single refresh: node to
// 0, receive to 1, transmit to 2.
TEST_F(StatusList, CodesNoTableNamesStillGetAText) {
    device_state.node_status = -999;
    device_state.tx_status = -7;
    device_state.rx_status = -5;
    refresh();
    EXPECT_EQ(status_text(0), "CAN node error -999");
    EXPECT_EQ(status_text(1), "INput error -5");
    EXPECT_EQ(status_text(2), "CAN network status -7");
}

TEST_F(StatusList, ClearErrorsEmptiesReceiveAndTransmitRowsOnly) {
    node.send_emergency(0x8181, 0x11, 0);
    device_state.tx_status = -50;
    device_state.node_status = -213;
    refresh();
    // Rows 1 and 3 must hold text beforehand, otherwise the checks after the click would prove
    // nothing.
    ASSERT_NE(status_text(1), "");
    ASSERT_NE(status_text(3), "");
    gtk_button_clicked(GTK_BUTTON(clear_errors_button));
    EXPECT_EQ(status_text(0), "Invalid NMT state");
    EXPECT_EQ(status_colour(0), "Orange");
    for (int row : {1, 2}) {
        EXPECT_EQ(status_text(row), "");
        EXPECT_EQ(status_colour(row), "gray100");
    }
    EXPECT_EQ(status_text(3).substr(0, 7), "Node 1 ") << "identity line kept";
}

// Bit n of the mask selects row n. 0x10 and 0xFFF0 have only bits from 4 upwards, so they change
// none of the four rows.
TEST_F(StatusList, ClearMaskSelectsRowsAndIgnoresBitsBeyondThem) {
    node.send_emergency(0x8181, 0x11, 0);
    device_state.tx_status = -50;
    refresh();
    const std::string before[4] = {status_text(0), status_text(1), status_text(2), status_text(3)};
    clear_status_rows(0);
    clear_status_rows(0x10);
    clear_status_rows(0xFFF0);
    for (int row = 0; row < 4; ++row) EXPECT_EQ(status_text(row), before[row]);
    // 0x0A is binary 1010, that is bits 1 and 3.
    clear_status_rows(0x0A);  // rows 1 and 3
    EXPECT_EQ(status_text(0), before[0]);
    EXPECT_EQ(status_text(1), "");
    EXPECT_EQ(status_text(2), before[2]);
    EXPECT_EQ(status_text(3), "");
    // Clearing empties a row but does not remove it.
    EXPECT_EQ(status_row_count(), 4);
}

TEST_F(StatusList, RefreshActsOnEverySixthTick) {
    refresh();  // the refresh acted on this tick; five ticks pass without another
    // The code is placed directly in the state, so only the tick count decides when it appears.
    device_state.rx_status = -29;
    clock.tick(5);
    EXPECT_NE(status_text(1), "Invalid received PDO length");
    clock.tick(1);
    EXPECT_EQ(status_text(1), "Invalid received PDO length");
}

}  // namespace
