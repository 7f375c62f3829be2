#include "platform/monitor/node_scan.h"

#include "base/cia301.h"

namespace monitor {

namespace {

// The object asked for in step `object`: 0x1000 sub 0, then 0x1018 sub 1 to 4.
uint16_t object_index(uint8_t object) { return object == NodeScan::kDeviceType ? CIA301_OBJ_DEVICE_TYPE : CIA301_OBJ_IDENTITY; }
uint8_t object_subindex(uint8_t object) { return object == NodeScan::kDeviceType ? 0 : object; }

can_frame sdo_frame(uint8_t node, uint8_t command, uint8_t object, uint32_t data) {
    can_frame f{};
    f.identifier = COB_SDO_TX_BASE + node;
    f.length = 8;
    f.data[0] = command;
    f.data[1] = uint8_t(object_index(object));
    f.data[2] = uint8_t(object_index(object) >> 8);
    f.data[3] = object_subindex(object);
    for (int i = 0; i < 4; ++i) f.data[4 + i] = uint8_t(data >> (8 * i));
    return f;
}

}  // namespace

void NodeScan::start(int64_t now_us) {
    (void)now_us;
    for (Node &n : nodes_) n = Node();
    for (uint8_t id = 1; id <= 127; ++id) nodes_[id].state = State::waiting;
    outstanding_ = 0;
    running_ = true;
    started_ = true;
    ++version_;
}

void NodeScan::clear() {
    for (Node &n : nodes_) n = Node();
    outstanding_ = 0;
    running_ = false;
    started_ = false;
    ++version_;
}

void NodeScan::cancel() {
    if (!running_) return;
    for (Node &n : nodes_) {
        n.in_flight = false;
        n.abort_due = false;
        if (n.state == State::waiting || n.state == State::asking) n.state = State::idle;
    }
    outstanding_ = 0;
    running_ = false;
    ++version_;
}

unsigned NodeScan::answered() const {
    unsigned count = 0;
    for (uint8_t id = 1; id <= 127; ++id) count += nodes_[id].state == State::answered || nodes_[id].state == State::asking;
    return count;
}

unsigned NodeScan::done() const {
    unsigned count = 0;
    for (uint8_t id = 1; id <= 127; ++id) {
        const State s = nodes_[id].state;
        count += s == State::answered || s == State::no_answer || s == State::reserved;
    }
    return count;
}

void NodeScan::finish_object(Node &n) {
    if (n.in_flight) {
        n.in_flight = false;
        --outstanding_;
    }
    if (n.object == kDeviceType) n.state = State::asking;  // it answers: now who it is
    if (++n.object == kObjectCount) n.state = State::answered;
    ++version_;
}

bool NodeScan::observe(const can_frame &f, int64_t now_us) {
    if (sending_ || (f.flags & (CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE))) return false;
    const uint32_t id = f.identifier & CAN_ID_MASK;
    const uint8_t node = uint8_t(id & COB_NODE_MASK);
    if (node == 0) return false;
    Node &n = nodes_[node];
    if ((id & COB_FUNCTION_MASK) == COB_SDO_TX_BASE) {
        // Another client talks to this node: its channel is in use. What answer comes
        // next is that client's, so the scan's request there no longer counts.
        n.late_due = false;
        if (!running_) return false;
        n.hold_until_us = now_us + kForeignHoldUs;
        if (n.in_flight) {
            n.in_flight = false;
            --outstanding_;
        }
        return false;
    }
    if ((id & COB_FUNCTION_MASK) != COB_SDO_RX_BASE || f.length < 8) return false;
    const IdentityAnswer answer = identity_answer(f);
    if (answer.kind == IdentityAnswer::Kind::none) return false;
    if (n.late_due && answer.object == kDeviceType) {
        // The answer to the scan's 0x1000 after its time-out.
        n.late_due = false;
        if (!running_) return true;
        n.state = State::waiting;
        n.object = kDeviceType;
    } else if (!running_ || !n.in_flight || answer.object != n.object) {
        return false;
    }
    if (answer.kind == IdentityAnswer::Kind::abort) {
        n.abort_code[n.object] = answer.value;
    } else if (answer.kind == IdentityAnswer::Kind::value) {
        n.has[n.object] = true;
        n.value[n.object] = answer.value;
    } else {
        // A segmented answer for a four-byte object: the scan reads no segments, and
        // ends the transfer at the next step so that the server's channel is free.
        n.abort_due = true;
        n.abort_object = n.object;
    }
    finish_object(n);
    return false;
}

void NodeScan::step(int64_t now_us, bool paused, uint8_t reserved, const std::function<bool(const can_frame &)> &send) {
    if (!running_) return;
    for (uint8_t id = 1; id <= 127; ++id) {
        Node &n = nodes_[id];
        if (!n.in_flight || now_us < n.due_us) continue;
        n.in_flight = false;
        --outstanding_;
        if (n.object == kDeviceType) {
            n.state = State::no_answer;
            n.late_due = true;
            ++version_;
        } else {
            // An identity object left unanswered: unknown, and on to the next.
            finish_object(n);
        }
    }
    // Aborts of segmented answers go out even while paused: they free a channel.
    for (uint8_t id = 1; id <= 127; ++id) {
        Node &n = nodes_[id];
        if (!n.abort_due || id == reserved) continue;
        sending_ = true;
        const bool sent = send(sdo_frame(id, SDO_CS_ABORT << SDO_CS_SHIFT, n.abort_object, SDO_ABORT_LENGTH_HIGH));
        sending_ = false;
        if (sent) n.abort_due = false;
    }
    if (!paused) {
        // Nodes already found first, so that what is found is complete soon; then the
        // node-ids not asked yet, ascending.
        for (int pass = 0; pass < 2 && outstanding_ < max_outstanding_; ++pass) {
            const State wanted = pass == 0 ? State::asking : State::waiting;
            for (uint8_t id = 1; id <= 127 && outstanding_ < max_outstanding_; ++id) {
                Node &n = nodes_[id];
                if (n.state != wanted || n.in_flight || n.abort_due || now_us < n.hold_until_us) continue;
                if (id == reserved) {
                    // Became the panel's node: not asked again (found, it keeps what it said).
                    n.state = n.state == State::waiting ? State::reserved : State::answered;
                    ++version_;
                    continue;
                }
                sending_ = true;
                const bool sent = send(sdo_frame(id, SDO_CCS_INITIATE_UPLOAD << SDO_CS_SHIFT, n.object, 0));
                sending_ = false;
                if (!sent) return;  // the channel refuses: try again at the next step
                n.in_flight = true;
                n.due_us = now_us + timeout_us_;
                ++outstanding_;
            }
        }
    }
    settle_if_done();
}

void NodeScan::settle_if_done() {
    for (uint8_t id = 1; id <= 127; ++id) {
        const Node &n = nodes_[id];
        if (n.in_flight || n.abort_due || n.state == State::waiting || n.state == State::asking) return;
    }
    running_ = false;
    ++version_;
}

ScanVerdict scan_verdict(const NodeScan &scan, uint8_t id, const IdentityWatch &seen) {
    switch (scan.node(id).state) {
    case NodeScan::State::answered: return ScanVerdict::answers;
    case NodeScan::State::no_answer: return ScanVerdict::no_answer;
    case NodeScan::State::waiting:
    case NodeScan::State::asking: return ScanVerdict::scanning;
    case NodeScan::State::reserved: {
        const DeviceIdentity &who = seen.node(id);
        return who.has_device_type || who.has_vendor ? ScanVerdict::panel_answers : ScanVerdict::panel_not_asked;
    }
    case NodeScan::State::idle: break;
    }
    return ScanVerdict::none;
}

const char *scan_verdict_text(ScanVerdict verdict) {
    switch (verdict) {
    case ScanVerdict::answers: return "answers";
    case ScanVerdict::no_answer: return "no answer";
    case ScanVerdict::scanning: return "scanning";
    case ScanVerdict::panel_answers: return "answers (panel's node)";
    case ScanVerdict::panel_not_asked: return "panel's node, not asked";
    case ScanVerdict::none: break;
    }
    return "";
}

}  // namespace monitor
