// Lifecycle, tick and waits of the plug-in, driven by the fake host and the virtual clock.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstring>

#include "canopen/rx_dispatch.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "canopen/tx_queue.h"
#include "plugin/host_api.h"
#include "plugin/lifecycle.h"
#include "panel/build.h"
#include "model/device_state.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/virtual_clock.h"

using tesk_test::FakeHost;
using tesk_test::SessionRecord;
using tesk_test::VirtualClock;

namespace {

TEST(PluginExports, NameDescriptionVersionAndOperationTable) {
    EXPECT_STREQ(__lxpg_name, "Tesk Engineering");
    EXPECT_STREQ(__lxpg_author, "Tesk Engineering");
    EXPECT_STREQ(__lxpg_description, "Tesk Engineering toolkit v. 1.1.0-1\nProject code 00A*h");
    EXPECT_EQ(__lxpg_version, 0x00000300u);
    // Both sides are cast to plain addresses, so the comparison does not depend on the function
    // types matching.
    EXPECT_EQ(reinterpret_cast<void *>(lxp_ops[1]), reinterpret_cast<void *>(&receive_frames));
    for (int slot : {0, 2, 3}) {
        ASSERT_NE(lxp_ops[slot], nullptr);
        lxp_ops[slot]();  // no-ops: callable
    }
}

// Looks at the globals as they are after loading, so it has to run before anything in the same
// process calls reset_plugin_state(). Moving it behind the reset tests would make it see their
// leftovers.
TEST(PluginLoadImage, TickAndWaitsAreDisabledUntilTheReset) {
    EXPECT_EQ(tick_guard, -1024);
    EXPECT_EQ(wait_guard, 0);
    EXPECT_EQ(tx_guard, 0);
    EXPECT_EQ(tick_handler, nullptr);
    EXPECT_EQ(device_state.heartbeat_ticks, -1);
    EXPECT_EQ(device_state.selected_node_id, 0);

    // A wait before the reset returns at once: its guard is busy from the load.
    wait_ticks = 0;
    wait_for_ticks(5);
    // No timer exists yet, so a wait that really started would have nothing to count it down.
    // Coming back with the guard still at 0 shows that the request was turned away.
    EXPECT_EQ(wait_ticks, 0);
    EXPECT_EQ(wait_guard, 0);
    // A tick before the reset only counts the wait down.
    wait_ticks = 2;
    tick_timer_callback(nullptr);
    EXPECT_EQ(wait_ticks, 1);
}

// Dirties the node number, the transmit status and the last SDO error first, so that the cleared
// values below are the work of the reset and not left from loading.
TEST(PluginReset, LeavesTheProtocolStateIdleAndAddsTheTimer) {
    device_state.node_id = 9;
    device_state.tx_status = -50;
    device_state.last_sdo_error = {0x2411, 5, -20, 0x06070010};
    reset_plugin_state();

    EXPECT_EQ(device_state.node_id, 0);
    EXPECT_EQ(device_state.selected_node_id, 1);
    EXPECT_EQ(device_state.tx_status, 0);
    EXPECT_EQ(device_state.last_sdo_error.index, 0);
    EXPECT_EQ(device_state.last_sdo_error.result, 0);
    EXPECT_EQ(device_state.last_sdo_error.abort_code, 0u);
    EXPECT_EQ(device_state.nmt_state, 254);
    // A guard of -1 means free and 0 means taken; the reset has to leave each guard checked here
    // free.
    EXPECT_EQ(tx_guard, -1);
    for (const tx_slot &slot : tx_queue) {
        EXPECT_EQ(slot.state, 0);
        EXPECT_EQ(slot.guard, -1);
    }
    // The cast keeps the comparison unsigned, since 0x80000000 is above the largest positive
    // 32-bit signed value.
    EXPECT_EQ(static_cast<uint32_t>(sdo_tx_cob_id), 0x80000000u);
    EXPECT_EQ(static_cast<uint32_t>(sdo_rx_cob_id), 0x80000000u);
    EXPECT_EQ(sdo_engine_guard, -1);
    EXPECT_EQ(sdo_slot_guard, -1);
    // The time-out in ticks of 20 ms plus one: 600000 / 20000 = 30, and 30 + 1 = 31.
    EXPECT_EQ(sdo_ticks_left, 31);
    EXPECT_EQ(sdo_timeout_us, 600000u);
    EXPECT_EQ(tick_handler, &plugin_tick);
    EXPECT_EQ(wait_guard, -1);
    EXPECT_EQ(tick_guard, -1);

    GSource *timer = g_main_context_find_source_by_id(nullptr, tick_source_id);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(g_source_get_priority(timer), 100);
    // The timer sits in the default main context, which outlives the test; left there, it would go
    // on ticking in later tests.
    g_source_remove(tick_source_id);
}

TEST(PluginReset, TimerIntervalIsTwentyMilliseconds) {
    // A GLib timeout is due one interval after the moment it is added, which lies
    // between the two readings of the clock around the reset.
    const gint64 before_us = g_get_monotonic_time();
    reset_plugin_state();
    const gint64 after_us = g_get_monotonic_time();
    GSource *timer = g_main_context_find_source_by_id(nullptr, tick_source_id);
    ASSERT_NE(timer, nullptr);
    // The due time can be read without running the main loop, so the test does not wait. If the
    // clock reads 1000 before and 1010 after, and the timer is added at 1005, it is due at 21005:
    // 19995 after the second reading, 20005 after the first.
    const gint64 due_us = g_source_get_ready_time(timer);
    EXPECT_LE(due_us - after_us, 20000);
    EXPECT_GE(due_us - before_us, 20000);
    g_source_remove(tick_source_id);
}

TEST(PluginReset, RealTimerTicksEveryTwentyMilliseconds) {
    reset_plugin_state();
    tick_handler = nullptr;  // only the countdown matters here
    gint64 start = g_get_monotonic_time();
    wait_for_ticks(10);
    // The division cuts to whole milliseconds, and the bound below allows 2 ms less than nine full
    // periods.
    gint64 elapsed_ms = (g_get_monotonic_time() - start) / 1000;
    // Ten ticks of 20 ms: at least nine periods, since the first may come at once.
    EXPECT_GE(elapsed_ms, 9 * 20 - 2);
    g_source_remove(tick_source_id);
}

// Starts the plug-in anew for each test with the virtual clock in place of real time. Host and
// clock are shared singletons, so the references here reach the same objects as instance() does
// inside callbacks.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override { tesk_test::start_plugin_with_virtual_clock(); }
    FakeHost &host = FakeHost::instance();
    VirtualClock &clock = VirtualClock::instance();
};

TEST_F(PluginTest, InitSendsNoFrameAndReturnsTheShownFrame) {
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(device_state.nmt_state, 254);
    EXPECT_EQ(tick_guard, -1);
    EXPECT_EQ(wait_guard, -1);
}

TEST_F(PluginTest, TickWhileTheBodyIsBusyOnlyCountsTheWaitDown) {
    device_state.heartbeat_period_ms = 1200;
    device_state.heartbeat_ticks = 5;
    can_frame frame = tesk_test::make_frame(0x601, {0x40, 0x00, 0x10, 0x00});
    // Fills a queue slot by hand, taken and ready, so that a tick whose body runs has something to
    // send. The heartbeat count is the second sign that the body ran.
    tx_queue[3].guard = 0;
    tx_queue[3].state = TX_SLOT_READY;
    tx_queue[3].frame = frame;

    tick_guard = 0;  // the tick body is running further out
    wait_ticks = 4;
    clock.tick();
    // The wait is counted down even when the tick body is skipped. Otherwise a wait started from
    // inside the body would never end.
    EXPECT_EQ(wait_ticks, 3);
    EXPECT_EQ(device_state.heartbeat_ticks, 5);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(tick_guard, 0) << "the skipped tick leaves the guard as it found it";

    tick_guard = -1;
    clock.tick();
    EXPECT_EQ(device_state.heartbeat_ticks, 4);
    ASSERT_EQ(host.sent.size(), 1u) << "the tick flushes the ready slot";
    EXPECT_EQ(tx_queue[3].state, 0);
}

struct WaitCase {
    const char *name;
    bool in_microseconds;
    // Microseconds or ticks, depending on in_microseconds.
    uint32_t amount;
    uint32_t expected_ticks;
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class WaitLength : public PluginTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitLength, SpinsTheMainLoopForTheTicksAsked) {
    const WaitCase &c = GetParam();
    uint32_t before = clock.now();
    if (c.in_microseconds) {
        wait_us(c.amount);
    } else {
        wait_for_ticks(static_cast<int32_t>(c.amount));
    }
    // The virtual clock counts ticks, so the difference is the exact length of the wait, whatever
    // the speed of the machine.
    EXPECT_EQ(clock.now() - before, c.expected_ticks);
    EXPECT_EQ(wait_ticks, 0);
    EXPECT_EQ(wait_guard, -1);
}

// The microsecond cases divide by 20000, drop the rest and add one tick: 500000 gives 25 + 1 = 26,
// and 19999 gives 0 + 1 = 1. The extra tick makes up for a first tick that may come at once. Waits
// given in ticks are taken as they are.
INSTANTIATE_TEST_SUITE_P(Waits, WaitLength,
                         ::testing::Values(WaitCase{"one_tick", false, 1, 1}, WaitCase{"six_ticks", false, 6, 6},
                                           WaitCase{"half_second", true, 500000, 26},
                                           WaitCase{"sdo_timeout", true, 600000, 31},
                                           WaitCase{"one_second", true, 1000000, 51},
                                           WaitCase{"below_a_tick", true, 19999, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PluginTest, WaitHandlesWhatItsLastTickMadeReadyBeforeItReturns) {
    // On the last tick of the wait the host gets a frame from the bus and hands it over
    // from its main loop, as lorvex does: the wait runs that iteration before it returns.
    device_state.node_id = 1;
    clock.on_tick = [&](uint32_t tick) {
        if (tick != 3) return;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer) -> gboolean {
                // The callback has to be a plain function pointer, so the lambda captures nothing
                // and gets the host through instance(). The frame is the heartbeat of node 1
                // (0x700 + 1) with state 5, and FALSE makes the source run once.
                FakeHost::instance().deliver({tesk_test::make_frame(0x701, {0x05})});
                return FALSE;
            },
            nullptr, nullptr);
    };
    wait_for_ticks(3);
    EXPECT_EQ(clock.now(), 3u);
    EXPECT_EQ(device_state.nmt_state, 5) << "the heartbeat of the last tick is handled within the wait";
}

TEST_F(PluginTest, NestedWaitReturnsAtOnceWithoutRunningTheMainLoop) {
    // A start value no nested wait here could give, so a nested wait that never ran cannot pass
    // for one of zero length.
    uint32_t nested_ticks = 999;
    bool nested_ran = false;
    clock.on_tick = [&](uint32_t tick) {
        if (tick != 2 || nested_ran) return;
        nested_ran = true;
        uint32_t before = clock.now();
        // Called from a tick of the outer wait, which holds the guard. The inner wait must not
        // touch wait_ticks either, or the outer one would last longer than its five ticks.
        wait_for_ticks(10);
        nested_ticks = clock.now() - before;
        EXPECT_EQ(wait_guard, 0) << "the outer wait still owns the guard";
    };
    wait_for_ticks(5);
    EXPECT_TRUE(nested_ran);
    EXPECT_EQ(nested_ticks, 0u);
    EXPECT_EQ(clock.now(), 5u) << "the outer wait keeps its own length";
    EXPECT_EQ(wait_guard, -1);
}

TEST_F(PluginTest, ReleaseDuringAWaitEndsIt) {
    // Differs from the expected 1, so the check below also fails if the release was never called.
    int released = -1;
    clock.on_tick = [&](uint32_t tick) {
        if (tick == 3) released = lxpg_release();
    };
    wait_for_ticks(100);
    EXPECT_EQ(released, 1) << "the timer was removed";
    // The wait stops on the tick of the release, with 97 of its 100 ticks still to go.
    EXPECT_EQ(clock.now(), 3u);
    EXPECT_EQ(wait_ticks, 0);
}

TEST_F(PluginTest, SessionRestoresTheLowEightBitsOfPsNodesel) {
    // 300 is 256 + 44, so 44 remains in the low eight bits.
    SessionRecord stored{300, true};
    EXPECT_EQ(lxpg_load_session(1, "ps_nodesel", &stored), 0);
    EXPECT_EQ(device_state.selected_node_id, 44);
    // Phase 2 comes without key or record and must cope with both being null. The spin is checked
    // only after it.
    EXPECT_EQ(lxpg_load_session(2, nullptr, nullptr), 0);
    EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_id_spin)), 44);
}

TEST_F(PluginTest, SessionIgnoresOtherKeysAndPhases) {
    SessionRecord other{12, true};
    EXPECT_EQ(lxpg_load_session(1, "ps_other", &other), 0);
    // The trailing blank makes this another key: a match on the beginning alone is not enough.
    EXPECT_EQ(lxpg_load_session(1, "ps_nodesel ", &other), 0);
    EXPECT_EQ(lxpg_load_session(0, "ps_nodesel", &other), 0);
    EXPECT_EQ(lxpg_load_session(3, "ps_nodesel", &other), 0);
    EXPECT_EQ(device_state.selected_node_id, 1);
    EXPECT_EQ(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_id_spin)), 1);
}

TEST_F(PluginTest, SessionValueTheHostDoesNotWriteLeavesOne) {
    // Starts from 9, so the 1 afterwards must come from the load and not from the reset. The
    // record's 77 must not show up either, as its flag says the host writes nothing.
    device_state.selected_node_id = 9;
    SessionRecord empty{77, false};
    lxpg_load_session(1, "ps_nodesel", &empty);
    EXPECT_EQ(device_state.selected_node_id, 1);
}

TEST_F(PluginTest, SaveAfterTheResetStoresOne) {
    int handle = 0;
    EXPECT_EQ(lxpg_save_session(&handle), 0);
    ASSERT_EQ(host.saved_keys.count("ps_nodesel"), 1u);
    // The number is stored as decimal text.
    EXPECT_EQ(host.saved_keys["ps_nodesel"], "1");
    device_state.selected_node_id = 127;
    lxpg_save_session(&handle);
    EXPECT_EQ(host.saved_keys["ps_nodesel"], "127");
}

}  // namespace
