// The transmit queue: slot ranges, the held queue, refusals and the 32 attempts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "canopen/tx_queue.h"
#include "base/tick.h"
#include "base/waits.h"
#include "model/device_state.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/virtual_clock.h"

using tesk_test::FakeHost;
using tesk_test::make_frame;
using tesk_test::VirtualClock;

namespace {

// Guards follow one convention in these tests: -1 is free and 0 is taken. A slot can be claimed
// only when its guard is free, and its state says separately whether the frame in it may be sent.
class TxQueue : public ::testing::Test {
protected:
    // Restarts the clock as well, so the tests can compare tick numbers with absolute values such
    // as 5 or 32.
    void SetUp() override { tesk_test::start_services_with_virtual_clock(); }

    // Takes a slot as an enqueue that is still copying its frame would.
    static void occupy(int slot) {
        // The guard keeps other enqueues out, while FILLING keeps a flush from sending a
        // half-copied frame. READY would let the next flush send it and free the slot.
        tx_queue[slot].guard = 0;
        tx_queue[slot].state = TX_SLOT_FILLING;
    }
    static void release(int slot) {
        tx_queue[slot].state = TX_SLOT_FREE;
        tx_queue[slot].guard = -1;
    }
    // The slot that holds a ready frame with this identifier, or -1.
    static int ready_slot_of(uint32_t identifier) {
        // Meant to be called from on_send: the slot is still READY while the host is being handed
        // its frame, and is freed only afterwards.
        for (int i = 0; i < TX_SLOTS; ++i) {
            if (tx_queue[i].state == TX_SLOT_READY && tx_queue[i].frame.identifier == identifier) return i;
        }
        return -1;
    }

    FakeHost &host = FakeHost::instance();
    VirtualClock &clock = VirtualClock::instance();
};

TEST_F(TxQueue, IdleQueueHandsTheFrameToTheHostBeforeReturning) {
    // Differs from the -1 of ready_slot_of, so a hook that never ran can be told from one that
    // found no slot.
    int slot_seen = -2;
    host.on_send = [&](const can_frame &frame) { slot_seen = ready_slot_of(frame.identifier); };
    can_frame frame = make_frame(0x601, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
    EXPECT_EQ(tx_enqueue(&frame), 0);
    ASSERT_EQ(host.sent.size(), 1u);
    // Slot 1 although slot 0 is free too: 0x601 lies outside the identifiers that slot 0 is
    // reserved for.
    EXPECT_EQ(slot_seen, 1);
    EXPECT_EQ(std::memcmp(&host.sent[0].frame, &frame, sizeof frame), 0) << "all 20 bytes are copied";
    EXPECT_EQ(tx_queue[1].state, TX_SLOT_FREE);
    EXPECT_EQ(tx_queue[1].guard, -1);
    EXPECT_EQ(tx_guard, -1);
    EXPECT_EQ(clock.now(), 0u) << "no wait";
}

struct RangeCase {
    uint32_t identifier;
    int first_slot;
};

void PrintTo(const RangeCase &c, std::ostream *os) { *os << std::hex << "0x" << c.identifier; }

class TxQueueRange : public TxQueue, public ::testing::WithParamInterface<RangeCase> {};

// On an empty queue the frame lands in the first slot its identifier may use, so the slot seen
// shows where the search starts.
TEST_P(TxQueueRange, IdentifierChoosesTheSlots) {
    const RangeCase &c = GetParam();
    int slot_seen = -2;
    host.on_send = [&](const can_frame &frame) { slot_seen = ready_slot_of(frame.identifier); };
    can_frame frame = make_frame(c.identifier, {1});
    ASSERT_EQ(tx_enqueue(&frame), 0);
    EXPECT_EQ(slot_seen, c.first_slot);
}

// Slot 0 belongs to 0x101 through 0x180, both ends included. 0x100 and 0x181 sit just outside and
// start at slot 1, so a comparison that is off by one fails here.
INSTANTIATE_TEST_SUITE_P(Ranges, TxQueueRange,
                         ::testing::Values(RangeCase{0x101, 0}, RangeCase{0x180, 0}, RangeCase{0x140, 0},
                                           RangeCase{0x100, 1}, RangeCase{0x181, 1}, RangeCase{0x000, 1},
                                           RangeCase{0x601, 1}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores; 0x101
                             // becomes id_101.
                             char name[16];
                             std::snprintf(name, sizeof name, "id_%03X", info.param.identifier);
                             return std::string(name);
                         });

TEST_F(TxQueue, SlotZeroFramesWaitForSlotZeroEvenWithOtherSlotsFree) {
    occupy(0);
    // The hook runs while tx_enqueue is waiting between two attempts, which is the only way the
    // slot can come free inside the call.
    clock.on_tick = [&](uint32_t tick) {
        if (tick == 5) release(0);
    };
    can_frame frame = make_frame(0x101, {7});
    EXPECT_EQ(tx_enqueue(&frame), 0);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].tick, 5u) << "sent on the attempt after slot 0 came free";
    EXPECT_EQ(device_state.tx_status, 0);

    // Identifiers outside the range do not wait for slot 0.
    occupy(0);
    can_frame other = make_frame(0x181, {7});
    EXPECT_EQ(tx_enqueue(&other), 0);
    EXPECT_EQ(host.sent.size(), 2u);
    // Still 5: the second frame took slot 1 without a tick passing.
    EXPECT_EQ(clock.now(), 5u);
}

TEST_F(TxQueue, NoFreeSlotGivesUpAfterThirtyTwoAttempts) {
    // Slot 0 stays free on purpose: a frame outside its range must fail rather than borrow it.
    for (int i = 1; i < TX_SLOTS; ++i) occupy(i);
    can_frame frame = make_frame(0x601, {0x40});
    EXPECT_EQ(tx_enqueue(&frame), -50);
    EXPECT_EQ(device_state.tx_status, -50);
    EXPECT_EQ(clock.now(), 32u) << "one flush and one tick per attempt";
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(tx_guard, -1);
}

TEST_F(TxQueue, FrameQueuedWhileTheQueueIsHeldLeavesWithTheFlushThatHoldsIt) {
    size_t sent_when_inner_returned = 0;
    // Starts at a value the call does not return, so the 0 below proves that the inner enqueue
    // ran.
    int16_t inner_result = 1;
    host.on_send = [&](const can_frame &frame) {
        // Without this check the hook would run again for 0x602 and queue frames from within its
        // own answer.
        if (frame.identifier != 0x601) return;
        // The host calls back into the plug-in from within lx_send_frame.
        can_frame answer = make_frame(0x602, {0x80});
        inner_result = tx_enqueue(&answer);
        sent_when_inner_returned = host.sent.size();
    };
    can_frame frame = make_frame(0x601, {0x40});
    EXPECT_EQ(tx_enqueue(&frame), 0);
    EXPECT_EQ(inner_result, 0);
    // Only the outer frame had gone out by then. The flush walks the slots upwards: it is at slot
    // 1, the answer is in slot 2, so the same walk still reaches it.
    EXPECT_EQ(sent_when_inner_returned, 1u) << "the inner enqueue could not flush";
    ASSERT_EQ(host.sent.size(), 2u) << "its slot lies after the one being sent";
    EXPECT_EQ(host.sent[1].frame.identifier, 0x602u);
    EXPECT_EQ(clock.now(), 0u);
}

TEST_F(TxQueue, FrameInALowerSlotWaitsForTheNextFlush) {
    occupy(1);  // the outer frame takes slot 2, the inner one slot 1 after it is freed
    host.on_send = [&](const can_frame &frame) {
        if (frame.identifier != 0x601) return;
        // Freed only now, so the outer frame had to take slot 2 and the inner one finds slot 1,
        // which the running flush has already passed.
        release(1);
        can_frame inner = make_frame(0x602, {0x80});
        EXPECT_EQ(tx_enqueue(&inner), 0);
    };
    can_frame frame = make_frame(0x601, {0x40});
    EXPECT_EQ(tx_enqueue(&frame), 0);
    EXPECT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(tx_queue[1].state, TX_SLOT_READY);
    clock.tick();
    ASSERT_EQ(host.sent.size(), 2u) << "the tick's flush sends it";
    EXPECT_EQ(host.sent[1].frame.identifier, 0x602u);
}

TEST_F(TxQueue, FullQueueHeldFurtherOutFailsAtOnce) {
    std::vector<int16_t> results;
    host.on_send = [&](const can_frame &frame) {
        if (frame.identifier != 0x601) return;
        // The outer frame holds slot 1 and leaves six slots, 2 to 7. The seventh frame finds none.
        // Waiting could not help it, because slots are emptied by the flush that is blocked in
        // this very hook.
        for (int i = 0; i < 7; ++i) {
            can_frame inner = make_frame(0x610 + i, {1});
            results.push_back(tx_enqueue(&inner));
        }
    };
    can_frame frame = make_frame(0x601, {0x40});
    EXPECT_EQ(tx_enqueue(&frame), 0);
    ASSERT_EQ(results.size(), 7u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i], 0) << "slot " << i + 2;
    EXPECT_EQ(results[6], -50);
    EXPECT_EQ(device_state.tx_status, -50);
    EXPECT_EQ(clock.now(), 0u) << "no waiting while the queue is held";
    EXPECT_EQ(host.sent.size(), 7u) << "the six queued frames left with the same flush";
}

TEST_F(TxQueue, RefusedFrameSetsTheStatusAndTheNextFrameGoesOut) {
    // The host declines one frame. The fake still records it in sent, marked as not accepted, so
    // both frames count below.
    host.refuse_next = 1;
    can_frame first = make_frame(0x601, {1});
    EXPECT_EQ(tx_enqueue(&first), 0) << "queued; the refusal shows only in tx_status";
    EXPECT_EQ(device_state.tx_status, -50);
    // A refused frame gives up its slot like a sent one; otherwise refusals would fill the queue.
    EXPECT_EQ(tx_queue[1].state, TX_SLOT_FREE);

    can_frame second = make_frame(0x601, {2});
    EXPECT_EQ(tx_enqueue(&second), 0);
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_FALSE(host.sent[0].accepted);
    EXPECT_TRUE(host.sent[1].accepted);
    EXPECT_EQ(device_state.tx_status, -50) << "stays until somebody clears it";
    clock.tick();
    EXPECT_EQ(host.sent.size(), 2u) << "a refused frame is not tried again";
}

}  // namespace
