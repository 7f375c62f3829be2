// Shared pieces of the load tests: the traffic of a full 1 Mbit/s bus on the virtual
// clock, and what must hold of the plug-in whenever none of its handlers runs.
#ifndef TESK_TESTS_LOAD_LOAD_SUPPORT_H
#define TESK_TESTS_LOAD_LOAD_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "canopen/sdo_slot.h"
#include "canopen/tx_queue.h"
#include "plugin/lifecycle.h"
#include "model/device_state.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/virtual_clock.h"

namespace load_test {

// A classical CAN bus at 1 Mbit/s carries about 9,000 8-byte frames per second, 180
// per 20 ms tick.
constexpr int kFullBusFramesPerTick = 180;

// Frames of other nodes and other masters, in a fixed rotating mix: TPDOs (some too
// short for their mapping), heartbeats, emergencies and SDO answers of nodes 2 to 127,
// SDO requests to them, NMT commands for them, SYNC and TIME; and remote and 29-bit
// frames that carry our node's identifiers (an SDO abort, a stopped heartbeat, a short
// TPDO4), which the flags alone must keep out. None of them concerns node 1.
class ForeignTraffic {
public:
    explicit ForeignTraffic(int frames_per_tick) : frames_per_tick_(frames_per_tick) {}

    // The frames for one tick.
    std::vector<can_frame> next_tick() {
        std::vector<can_frame> frames;
        for (int i = 0; i < frames_per_tick_; ++i) frames.push_back(next());
        return frames;
    }
    uint64_t sent() const { return count_; }

private:
    can_frame next() {
        using tesk_test::make_frame;
        const uint32_t k = count_++;
        const uint8_t other = (uint8_t)(2 + k % 126);  // nodes 2..127
        const uint8_t b = (uint8_t)k;
        switch (k % 16) {
        case 0: return make_frame(0x180 + other, {b, 1, 2, 3, b, 4, 5, 6});
        case 1: return make_frame(0x280 + other, {0, 0, 0x80, 0x3F, b});
        case 2: return make_frame(0x380 + other, {b, 0, 0, 0, b, 0, 0, 0});
        case 3: return make_frame(0x480 + other, {b, b, b, b, b, b, b, 1});
        case 4: return make_frame(0x480 + other, {b, 2});  // too short, but not ours
        case 5: return make_frame(0x700 + other, {0x05});
        case 6: return make_frame(0x080 + other, {0x10, 0x33, 0x05, 0, 0, 0, 0, 0});
        case 7: return make_frame(0x580 + other, {0x43, 0x18, 0x10, 0x01, 0xE7, 0x05, 0, 0});
        case 8: return make_frame(0x580 + other, {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06});
        case 9: return make_frame(0x600 + other, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
        case 10: return make_frame(0x000, {0x01, other});
        case 11: return make_frame(0x080, {});
        case 12: return make_frame(0x100, {b, 0, 0, 0, 0, 0});
        case 13: return flagged(make_frame(0x581, {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x05}), CAN_FLAG_EXTENDED);
        case 14: return flagged(make_frame(0x701, {0x04}), CAN_FLAG_REMOTE);
        default: return flagged(make_frame(0x1FFFF481, {b}), CAN_FLAG_EXTENDED);
        }
    }
    static can_frame flagged(can_frame frame, uint8_t flags) {
        frame.flags = flags;
        return frame;
    }

    int frames_per_tick_;
    uint32_t count_ = 0;
};

// Puts the foreign traffic on the virtual clock: every tick brings its frames, part of
// them in the same batch as (and before) the frames scheduled for that tick, such as the
// node's SDO answer, the rest in a batch of their own right after.
inline void run_foreign_traffic(ForeignTraffic &traffic) {
    tesk_test::VirtualClock::instance().on_tick = [&traffic](uint32_t tick) {
        std::vector<can_frame> frames = traffic.next_tick();
        const size_t ahead = frames.size() * 2 / 3;
        for (size_t i = 0; i < ahead; ++i) tesk_test::FakeHost::instance().schedule(tick + 1, frames[i]);
        if (frames.size() > ahead) {
            tesk_test::FakeHost::instance().deliver(std::vector<can_frame>(frames.begin() + (long)ahead, frames.end()));
        }
    };
}

// Requests the plug-in sent to node 1's SDO server, aborts apart: its SDO exchanges.
inline int sdo_exchanges(const std::vector<tesk_test::SentFrame> &sent, uint8_t node = 1) {
    int count = 0;
    for (const tesk_test::SentFrame &s : sent) {
        if (s.frame.identifier == 0x600u + node && (s.frame.data[0] >> 5) != 4) ++count;
    }
    return count;
}

// Nothing of the plug-in is left taken: guards free, queue slots free, SDO slot free.
inline void expect_plugin_idle() {
    EXPECT_EQ(tick_guard, -1);
    EXPECT_EQ(wait_guard, -1);
    EXPECT_EQ(tx_guard, -1);
    for (int i = 0; i < TX_SLOTS; ++i) {
        EXPECT_EQ(tx_queue[i].guard, -1) << "slot " << i;
        EXPECT_EQ(tx_queue[i].state, TX_SLOT_FREE) << "slot " << i;
    }
    EXPECT_EQ(sdo_engine_guard, -1);
    EXPECT_EQ(sdo_slot_guard, -1);
    EXPECT_EQ(sdo_slot_busy, 0);
    EXPECT_EQ(sdo_deferred_ticks, 0);
    EXPECT_EQ(device_state.host_lock_depth, 0);
}

}  // namespace load_test

#endif
