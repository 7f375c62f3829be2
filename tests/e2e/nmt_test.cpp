// The NMT selector and what the node row makes of the node's NMT state: each command
// and the state the node reports afterwards, the resets with their new set-up, a node
// whose heartbeat stops, and PDO commands while the node is not operational.
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

// The tests pick entries of the NMT selector and compare three views of the result: the frames on
// the bus, the state inside the simulated module and row 0 of the status rows. Two tables feed the
// parameterised fixtures, one for plain commands and one for resets, and two further tests cover a
// lost heartbeat and a PDO to a stopped node. Where frames are checked, the frame count is noted
// as a mark before the action, so traffic of the set-up is left out. The node row is mostly given
// kHeartbeatMs, since it follows the node's heartbeat and not the command.
struct NmtCommand {
    const char *name;
    std::vector<const char *> entries;  // chosen in this order; the last is under test
    const char *frame;                  // the command the last entry sends
    uint8_t module_state;
    StatusRow node_row;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NmtCommand. Without it a failure would print the struct as raw bytes.
void PrintTo(const NmtCommand &c, std::ostream *out) { *out << c.name; }

class NmtCommandTest : public NodeUpTest, public testing::WithParamInterface<NmtCommand> {};

TEST_P(NmtCommandTest, SelectorSendsOneCommandAndTheNodeRowFollowsTheNode) {
    const NmtCommand &c = GetParam();
    size_t mark = 0;
    for (const char *entry : c.entries) {
        SCOPED_TRACE(entry);
        // Taken anew for each entry, so after the loop it stands just before the last command. In
        // StartNodeAfterStop the 000#0201 of the first entry is thus left out and only 000#0101 is
        // compared.
        mark = frames().size();
        ASSERT_NO_FATAL_FAILURE(choose(w.nmt_combo, entry));
        EXPECT_EQ(combo_text(w.nmt_combo), "NMT") << "the selector returns to its title";
        EXPECT_FALSE(host->release_disabled());
        EXPECT_TRUE(sensitive(w.nmt_combo));
        // Let the node take the command before the next one.
        if (std::string(entry) == "Stop node") {
            // State 4 is stopped. Without this wait the check for state 5 in StartNodeAfterStop
            // could be met by a module that has not stopped yet.
            ASSERT_TRUE(wait_for([&] { return module().nmt_state() == 4; }, 2000));
        }
    }
    ASSERT_TRUE(wait_for([&] { return module().nmt_state() == c.module_state; }, 2000))
        << "module NMT state " << int(module().nmt_state());
    const std::vector<std::string> sent = frames();
    const std::vector<std::string> after(sent.begin() + long(mark), sent.end());
    // The whole list is compared, so a repeated or additional NMT command fails as well as a
    // missing one. The data is the command byte, then the node: 02 01 stops node 1.
    EXPECT_EQ(frames_with_id(after, "000"), std::vector<std::string>{c.frame}) << "exactly one command";
    EXPECT_TRUE(frames_with_id(after, "601").empty()) << "nothing is read back";
    EXPECT_TRUE(wait_for_status(0, c.node_row, kHeartbeatMs));
}

const NmtCommand kNmtCommands[] = {
    {"StopNode", {"Stop node"}, "000#0201", 4, {"NMT state:   Stopped", "Yellow"}},
    {"PreOperational", {"Pre-Operational"}, "000#8001", 127, {"NMT state:   Pre-operational", "Green"}},
    {"StartNodeAfterStop", {"Stop node", "Start node"}, "000#0101", 5, {"NMT state:   Operational", "LightGreen"}},
};
// The name becomes part of the test's name, so it has to be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(E2e, NmtCommandTest, testing::ValuesIn(kNmtCommands),
                         [](const testing::TestParamInfo<NmtCommand> &info) { return info.param.name; });

struct NmtReset {
    const char *name;
    const char *entry;
    const char *frame;
    bool application_reset;  // the node's setpoints go back to 0
};
void PrintTo(const NmtReset &c, std::ostream *out) { *out << c.name; }

class NmtResetTest : public NodeUpTest, public testing::WithParamInterface<NmtReset> {};

TEST_P(NmtResetTest, ResetBootsTheNodeAndSetsItUpAgainWithoutStartingIt) {
    const NmtReset &c = GetParam();
    // A value other than 0 tells the resets apart: afterwards the spin button shows 0 for Reset
    // node and still 777 for Reset communication.
    ASSERT_NO_FATAL_FAILURE(set_spin(w.rows[0].setpoint, 777));
    ASSERT_NO_FATAL_FAILURE(press(w.rows[0].set_button));
    ASSERT_EQ(module_entry(0x2411, 1), 777u);

    const size_t mark = frames().size();
    // No wait follows, so the checks below rely on this returning only when the reset, the boot-up
    // and the new set-up are through.
    ASSERT_NO_FATAL_FAILURE(choose(w.nmt_combo, c.entry));
    EXPECT_EQ(combo_text(w.nmt_combo), "NMT");
    EXPECT_FALSE(host->release_disabled());

    const std::vector<std::string> sent = frames();
    // Each search starts at the frame found before, which proves the order: reset, boot-up 701#00,
    // then the SDO read of 0x1000. A miss has to end the test before its negative index is cast to
    // size_t.
    const int reset = find_frame(sent, c.frame, mark);
    ASSERT_GE(reset, 0) << c.frame << " was not sent";
    const int boot = find_frame(sent, "701#00", size_t(reset));
    ASSERT_GT(boot, reset) << "the node booted";
    EXPECT_GT(find_frame(sent, "601#4000100000000000", size_t(boot)), boot) << "the identity is checked again";
    const std::vector<std::string> after(sent.begin() + long(mark), sent.end());
    EXPECT_EQ(frames_with_id(after, "000"), std::vector<std::string>{c.frame}) << "no start command";

    // Set up again, read again, and left in the state it boots into.
    EXPECT_TRUE(sensitive(w.read_all)) << "verified again:\n" << status_dump();
    // 0x1017 is the heartbeat producer time in ms; the wait for the node row at the end needs the
    // node to send heartbeats again.
    EXPECT_EQ(module_entry(0x1017, 0), 1000u);
    EXPECT_EQ(module_entry(0x6423, 0), 1u);
    EXPECT_EQ(module().nmt_state(), 127);
    EXPECT_EQ(spin_value(w.rows[0].setpoint), c.application_reset ? 0 : 777) << "the node's setpoint, read back";
    EXPECT_EQ(stock_id(w.rows[0].icon), "gtk-apply");
    // rfind from position 0 can only match at the start, so this compares the beginning of the row
    // and leaves the rest open.
    EXPECT_EQ(status(3).text.rfind("Node 1    Device Type 0x000C0191", 0), 0u) << status(3);
    EXPECT_TRUE(wait_for_status(0, {"NMT state:   Pre-operational", "Green"}, kHeartbeatMs));
}

const NmtReset kNmtResets[] = {
    {"ResetNode", "Reset node", "000#8101", true},
    {"ResetCommunication", "Reset communication", "000#8201", false},
};
INSTANTIATE_TEST_SUITE_P(E2e, NmtResetTest, testing::ValuesIn(kNmtResets),
                         [](const testing::TestParamInfo<NmtReset> &info) { return info.param.name; });

using E2eNmt = NodeUpTest;

TEST_F(E2eNmt, NodeWhoseHeartbeatStopsIsShownAsUncertainUntilItComesBack) {
    faults().heartbeat_stopped = true;
    ASSERT_TRUE(wait_for_status(0, {"NMT state:   Uncertain", "LightBlue"}, kHeartbeatMs));
    const int64_t shown_us = g_get_real_time();
    EXPECT_EQ(module().nmt_state(), 5) << "the node itself still runs";

    // The watchdog allows 1.2 s after the last heartbeat (61 ticks of 20 ms); the next
    // refresh, at most 120 ms later, shows it.
    int64_t last_heartbeat_us = -1;
    // The trace is read back from its file. Entries still in a buffer would make an older
    // heartbeat look like the last one and the silence too long.
    host->flush_trace();
    for (const TraceEntry &e : trace_entries(options.trace_path)) {
        if (e.frame == "701#05") last_heartbeat_us = e.time_us;
    }
    ASSERT_GE(last_heartbeat_us, 0);
    const int64_t silent_ms = (shown_us - last_heartbeat_us) / 1000;
    // 61 ticks of 20 ms are 1220 ms, so this bound leaves 40 ms for the timing of the trace and
    // the polling.
    EXPECT_GE(silent_ms, 1180) << "lost before the watchdog period ran out";
    RecordProperty("silent_ms", int(silent_ms));
    EXPECT_LE(silent_ms, 2300) << "lost long after the watchdog period (slow machines add some)";

    faults().heartbeat_stopped = false;
    EXPECT_TRUE(wait_for_status(0, {"NMT state:   Operational", "LightGreen"}, kHeartbeatMs));
}

TEST_F(E2eNmt, OutputCommandToAStoppedNodeIsReportedAndSentAllTheSame) {
    ASSERT_NO_FATAL_FAILURE(choose(w.nmt_combo, "Stop node"));
    // The row has to show the stop before the button is pressed, or the panel might still take the
    // node for operational.
    ASSERT_TRUE(wait_for_status(0, {"NMT state:   Stopped", "Yellow"}, kHeartbeatMs));
    const size_t mark = frames().size();
    ASSERT_NO_FATAL_FAILURE(press(w.output_on));
    EXPECT_TRUE(wait_for_status(0, {"Invalid NMT state", "Orange"}, kRefreshMs));
    EXPECT_GE(find_frame(frames(), "201#01", mark), 0) << "the PDO is queued all the same";
    EXPECT_EQ(module().output_state(), 0) << "a stopped node takes no PDO";
    // The next heartbeat replaces the error.
    EXPECT_TRUE(wait_for_status(0, {"NMT state:   Stopped", "Yellow"}, kHeartbeatMs));
}

}  // namespace
}  // namespace e2e
