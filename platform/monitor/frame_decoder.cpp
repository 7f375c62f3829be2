#include "platform/monitor/frame_decoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace monitor {

// Appends formatted text to a DecodedFrame's fixed buffer; a text that does not fit
// is cut and ends in "...".
class TextOut {
public:
    explicit TextOut(char *buffer) : buffer_(buffer) { buffer_[0] = '\0'; }
    __attribute__((format(printf, 2, 3))) void add(const char *format, ...) {
        if (full_) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer_ + length_, kDecodedTextSize - length_, format, args);
        va_end(args);
        if (n < 0) return;
        if (length_ + size_t(n) >= kDecodedTextSize) {
            full_ = true;
            length_ = kDecodedTextSize - 1;
            std::memcpy(buffer_ + kDecodedTextSize - 4, "...", 4);
            return;
        }
        length_ += size_t(n);
    }
    void bytes(const uint8_t *data, size_t n) {
        for (size_t i = 0; i < n; ++i) add(i ? " %02X" : "%02X", data[i]);
    }

private:
    char *buffer_;
    size_t length_ = 0;
    bool full_ = false;
};

namespace {

// Days from 1970-01-01 to 1984-01-01, the epoch of the CANopen TIME_OF_DAY.
constexpr int64_t kDays1970To1984 = 5113;

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

const char *frame_kind_name(FrameKind kind) {
    static const char *const names[kFrameKindCount] = {"NMT", "SYNC", "TIME", "EMCY", "Boot-up",
                                                       "Heartbeat", "SDO", "PDO", "LSS", "Other"};
    const unsigned k = unsigned(kind);
    return k < kFrameKindCount ? names[k] : "Other";
}

FrameDecoder::FrameDecoder(const Eds *eds) : eds_(eds) { eds_nodes_.set(); }

void FrameDecoder::set_eds(const Eds *eds) { eds_ = eds; }

void FrameDecoder::reset() {
    for (SdoTrack &t : sdo_) t = SdoTrack();
}

const ObjectEntry *FrameDecoder::entry_for(uint8_t node, uint16_t index, uint8_t subindex) const {
    if (!eds_ || node > 127 || !eds_nodes_.test(node)) return nullptr;
    return eds_->find(index, subindex);
}

namespace {

// "0x1018 sub 1 Vendor-ID", with "(not in the EDS)" when an EDS applies but lacks it.
void add_object(TextOut &out, uint16_t index, uint8_t sub, const ObjectEntry *e, bool eds_applies) {
    out.add("0x%04X sub %u", index, sub);
    if (e) out.add(" %s", e->label.c_str());
    else if (eds_applies) out.add(" (not in the EDS)");
}

// " = 1511 (0x000005E7) mV": the value by the entry's type, as raw bytes without one.
void add_value(TextOut &out, const ObjectEntry *e, const uint8_t *data, size_t n) {
    if (!e || (data_type_bits(e->data_type) == 0 && e->data_type != kVisibleString &&
               e->data_type != kUnicodeString)) {
        out.add(" = ");
        out.bytes(data, n);
        return;
    }
    const unsigned bits = data_type_bits(e->data_type);
    if (bits && n * 8 < bits) {
        out.add(" = ");
        out.bytes(data, n);
        out.add(" (%zu bytes for a %s)", n, data_type_name(e->data_type).c_str());
        return;
    }
    const Value v = value_from_bytes(e->data_type, data, n);
    out.add(" = %s", format_value(v).c_str());
    if (v.kind == Value::unsigned_integer && bits == 32) out.add(" (0x%08llX)", (unsigned long long)v.u);
    if (!e->unit.empty()) out.add(" %s", e->unit.c_str());
}

}  // namespace

void FrameDecoder::decode(const can_frame &f, Direction direction, DecodedFrame *d) {
    *d = DecodedFrame();
    TextOut out(d->text);
    const uint8_t length = f.length > 8 ? 8 : f.length;
    const bool remote = f.flags & CAN_FLAG_REMOTE;
    if (f.flags & CAN_FLAG_EXTENDED) {
        d->kind = FrameKind::other;
        out.add("29-bit identifier 0x%08X: not a CANopen message", f.identifier & 0x1FFFFFFFu);
        if (remote) out.add(" (remote request)");
        return;
    }
    const uint32_t id = f.identifier & 0x7FFu;
    const uint32_t function = id & 0x780u;
    const uint8_t node = uint8_t(id & 0x7Fu);
    auto malformed = [&](const char *what) {
        d->malformed = true;
        out.add(": malformed, %s", what);
    };
    // Messages only a node itself sends; from this host they are worth a remark.
    auto from_us = [&]() {
        if (direction == Direction::sent) out.add(" [sent by this host]");
    };

    if (id == COB_NMT) {
        d->kind = FrameKind::nmt;
        if (remote || length < 2) {
            out.add("NMT");
            d->node = length >= 2 && f.data[1] <= 127 ? f.data[1] : 0;
            return malformed(remote ? "remote request" : "needs 2 bytes");
        }
        d->node = f.data[1] > 127 ? 0 : f.data[1];
        const char *name = cia301_nmt_command_name(f.data[0]);
        if (name) out.add("NMT %s", name);
        else out.add("NMT unknown command 0x%02X", f.data[0]);
        if (f.data[1] == 0) out.add(": all nodes");
        else if (f.data[1] > 127) out.add(": node %u (not a node-id)", f.data[1]);
        else out.add(": node %u", f.data[1]);
        if (!name) d->malformed = true;
        return;
    }
    if (id == COB_SYNC) {
        d->kind = FrameKind::sync;
        out.add("SYNC");
        if (remote) return malformed("remote request");
        if (length == 1) out.add(" counter %u", f.data[0]);
        else if (length > 1) malformed("more than 1 byte");
        return;
    }
    if (id == COB_TIME) {
        d->kind = FrameKind::time;
        out.add("TIME");
        if (remote || length < 6) return malformed(remote ? "remote request" : "needs 6 bytes");
        const uint32_t ms = can_read_le32(f.data) & 0x0FFFFFFFu;
        const uint16_t days = le16(&f.data[4]);
        const std::time_t seconds = std::time_t((kDays1970To1984 + days) * 86400 + ms / 1000);
        std::tm tm;
        gmtime_r(&seconds, &tm);
        out.add(" %04d-%02d-%02d %02d:%02d:%02d.%03u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, unsigned(ms % 1000));
        if (ms >= 86400000u) out.add(" (more ms than a day has)");
        return;
    }
    if (function == 0x080) {  // 0x081..0x0FF
        d->kind = FrameKind::emergency;
        d->node = node;
        out.add("EMCY node %u", node);
        from_us();
        if (remote) return malformed("remote request");
        if (length < 3) return malformed("needs at least 3 bytes");
        const uint16_t code = le16(f.data);
        const uint8_t reg = f.data[2];
        out.add(": 0x%04X %s; error register 0x%02X", code, cia301_emergency_class(code), reg);
        if (reg) {
            out.add(" (");
            bool first = true;
            for (int bit = 0; bit < 8; ++bit) {
                if (!(reg >> bit & 1)) continue;
                out.add(first ? "%s" : ", %s", cia301_error_register_bit(bit));
                first = false;
            }
            out.add(")");
        }
        if (length > 3) {
            out.add("; data ");
            out.bytes(&f.data[3], length - 3u);
        }
        return;
    }
    if (function == COB_HEARTBEAT_BASE && node != 0) {
        d->node = node;
        if (remote) {
            d->kind = FrameKind::heartbeat;
            out.add("Node guarding request node %u", node);
            return;
        }
        if (length < 1) {
            d->kind = FrameKind::heartbeat;
            out.add("Heartbeat node %u", node);
            return malformed("no state byte");
        }
        const uint8_t state = f.data[0] & 0x7F;
        const bool toggle = f.data[0] & 0x80;
        d->kind = state == 0 ? FrameKind::boot_up : FrameKind::heartbeat;
        if (state == 0 && !toggle) out.add("Boot-up node %u", node);
        else if (const char *name = cia301_nmt_state_name(state)) out.add("Heartbeat node %u: %s", node, name);
        else out.add("Heartbeat node %u: unknown state 0x%02X", node, state);
        if (toggle) out.add(" (toggle bit set: node guarding answer)");
        from_us();
        if (length > 1) malformed("more than 1 byte");
        return;
    }
    if (id == COB_LSS_FROM_MASTER || id == COB_LSS_FROM_SLAVE) {
        d->kind = FrameKind::lss;
        out.add("LSS %s", id == COB_LSS_FROM_MASTER ? "request" : "answer");
        if (length >= 1) out.add(": command 0x%02X", f.data[0]);
        return;
    }
    if ((function == COB_SDO_RX_BASE || function == COB_SDO_TX_BASE) && node != 0) {
        d->kind = FrameKind::sdo;
        d->node = node;
        const bool request = function == COB_SDO_TX_BASE;
        out.add("SDO node %u %s", node, request ? "request" : "answer");
        if (!request) from_us();
        if (remote) return malformed("remote request");
        if (length < 8) {
            char what[48];
            std::snprintf(what, sizeof what, "%u bytes (SDO frames carry 8)", length);
            return malformed(what);
        }
        return decode_sdo(f, length, request, node, out, d);
    }
    if (id >= 0x181 && id <= 0x57F && node != 0) {
        d->kind = FrameKind::pdo;
        d->node = node;
        // Predefined set: 0x180 TPDO1, 0x200 RPDO1, 0x280 TPDO2 ... 0x500 RPDO4.
        const unsigned slot = (id - 0x180) / 0x80;  // 0..7
        return decode_pdo(f, length, node, slot % 2 == 0, slot / 2 + 1, out, d);
    }
    d->kind = FrameKind::other;
    out.add("identifier 0x%03X: outside the CANopen predefined connection set", id);
}

void FrameDecoder::decode_pdo(const can_frame &f, uint8_t length, uint8_t node, bool transmit,
                              unsigned number, TextOut &out, DecodedFrame *d) {
    const PdoDescription *pdo = nullptr;
    if (eds_ && eds_nodes_.test(node)) {
        // The EDS may place a PDO elsewhere than the predefined set does.
        pdo = eds_->pdo_at(f.identifier, node, true);
        if (!pdo) pdo = eds_->pdo_at(f.identifier, node, false);
    }
    if (pdo) {
        transmit = pdo->transmit;
        number = pdo->number;
    }
    out.add("%s%u %s node %u", transmit ? "TPDO" : "RPDO", number, transmit ? "from" : "to", node);
    if (f.flags & CAN_FLAG_REMOTE) {
        out.add(": remote request");
        return;
    }
    if (!pdo) return;
    const unsigned needed = (pdo->total_bits + 7) / 8;
    if (length < needed) {
        char what[64];
        std::snprintf(what, sizeof what, "%u bytes, the mapping needs %u", length, needed);
        d->malformed = true;
        out.add(": malformed, %s", what);
        return;
    }
    out.add(":");
    bool first = true;
    for (const MappedField &m : pdo->fields) {
        if (m.entry < 0) continue;  // dummy (padding) or unknown object
        const ObjectEntry &e = eds_->entries()[size_t(m.entry)];
        uint64_t bits = 0;
        if (!extract_bits(f.data, length, m.bit_offset, m.bits, &bits)) continue;
        const Value v = value_from_bits(e.data_type, bits, m.bits);
        out.add("%s %s=%s", first ? "" : ",", e.label.c_str(), format_value(v).c_str());
        if (!e.unit.empty()) out.add(" %s", e.unit.c_str());
        first = false;
    }
    if (length > needed) out.add(" (+%u bytes beyond the mapping)", length - needed);
}

void FrameDecoder::decode_sdo(const can_frame &f, uint8_t, bool request, uint8_t node, TextOut &out,
                              DecodedFrame *d) {
    const uint8_t *p = f.data;
    SdoTrack &track = sdo_[node];
    const bool eds_applies = eds_ && eds_nodes_.test(node);
    const uint8_t command = p[0] >> 5;
    const uint16_t index = le16(&p[1]);
    const uint8_t sub = p[3];
    const ObjectEntry *tracked = entry_for(node, track.index, track.subindex);
    auto object = [&](uint16_t i, uint8_t s) { add_object(out, i, s, entry_for(node, i, s), eds_applies); };
    auto tracked_object = [&]() {
        out.add(" (");
        add_object(out, track.index, track.subindex, tracked, eds_applies);
        out.add(")");
    };

    // Sub-block segments of a block transfer: byte 0 is the sequence number (1..127)
    // and the last-segment flag, not a command code; only an abort (0x80, which
    // as a segment would have the invalid sequence number 0) ends the sub-block.
    if (request && track.mode == Mode::block_down && p[0] != 0x80) {
        const bool last = p[0] & 0x80;
        out.add(": block download segment %u", p[0] & 0x7F);
        if (last) {
            out.add(", last of the transfer");
            track.mode = Mode::block_down_last;
        }
        out.add(": ");
        out.bytes(&p[1], 7);
        return;
    }
    if (!request && track.mode == Mode::block_up && p[0] != 0x80) {
        const bool last = p[0] & 0x80;
        out.add(": block upload segment %u", p[0] & 0x7F);
        if (last) {
            out.add(", last of the transfer");
            track.mode = Mode::block_up_last;
        }
        out.add(": ");
        out.bytes(&p[1], 7);
        return;
    }

    if (command == 4) {  // abort, either side
        const uint32_t code = can_read_le32(&p[4]);
        out.add(": abort ");
        object(index, sub);
        const char *text = cia301_sdo_abort_text(code);
        out.add(": 0x%08X %s", code, text ? text : "(not a CiA 301 abort code)");
        track.mode = Mode::none;
        return;
    }
    if (request) {
        switch (command) {
        case 1: {  // initiate download
            const bool expedited = p[0] & 0x02, sized = p[0] & 0x01;
            const unsigned n = (p[0] >> 2) & 3;
            out.add(": initiate download ");
            object(index, sub);
            track = SdoTrack{Mode::none, index, sub};
            if (expedited) {
                const ObjectEntry *e = entry_for(node, index, sub);
                size_t size = sized ? 4 - n : 4;
                if (!sized && e && data_type_bits(e->data_type) && data_type_bits(e->data_type) <= 32)
                    size = (data_type_bits(e->data_type) + 7) / 8;
                add_value(out, e, &p[4], size);
            } else {
                track.mode = Mode::segmented;
                if (sized) out.add(", segmented, %u bytes", can_read_le32(&p[4]));
                else out.add(", segmented, size not indicated");
            }
            return;
        }
        case 2:  // initiate upload
            out.add(": initiate upload ");
            object(index, sub);
            track = SdoTrack{Mode::none, index, sub};
            return;
        case 0: {  // download segment
            const unsigned n = (p[0] >> 1) & 7;
            out.add(": download segment, toggle %u", (p[0] >> 4) & 1);
            tracked_object();
            out.add(", %u bytes", 7 - n);
            if (7 - n) {
                out.add(": ");
                if (tracked && tracked->data_type == kVisibleString)
                    out.add("%s", format_value(value_from_bytes(kVisibleString, &p[1], 7 - n)).c_str());
                else
                    out.bytes(&p[1], 7 - n);
            }
            if (p[0] & 1) {
                out.add(", last");
                track.mode = Mode::none;
            }
            return;
        }
        case 3:  // upload segment
            out.add(": upload segment, toggle %u", (p[0] >> 4) & 1);
            tracked_object();
            return;
        case 5: {  // block upload
            switch (p[0] & 3) {
            case 0:
                out.add(": block upload initiate ");
                object(index, sub);
                out.add(", %u segments a block%s", p[4], (p[0] & 4) ? ", CRC" : "");
                track = SdoTrack{Mode::none, index, sub};
                return;
            case 1:
                out.add(": block upload end confirmed");
                tracked_object();
                track.mode = Mode::none;
                return;
            case 2:
                out.add(": block upload acknowledge, sequence %u, next block %u segments", p[1], p[2]);
                if (track.mode == Mode::block_up_last) track.mode = Mode::none;
                else track.mode = Mode::block_up;
                return;
            default:
                out.add(": block upload start");
                tracked_object();
                track.mode = Mode::block_up;
                return;
            }
        }
        case 6:  // block download
            if (p[0] & 1) {
                out.add(": block download end, %u bytes unused in the last segment, CRC 0x%04X",
                        (p[0] >> 2) & 7, le16(&p[1]));
                tracked_object();
                track.mode = Mode::none;
            } else {
                out.add(": block download initiate ");
                object(index, sub);
                if (p[0] & 2) out.add(", %u bytes", can_read_le32(&p[4]));
                if (p[0] & 4) out.add(", CRC");
                track = SdoTrack{Mode::none, index, sub};
            }
            return;
        default:
            d->malformed = true;
            out.add(": unknown command %u", command);
            return;
        }
    }
    switch (command) {
    case 3:  // initiate download answer
        out.add(": download confirmed ");
        object(index, sub);
        return;
    case 2: {  // initiate upload answer
        const bool expedited = p[0] & 0x02, sized = p[0] & 0x01;
        const unsigned n = (p[0] >> 2) & 3;
        out.add(": upload ");
        object(index, sub);
        track = SdoTrack{Mode::none, index, sub};
        if (expedited) {
            const ObjectEntry *e = entry_for(node, index, sub);
            size_t size = sized ? 4 - n : 4;
            if (!sized && e && data_type_bits(e->data_type) && data_type_bits(e->data_type) <= 32)
                size = (data_type_bits(e->data_type) + 7) / 8;
            add_value(out, e, &p[4], size);
        } else {
            track.mode = Mode::segmented;
            if (sized) out.add(", segmented, %u bytes follow", can_read_le32(&p[4]));
            else out.add(", segmented, size not indicated");
        }
        return;
    }
    case 0: {  // upload segment answer
        const unsigned n = (p[0] >> 1) & 7;
        out.add(": upload segment, toggle %u", (p[0] >> 4) & 1);
        tracked_object();
        out.add(", %u bytes", 7 - n);
        if (7 - n) {
            out.add(": ");
            if (tracked && tracked->data_type == kVisibleString)
                out.add("%s", format_value(value_from_bytes(kVisibleString, &p[1], 7 - n)).c_str());
            else
                out.bytes(&p[1], 7 - n);
        }
        if (p[0] & 1) {
            out.add(", last");
            track.mode = Mode::none;
        }
        return;
    }
    case 1:  // download segment answer
        out.add(": download segment confirmed, toggle %u", (p[0] >> 4) & 1);
        tracked_object();
        return;
    case 5:  // block download answers
        switch (p[0] & 3) {
        case 0:
            out.add(": block download ready ");
            object(index, sub);
            out.add(", %u segments a block%s", p[4], (p[0] & 4) ? ", CRC" : "");
            track = SdoTrack{Mode::block_down, index, sub};
            return;
        case 1:
            out.add(": block download done");
            tracked_object();
            track.mode = Mode::none;
            return;
        case 2:
            out.add(": block download acknowledge, sequence %u, next block %u segments", p[1], p[2]);
            if (track.mode == Mode::block_down_last) track.mode = Mode::none;
            else track.mode = Mode::block_down;
            return;
        default:
            d->malformed = true;
            out.add(": unknown block download subcommand 3");
            return;
        }
    case 6:  // block upload answers
        if (p[0] & 1) {
            out.add(": block upload end, %u bytes unused in the last segment, CRC 0x%04X", (p[0] >> 2) & 7,
                    le16(&p[1]));
            tracked_object();
            track.mode = Mode::none;
        } else {
            out.add(": block upload ready ");
            object(index, sub);
            if (p[0] & 2) out.add(", %u bytes", can_read_le32(&p[4]));
            if (p[0] & 4) out.add(", CRC");
            track = SdoTrack{Mode::none, index, sub};
        }
        return;
    default:
        d->malformed = true;
        out.add(": unknown command %u", command);
        return;
    }
}

}  // namespace monitor
