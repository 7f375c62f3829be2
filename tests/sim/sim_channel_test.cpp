// The simulated bus: frames between the host and the module always pass through the
// GLib main loop, in batches, and module time follows the monotonic clock.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/sim_bus.h"
#include "tests/fixtures/test_frames.h"

namespace {

using tesk_test::frame;

// Lengths are compared before memcmp, and only that many bytes are compared, so whatever lies in
// the data field past the length does not affect the match. Any flag set on the received frame
// makes it a mismatch.
bool is(const can_frame &f, uint32_t id, std::initializer_list<uint8_t> data) {
    can_frame want = frame(id, data);
    return f.identifier == want.identifier && f.length == want.length && f.flags == 0 &&
           std::memcmp(f.data, want.data, want.length) == 0;
}

// Runs the default main context until `done` holds or the time is up.
template <typename F>
bool run_until(F done, int timeout_ms) {
    const int64_t end = g_get_monotonic_time() + timeout_ms * 1000LL;
    while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
    // Asking once more lets a condition that came true in the last iteration count, even if the
    // time ran out with it.
    return done();
}

class SimBus : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        channel = sim::open_sim(sim::SimOptions(), &error);
        ASSERT_NE(channel, nullptr) << error;
        // Read before start(), so a time measured from here is never shorter than the time since
        // start(); the bounds on module time rely on this.
        started_us = g_get_monotonic_time();
        // Batches are stored one by one instead of being joined, because a test checks how many
        // frames came together.
        channel->start([this](std::vector<can_frame> &batch) { batches.push_back(batch); });
    }

    bool received(uint32_t id, std::initializer_list<uint8_t> data) const {
        for (const auto &batch : batches) {
            for (const can_frame &f : batch) {
                if (is(f, id, data)) return true;
            }
        }
        return false;
    }

    void wait_for_power_on_bootup() {
        ASSERT_TRUE(run_until([&] { return received(0x701, {0x00}); }, 3000));
        // A test that resets the node waits for the same 0x701 frame again; without this clear,
        // the power-on boot-up would satisfy it at once.
        batches.clear();
    }

    std::unique_ptr<sim::SimChannel> channel;
    std::vector<std::vector<can_frame>> batches;
    int64_t started_us = 0;
};

TEST_F(SimBus, ModuleBootsAfterPowerOnInModuleTimeThatFollowsTheClock) {
    wait_for_power_on_bootup();
    const int64_t elapsed_ms = (g_get_monotonic_time() - started_us) / 1000;
    EXPECT_GE(elapsed_ms, 30) << "boot_delay_ms of module time cannot pass sooner in wall time";
    EXPECT_LE(channel->module().now_ms(), static_cast<uint64_t>(elapsed_ms));
    EXPECT_EQ(channel->module().nmt_state(), 127);
    EXPECT_EQ(channel->name(), "sim0");
}

TEST_F(SimBus, ResetNodeReachesTheModuleOnlyFromTheMainLoop) {
    wait_for_power_on_bootup();
    std::string error;
    const int64_t sent_us = g_get_monotonic_time();
    ASSERT_TRUE(channel->send(frame(0x000, {0x81, 0x01}), &error)) << error;
    EXPECT_EQ(channel->pending_to_module(), 1u);
    EXPECT_TRUE(batches.empty()) << "nothing is delivered inside send()";

    ASSERT_TRUE(run_until([&] { return received(0x701, {0x00}); }, 3000));
    EXPECT_EQ(channel->pending_to_module(), 0u);
    EXPECT_GE(g_get_monotonic_time() - sent_us, 30 * 1000) << "boot-up comes boot_delay_ms after the reset";
}

// The main loop does not run between the two sends, so both requests are queued when it next
// turns. The wait ends at the first batch, which must then already hold both answers in request
// order. Values are little-endian: 91 01 0C 00 is 0x000C0191.
TEST_F(SimBus, AnswersToFramesSentTogetherArriveInOneBatch) {
    wait_for_power_on_bootup();
    std::string error;
    // SDO uploads of 0x1000 (device type) and 0x1018 sub 1 (vendor-ID)
    ASSERT_TRUE(channel->send(frame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}), &error));
    ASSERT_TRUE(channel->send(frame(0x601, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}), &error));
    ASSERT_TRUE(run_until([&] { return !batches.empty(); }, 3000));
    ASSERT_EQ(batches.front().size(), 2u);
    EXPECT_TRUE(is(batches.front()[0], 0x581, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}));
    EXPECT_TRUE(is(batches.front()[1], 0x581, {0x43, 0x18, 0x10, 0x01, 0xE7, 0x05, 0x00, 0x00}));
}

TEST_F(SimBus, FaultsActOnTheModuleOnTheBus) {
    wait_for_power_on_bootup();
    channel->faults().silent_sdo = true;
    std::string error;
    ASSERT_TRUE(channel->send(frame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}), &error));
    // The condition never holds, so this runs the loop for the full 100 ms. Only then does the
    // absence of an answer mean anything.
    run_until([&] { return false; }, 100);
    EXPECT_FALSE(received(0x581, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}));
    EXPECT_EQ(channel->pending_to_module(), 0u) << "the request did reach the module";

    channel->faults().silent_sdo = false;
    ASSERT_TRUE(channel->send(frame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}), &error));
    EXPECT_TRUE(run_until([&] { return received(0x581, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}); }, 3000));
}

TEST_F(SimBus, MalformedFramesAreRefusedAndStopEndsDelivery) {
    wait_for_power_on_bootup();
    can_frame too_long = frame(0x601, {});
    // The length is overwritten after the frame is built, giving 9 for a data field of 8 bytes.
    // The refusal must come before queueing, hence the check that nothing is pending.
    too_long.length = 9;
    std::string error;
    EXPECT_FALSE(channel->send(too_long, &error));
    EXPECT_EQ(error, "frame length 9 is more than 8");
    EXPECT_EQ(channel->pending_to_module(), 0u);

    channel->stop();
    // Sending still succeeds after stop(). On a running channel this reset would bring a boot-up
    // after 30 ms, well inside the 100 ms waited.
    ASSERT_TRUE(channel->send(frame(0x000, {0x81, 0x01}), &error));
    run_until([&] { return false; }, 100);
    EXPECT_TRUE(batches.empty());
}

TEST(SimBusOpen, NodeIdMustBeACanopenNodeId) {
    // 0 and 128 lie just outside the valid range on either side, and 255 is the largest value the
    // uint8_t field can hold.
    for (int node : {0, 128, 255}) {
        sim::SimOptions options;
        options.module.node_id = static_cast<uint8_t>(node);
        std::string error;
        EXPECT_EQ(sim::open_sim(options, &error), nullptr);
        EXPECT_EQ(error, "node-id " + std::to_string(node) + " is outside 1 to 127");
    }
    sim::SimOptions options;
    options.module.node_id = 42;
    std::string error;
    auto channel = sim::open_sim(options, &error);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->module().config().node_id, 42);
}

}  // namespace
