// Node bring-up in the Find and Initialize faces, the identity check, the NMT selector,
// "Read all (SDO)" and the host lock, as traffic scripts against a scripted node.
#include <string>
#include <vector>

#include "tests/panel/panel_test_support.h"

using namespace panel_test;

namespace {

// Brings a scripted node up through the panel's own widgets and compares the frames sent, the
// status rows, the widgets' sensitivity and device_state with what is expected. Expected traffic
// is joined in bus order from the identity reads, the set-up writes and the read-out, and usually
// compared whole, so an extra, absent or moved frame fails the test. Tests of the bring-up itself
// use click_bringup() and see its traffic from the first frame; tests of later operations call
// bring_up(), which empties the frame list. The host's call counters are not emptied there, so
// their counts go on from the bring-up's own 1.
std::vector<std::string> reads(std::initializer_list<const char *> objects) {
    std::vector<std::string> out;
    for (const char *o : objects) out.push_back(std::string("read ") + o);
    return out;
}

// Joins scripts so that the order of the operands is the order on the bus. The left side is taken
// by value because it is extended and returned. A bare braced list cannot be an operand of +,
// which is why callers spell out std::vector<std::string>{...} around a single frame.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a read-out of the HV module dictionary (mode Raw, all DACs from 1) asks for.
std::vector<std::string> full_readout_script() {
    std::vector<std::string> script = reads({"2405/01", "2405/02", "6402/04", "6402/01", "6402/02",
                                             "2423/00", "214F/00", "6412/01", "2011/00", "2140/00"});
    char text[32];
    // Sub-indices are printed in hex, as the script has them: DAC 10 is "0A" and DAC 16 is "10".
    for (int d = 1; d <= 16; ++d) {
        g_snprintf(text, sizeof text, "read 2411/%02X", d);
        script.push_back(text);
    }
    // A loop of its own, because the setpoints of the 16 DACs are asked for before the first
    // measured value. With the ten reads at the top this makes 42 requests.
    for (int d = 1; d <= 16; ++d) {
        g_snprintf(text, sizeof text, "read 2402/%02X", d);
        script.push_back(text);
    }
    return script;
}

// 1018/03 stands here twice because the bring-up asks for it twice, and the comparison is exact.
const std::vector<std::string> kIdentityReads =
    reads({"1000/00", "1018/01", "1018/02", "1018/03", "1018/03", "1018/04"});
// Data bytes are least significant first: E8 03 is 0x03E8, a heartbeat time of 1000 ms. The
// panel's own watchdog period, 1200 ms, is longer, so a heartbeat may come a little late.
const std::vector<std::string> kSetupWrites = {"write 1017/00 E8 03", "write 6423/00 01"};

class BringUp : public PanelTest {
protected:
    // Unlike bring_up(), this neither requires success nor sends a heartbeat nor clears the
    // recorded frames, so failing bring-ups and the full traffic can be checked. The node gets its
    // id before the click, because the whole bring-up runs inside gtk_button_clicked() and
    // script() also works with node.node_id.
    void click_bringup(uint8_t id) {
        node.node_id = id;
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(node_id_spin), id);
        gtk_button_clicked(GTK_BUTTON(bringup_button));
    }
};

TEST_F(BringUp, FindFaceEntersPreOperationalChecksSetsUpReadsAndStarts) {
    click_bringup(42);

    const std::vector<std::string> expected = std::vector<std::string>{"nmt 80 2A"} + kIdentityReads +
                                              kSetupWrites + full_readout_script() +
                                              std::vector<std::string>{"nmt 01 2A"};
    EXPECT_EQ(script(), expected);
    // The test must stop here when frames are lacking, since the next line indexes the first two;
    // the EXPECT above would let it run on.
    ASSERT_GE(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[1].tick - host.sent[0].tick, 11u) << "11 ticks between pre-operational and the first read";
    EXPECT_TRUE(node.client_aborts.empty());

    EXPECT_EQ(device_state.node_id, 42);
    EXPECT_EQ(device_state.selected_node_id, 42);
    EXPECT_EQ(host.autosave_calls, 1);
    EXPECT_EQ(host.saved_keys["ps_nodesel"], "42");
    // One disable and one enable with the depth back at 0 show that the lock taken for the
    // bring-up was given back.
    EXPECT_EQ(host.loadrelease_disable_calls, 1);
    EXPECT_EQ(host.loadrelease_enable_calls, 1);
    EXPECT_EQ(device_state.host_lock_depth, 0);
    EXPECT_EQ(device_state.heartbeat_period_ms, 1200);
    EXPECT_EQ(label_of(tpdo_button), "Disable TPDO");
    EXPECT_EQ(label_of(bringup_button), "     Find     ");

    EXPECT_EQ(status_text(3),
              "Node 42    Device Type 0x000C0191    Vendor ID 0x000005E7    Product Code 0x06400003"
              "    Revision 0x00010004    Serial 0x00001234");
    EXPECT_EQ(status_colour(3), "gray100");

    // Row 3 was there as soon as the click returned; the NMT row and the entries are looked at
    // after a refresh.
    refresh();
    EXPECT_EQ(status_text(0), "NMT state:   Uncertain") << "no heartbeat yet after the panel reset";
    EXPECT_EQ(status_colour(0), "LightBlue");
    EXPECT_EQ(status_text(2), "");
    EXPECT_EQ(text_of(vref_entry), "5000");
    EXPECT_EQ(text_of(vpow_entry), "24");
    EXPECT_EQ(text_of(vpp_entry), "120000");
    EXPECT_EQ(text_of(temperature_entries[0]), "31");
    EXPECT_EQ(text_of(temperature_entries[1]), "33");
    // Each DAC has its own values in the node, so a row that is shifted by one shows up: row 0 is
    // DAC 1 with 1001 measured and setpoint 101, row 15 is DAC 16 with 1016 and 116.
    for (int i = 0; i < PANEL_ROWS; ++i) {
        EXPECT_EQ(text_of(dac_number_entries[i]), std::to_string(i + 1));
        EXPECT_EQ(text_of(measured_entries[i]), std::to_string(1001 + i));
        EXPECT_EQ(spin_value(setpoint_spins[i]), 101 + i);
        EXPECT_EQ(stock_of(row_icons[i]), "gtk-apply");
        EXPECT_TRUE(sensitive(setpoint_spins[i]));
        EXPECT_TRUE(sensitive(row_set_buttons[i]));
        EXPECT_TRUE(sensitive(dac_number_entries[i]));
    }
    for (GtkWidget *w : {nmt_combo, read_all_button, tpdo_button, rate_spin, rate_button, values_combo,
                         group_combo, first_dac_spin, vref_entry, vpow_entry, vpp_entry, output_on_button,
                         output_off_button, bringup_button}) {
        EXPECT_TRUE(sensitive(w));
    }
    EXPECT_FALSE(sensitive(vpp_spin)) << "output off: no Vpp setpoint";
    EXPECT_FALSE(sensitive(vpp_set_button));
}

// The click on reset_button sends nothing, it only changes the face: the traffic starts with the
// bring-up's own pre-operational command, and the reset follows it. Afterwards the Find face is
// back, so the choice holds for one bring-up.
TEST_F(BringUp, InitializeFaceResetsTheNodeAndWaitsForItsBootUp) {
    gtk_button_clicked(GTK_BUTTON(reset_button));
    EXPECT_EQ(label_of(bringup_button), " Initialize  ");
    EXPECT_EQ(stock_of(bringup_icon), "gtk-dialog-warning");

    click_bringup(3);
    const std::vector<std::string> expected = std::vector<std::string>{"nmt 80 03", "nmt 81 03"} +
                                              kIdentityReads + kSetupWrites + full_readout_script() +
                                              std::vector<std::string>{"nmt 01 03"};
    EXPECT_EQ(script(), expected);
    // Boot-up 3 ticks after the reset, seen at the first test 6 ticks after it, then 26 ticks.
    EXPECT_EQ(host.sent[2].tick - host.sent[1].tick, 6u + 26u);
    EXPECT_EQ(label_of(bringup_button), "     Find     ");
    EXPECT_EQ(stock_of(bringup_icon), "gtk-find");
    EXPECT_EQ(device_state.device_verified, 1);
}

TEST_F(BringUp, InitializeFaceWithoutBootUpReportsAnInvalidNodeId) {
    node.boot_up_after_reset = false;
    std::string face_when_reset_left;
    // The handler already in place is kept and called from the new one; without that call the node
    // would no longer see the host's frames.
    auto node_on_send = host.on_send;
    host.on_send = [&](const can_frame &frame) {
        // Identifier 0 carries NMT commands and 0x81 is the node reset. The label is taken at that
        // moment because a look after the click could not tell whether the face changed before the
        // reset or at the end of the wait.
        if (frame.identifier == 0 && frame.data[0] == 0x81) face_when_reset_left = label_of(bringup_button);
        node_on_send(frame);
    };
    gtk_button_clicked(GTK_BUTTON(reset_button));
    click_bringup(1);

    EXPECT_EQ(script(), (std::vector<std::string>{"nmt 80 01", "nmt 81 01"})) << "no SDO request";
    EXPECT_EQ(face_when_reset_left, "     Find     ");
    // The boot-up is tested for every 6 ticks, so 51 tests make 306 ticks, about 6.1 s at 20 ms a
    // tick. The clock is read right after the click, before refresh() moves it on.
    EXPECT_EQ(clock.now() - host.sent[1].tick, 51u * 6u) << "the whole boot-up wait";
    refresh();
    EXPECT_EQ(status_text(0), "Invalid node-id selected");
    EXPECT_EQ(status_colour(0), "Orange");
    // A second refresh shows that the message is not replaced by the "Uncertain" text that a node
    // without heartbeat gets otherwise.
    refresh();
    EXPECT_EQ(status_text(0), "Invalid node-id selected") << "stays while no heartbeat comes";

    // Only the bring-up button and the widgets that are never locked can be used.
    EXPECT_TRUE(sensitive(bringup_button));
    EXPECT_TRUE(sensitive(reset_button));
    for (GtkWidget *w : {read_all_button, nmt_combo, tpdo_button, output_on_button, output_off_button,
                         vpp_spin, vpp_set_button, values_combo, group_combo, vref_entry}) {
        EXPECT_FALSE(sensitive(w));
    }
    // A bring-up that fails at this point does not autosave, yet it must still release the host.
    EXPECT_EQ(host.autosave_calls, 0);
    EXPECT_EQ(host.loadrelease_enable_calls, 1);
}

TEST_F(BringUp, ResetClickedDuringTheSettleWaitMakesThisBringUpReset) {
    bool clicked = false;
    // Ticks run inside the bring-up's waits, so this hook can act in the middle of it. Waiting for
    // the first sent frame puts the click after "nmt 80 01", in the 11 ticks before the first
    // read. The flag is set before the click so that it happens once. The reset that follows shows
    // that the face is looked at after this wait, not when the bring-up button is clicked.
    clock.on_tick = [&](uint32_t) {
        if (!clicked && !host.sent.empty()) {
            clicked = true;
            gtk_button_clicked(GTK_BUTTON(reset_button));
        }
    };
    click_bringup(1);
    std::vector<std::string> sent = script();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], "nmt 81 01");
    EXPECT_EQ(label_of(bringup_button), "     Find     ");
}

// The device served: vendor 0x000005E7, device type 0x000C0191 in its lower 23 bits,
// model codes 0x0640, 0x0641 and 0x0642 in the upper half of the product code. The
// values are written out here, not taken from the constants under test.
struct IdentityCase {
    // Also becomes the suffix of the test name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char *name;
    uint32_t device_type;
    uint32_t vendor_id;
    uint32_t product_code;  // 0: the node has no 0x1018 sub 2
    bool accepted;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would print the struct as raw bytes.
void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

// BringUp already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class IdentityCheck : public BringUp, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityCheck, AcceptsOnlyTheServedDevice) {
    const IdentityCase &c = GetParam();
    // The dictionary is changed before the click, because the identity is read while the click
    // runs.
    node.set_u32(0x1000, 0, c.device_type);
    node.set_u32(0x1018, 1, c.vendor_id);
    if (c.product_code == 0) {
        // An absent entry makes the node abort the read. The identity line then shows the product
        // code as 0x00000000, which is what the format below gives for 0, while a revision that
        // cannot be read is left out of the line.
        node.erase(0x1018, 2);
    } else {
        node.set_u32(0x1018, 2, c.product_code);
    }
    click_bringup(1);

    char line[300];
    g_snprintf(line, sizeof line,
               "Node 1    Device Type 0x%08X    Vendor ID 0x%08X    Product Code 0x%08X"
               "    Revision 0x00010004    Serial 0x00001234",
               c.device_type, c.vendor_id, c.product_code);
    EXPECT_EQ(status_text(3), line);
    EXPECT_EQ(device_state.device_verified, c.accepted ? 1 : 0);
    std::vector<std::string> sent = script();
    if (c.accepted) {
        EXPECT_EQ(sent.back(), "nmt 01 01");
        return;
    }
    // The identity is read to its end even when an earlier value already rules the device out or a
    // read is aborted; the decision comes after the last read.
    EXPECT_EQ(sent, std::vector<std::string>{"nmt 80 01"} + kIdentityReads) << "no set-up, read-out or start";
    refresh();
    EXPECT_EQ(status_text(0), "Invalid CANopen device");
    EXPECT_EQ(status_colour(0), "Orange");
    EXPECT_EQ(status_text(3), line) << "the identity line stays";
    EXPECT_FALSE(sensitive(vref_entry));
    EXPECT_FALSE(sensitive(output_on_button));
    if (c.product_code == 0) {
        EXPECT_EQ(status_text(2), "Index 0x1018   subind 0x02   SDO abort code 0x06090011 received");
    }
}

// Each refused case differs from first_model in one field, so it shows that this field alone is
// enough to refuse. The model codes 0x063F and 0x0643 lie just outside the accepted range. For the
// ignored upper bits, 0xFF8C0191 & 0x007FFFFF is 0x000C0191; bit 23 is set there too, so a mask
// one bit too wide would fail.
INSTANTIATE_TEST_SUITE_P(
    Identities, IdentityCheck,
    ::testing::Values(IdentityCase{"first_model", 0x000C0191, 0x000005E7, 0x06400003, true},
                      IdentityCase{"second_model", 0x000C0191, 0x000005E7, 0x06410000, true},
                      IdentityCase{"third_model_any_lower_half", 0x000C0191, 0x000005E7, 0x0642FFFF, true},
                      IdentityCase{"upper_device_type_bits_ignored", 0xFF8C0191, 0x000005E7, 0x06400003, true},
                      IdentityCase{"model_after_the_last", 0x000C0191, 0x000005E7, 0x06430003, false},
                      IdentityCase{"model_before_the_first", 0x000C0191, 0x000005E7, 0x063F0003, false},
                      IdentityCase{"digital_io_only", 0x00030191, 0x000005E7, 0x06400003, false},
                      IdentityCase{"other_profile", 0x000C0192, 0x000005E7, 0x06400003, false},
                      IdentityCase{"other_vendor", 0x000C0191, 0x000005E8, 0x06400003, false},
                      IdentityCase{"no_product_code", 0x000C0191, 0x000005E7, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BringUp, RevisionThatCannotBeReadIsLeftOutOfTheIdentityLine) {
    node.abort_on(0x1018, 3, tesk_test::kAbortNoSubindex);
    click_bringup(1);
    EXPECT_EQ(status_text(3),
              "Node 1    Device Type 0x000C0191    Vendor ID 0x000005E7    Product Code 0x06400003"
              "    Serial 0x00001234");
    EXPECT_EQ(device_state.device_verified, 1) << "the revision does not decide";
    // The read-out after the aborted read succeeds, and row 2 must still show the abort.
    refresh();
    EXPECT_EQ(status_text(2), "Index 0x1018   subind 0x03   SDO abort code 0x06090011 received");
}

// A time-out, unlike an abort, ends the bring-up at once: the panel sends its own SDO abort
// 0x05040000 after 31 ticks and asks for nothing more. The node then counts as silent and not as a
// wrong device, so row 0 keeps its NMT text.
TEST_F(BringUp, SilentNodeEndsAfterTheDeviceTypeTimeOut) {
    node.silent_sdo = true;
    click_bringup(1);
    EXPECT_EQ(script(), (std::vector<std::string>{"nmt 80 01", "read 1000/00", "abort 1000/00 05040000"}));
    EXPECT_EQ(host.sent[2].tick - host.sent[1].tick, 31u);
    EXPECT_EQ(status_text(3), "") << "no identity line";
    refresh();
    EXPECT_EQ(status_text(2), "Index 0x1000   subind 0x00   SDO transaction timeout");
    EXPECT_EQ(status_colour(2), "Orange");
    EXPECT_EQ(device_state.node_status, 0);
    EXPECT_EQ(status_text(0), "NMT state:   Uncertain");
}

// A set-up write that the node aborts does not stop the bring-up: the node is started
// and the failure is shown. The watchdog waits for heartbeats only when the node took
// its heartbeat time; otherwise it stays off, also if an earlier bring-up armed it.
struct SetupFailureCase {
    const char *name;
    // The write to sub-index 0 of this object is the one refused.
    uint16_t refused_index;
    uint32_t abort_code;
    const char *shown;            // status row 2 after the bring-up
    uint16_t watchdog_period_ms;  // heartbeat_period_ms afterwards: 0 is off
    uint8_t state_after_2_s;      // node reported operational once, then 2 s without heartbeat
};
void PrintTo(const SetupFailureCase &c, std::ostream *os) { *os << c.name; }

class SetupFailure : public BringUp, public ::testing::WithParamInterface<SetupFailureCase> {};

TEST_P(SetupFailure, NodeIsStartedAndTheWatchdogArmedOnlyForAHeartbeatItWasGiven) {
    const SetupFailureCase &c = GetParam();
    node.abort_on(c.refused_index, 0, c.abort_code);
    // Values of a running watchdog are planted so that "off" has to be set by this bring-up; a 0
    // left over from the start would prove nothing.
    device_state.heartbeat_period_ms = 1200;  // armed by an earlier bring-up
    device_state.heartbeat_ticks = 30;
    click_bringup(1);

    // The refused write is in the script as well, since the request was sent; the traffic equals
    // that of a bring-up without failure.
    EXPECT_EQ(script(), std::vector<std::string>{"nmt 80 01"} + kIdentityReads + kSetupWrites +
                            full_readout_script() + std::vector<std::string>{"nmt 01 01"});
    EXPECT_EQ(device_state.heartbeat_period_ms, c.watchdog_period_ms);
    if (c.watchdog_period_ms == 0) {
        // -1 marks a stopped countdown. The armed case has no fixed value to compare, since its
        // countdown is running.
        EXPECT_EQ(device_state.heartbeat_ticks, -1);
    }
    refresh();
    EXPECT_EQ(status_text(2), c.shown);

    node.send_heartbeat_state(5);
    // With 1200 ms the watchdog ends well inside the 100 ticks and the state becomes 255; with 0
    // the state stays at the 5 just reported.
    clock.tick(100);  // 2 s: an armed watchdog (61 ticks) runs out
    EXPECT_EQ(device_state.nmt_state, c.state_after_2_s);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SetupFailure,
    ::testing::Values(
        SetupFailureCase{"HeartbeatTimeRefused", 0x1017, 0x06010002,
                         "Index 0x1017   subind 0x00   SDO abort code 0x06010002 received", 0, 5},
        SetupFailureCase{"TpdoEnableRefused", 0x6423, 0x06090030,
                         "Index 0x6423   subind 0x00   SDO abort code 0x06090030 received", 1200, 255}),
    [](const auto &info) { return std::string(info.param.name); });

struct SelectorCase {
    const char *name;
    // Index of the entry in the selector, as given to gtk_combo_box_set_active().
    int entry;
    const char *frame;
};
void PrintTo(const SelectorCase &c, std::ostream *os) { *os << c.name; }

class NmtSelector : public PanelTest, public ::testing::WithParamInterface<SelectorCase> {};

// Going back to the title changes the selector again and so emits "changed" a second time; the
// single frame shows that this second signal sends nothing. The counts of 2 are one lock for
// bring_up() and one for the command.
TEST_P(NmtSelector, SendsOneCommandAndReturnsToTheTitle) {
    bring_up();
    gtk_combo_box_set_active(GTK_COMBO_BOX(nmt_combo), GetParam().entry);
    EXPECT_EQ(script(), std::vector<std::string>{GetParam().frame}) << "one frame, nothing read back";
    EXPECT_EQ(combo_text(nmt_combo), "NMT");
    EXPECT_EQ(host.loadrelease_disable_calls, 2);
    EXPECT_EQ(host.loadrelease_enable_calls, 2);
    EXPECT_TRUE(sensitive(nmt_combo));
}

INSTANTIATE_TEST_SUITE_P(Commands, NmtSelector,
                         ::testing::Values(SelectorCase{"start", 1, "nmt 01 01"},
                                           SelectorCase{"stop", 2, "nmt 02 01"},
                                           SelectorCase{"pre_operational", 3, "nmt 80 01"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BringUp, SelectorTitleDoesNothing) {
    bring_up();
    gtk_combo_box_set_active(GTK_COMBO_BOX(nmt_combo), 1);
    host.sent.clear();
    const int disables = host.loadrelease_disable_calls;
    // Selecting the title while another entry shows, then again: no command, no lock.
    g_signal_emit_by_name(nmt_combo, "changed");
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(host.loadrelease_disable_calls, disables);
}

struct ResetCase {
    const char *name;
    int entry;
    uint8_t command;
    uint32_t ticks_after_bootup_test;  // extra wait after the boot-up was seen
};
void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.name; }

class NmtSelectorReset : public PanelTest, public ::testing::WithParamInterface<ResetCase> {};

// The selector's reset differs from the Initialize face in its frames: no pre-operational command
// before the reset and no start at the end. The node is left for the user to start.
TEST_P(NmtSelectorReset, ResetsChecksSetsUpAndReadsAgainWithoutStart) {
    const ResetCase &c = GetParam();
    bring_up();
    // The entry shows 24 from the first read-out, so 12 can only get there through a new read.
    node.set_u8(0x2405, 2, 12);  // Vpow changed while the node restarts
    const int autosaves = host.autosave_calls;
    gtk_combo_box_set_active(GTK_COMBO_BOX(nmt_combo), c.entry);

    char reset_frame[16];
    g_snprintf(reset_frame, sizeof reset_frame, "nmt %02X 01", c.command);
    EXPECT_EQ(script(), std::vector<std::string>{reset_frame} + kIdentityReads + kSetupWrites +
                            full_readout_script());
    // From the reset to the first read: 6 + 26 = 32 ticks for the node reset, 6 + 0 = 6 for the
    // communication reset.
    EXPECT_EQ(host.sent[1].tick - host.sent[0].tick, 6u + c.ticks_after_bootup_test);
    EXPECT_EQ(combo_text(nmt_combo), "NMT");
    EXPECT_EQ(host.autosave_calls, autosaves + 1);
    EXPECT_EQ(label_of(bringup_button), "     Find     ") << "the face is left alone";
    refresh();
    EXPECT_EQ(text_of(vpow_entry), "12");
    EXPECT_TRUE(sensitive(read_all_button));
}

INSTANTIATE_TEST_SUITE_P(Resets, NmtSelectorReset,
                         ::testing::Values(ResetCase{"node", 4, 0x81, 26},
                                           ResetCase{"communication", 5, 0x82, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The silent node fails the identity check after the reset, and device_verified, 1 until then,
// must drop to 0. The bring-up button stays usable as the way back.
TEST_F(BringUp, FailedResetLeavesOnlyTheBringUpUsable) {
    bring_up();
    node.silent_sdo = true;
    gtk_combo_box_set_active(GTK_COMBO_BOX(nmt_combo), 5);
    EXPECT_EQ(device_state.device_verified, 0);
    EXPECT_TRUE(sensitive(bringup_button));
    for (GtkWidget *w : {nmt_combo, read_all_button, output_on_button, output_off_button, vpp_spin,
                         setpoint_spins[0], vref_entry}) {
        EXPECT_FALSE(sensitive(w));
    }
}

TEST_F(BringUp, ReadAllRefreshesThePanelUnderTheHostLock) {
    bring_up();
    // Stored as 0xFFFFFFF9; the entry must show it as a signed number.
    node.set_u32(0x6402, 1, (uint32_t)-7);
    node.set_u32(0x2402, 3, 77);
    gtk_button_clicked(GTK_BUTTON(read_all_button));
    // Just the read-out: no identity check, no set-up writes and no NMT command.
    EXPECT_EQ(script(), full_readout_script());
    EXPECT_EQ(host.autosave_calls, 2);
    EXPECT_EQ(host.loadrelease_disable_calls, 2);
    EXPECT_EQ(host.loadrelease_enable_calls, 2);
    refresh();
    EXPECT_EQ(text_of(temperature_entries[0]), "-7");
    EXPECT_EQ(text_of(measured_entries[2]), "77");
}

// The lock counts its depth: here it goes from 1 to 2 and back to 1, and the host is released only
// when it reaches 0.
TEST_F(BringUp, NestedHostLockReleasesTheHostOnlyAtTheOutermostEnd) {
    bring_up();
    device_state.host_lock_depth = 1;  // an outer operation holds the host
    const int enables = host.loadrelease_enable_calls;
    gtk_button_clicked(GTK_BUTTON(read_all_button));
    EXPECT_EQ(host.loadrelease_disable_calls, 2) << "asked again on entry";
    EXPECT_EQ(host.loadrelease_enable_calls, enables);
    EXPECT_EQ(device_state.host_lock_depth, 1);
}

TEST_F(BringUp, ControlsAreLockedWhileTheOperationWaits) {
    bring_up();
    bool checked = false;
    // Set after bring_up(), whose own ticks would otherwise use up the one check.
    clock.on_tick = [&](uint32_t) {
        if (checked) return;
        checked = true;
        EXPECT_FALSE(sensitive(read_all_button));
        EXPECT_FALSE(sensitive(bringup_button));
        EXPECT_FALSE(sensitive(setpoint_spins[0]));
        EXPECT_TRUE(sensitive(reset_button));
        EXPECT_TRUE(sensitive(clear_errors_button));
        EXPECT_TRUE(sensitive(node_id_spin));
        EXPECT_EQ(device_state.host_lock_depth, 1);
    };
    gtk_button_clicked(GTK_BUTTON(read_all_button));
    // Without this the test would pass with none of the checks in the hook run, if the operation
    // did not wait at all.
    EXPECT_TRUE(checked);
    EXPECT_EQ(device_state.host_lock_depth, 0);
}

}  // namespace
