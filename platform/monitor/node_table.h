// The node list: every node-id heard on the bus, with its last NMT state, when it was
// last heard and its last emergency; and the status bar's hint when the node selected
// in the panel is silent while others are on the bus.
//
// A node counts as heard by the frames only it sends, as this host receives them:
// boot-up and heartbeat (0x701..0x77F, not remote requests), emergency (0x081..0x0FF),
// SDO answers (0x581..0x5FF) and its TPDOs in the predefined set (0x181.., 0x281..,
// 0x381.., 0x481..). Frames addressed to a node (NMT, SDO requests, RPDOs) and frames
// this host sent say nothing about it.
#ifndef TESK_PLATFORM_MONITOR_NODE_TABLE_H
#define TESK_PLATFORM_MONITOR_NODE_TABLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/frame_decoder.h"

namespace monitor {

constexpr uint8_t kNoNmtState = 0xFF;  // no boot-up or heartbeat seen yet

struct NodeInfo {
    bool heard = false;
    uint8_t nmt_state = kNoNmtState;  // from the last boot-up (0) or heartbeat, toggle bit cleared
    int64_t last_heard_us = 0;
    FrameKind last_kind = FrameKind::other;  // what was heard last
    uint64_t frames = 0;
    bool has_emergency = false;
    uint16_t emergency_code = 0;
    uint8_t error_register = 0;
    uint8_t emergency_data[5] = {};
    int64_t emergency_us = 0;
};

class NodeTable {
public:
    // A node silent this long counts as not answering.
    static constexpr int64_t kDefaultQuietUs = 3000000;

    // now_us: the time from which silence is counted until a node is heard.
    explicit NodeTable(int64_t now_us = 0) : since_us_(now_us) {}

    // A frame on the bus at time_us; returns the node-id it was heard from, or 0.
    uint8_t observe(const can_frame &frame, Direction direction, int64_t time_us);
    // Node-id 1..127; other values give an empty record.
    const NodeInfo &node(uint8_t id) const;
    // The node-ids heard, ascending.
    std::vector<uint8_t> heard() const;
    // Forgets every node; silence counts from now_us.
    void clear(int64_t now_us);

    // The status bar's hint, or "" when there is nothing to say. When the selected node
    // (1..127) has not been heard for quiet_us (or not since the table was started) and
    // other nodes have been heard since the table was started, most recently heard first:
    //   "no answer from node 1; node 5 is on the bus"
    //   "no answer from node 1; nodes 5 and 7 are on the bus"
    //   "no answer from node 1; nodes 5, 7 and 9 are on the bus"
    //   "no answer from node 1; nodes 5, 7, 9 and 2 more are on the bus"
    // Another node counts however long ago it was heard: a module with its heartbeat off
    // sends its boot-up message once and then stays quiet until it is addressed.
    std::string silence_hint(uint8_t selected, int64_t now_us, int64_t quiet_us = kDefaultQuietUs) const;
    // When silence_hint() for `selected` can next change with no frame heard: the end of
    // the selected node's quiet time while it is not over yet, otherwise never (INT64_MAX).
    int64_t silence_hint_due(uint8_t selected, int64_t now_us, int64_t quiet_us = kDefaultQuietUs) const;

    // Grows with every change of the table (a node heard, clear()): a view that saw the
    // same version has nothing to update but texts that depend on the time.
    uint64_t version() const { return version_; }

private:
    int64_t quiet_from(uint8_t selected) const;

    NodeInfo nodes_[128];
    int64_t since_us_;
    uint64_t version_ = 0;
};

}  // namespace monitor

#endif
