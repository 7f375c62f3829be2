// The heartbeat consumer and its watchdog that the tick runs on the device state.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "canopen/heartbeat.h"
#include "model/device_state.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/virtual_clock.h"

using tesk_test::VirtualClock;

namespace {

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override { tesk_test::start_services_with_virtual_clock(); }
    VirtualClock &clock = VirtualClock::instance();
};

TEST_F(Watchdog, OffWhileThePeriodIsZero) {
    device_state.heartbeat_period_ms = 0;
    // One counted tick would already declare the node lost from here.
    device_state.heartbeat_ticks = 1;
    device_state.nmt_state = 5;
    clock.tick(10);
    EXPECT_EQ(device_state.heartbeat_ticks, 1);
    EXPECT_EQ(device_state.nmt_state, 5);
}

TEST_F(Watchdog, LastTickDeclaresTheNodeLostOnce) {
    device_state.heartbeat_period_ms = 1200;
    device_state.heartbeat_ticks = 1;
    device_state.nmt_state = 5;
    clock.tick();
    EXPECT_EQ(device_state.heartbeat_ticks, 0);
    EXPECT_EQ(device_state.nmt_state, 255);

    device_state.nmt_state = 5;  // a state written later is left alone: the count stays 0
    clock.tick(5);
    EXPECT_EQ(device_state.heartbeat_ticks, 0);
    EXPECT_EQ(device_state.nmt_state, 5);
}

TEST_F(Watchdog, ArmedCountRunsOutAfterItsTicks) {
    device_state.heartbeat_period_ms = 1200;
    // 1200 ms make 60 ticks of 20 ms, plus one, so 60 ticks leave a count of 1.
    device_state.heartbeat_ticks = heartbeat_reload_ticks(1200);
    EXPECT_EQ(device_state.heartbeat_ticks, 61);
    device_state.nmt_state = 5;
    clock.tick(60);
    EXPECT_EQ(device_state.nmt_state, 5);
    clock.tick();
    EXPECT_EQ(device_state.nmt_state, 255);
}

TEST_F(Watchdog, SwitchedOffCountNeverReachesZero) {
    device_state.heartbeat_period_ms = 1200;
    // Counting down from -1 moves away from zero, so the lost state is not set.
    device_state.heartbeat_ticks = -1;
    device_state.nmt_state = 127;
    clock.tick(100);
    EXPECT_EQ(device_state.heartbeat_ticks, -101);
    EXPECT_EQ(device_state.nmt_state, 127);
}

// A checked node that resets itself: its boot-up and every heartbeat after it reload
// the watchdog as any heartbeat does, so a node that falls silent after its reset is
// lost exactly one watchdog period (61 ticks) after the last message it sent.
struct SelfResetCase {
    const char *name;
    int heartbeats_after_bootup;  // pre-operational heartbeats, 30 ticks apart
};
void PrintTo(const SelfResetCase &c, std::ostream *os) { *os << c.name; }

class SelfReset : public Watchdog, public ::testing::WithParamInterface<SelfResetCase> {
protected:
    void SetUp() override {
        Watchdog::SetUp();
        device_state.node_id = 5;
        device_state.node_events = 0;  // the panel takes them; none runs here
    }
    void from_node(uint8_t state) { host.deliver({tesk_test::make_frame(0x705, {state})}); }
    tesk_test::FakeHost &host = tesk_test::FakeHost::instance();
};

TEST_P(SelfReset, SilenceAfterTheBootUpIsLostAfterOneWatchdogPeriod) {
    const SelfResetCase &c = GetParam();
    device_state.device_verified = 1;
    heartbeat_watch(1200);
    from_node(0x05);
    clock.tick(20);

    from_node(0x00);  // boot-up
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_BOOTUP);
    EXPECT_EQ(device_state.node_events, NODE_EVENT_REBOOTED);
    EXPECT_EQ(device_state.heartbeat_ticks, 61) << "the boot-up reloads the watchdog";
    for (int i = 0; i < c.heartbeats_after_bootup; ++i) {
        clock.tick(30);
        from_node(0x7F);
        EXPECT_EQ(device_state.heartbeat_ticks, 61) << "heartbeat " << i;
    }
    const uint8_t last_state = c.heartbeats_after_bootup ? NMT_STATE_PRE_OPERATIONAL : NMT_STATE_BOOTUP;

    clock.tick(60);
    EXPECT_EQ(device_state.nmt_state, last_state) << "one tick before the watchdog runs out";
    EXPECT_EQ(device_state.heartbeat_period_ms, 1200);
    clock.tick();
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_LOST);
    EXPECT_EQ(device_state.node_events, NODE_EVENT_REBOOTED | NODE_EVENT_LOST);
}

INSTANTIATE_TEST_SUITE_P(Messages, SelfReset,
                         ::testing::Values(SelfResetCase{"BootUpOnly", 0}, SelfResetCase{"ThreeHeartbeats", 3}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
