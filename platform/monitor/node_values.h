// The latest values that the nodes' TPDOs carry: one slot per object that the EDS maps
// into a TPDO, each with the raw bits of its latest value, the time and the TPDO that
// brought it. The node list shows six of them (output state, Vpp measured, Vref, Vpow
// and the two mezzanine temperatures, found in the EDS by their names); the gateway
// publishes them all. The caller feeds the TPDOs of the nodes that the EDS describes
// (BusMonitor::node_eds); a frame costs a lookup of its PDO and a few bit copies, and
// nothing is decoded or formatted until a value is asked for. Only a key's value that
// changed counts as a change (version()), so a view can skip its work while the values
// stand still; updates() counts every TPDO taken, for a reader that sends the latest
// values on.
//
//   NodeValues values(eds);
//   if (bus.node_eds(node) == &eds) values.feed(node, frame, time_us);
//   values.text(node, NodeValues::kVppMeasured)   // "12000 mV", or "" before any
#ifndef TESK_PLATFORM_MONITOR_NODE_VALUES_H
#define TESK_PLATFORM_MONITOR_NODE_VALUES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/eds_types.h"

namespace monitor {

class NodeValues {
public:
    enum Key : uint8_t { kOutputState, kVppMeasured, kVref, kVpow, kTemperature1, kTemperature2, kKeyCount };
    // The EDS's label of each key: "Output state", "Vpp measured", "Vref", "Vpow",
    // "Mezzanine temperature 1", "Mezzanine temperature 2".
    static const char *label(Key key);

    // The latest value of one slot of a node, as its TPDO carried it.
    struct Reading {
        bool has = false;        // false until a TPDO brought it
        uint8_t bit_count = 0;   // the length the TPDO maps it with
        uint16_t pdo = 0;        // the TPDO that brought it: its position in eds->pdos()
        uint64_t bits = 0;       // raw, little-endian as on the bus
        int64_t time_us = 0;     // the time of that TPDO
    };

    // An EDS without one of the objects in a TPDO simply gives no value for it. The EDS
    // must outlive this.
    explicit NodeValues(const Eds *eds);

    // A frame received from node 1..127; only its TPDOs count, and one shorter than its
    // mapping gives no values.
    void feed(uint8_t node, const can_frame &frame, int64_t time_us);

    // The slots: every object mapped into a TPDO, in the order of its first mapping
    // (TPDO by TPDO as the EDS lists them, field by field); an object mapped twice has
    // one slot.
    size_t slot_count() const { return slot_entry_.size(); }
    // The object of a slot: its position in eds->entries().
    int slot_entry(size_t slot) const { return slot_entry_[slot]; }
    const Reading &reading(uint8_t node, size_t slot) const {
        return readings_[size_t(node <= 127 ? node : 0) * slot_count() + slot];
    }
    // The decoded value of a slot (Value::none before any).
    Value value(uint8_t node, size_t slot) const;
    // Grows with every TPDO of the node that was taken, also one with the same values.
    uint64_t updates(uint8_t node) const { return node <= 127 ? nodes_[node].updates : 0; }
    // The time of the node's latest TPDO that was taken (0 before any).
    int64_t latest_us(uint8_t node) const { return node <= 127 ? nodes_[node].latest_us : 0; }

    // The value with its unit ("12000 mV", "1"), or "" when none came.
    std::string text(uint8_t node, Key key) const;
    bool has(uint8_t node, Key key) const { return key_slot_[key] >= 0 && reading(node, size_t(key_slot_[key])).has; }
    // Grows when a key's value changes.
    uint64_t version() const { return version_; }
    void clear();

private:
    struct Node {
        uint64_t updates = 0;
        int64_t latest_us = 0;
    };
    const Eds *eds_;
    std::vector<int> slot_entry_;                // per slot: the position in eds->entries()
    std::vector<bool> slot_is_key_;              // per slot: one of the keys
    std::vector<std::vector<int>> field_slot_;   // per PDO of the EDS, per field: the slot or -1
    int key_slot_[kKeyCount];                    // -1 for a key the EDS does not map
    std::vector<Reading> readings_;              // 128 nodes of slot_count() ([0] stays empty)
    Node nodes_[128];
    uint64_t version_ = 0;
};

}  // namespace monitor

#endif
