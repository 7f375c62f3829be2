// NMT commands and the reset with its boot-up wait, timed on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>

#include "canopen/nmt.h"
#include "canopen/tx_queue.h"
#include "tests/canopen/canopen_test.h"

namespace tesk_test {
namespace {

class Nmt : public CanopenTest {};

TEST_F(Nmt, SendBuildsTheCommandForTheSelectedNode) {
    nmt_send(NMT_START_REMOTE_NODE);
    ASSERT_EQ(host.sent.size(), 1u);
    const can_frame expected = make_frame(0x000, {0x01, 0x05});
    EXPECT_EQ(std::memcmp(&host.sent[0].frame, &expected, sizeof expected), 0)
        << frame_text(host.sent[0].frame);
}

TEST_F(Nmt, SendWithoutAValidNodeSendsNothing) {
    for (int node : {0, 128, 255}) {
        device_state.node_id = (uint8_t)node;
        nmt_send(NMT_STOP_REMOTE_NODE);
    }
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(Nmt, ResetWaitIgnoresOtherCommands) {
    device_state.heartbeat_period_ms = 1200;
    device_state.heartbeat_ticks = 61;
    device_state.nmt_state = NMT_STATE_OPERATIONAL;
    device_state.tx_status = TX_FAILED;
    const device_state_record before = device_state;
    for (uint8_t command : {uint8_t(NMT_ENTER_PRE_OPERATIONAL), uint8_t(NMT_START_REMOTE_NODE), uint8_t(0x83)}) {
        nmt_reset_and_wait(command);
    }
    EXPECT_EQ(std::memcmp(&before, &device_state, sizeof before), 0);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(clock.now(), 0u);
}

// Frames the node sends after the reset command, by ticks after the command.
struct NodeFrame {
    uint32_t after_ticks;
    can_frame frame;
};

struct ResetCase {
    std::string name;
    uint8_t command;
    uint8_t node_id;
    std::vector<NodeFrame> node_frames;
    uint32_t ticks;     // ticks the call takes
    uint8_t nmt_state;  // when it returns
};
void PrintTo(const ResetCase &c, std::ostream *out) { *out << c.name; }

class NmtReset : public Nmt, public testing::WithParamInterface<ResetCase> {};

TEST_P(NmtReset, WaitsForTheBootUp) {
    const ResetCase &c = GetParam();
    device_state.node_id = c.node_id;
    device_state.heartbeat_period_ms = 1200;  // armed watchdog, to be switched off
    device_state.heartbeat_ticks = 61;
    device_state.nmt_state = NMT_STATE_OPERATIONAL;
    device_state.tx_status = TX_FAILED;  // an older failure, cleared before the send
    for (const NodeFrame &f : c.node_frames) host.schedule(f.after_ticks, f.frame);

    nmt_reset_and_wait(c.command);

    EXPECT_EQ(clock.now(), c.ticks);
    EXPECT_EQ(device_state.nmt_state, c.nmt_state);
    EXPECT_EQ(device_state.heartbeat_period_ms, 0);
    EXPECT_EQ(device_state.heartbeat_ticks, -1);
    EXPECT_EQ(device_state.tx_status, 0);
    if (node_id_valid(c.node_id)) {
        EXPECT_EQ(sent_texts(0x000), std::vector<std::string>{frame_text(make_frame(0, {c.command, c.node_id}))});
        EXPECT_EQ(host.sent[0].tick, 0u);
    } else {
        EXPECT_TRUE(host.sent.empty());
    }
}

const can_frame bootup = make_frame(0x705, {0x00});

INSTANTIATE_TEST_SUITE_P(
    Scripts, NmtReset,
    testing::Values(
        // The boot-up after 1 s ends the wait at the next test, every 6 ticks.
        ResetCase{"BootUpAfterOneSecond", NMT_RESET_NODE, 5, {{50, bootup}}, 54, 0},
        ResetCase{"BootUpOnATestTick", NMT_RESET_COMMUNICATION, 5, {{6, bootup}}, 6, 0},
        ResetCase{"BootUpRightAway", NMT_RESET_COMMUNICATION, 5, {{1, bootup}}, 6, 0},
        ResetCase{"NoBootUp", NMT_RESET_NODE, 5, {}, 306, NMT_STATE_UNKNOWN},
        // Only a 0 at the moment of a test ends the wait.
        ResetCase{"HeartbeatBeforeTheTest", NMT_RESET_NODE, 5,
                  {{50, bootup}, {52, make_frame(0x705, {0x7F})}}, 306, NMT_STATE_PRE_OPERATIONAL},
        ResetCase{"BootUpOfAnotherNode", NMT_RESET_NODE, 5, {{10, make_frame(0x706, {0x00})}}, 306,
                  NMT_STATE_UNKNOWN},
        // A frame on 0x705 without its data byte is no boot-up, whatever the record holds.
        ResetCase{"EmptyFrameIsNoBootUp", NMT_RESET_NODE, 5, {{10, make_frame(0x705, {0x00}, 0)}}, 306,
                  NMT_STATE_UNKNOWN},
        // Without a node nothing is sent, and the wait runs all the same.
        ResetCase{"NoNodeSelected", NMT_RESET_NODE, 0, {{10, make_frame(0x700, {0x00})}}, 306,
                  NMT_STATE_UNKNOWN}),
    case_name<ResetCase>);

TEST_F(Nmt, RefusedResetWaitsOneSecondAndGivesUp) {
    host.refuse_next = 1;
    host.schedule(10, bootup);  // would end a boot-up wait; it is not waited for
    nmt_reset_and_wait(NMT_RESET_NODE);
    EXPECT_EQ(clock.now(), 51u);
    EXPECT_EQ(device_state.tx_status, TX_FAILED);
    EXPECT_EQ(device_state.heartbeat_ticks, -1);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_FALSE(host.sent[0].accepted);
}

TEST_F(Nmt, ResetInsideAnotherWaitDoesNotSpin) {
    // Entered while a wait spins further out: its own waits return at once, so the 51
    // rounds pass at once, and only a boot-up that already came ends them early.
    uint32_t ticks_inside = 0;
    clock.on_tick = [&](uint32_t tick) {
        if (tick != 2) return;
        const uint32_t start = clock.now();
        nmt_reset_and_wait(NMT_RESET_NODE);
        ticks_inside = clock.now() - start;
    };
    wait_for_ticks(3);
    EXPECT_EQ(ticks_inside, 0u);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_UNKNOWN);
    EXPECT_EQ(sent_texts(0x000), std::vector<std::string>{"000 81 05"});
}

}  // namespace
}  // namespace tesk_test
