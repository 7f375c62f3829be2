/*
 * Keeps, for each node-id, what its frames have shown and when, and derives from that whether the
 * node is present, silent or leaving a request unanswered. Frames this host sends only set answer
 * deadlines; frames received from a node record life and cancel its deadline. The state and hint
 * queries then compare these stored times with the caller's clock, so nothing here runs on a
 * timer. Times passed in must therefore come from one clock, in microseconds.
 */
#include "platform/monitor/node_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/cia301.h"

namespace monitor {

// Keeps the earliest deadline: with 500 pending, a new 800 is dropped and a new 300 replaces it.
// INT64_MAX stands for no request pending, so any real deadline is earlier.
void NodeTable::request_sent(uint8_t id, int64_t due_us) {
    NodeInfo &node = nodes_[id];
    if (due_us >= node.request_due_us) return;  // an older request times out first
    node.request_due_us = due_us;
    ++version_;
}

void NodeTable::observe_request(const can_frame &f, int64_t time_us) {
    const uint32_t id = f.identifier & CAN_ID_MASK;
    const uint8_t length = f.length > 8 ? 8 : f.length;
    if (id == COB_NMT) {
        // A node-id above 127 would index past the nodes, so the command is dropped. Node-id 0
        // addresses all nodes and gives each of 1 to 127 its own deadline, including those not
        // heard yet.
        if (length < 2 || f.data[1] > COB_NODE_MASK) return;
        const bool reset = f.data[0] == NMT_RESET_NODE || f.data[0] == NMT_RESET_COMMUNICATION;
        const uint8_t first = f.data[1] == 0 ? 1 : f.data[1];
        const uint8_t last = f.data[1] == 0 ? 127 : f.data[1];
        for (int n = first; n <= last; ++n) {
            // A state command is answered by the next heartbeat: it times out when the
            // node, counted from the command, would count as silent.
            const int64_t allowance = nodes_[n].heartbeat_period_us > 0
                                          ? kMissedPeriods * nodes_[n].heartbeat_period_us
                                          : kDefaultQuietUs;
            request_sent(uint8_t(n), time_us + (reset ? kNmtResetTimeoutUs : allowance));
        }
    } else if ((id & COB_FUNCTION_MASK) == COB_SDO_TX_BASE && (id & COB_NODE_MASK) != 0) {
        request_sent(uint8_t(id & COB_NODE_MASK), time_us + kSdoTimeoutUs);
    }
}

// Returns the node-id that gave a sign of life, or 0 when the frame is not counted as one. The
// early returns come before the common bookkeeping at the end, so an empty heartbeat frame or an
// unlisted function code does not mark a node as heard.
uint8_t NodeTable::observe(const can_frame &f, Direction direction, int64_t time_us) {
    if (f.flags & (CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED)) return 0;
    if (direction == Direction::sent) {
        observe_request(f, time_us);
        return 0;
    }
    const uint32_t id = f.identifier & CAN_ID_MASK;
    const uint8_t n = uint8_t(id & COB_NODE_MASK);
    if (n == 0) return 0;
    const uint32_t function = id & COB_FUNCTION_MASK;
    const uint8_t length = f.length > 8 ? 8 : f.length;
    NodeInfo &node = nodes_[n];
    FrameKind kind;
    switch (function) {
    case COB_EMCY_BASE: kind = FrameKind::emergency; break;
    case COB_TPDO1_BASE:
    case COB_TPDO2_BASE:
    case COB_TPDO3_BASE:
    case COB_TPDO4_BASE: kind = FrameKind::pdo; break;
    case COB_SDO_RX_BASE:
        kind = FrameKind::sdo;
        node.answered_sdo = true;
        break;
    case COB_HEARTBEAT_BASE:
        if (length < 1) return 0;
        kind = (f.data[0] & NMT_STATE_MASK) == NMT_STATE_BOOTUP ? FrameKind::boot_up : FrameKind::heartbeat;
        node.nmt_state = f.data[0] & NMT_STATE_MASK;
        if (kind == FrameKind::boot_up) {
            // A node that rebooted has answered nothing yet in its new life.
            node.heartbeat_us = -1;
            node.heartbeat_period_us = 0;
            node.answered_sdo = false;
        } else {
            // The period is the gap between the last two heartbeats: 1000000 and then 1500000 give
            // 500000. The first one after a boot-up has no predecessor and sets only the time, and
            // a time that has not advanced keeps the old period.
            if (node.heartbeat_us >= 0 && time_us > node.heartbeat_us) node.heartbeat_period_us = time_us - node.heartbeat_us;
            node.heartbeat_us = time_us;
        }
        break;
    default: return 0;
    }
    // An emergency shorter than three bytes still proves the node alive but keeps the previous
    // emergency's details. Zeroing the buffer first keeps old bytes from showing behind a shorter
    // message; a full frame fills five.
    if (kind == FrameKind::emergency && length >= 3) {
        node.has_emergency = true;
        node.emergency_code = uint16_t(f.data[0] | f.data[1] << 8);
        node.error_register = f.data[2];
        std::memset(node.emergency_data, 0, sizeof node.emergency_data);
        if (length > 3) std::memcpy(node.emergency_data, &f.data[3], length - 3u);
        node.emergency_us = time_us;
    }
    node.heard = true;
    node.request_due_us = INT64_MAX;  // whatever this host asked, the node is there
    ++version_;
    node.last_heard_us = time_us;
    node.last_kind = kind;
    ++node.frames;
    return n;
}

const NodeInfo &NodeTable::node(uint8_t id) const {
    static const NodeInfo none;
    return id >= 1 && id <= 127 ? nodes_[id] : none;
}

std::vector<uint8_t> NodeTable::heard() const {
    std::vector<uint8_t> ids;
    for (uint8_t i = 1; i <= 127; ++i)
        if (nodes_[i].heard) ids.push_back(i);
    return ids;
}

void NodeTable::clear(int64_t now_us) {
    for (NodeInfo &n : nodes_) n = NodeInfo();
    // Quiet time is counted from here for nodes not heard since, so they do not become silent at
    // once.
    since_us_ = now_us;
    ++version_;
}

// The id is used as an index unchecked; silent_from() tests the range before calling.
int64_t NodeTable::quiet_from(uint8_t selected) const {
    const NodeInfo &s = nodes_[selected];
    return s.heard ? std::max(s.last_heard_us, since_us_) : since_us_;
}

namespace {

// Answers SDO and has sent no heartbeat since its boot-up: its quiet says nothing.
bool answers_without_heartbeat(const NodeInfo &n) { return n.heard && n.answered_sdo && n.heartbeat_us < 0; }

}  // namespace

// A node that answers SDO without heartbeats becomes silent only through an unanswered request;
// with none pending the result is INT64_MAX. Otherwise the measured heartbeat period sets the
// limit, and quiet_us serves until there is one.
int64_t NodeTable::silent_from(uint8_t id, int64_t quiet_us) const {
    if (id < 1 || id > 127) return INT64_MAX;
    if (answers_without_heartbeat(nodes_[id])) return nodes_[id].request_due_us;
    const int64_t period = nodes_[id].heartbeat_period_us;
    return quiet_from(id) + (period > 0 ? kMissedPeriods * period : quiet_us);
}

NodeState NodeTable::state(uint8_t id, int64_t now_us, int64_t quiet_us) const {
    if (id < 1 || id > 127 || !nodes_[id].heard) return NodeState::not_heard;
    if (silent(id, now_us, quiet_us)) return NodeState::silent;
    return answers_without_heartbeat(nodes_[id]) ? NodeState::answering_no_heartbeat : NodeState::heard;
}

int64_t NodeTable::silence_hint_due(uint8_t selected, int64_t now_us, int64_t quiet_us) const {
    if (selected < 1 || selected > 127) return INT64_MAX;
    int64_t due = INT64_MAX;
    // These are the two moments at which the hint can appear or change its wording through time
    // alone. One equal to now is left out because silence_hint() already counts it as reached.
    for (const int64_t t : {silent_from(selected, quiet_us), nodes_[selected].request_due_us})
        if (t > now_us) due = std::min(due, t);
    return due;
}

std::string NodeTable::silence_hint(uint8_t selected, int64_t now_us, int64_t quiet_us) const {
    if (selected < 1 || selected > 127) return "";
    const bool unanswered = now_us >= nodes_[selected].request_due_us;
    if (!unanswered && !silent(selected, now_us, quiet_us)) return "";
    std::vector<uint8_t> others;
    for (uint8_t i = 1; i <= 127; ++i)
        if (i != selected && nodes_[i].heard) others.push_back(i);
    if (others.empty()) return "";
    // Most recently heard first. The list was built in ascending order and the sort is stable, so
    // nodes heard at the same time stay in order of node-id.
    std::stable_sort(others.begin(), others.end(), [this](uint8_t a, uint8_t b) {
        return nodes_[a].last_heard_us > nodes_[b].last_heard_us;
    });
    std::string text = unanswered ? "no answer from node " + std::to_string(selected) + "; "
                                  : "node " + std::to_string(selected) + " is silent; ";
    if (others.size() == 1) return text + "node " + std::to_string(others[0]) + " is on the bus";
    text += "nodes ";
    const size_t named = std::min<size_t>(others.size(), 3);
    for (size_t i = 0; i < named; ++i) {
        // Two others read "5 and 9" and three read "5, 9 and 12". With five, the named ones are
        // joined by commas alone, because " and 2 more" follows.
        if (i > 0) text += (i + 1 == named && others.size() <= 3) ? " and " : ", ";
        text += std::to_string(others[i]);
    }
    if (others.size() > 3) text += " and " + std::to_string(others.size() - 3) + " more";
    return text + " are on the bus";
}

}  // namespace monitor
