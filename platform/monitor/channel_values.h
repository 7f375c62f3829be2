// The latest measured value of each of the module's 64 channels, per node. The module
// multiplexes its channels into two TPDOs, each frame a channel number with that
// channel's value: 0x5001 (TPDO1 in its EDS) carries two raw values of 0x2402, sub 1
// the channel and sub 2 its value, sub 3 and sub 4 a second pair; 0x5002 (TPDO2) one
// calibrated value of 0x2403, sub 1 the value and sub 2 the channel. Which of the two
// the module sends follows its value mode (0x2423); the other kind keeps what came
// last. Only pairs that the EDS maps into one TPDO count, wherever they sit in it: an
// EDS without them has no channels (mapped() false, no memory), and every node whose
// TPDO the EDS describes gets its 64 slots of each kind it maps.
//
// As in NodeValues, a frame costs a lookup of its PDO and a few bit copies; the memory
// is allocated once, here in the constructor, for the 127 node-ids.
//
//   ChannelValues channels(&eds);
//   channels.feed(node, frame, time_us);
//   channels.value(node, ChannelValues::kRaw, 41)   // Value::none before channel 41 came
#ifndef TESK_PLATFORM_MONITOR_CHANNEL_VALUES_H
#define TESK_PLATFORM_MONITOR_CHANNEL_VALUES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/eds_types.h"

namespace monitor {

class ChannelValues {
public:
    static constexpr unsigned kChannelCount = 64;
    static constexpr uint16_t kRawObject = 0x5001;         // sub 1, 3: channel; 2, 4: raw value
    static constexpr uint16_t kCalibratedObject = 0x5002;  // sub 1: calibrated value; 2: channel
    enum Kind : uint8_t { kRaw, kCalibrated, kKindCount };

    struct Reading {
        int64_t time_us = 0;    // the time of the TPDO that brought it
        uint32_t bits = 0;      // raw, as the TPDO mapped it (the module's values have 32 at most)
        uint16_t data_type = 0; // of the value's EDS entry
        uint8_t bit_count = 0;
        bool has = false;       // false until a TPDO brought the channel
    };

    // The EDS (may be nullptr: no channels) must outlive this.
    explicit ChannelValues(const Eds *eds);

    // Whether the EDS maps a channel with its value of this kind, of either kind.
    bool maps(Kind kind) const { return value_entry_[kind] >= 0; }
    bool mapped() const { return maps(kRaw) || maps(kCalibrated); }
    // The EDS entry of a kind's first mapped value (its name and unit), -1 when not mapped.
    int value_entry(Kind kind) const { return value_entry_[kind]; }

    // A frame from node 1..127: only a TPDO with channel pairs counts; one shorter than
    // its mapping gives nothing, and a pair whose channel is not 1..64 is counted in
    // rejected() and left out.
    void feed(uint8_t node, const can_frame &frame, int64_t time_us);

    // channel 1..64; an empty reading for any other, or without channels.
    const Reading &reading(uint8_t node, Kind kind, unsigned channel) const;
    // The decoded value (Value::none before any).
    Value value(uint8_t node, Kind kind, unsigned channel) const;
    // Grows with every TPDO of the node that brought a channel.
    uint64_t updates(uint8_t node) const { return node <= 127 ? nodes_[node].updates : 0; }
    // The time of that latest TPDO (0 before any).
    int64_t latest_us(uint8_t node) const { return node <= 127 ? nodes_[node].latest_us : 0; }
    // Pairs of the node left out for a channel number outside 1..64.
    uint64_t rejected(uint8_t node) const { return node <= 127 ? nodes_[node].rejected : 0; }

private:
    struct Pair {
        size_t channel_field, value_field;  // positions in the PDO's fields
        Kind kind;
    };
    struct Node {
        uint64_t updates = 0;
        int64_t latest_us = 0;
        uint64_t rejected = 0;
    };
    const Eds *eds_;
    int value_entry_[kKindCount] = {-1, -1};
    std::vector<std::vector<Pair>> pairs_;  // per PDO of the EDS
    std::vector<Reading> readings_;         // 128 nodes x kinds x 64 channels ([0] stays empty)
    Node nodes_[128];
};

}  // namespace monitor

#endif
