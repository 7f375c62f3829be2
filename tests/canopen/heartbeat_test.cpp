// The heartbeat watchdog that the tick runs on the device state.
#include <gtest/gtest.h>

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

}  // namespace
