/*
 * Turns CAN frames into JSON messages in two stages. on_frame() sorts a frame by its identifier
 * and updates the node's record, the value stores or the event ring; poll() later finds what has
 * changed, formats it and hands it out within a budget. The link between the two is the `changed`
 * mark of each retained slot and, for values and channels, an update counter compared with the one
 * last sent. Emergencies and the bus state are the exception: their JSON is made on arrival.
 * Nothing here takes a lock, so frames and polls have to come from one thread or be serialised by
 * the caller.
 */
#include "platform/gateway/publisher.h"

#include <cmath>
#include <cstdio>

#include "base/cia301.h"
#include "base/time_text.h"
#include "platform/monitor/eds_types.h"

namespace gateway {

namespace {

// The JSON keys of the identity objects, in the order of monitor::IdentityObject.
constexpr const char *kIdentityKey[monitor::kIdentityObjectCount] = {
    "device_type", "vendor_id", "product_code", "revision", "serial",
};

// The quotes are part of the result, since JSON has no hexadecimal numbers: hex(0x8130, 4) gives
// "0x8130" as a string. `digits` is a least width, filled with zeros; eight digits with prefix,
// quotes and terminator take 13 of the 16 bytes.
std::string hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%0*X\"", digits, value);
    return text;
}

std::string json_value(const monitor::Value &v) {
    char text[40];
    switch (v.kind) {
    case monitor::Value::boolean: return v.i ? "true" : "false";
    case monitor::Value::signed_integer: return std::to_string(v.i);
    case monitor::Value::unsigned_integer: return std::to_string(v.u);
    case monitor::Value::real:
        if (!std::isfinite(v.d)) return "null";  // JSON has no NaN or infinity
        // Seven digits keep a single-precision value readable (0.1 stays 0.1, not
        // 0.10000000149011612); 17 digits are enough to read a double back exactly.
        std::snprintf(text, sizeof text, v.single ? "%.7g" : "%.17g", v.d);
        return text;
    case monitor::Value::text: return json_string(v.s);
    case monitor::Value::bytes: return json_string(v.s);
    case monitor::Value::none: break;
    }
    return "null";
}

// Appends json_time(time_us) to *out.
void append_time(std::string *out, int64_t time_us) {
    // A time before the epoch is written as a plain 0.
    if (time_us < 0) {
        *out += '0';
        return;
    }
    char text[SECONDS_TEXT_SIZE];
    out->append(text, seconds_text(text, time_us));
}

}  // namespace

unsigned poll_interval_ms(double rate) {
    constexpr unsigned kLongest = 50;
    // Written as a negation so that a NaN rate ends here too, along with zero and negative ones.
    if (!(rate > 0)) return kLongest;
    const double half_interval = 500.0 / rate;
    // Compared as a double before the cast: a tiny rate gives a quotient too large for unsigned.
    // Rate 2 gives 250 and so 50 ms, rate 20 gives 25 ms, rate 1000 gives 0.5 and so 1 ms.
    if (half_interval >= kLongest) return kLongest;
    return half_interval < 1 ? 1 : unsigned(half_interval);
}

std::string json_time(int64_t time_us) {
    std::string text;
    append_time(&text, time_us);
    return text;
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    // Read as unsigned char, so that bytes from 0x80 up do not turn negative and fall under the
    // control character test; UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// config.rate must be above 0, because the quotient is cast to an integer: rate 2 gives 500000
// microseconds between two messages of a kind for a node. Without an EDS the prepared text parts
// stay empty.
Publisher::Publisher(const monitor::Eds *eds, const PublisherConfig &config)
    : config_(config), min_interval_us_(int64_t(1e6 / config.rate)), values_(eds), channels_(eds) {
    if (!eds) return;
    if (channels_.maps(monitor::ChannelValues::kCalibrated)) {
        const std::string &unit =
            eds->entries()[size_t(channels_.value_entry(monitor::ChannelValues::kCalibrated))].unit;
        if (!unit.empty()) calibrated_unit_ = ",\"calibrated_unit\":" + json_string(unit);
    }
    // One entry is pushed for every slot, also an empty unit, because values_payload() indexes
    // both vectors with the slot number.
    for (size_t slot = 0; slot < values_.slot_count(); ++slot) {
        const monitor::ObjectEntry &e = eds->entries()[size_t(values_.slot_entry(slot))];
        value_opening_.push_back(json_string(e.label.empty() ? e.name : e.label) + ":{\"value\":");
        value_unit_.push_back(e.unit.empty() ? std::string() : ",\"unit\":" + json_string(e.unit));
    }
    // In the order of eds->pdos(): a reading's `pdo` is an index into this vector, while the text
    // carries the PDO's own number.
    for (const monitor::PdoDescription &pdo : eds->pdos())
        pdo_closing_.push_back(",\"pdo\":" + json_string("TPDO" + std::to_string(pdo.number)) + "}");
}

std::string Publisher::node_topic(uint8_t node, const char *leaf) const {
    return config_.prefix + "/node/" + std::to_string(node) + "/" + leaf;
}

void Publisher::heard(uint8_t node) { nodes_[node].heard = true; }

std::vector<uint8_t> Publisher::nodes() const {
    std::vector<uint8_t> out;
    // nodes_ is indexed by node-id, so entry 0 exists but is no node.
    for (unsigned id = 1; id <= 127; ++id) {
        if (nodes_[id].heard) out.push_back(uint8_t(id));
    }
    return out;
}

void Publisher::on_frame(const can_frame &f, int64_t time_us) {
    // The ranges below belong to the 11-bit identifiers of CANopen, which an extended identifier
    // is not part of, and a remote frame carries no data to read.
    if (f.flags & (CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED)) return;
    const uint32_t id = f.identifier & CAN_ID_MASK;
    const uint8_t node = uint8_t(id & COB_NODE_MASK);
    if (cob_id_in_range(id, COB_HEARTBEAT_BASE)) {
        // An empty frame has no state byte and is ignored; it does not count as a sign of life
        // either.
        if (f.length >= 1) on_heartbeat(node, f.data[0] & NMT_STATE_MASK, time_us);
    } else if (cob_id_in_range(id, COB_EMCY_BASE)) {
        on_emergency(node, f, time_us);
    } else if (cob_id_in_range(id, COB_SDO_RX_BASE)) {
        on_sdo_answer(node, f, time_us);
    } else if (id > COB_TPDO1_BASE && id < COB_SDO_RX_BASE) {
        on_pdo(node, f, time_us);
    }
}

// A boot-up puts the node in pre-operational: it is that state, entered afresh even
// when the node was pre-operational before, and its time is kept for the message.
void Publisher::set_nmt(uint8_t node, uint8_t state, bool boot_up, int64_t time_us) {
    Node &n = nodes_[node];
    if (boot_up) {
        state = NMT_STATE_PRE_OPERATIONAL;
        n.boot_up_us = time_us;
    } else if (n.nmt.known && !n.nmt_lost && n.nmt_state == state) {
        // A repeated state leaves nmt_us alone, so the message keeps the time the state was first
        // seen. After a loss the same state does get through, because the retained message says
        // "unknown" by then.
        return;
    }
    n.nmt_state = state;
    n.nmt_lost = false;
    n.nmt_us = time_us;
    n.nmt.known = n.nmt.changed = true;
}

// A lost heartbeat takes the NMT state with it: nothing says what a silent node is in.
void Publisher::set_heartbeat(uint8_t node, bool alive, int64_t time_us) {
    Node &n = nodes_[node];
    n.alive = alive;
    n.heartbeat_us = time_us;
    n.heartbeat.known = n.heartbeat.changed = true;
    // Only a state that is known and not yet marked lost changes here. The way back is not made
    // here: the next heartbeat clears nmt_lost through set_nmt().
    if (!alive && n.nmt.known && !n.nmt_lost) {
        n.nmt_lost = true;
        n.nmt_us = time_us;
        n.nmt.changed = true;
    }
}

std::string Publisher::nmt_payload(uint8_t node) const {
    const Node &n = nodes_[node];
    // The name may be null for a code without one; the payload then says "unknown" but still gives
    // the number, unless the heartbeat is lost.
    const char *name = cia301_nmt_state_name(n.nmt_state);
    std::string p = "{\"node\":" + std::to_string(node);
    if (n.nmt_lost) {
        p += ",\"state\":\"unknown\",\"code\":null,\"last_state\":" + json_string(name ? name : "unknown");
    } else {
        p += ",\"state\":" + json_string(name ? name : "unknown") + ",\"code\":" + std::to_string(n.nmt_state);
    }
    if (n.boot_up_us >= 0) p += ",\"boot_up\":" + json_time(n.boot_up_us);
    return p + ",\"time\":" + json_time(n.nmt_us) + "}";
}

std::string Publisher::heartbeat_payload(uint8_t node) const {
    const Node &n = nodes_[node];
    // The period is cut to whole milliseconds, and 0 stands for one not known. last_heard is the
    // latest beat, whereas time is when the message last changed.
    return "{\"node\":" + std::to_string(node) + ",\"state\":" + json_string(n.alive ? "alive" : "lost") +
           ",\"period_ms\":" + std::to_string(n.beat_period_us / 1000) + ",\"last_heard\":" +
           json_time(n.last_beat_us) + ",\"time\":" + json_time(n.heartbeat_us) + "}";
}

void Publisher::on_heartbeat(uint8_t node, uint8_t state, int64_t time_us) {
    Node &n = nodes_[node];
    heard(node);
    const bool boot_up = state == NMT_STATE_BOOTUP;
    // Taken before the period is touched, to detect a change between known and unknown below. With
    // a boot-up at 0 s and beats at 0.4 s and 1.4 s, the boot-up clears the period, the first beat
    // sets none, and the second sets 1000000 microseconds and has the message sent again.
    const bool period_was_known = n.beat_period_us != 0;
    if (boot_up) {
        // A boot-up starts the period afresh: the node may come up with another one.
        n.beat_period_us = 0;
    } else if (n.alive && !n.beat_was_boot_up && time_us > n.last_beat_us) {
        // The interval from a boot-up, or across a loss, is no period.
        n.beat_period_us = time_us - n.last_beat_us;
    }
    // These two are updated only after the period was worked out, which needs their values from
    // the previous frame. `alive` is likewise still the old one until set_heartbeat() at the end,
    // so the first beat after a loss keeps the earlier period.
    n.beat_was_boot_up = boot_up;
    n.last_beat_us = time_us;
    set_nmt(node, state, boot_up, time_us);
    // Sent again when the period is learned or forgotten, so that a late subscriber
    // reads the period that the loss is judged by.
    if (!n.alive || period_was_known != (n.beat_period_us != 0)) set_heartbeat(node, true, time_us);
}

void Publisher::on_emergency(uint8_t node, const can_frame &f, int64_t time_us) {
    heard(node);
    std::string p = "{\"node\":" + std::to_string(node);
    if (f.length < 3) {
        p += ",\"malformed\":" + json_string(std::to_string(f.length) + " bytes, an emergency has 8");
    } else {
        // Low byte first: the bytes 30 81 are code 0x8130. Three bytes, the code and the register,
        // are the least that can be decoded, hence the length test above.
        const uint16_t code = uint16_t(f.data[0] | f.data[1] << 8);
        const uint8_t reg = f.data[2];
        p += ",\"code\":" + hex(code, 4) + ",\"text\":" + json_string(cia301_emergency_class(code)) +
             ",\"register\":" + hex(reg, 2) + ",\"register_bits\":[";
        bool first = true;
        // Names the set bits, lowest first: a register of 0x11 lists bits 0 and 4.
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (!(reg & (1u << bit))) continue;
            p += (first ? "" : ",") + json_string(cia301_error_register_bit(bit));
            first = false;
        }
        p += "],\"data\":\"";
        // Capped at the eight bytes of an emergency; bytes 3 to 7 are written as "01 02 03 04 05",
        // and a frame of exactly three bytes gives an empty string.
        const uint8_t length = f.length > 8 ? 8 : f.length;
        for (uint8_t i = 3; i < length; ++i) {
            char b[4];
            std::snprintf(b, sizeof b, i > 3 ? " %02X" : "%02X", f.data[i]);
            p += b;
        }
        p += "\"";
    }
    p += ",\"time\":" + json_time(time_us) + "}";
    push_event(node_topic(node, "emcy"), p);
}

void Publisher::on_sdo_answer(uint8_t node, const can_frame &f, int64_t time_us) {
    heard(node);
    // The node counts as heard either way, but the identity message is marked for sending only
    // when observe() returns true.
    if (!identities_.observe(f)) return;
    Node &n = nodes_[node];
    n.identity_us = time_us;
    n.identity.known = n.identity.changed = true;
}

std::string Publisher::identity_payload(uint8_t node) const {
    const monitor::DeviceIdentity &identity = identities_.node(node);
    std::string p = "{\"node\":" + std::to_string(node);
    for (uint8_t k = 0; k < monitor::kIdentityObjectCount; ++k) {
        uint32_t value;
        // An object not known yet is left out of the message, not written as null; `value` is
        // unset in that case and must not be read.
        if (!monitor::identity_object(identity, k, &value)) continue;
        p += std::string(",\"") + kIdentityKey[k] + "\":" + hex(value, 8);
    }
    return p + ",\"time\":" + json_time(nodes_[node].identity_us) + "}";
}

void Publisher::on_pdo(uint8_t node, const can_frame &f, int64_t time_us) {
    heard(node);
    // Both stores get every frame, as one PDO may feed either; poll() watches their update
    // counters separately.
    values_.feed(node, f, time_us);
    channels_.feed(node, f, time_us);
}

std::string Publisher::values_payload(uint8_t node) const {
    std::string p = "{\"node\":" + std::to_string(node) + ",\"time\":" + json_time(values_.latest_us(node)) +
                    ",\"values\":{";
    // A flag of its own, as slot 0 may have no reading and the comma cannot be decided from the
    // index.
    bool first = true;
    for (size_t i = 0; i < values_.slot_count(); ++i) {
        const monitor::NodeValues::Reading &r = values_.reading(node, i);
        if (!r.has) continue;
        if (!first) p += ',';
        // An entry is joined from prepared and fresh parts, for example "Vpp
        // measured":{"value":12,"unit":"mV","time":1702900000.123456,"pdo":"TPDO4"}. The prepared
        // parts bring their own commas and braces.
        p += value_opening_[i];
        p += json_value(values_.value(node, i));
        p += value_unit_[i];
        p += ",\"time\":";
        append_time(&p, r.time_us);
        p += pdo_closing_[r.pdo];
        first = false;
    }
    return p + "}}";
}

// Each kind the EDS maps: 64 values and 64 times, null for a channel not heard yet.
std::string Publisher::channels_payload(uint8_t node) const {
    using monitor::ChannelValues;
    std::string p;
    p.reserve(4096);
    p += "{\"node\":";
    p += std::to_string(node);
    for (const ChannelValues::Kind kind : {ChannelValues::kRaw, ChannelValues::kCalibrated}) {
        if (!channels_.maps(kind)) continue;
        const char *name = kind == ChannelValues::kRaw ? "raw" : "calibrated";
        p += ",\"";
        p += name;
        p += "\":[";
        // Channels count from 1 and are told apart by position alone, so channel c is array
        // element c - 1 and a silent one must still take its place.
        for (unsigned c = 1; c <= ChannelValues::kChannelCount; ++c) {
            if (c > 1) p += ',';
            p += json_value(channels_.value(node, kind, c));  // null when not heard
        }
        p += ']';
        if (kind == ChannelValues::kCalibrated) p += calibrated_unit_;
        p += ",\"";
        p += name;
        p += "_time\":[";
        for (unsigned c = 1; c <= ChannelValues::kChannelCount; ++c) {
            if (c > 1) p += ',';
            const ChannelValues::Reading &r = channels_.reading(node, kind, c);
            if (r.has) append_time(&p, r.time_us);
            else p += "null";
        }
        p += ']';
    }
    p += ",\"latest\":";
    append_time(&p, channels_.latest_us(node));
    return p + "}";
}

void Publisher::on_bus_state(const std::string &state, const std::string &text, int64_t time_us) {
    // Formatted at once and kept, so a second change before the next poll replaces the first,
    // which is then never sent.
    bus_.payload = "{\"state\":" + json_string(state) + ",\"bus\":" + json_string(config_.bus) +
                   ",\"text\":" + json_string(text) + ",\"time\":" + json_time(time_us) + "}";
    bus_.known = bus_.changed = true;
}

void Publisher::push_event(const std::string &topic, const std::string &payload) {
    // The ring gets its full size with the first event; the index arithmetic below relies on that
    // size.
    if (events_.size() < kEventCapacity) events_.resize(kEventCapacity);
    if (event_count_ == kEventCapacity) {
        // With 256 waiting and the head at 10, the head moves to 11, the count falls to 255, and
        // the new event lands in (11 + 255) % 256 = 10, the place just freed.
        event_head_ = (event_head_ + 1) % kEventCapacity;  // the oldest goes
        --event_count_;
        ++events_dropped_;
    }
    Message &m = events_[(event_head_ + event_count_) % kEventCapacity];
    m.topic = topic;
    m.payload = payload;
    m.qos = 1;
    m.retain = false;
    ++event_count_;
}

void Publisher::poll(int64_t now_us, size_t budget, std::vector<Message> *out) {
    // Runs whatever the budget is, and before anything is sent, so that a loss found now can go
    // out in this same poll. A node already lost is skipped until it beats again.
    for (unsigned id = 1; id <= 127; ++id) {
        Node &n = nodes_[id];
        if (!n.alive) continue;
        int64_t timeout = config_.heartbeat_timeout_us;
        if (timeout == 0) {
            if (n.beat_period_us == 0) continue;  // one heartbeat gives no period to judge by
            // A period of 1 s gives a timeout of 3 s; one of 20 ms would give 60 ms and is raised
            // to 100 ms. A configured timeout is used as it is, even below that floor.
            timeout = 3 * n.beat_period_us;
            if (timeout < kMinHeartbeatTimeoutUs) timeout = kMinHeartbeatTimeoutUs;
        }
        if (now_us - n.last_beat_us > timeout) set_heartbeat(uint8_t(id), false, now_us);
    }
    // A retained state's topic and payload are made only when it is sent.
    const auto send = [&](Slot &slot, std::string topic, std::string payload) {
        // The budget is unsigned and is lowered without a test here, so every caller has to check
        // that it is not 0; otherwise it would wrap to a huge number.
        out->push_back(Message{std::move(topic), std::move(payload), 1, true});
        slot.changed = false;
        --budget;
    };
    // The bus's payload is copied, not moved, because mark_all_retained() may ask for it again.
    if (bus_.changed && budget) send(bus_, config_.prefix + "/bus", bus_.payload);
    for (unsigned id = 1; id <= 127 && budget; ++id) {
        Node &n = nodes_[id];
        // The budget is tested again for each slot, since the loop's own test covers just the
        // first. A slot that misses out keeps its mark for the next poll.
        if (n.nmt.changed && budget) send(n.nmt, node_topic(uint8_t(id), "nmt"), nmt_payload(uint8_t(id)));
        if (n.heartbeat.changed && budget)
            send(n.heartbeat, node_topic(uint8_t(id), "heartbeat"), heartbeat_payload(uint8_t(id)));
        if (n.identity.changed && budget)
            send(n.identity, node_topic(uint8_t(id), "identity"), identity_payload(uint8_t(id)));
    }
    while (event_count_ && budget) {
        // Moving leaves an unspecified text in the ring, which does no harm as push_event()
        // overwrites all fields of a place before it is used again.
        out->push_back(std::move(events_[event_head_]));
        event_head_ = (event_head_ + 1) % kEventCapacity;
        --event_count_;
        --budget;
    }
    // Values and channels, starting where the last short budget stopped, so that every
    // node gets its turn; the walk goes on from that start, whoever is sent on the way.
    // A node whose channels the budget left waiting starts the next walk.
    const unsigned first = next_value_node_;
    for (unsigned k = 0; k < 127 && budget; ++k) {
        // Walks all 127 ids once, wrapping past the end: from first = 127, k = 0 gives 127 and k =
        // 1 gives 1.
        const uint8_t id = uint8_t((first - 1 + k) % 127 + 1);
        Node &n = nodes_[id];
        const uint64_t updates = values_.updates(id);
        // Needs both something new since the last message and the interval over. Values and
        // channels have separate counters and times, so one does not hold back the other.
        const bool values_due = updates != n.values_sent && now_us - n.values_sent_us >= min_interval_us_;
        const uint64_t channel_updates = channels_.updates(id);
        const bool channels_due =
            channel_updates != n.channels_sent && now_us - n.channels_sent_us >= min_interval_us_;
        if (!values_due && !channels_due) continue;
        if (values_due) {
            out->push_back(Message{node_topic(id, "values"), values_payload(id), 0, false});
            // Stores the count, not a flag: PDOs that arrive later raise the counter and make the
            // node due again once the interval is over.
            n.values_sent = updates;
            n.values_sent_us = now_us;
            --budget;
        }
        // The values took the last of the budget. Starting the next walk at this node lets its
        // channels go before the other nodes' messages.
        if (channels_due && !budget) {
            next_value_node_ = id;
            break;
        }
        if (channels_due) {
            out->push_back(Message{node_topic(id, "channels"), channels_payload(id), 0, false});
            n.channels_sent = channel_updates;
            n.channels_sent_us = now_us;
            --budget;
        }
        // Points past the latest node served, 127 being followed by 1; nodes with nothing due do
        // not move it.
        next_value_node_ = uint8_t(id % 127 + 1);
    }
}

void Publisher::mark_all_retained() {
    // Only slots that ever had content are marked, so no empty state is published. Events, values
    // and channels are left alone, as they are not retained.
    if (bus_.known) bus_.changed = true;
    for (Node &n : nodes_) {
        for (Slot *s : {&n.nmt, &n.heartbeat, &n.identity}) {
            if (s->known) s->changed = true;
        }
    }
}

}  // namespace gateway
