#include "platform/monitor/node_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/cia301.h"

namespace monitor {

uint8_t NodeTable::observe(const can_frame &f, Direction direction, int64_t time_us) {
    if (direction != Direction::received) return 0;
    if (f.flags & (CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED)) return 0;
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
    case COB_SDO_RX_BASE: kind = FrameKind::sdo; break;
    case COB_HEARTBEAT_BASE:
        if (length < 1) return 0;
        kind = (f.data[0] & NMT_STATE_MASK) == NMT_STATE_BOOTUP ? FrameKind::boot_up : FrameKind::heartbeat;
        node.nmt_state = f.data[0] & NMT_STATE_MASK;
        break;
    default: return 0;
    }
    if (kind == FrameKind::emergency && length >= 3) {
        node.has_emergency = true;
        node.emergency_code = uint16_t(f.data[0] | f.data[1] << 8);
        node.error_register = f.data[2];
        std::memset(node.emergency_data, 0, sizeof node.emergency_data);
        if (length > 3) std::memcpy(node.emergency_data, &f.data[3], length - 3u);
        node.emergency_us = time_us;
    }
    node.heard = true;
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
    since_us_ = now_us;
    ++version_;
}

int64_t NodeTable::quiet_from(uint8_t selected) const {
    const NodeInfo &s = nodes_[selected];
    return s.heard ? std::max(s.last_heard_us, since_us_) : since_us_;
}

int64_t NodeTable::silence_hint_due(uint8_t selected, int64_t now_us, int64_t quiet_us) const {
    if (selected < 1 || selected > 127) return INT64_MAX;
    const int64_t due = quiet_from(selected) + quiet_us;
    return now_us < due ? due : INT64_MAX;
}

std::string NodeTable::silence_hint(uint8_t selected, int64_t now_us, int64_t quiet_us) const {
    if (selected < 1 || selected > 127) return "";
    if (now_us - quiet_from(selected) < quiet_us) return "";
    std::vector<uint8_t> others;
    for (uint8_t i = 1; i <= 127; ++i)
        if (i != selected && nodes_[i].heard) others.push_back(i);
    if (others.empty()) return "";
    std::stable_sort(others.begin(), others.end(), [this](uint8_t a, uint8_t b) {
        return nodes_[a].last_heard_us > nodes_[b].last_heard_us;
    });
    std::string text = "no answer from node " + std::to_string(selected) + "; ";
    if (others.size() == 1) return text + "node " + std::to_string(others[0]) + " is on the bus";
    text += "nodes ";
    const size_t named = std::min<size_t>(others.size(), 3);
    for (size_t i = 0; i < named; ++i) {
        if (i > 0) text += (i + 1 == named && others.size() <= 3) ? " and " : ", ";
        text += std::to_string(others[i]);
    }
    if (others.size() > 3) text += " and " + std::to_string(others.size() - 3) + " more";
    return text + " are on the bus";
}

}  // namespace monitor
