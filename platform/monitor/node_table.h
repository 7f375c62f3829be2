// The node list: every node-id heard on the bus, with its last NMT state, when it was
// last heard and its last emergency, and whether it has fallen silent; and the status
// bar's hint when the node selected in the panel is silent, or left a request of this
// host unanswered, while others are on the bus.
//
// A node counts as heard by the frames only it sends, as this host receives them:
// boot-up and heartbeat (0x701..0x77F, not remote requests), emergency (0x081..0x0FF),
// SDO answers (0x581..0x5FF) and its TPDOs in the predefined set (0x181.., 0x281..,
// 0x381.., 0x481..). Frames addressed to a node (NMT, SDO requests, RPDOs) and frames
// this host sent say nothing about it.
//
// A node is silent when it has not been heard for more than three of its heartbeat
// periods, or for the quiet time (3 s) while no period is known. The period is the
// interval between its last two heartbeats; a boot-up forgets it, as a node that
// restarts may come back with another producer time. A node that has answered an SDO
// request (the node scan's, the panel's, another master's) and sent no heartbeat since
// its last boot-up is not silent for its quiet: it is "answering, no heartbeat", a
// module with its heartbeat off, until a request of this host goes unanswered.
//
// The requests of this host (frames it sent): an SDO request to a node (0x601..0x67F)
// or an NMT command to it or to all nodes. Any frame heard from the node afterwards
// answers it; one that is still unanswered past its time-out is what the hint calls
// "no answer".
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
    int64_t heartbeat_us = -1;        // the last heartbeat (not boot-up), -1 for none since the boot-up
    int64_t heartbeat_period_us = 0;  // the interval between the last two heartbeats; 0 unknown
    int64_t request_due_us = INT64_MAX;  // when the oldest unanswered request of this host times out
    bool answered_sdo = false;           // an SDO answer of the node was heard
};

// What the node list says of a node.
enum class NodeState : uint8_t {
    not_heard,               // nothing heard from it since the table was started
    heard,                   // heard lately, or within its heartbeat periods: its NMT state holds
    answering_no_heartbeat,  // answers SDO, sends no heartbeat, and left no request unanswered
    silent,
};

class NodeTable {
public:
    // A node that sends no heartbeat, silent this long, counts as silent.
    static constexpr int64_t kDefaultQuietUs = 3000000;
    // How many heartbeat periods a node may miss before it counts as silent.
    static constexpr int64_t kMissedPeriods = 3;
    // An SDO request unanswered this long has timed out: the panel's SDO client gives up
    // after 600 ms, the rest is room for a busy bus.
    static constexpr int64_t kSdoTimeoutUs = 1000000;
    // An NMT reset is answered by the boot-up message, which the panel waits for 6.1 s.
    static constexpr int64_t kNmtResetTimeoutUs = 6200000;
    // Other NMT commands are answered by the node's next heartbeat: they time out when
    // the node would count as silent (see silent_from).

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

    // When node `id` (1..127) counts as silent: its last frame (or the start of the table,
    // if it was not heard since) plus three heartbeat periods, or plus quiet_us while no
    // period is known; for a node answering without heartbeat, the time-out of its
    // unanswered request (INT64_MAX while there is none). INT64_MAX for an id outside
    // 1..127.
    int64_t silent_from(uint8_t id, int64_t quiet_us = kDefaultQuietUs) const;
    // A node that answers SDO without a heartbeat (NodeState::answering_no_heartbeat)
    // counts as silent only once a request of this host to it has timed out.
    bool silent(uint8_t id, int64_t now_us, int64_t quiet_us = kDefaultQuietUs) const {
        return now_us >= silent_from(id, quiet_us);
    }
    NodeState state(uint8_t id, int64_t now_us, int64_t quiet_us = kDefaultQuietUs) const;

    // The status bar's hint, or "" when there is nothing to say. When the selected node
    // (1..127) is silent, or left a request of this host unanswered past its time-out,
    // and other nodes have been heard since the table was started, most recently heard
    // first:
    //   "node 1 is silent; node 5 is on the bus"
    //   "no answer from node 1; node 5 is on the bus"       (a request went unanswered)
    //   "no answer from node 1; nodes 5 and 7 are on the bus"
    //   "no answer from node 1; nodes 5, 7 and 9 are on the bus"
    //   "no answer from node 1; nodes 5, 7, 9 and 2 more are on the bus"
    // Another node counts however long ago it was heard: a module with its heartbeat off
    // sends its boot-up message once and then stays quiet until it is addressed.
    std::string silence_hint(uint8_t selected, int64_t now_us, int64_t quiet_us = kDefaultQuietUs) const;
    // When silence_hint() for `selected` can next change with no frame heard: the
    // earlier of the moment the node counts as silent and its unanswered request's
    // time-out, of those still to come; otherwise never (INT64_MAX).
    int64_t silence_hint_due(uint8_t selected, int64_t now_us, int64_t quiet_us = kDefaultQuietUs) const;

    // Grows with every change of the table (a node heard, clear()): a view that saw the
    // same version has nothing to update but texts that depend on the time.
    uint64_t version() const { return version_; }

private:
    int64_t quiet_from(uint8_t selected) const;
    void observe_request(const can_frame &frame, int64_t time_us);
    void request_sent(uint8_t id, int64_t due_us);

    NodeInfo nodes_[128];
    int64_t since_us_;
    uint64_t version_ = 0;
};

}  // namespace monitor

#endif
