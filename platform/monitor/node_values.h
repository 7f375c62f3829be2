// The key values of every module on the bus, for the node list's overview of a crate:
// output state, Vpp measured, Vref, Vpow and the two mezzanine temperatures, as the
// module's TPDOs carry them, found in the EDS by their names. The caller feeds the
// TPDOs of the nodes that the EDS describes (BusMonitor::node_eds); a frame costs a
// lookup of its PDO and a few bit copies, and only a value that changed counts as a
// change (version()), so a view can skip its work while the values stand still.
//
//   NodeValues values(eds);
//   if (bus.node_eds(node) == &eds) values.feed(node, frame, time_us);
//   values.text(node, NodeValues::kVppMeasured)   // "12000 mV", or "" before any
#ifndef TESK_PLATFORM_MONITOR_NODE_VALUES_H
#define TESK_PLATFORM_MONITOR_NODE_VALUES_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/eds.h"

namespace monitor {

class NodeValues {
public:
    enum Key : uint8_t { kOutputState, kVppMeasured, kVref, kVpow, kTemperature1, kTemperature2, kKeyCount };
    // The EDS's label of each key: "Output state", "Vpp measured", "Vref", "Vpow",
    // "Mezzanine temperature 1", "Mezzanine temperature 2".
    static const char *label(Key key);

    // An EDS without one of the objects in a TPDO simply gives no value for it. The EDS
    // must outlive this.
    explicit NodeValues(const Eds *eds);

    // A frame received from node 1..127; only its TPDOs that map a key object count.
    void feed(uint8_t node, const can_frame &frame, int64_t time_us);
    // The value with its unit ("12000 mV", "1"), or "" when none came.
    std::string text(uint8_t node, Key key) const;
    bool has(uint8_t node, Key key) const { return node <= 127 && nodes_[node].has[key]; }
    // Grows when a value changes.
    uint64_t version() const { return version_; }
    void clear();

private:
    struct Node {
        bool has[kKeyCount] = {};
        uint64_t bits[kKeyCount] = {};
        int64_t time_us[kKeyCount] = {};
    };
    const Eds *eds_;
    int entry_[kKeyCount];                   // position in eds->entries(), -1 for none
    unsigned bit_count_[kKeyCount] = {};     // the length the TPDO maps it with
    std::vector<std::vector<int8_t>> keys_;  // per PDO of the EDS, per field: the key or -1
    Node nodes_[128];
    uint64_t version_ = 0;
};

}  // namespace monitor

#endif
