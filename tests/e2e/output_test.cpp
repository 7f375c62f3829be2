// The high-voltage output: switching it by RPDO, setting Vpp and watching the measured
// Vpp ramp; the module's emergencies in the receive row, and clearing the error rows.
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// The tests work the panel's output and Vpp controls and check both ends: the simulated module's
// state and what the widgets show. The fixture holds the shared steps: switch_on waits until
// module and icon have both followed, while set_vpp only sends, because one case expects the value
// to be refused. vpp_shown gives -1 while the entry holds no number, so missing data is not taken
// for 0 mV. The output has to be on before a Vpp is set, as the set button is insensitive while it
// is off. Emergency cases pair a cause with its remedy and run both on the test's own fixture.
class E2eOutput : public NodeUpTest {
public:
    // A failed ASSERT leaves only this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void switch_on() {
        ASSERT_NO_FATAL_FAILURE(press(w.output_on));
        // The module is checked before the icon, so a failure tells whether the command did not
        // arrive or the panel did not follow.
        ASSERT_TRUE(wait_for([&] { return module().output_state() == 1; }, 2000));
        ASSERT_TRUE(wait_for([&] { return stock_id(w.output_icon) == "gtk-yes"; }, kRefreshMs))
            << stock_id(w.output_icon);
    }
    void set_vpp(int mv) {
        ASSERT_NO_FATAL_FAILURE(set_spin(w.vpp_spin, mv));
        ASSERT_NO_FATAL_FAILURE(press(w.vpp_set));
    }
    long vpp_shown() {
        long v = -1;
        return entry_int(w.vpp, &v) ? v : -1;
    }
};

TEST_F(E2eOutput, OutputOnThenVppSetRampsTheMeasuredVppUpAndOffRampsItDown) {
    const size_t mark = frames().size();
    ASSERT_NO_FATAL_FAILURE(switch_on());
    EXPECT_GE(find_frame(frames(), "201#01", mark), 0);
    EXPECT_TRUE(sensitive(w.vpp_spin));
    EXPECT_TRUE(sensitive(w.vpp_set));
    EXPECT_FALSE(sensitive(w.output_on)) << "already on";
    EXPECT_TRUE(sensitive(w.output_off));

    ASSERT_NO_FATAL_FAILURE(set_spin(w.vpp_spin, 15000));
    EXPECT_EQ(stock_id(w.vpp_icon), "gtk-cdrom");
    ASSERT_NO_FATAL_FAILURE(press(w.vpp_set));
    EXPECT_EQ(stock_id(w.vpp_icon), "gtk-go-forward");
    // 15000 is 0x3A98, sent as four bytes with the lowest first: 98 3A 00 00.
    EXPECT_GE(find_frame(frames(), "301#983A0000", mark), 0) << "15000 mV, little-endian";
    ASSERT_TRUE(wait_for([&] { return module().vpp_setpoint_mv() == 15000; }, 2000));

    // The measured Vpp rises over more than a second; the entry shows it on the way.
    std::vector<long> seen;
    EXPECT_TRUE(wait_for(
        [&] {
            // Polling is faster than the display changes, so repeats are dropped, and so is -1.
            // Polls of 0, 0, 4000, 4000, 9000 leave 0, 4000, 9000, which the strict comparison
            // below needs.
            const long v = vpp_shown();
            if (v >= 0 && (seen.empty() || seen.back() != v)) seen.push_back(v);
            return v == 15000;
        },
        10000))
        << "Vpp shows " << entry_text(w.vpp);
    int between = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The end points 0 and 15000 do not count, so an entry that jumped straight to the final
        // value would give 0 here and fail.
        if (seen[i] > 0 && seen[i] < 15000) ++between;
        if (i > 0) {
            EXPECT_GT(seen[i], seen[i - 1]) << "the ramp only rises";
        }
    }
    EXPECT_GE(between, 3) << "values on the way up were shown";

    ASSERT_NO_FATAL_FAILURE(press(w.output_off));
    ASSERT_TRUE(wait_for([&] { return module().output_state() == 0; }, 2000));
    EXPECT_TRUE(wait_for([&] { return stock_id(w.output_icon) == "gtk-cdrom"; }, kRefreshMs));
    EXPECT_TRUE(sensitive(w.output_on));
    EXPECT_FALSE(sensitive(w.vpp_set));
    EXPECT_TRUE(wait_for([&] { return vpp_shown() == 0; }, 10000)) << "Vpp shows " << entry_text(w.vpp);
}

// An emergency of the module, and the all-clear it sends once the cause is gone.
struct Emergency {
    const char *name;
    // The table is built before any test object exists, so the steps receive the running fixture
    // as an argument.
    std::function<void(E2eOutput &)> cause;
    StatusRow receive_row;
    std::function<void(E2eOutput &)> remedy;
};
void PrintTo(const Emergency &c, std::ostream *out) { *out << c.name; }

class EmergencyCase : public E2eOutput, public testing::WithParamInterface<Emergency> {};

TEST_P(EmergencyCase, IsShownWithItsTextAndColourThenClearedByTheNode) {
    const Emergency &c = GetParam();
    // The row has to be empty first, so that the text seen later comes from this cause. The
    // parentheses around StatusRow keep the comma in its braces from splitting the macro's
    // arguments.
    ASSERT_EQ(status(1), (StatusRow{"", "gray100"}));
    ASSERT_NO_FATAL_FAILURE(c.cause(*this));
    EXPECT_TRUE(wait_for_status(1, c.receive_row, kRefreshMs));
    EXPECT_EQ(status(0), (StatusRow{"NMT state:   Operational", "LightGreen"})) << "the node row is not touched";
    ASSERT_NO_FATAL_FAILURE(c.remedy(*this));
    EXPECT_TRUE(wait_for_status(
        1, {"Emergency code 0x0000 received;    Error RESET / NO error;    Error register 0x00", "LightGreen"},
        kRefreshMs));
}

const Emergency kEmergencies[] = {
    {"OnWithoutPower",
     [](E2eOutput &t) {
         t.module().set_power_present(false);
         // The button is pressed directly because switch_on would wait for an output that cannot
         // come on without power.
         ASSERT_NO_FATAL_FAILURE(t.press(t.w.output_on));
     },
     {"Emergency code 0xFF90 received;    Output power is off;    Error register 0x81", "Orange"},
     [](E2eOutput &t) {
         EXPECT_EQ(t.module().output_state(), 0) << "the output stayed off";
         // Power has to be back before the output is switched on, or the module would refuse again
         // and no all-clear would come.
         t.module().set_power_present(true);
         ASSERT_NO_FATAL_FAILURE(t.switch_on());
     }},
    {"PowerLostWhileOn",
     [](E2eOutput &t) {
         ASSERT_NO_FATAL_FAILURE(t.switch_on());
         t.module().set_power_present(false);
     },
     {"Emergency code 0xFF90 received;    Output power is off;    Error register 0x81", "Orange"},
     [](E2eOutput &t) {
         // The icon has to leave gtk-yes before switch_on runs, which would otherwise meet the old
         // icon and a button that is still insensitive.
         EXPECT_TRUE(t.wait_for([&] { return stock_id(t.w.output_icon) == "gtk-cdrom"; }, kRefreshMs))
             << "the panel follows the output the node switched off";
         t.module().set_power_present(true);
         ASSERT_NO_FATAL_FAILURE(t.switch_on());
     }},
    {"VppAboveTheModulesLimit",
     [](E2eOutput &t) {
         ASSERT_NO_FATAL_FAILURE(t.switch_on());
         ASSERT_NO_FATAL_FAILURE(t.set_vpp(210000));
     },
     {"Emergency code 0x3380 received;    Voltage set value exceeded;    Error register 0x05", "Orange"},
     [](E2eOutput &t) {
         // The refused 210000 must not replace the earlier setpoint, which is still 0 in this
         // case; the 10000 that follows is accepted and brings the all-clear.
         EXPECT_EQ(t.module().vpp_setpoint_mv(), 0) << "the setpoint was not taken";
         ASSERT_NO_FATAL_FAILURE(t.set_vpp(10000));
         EXPECT_TRUE(t.wait_for([&] { return t.module().vpp_setpoint_mv() == 10000; }, 2000));
     }},
};
INSTANTIATE_TEST_SUITE_P(E2e, EmergencyCase, testing::ValuesIn(kEmergencies),
                         [](const testing::TestParamInfo<Emergency> &info) { return info.param.name; });

TEST_F(E2eOutput, ClearErrorsEmptiesTheReceiveAndTransmitRowsOnly) {
    // An emergency in the receive row, a failed write in the transmit row.
    module().set_power_present(false);
    ASSERT_NO_FATAL_FAILURE(press(w.output_on));
    ASSERT_TRUE(wait_for_status(
        1, {"Emergency code 0xFF90 received;    Output power is off;    Error register 0x81", "Orange"}, kRefreshMs));
    // The fault is armed before the press, since the rate button's access to 0x214F sub 0 is what
    // it answers. Row 2 then repeats the index, subindex and abort code set here.
    faults().abort_enabled = true;
    faults().abort_index = 0x214F;
    faults().abort_subindex = 0;
    faults().abort_code = 0x06010002;
    ASSERT_NO_FATAL_FAILURE(press(w.rate_button));
    ASSERT_TRUE(wait_for_status(2, {"Index 0x214F   subind 0x00   SDO abort code 0x06010002 received", "Orange"},
                                kRefreshMs));
    // Kept after both errors have appeared, so the comparison below sees only what the clearing
    // does.
    const StatusRow node_row = status(0);
    const StatusRow identity_row = status(3);
    // An empty row would look the same whether it was cleared or not, so the check on row 3 needs
    // some text here.
    ASSERT_NE(identity_row.text, "");

    ASSERT_NO_FATAL_FAILURE(press(w.clear_errors));
    EXPECT_EQ(status(1), (StatusRow{"", "gray100"}));
    EXPECT_EQ(status(2), (StatusRow{"", "gray100"}));
    EXPECT_EQ(status(0), node_row);
    EXPECT_EQ(status(3), identity_row);
}

// The module restarts (power cycle) while its output is on at 5000 mV: it comes back
// pre-operational with the output off, and the panel shows nothing of before.
TEST_F(E2eOutput, ModuleThatRestartsWhileOnLeavesNoReadingOfBefore) {
    ASSERT_NO_FATAL_FAILURE(switch_on());
    ASSERT_NO_FATAL_FAILURE(set_vpp(5000));
    // The 5000 has to be on display before the restart, or the checks for N/D would not prove that
    // an old reading was removed.
    ASSERT_TRUE(wait_for([&] { return vpp_shown() == 5000; }, 10000)) << "Vpp shows " << entry_text(w.vpp);

    module().power_on();
    ASSERT_TRUE(wait_for_status(0, {"NMT state:   Bootup", "Green"}, kRefreshMs + 2000));
    // The node row can show the boot-up before the module has reached pre-operational, so its own
    // state is awaited before the panel is checked.
    ASSERT_TRUE(wait_for([&] { return module().nmt_state() == 127; }, 5000));
    EXPECT_EQ(module().output_state(), 0);
    EXPECT_EQ(entry_text(w.vpp), "N/D");
    EXPECT_EQ(entry_text(w.vref), "N/D");
    EXPECT_EQ(entry_text(w.vpow), "N/D");
    EXPECT_EQ(entry_text(w.temperatures[0]), "No data");
    EXPECT_EQ(entry_text(w.temperatures[1]), "No data");
    for (const DacRow &row : w.rows) EXPECT_EQ(entry_text(row.measured), "No data");
    EXPECT_EQ(stock_id(w.output_icon), "gtk-cdrom");
    EXPECT_FALSE(sensitive(w.vpp_set));
    EXPECT_FALSE(sensitive(w.output_on)) << "a node that reset itself is not checked any more";
    EXPECT_FALSE(sensitive(w.read_all));
    EXPECT_TRUE(sensitive(w.bringup));

    // Find checks it again; the panel then shows what the fresh module reports.
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // A number is required: N/D would give -1 and the wait would run out.
    EXPECT_TRUE(wait_for([&] { return vpp_shown() == 0; }, kRefreshMs)) << "Vpp shows " << entry_text(w.vpp);
    EXPECT_TRUE(sensitive(w.output_on));
}

}  // namespace
}  // namespace e2e
