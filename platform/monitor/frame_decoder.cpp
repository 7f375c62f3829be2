// The decoder's dispatch by function code, and one function per service: NMT, SYNC,
// TIME, EMCY, error control (heartbeat, boot-up, node guarding), LSS and PDO. The SDO
// protocol, which keeps state per node, is in frame_decoder_sdo.cpp.
#include "platform/monitor/frame_decoder.h"

#include <cstdio>
#include <ctime>

#include "platform/monitor/frame_decoding.h"

namespace monitor {

namespace {

// Days from 1970-01-01 to 1984-01-01, the epoch of the CANopen TIME_OF_DAY.
constexpr int64_t kDays1970To1984 = 5113;
// TIME_OF_DAY: milliseconds after midnight in the low 28 bits of bytes 0..3.
constexpr uint32_t kTimeOfDayMsMask = 0x0FFFFFFFu;
constexpr uint32_t kMsPerDay = 86400000u;
constexpr uint8_t kHighestNodeId = 127;

void decode_extended(const can_frame &f, TextOut &out, DecodedFrame *d) {
    d->kind = FrameKind::other;
    out.add("29-bit identifier 0x%08X: not a CANopen message", f.identifier & CAN_EXT_ID_MASK);
    if (f.flags & CAN_FLAG_REMOTE) out.add(" (remote request)");
}

// Byte 0 the command, byte 1 the node-id (0: all nodes).
void decode_nmt(Decoding &m) {
    m.d->kind = FrameKind::nmt;
    const uint8_t *p = m.f.data;
    if (m.remote || m.length < 2) {
        m.out.add("NMT");
        m.d->node = m.length >= 2 && p[1] <= kHighestNodeId ? p[1] : 0;
        return m.malformed(m.remote ? "remote request" : "needs 2 bytes");
    }
    m.d->node = p[1] > kHighestNodeId ? 0 : p[1];
    const char *name = cia301_nmt_command_name(p[0]);
    if (name) m.out.add("NMT %s", name);
    else m.out.add("NMT unknown command 0x%02X", p[0]);
    if (p[1] == NMT_ALL_NODES) m.out.add(": all nodes");
    else if (p[1] > kHighestNodeId) m.out.add(": node %u (not a node-id)", p[1]);
    else m.out.add(": node %u", p[1]);
    if (!name) m.d->malformed = true;
}

// No data, or a counter byte.
void decode_sync(Decoding &m) {
    m.d->kind = FrameKind::sync;
    m.out.add("SYNC");
    if (m.remote) return m.malformed("remote request");
    if (m.length == 1) m.out.add(" counter %u", m.f.data[0]);
    else if (m.length > 1) m.malformed("more than 1 byte");
}

// TIME_OF_DAY: milliseconds after midnight, then days since 1984-01-01; shown in UTC.
void decode_time(Decoding &m) {
    m.d->kind = FrameKind::time;
    m.out.add("TIME");
    if (m.remote || m.length < 6) return m.malformed(m.remote ? "remote request" : "needs 6 bytes");
    const uint32_t ms = can_read_le32(m.f.data) & kTimeOfDayMsMask;
    const uint16_t days = le16(&m.f.data[4]);
    const std::time_t seconds = std::time_t((kDays1970To1984 + days) * 86400 + ms / 1000);
    std::tm tm;
    gmtime_r(&seconds, &tm);
    m.out.add(" %04d-%02d-%02d %02d:%02d:%02d.%03u", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec, unsigned(ms % 1000));
    if (ms >= kMsPerDay) m.out.add(" (more ms than a day has)");
}

// "(generic, voltage)": the bits set in an error register, by name.
void add_error_register_bits(TextOut &out, uint8_t reg) {
    out.add(" (");
    bool first = true;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (!(reg >> bit & 1)) continue;
        out.add(first ? "%s" : ", %s", cia301_error_register_bit(bit));
        first = false;
    }
    out.add(")");
}

// Error code (bytes 0, 1), error register (byte 2), the device's own data after it.
void decode_emergency(Decoding &m) {
    m.d->kind = FrameKind::emergency;
    m.d->node = m.node;
    m.out.add("EMCY node %u", m.node);
    m.remark_if_sent();
    if (m.remote) return m.malformed("remote request");
    if (m.length < 3) return m.malformed("needs at least 3 bytes");
    const uint16_t code = le16(m.f.data);
    const uint8_t reg = m.f.data[2];
    m.out.add(": 0x%04X %s; error register 0x%02X", code, cia301_emergency_class(code), reg);
    if (reg) add_error_register_bits(m.out, reg);
    if (m.length > 3) {
        m.out.add("; data ");
        m.out.bytes(&m.f.data[3], m.length - 3u);
    }
}

// Heartbeat and boot-up (state in the low 7 bits of byte 0), node guarding (a remote
// request, answered with the state and a toggle bit in bit 7).
void decode_error_control(Decoding &m) {
    m.d->node = m.node;
    m.d->kind = FrameKind::heartbeat;
    if (m.remote) {
        m.out.add("Node guarding request node %u", m.node);
        return;
    }
    if (m.length < 1) {
        m.out.add("Heartbeat node %u", m.node);
        return m.malformed("no state byte");
    }
    const uint8_t state = m.f.data[0] & NMT_STATE_MASK;
    const bool toggle = (m.f.data[0] & ~NMT_STATE_MASK) != 0;
    if (state == NMT_STATE_BOOTUP) m.d->kind = FrameKind::boot_up;
    if (state == NMT_STATE_BOOTUP && !toggle) m.out.add("Boot-up node %u", m.node);
    else if (const char *name = cia301_nmt_state_name(state)) m.out.add("Heartbeat node %u: %s", m.node, name);
    else m.out.add("Heartbeat node %u: unknown state 0x%02X", m.node, state);
    if (toggle) m.out.add(" (toggle bit set: node guarding answer)");
    m.remark_if_sent();
    if (m.length > 1) m.malformed("more than 1 byte");
}

// Layer setting services: only the command specifier is shown.
void decode_lss(Decoding &m) {
    m.d->kind = FrameKind::lss;
    m.out.add("LSS %s", m.id == COB_LSS_FROM_MASTER ? "request" : "answer");
    if (m.length >= 1) m.out.add(": command 0x%02X", m.f.data[0]);
}

}  // namespace

const char *frame_kind_name(FrameKind kind) {
    static const char *const names[kFrameKindCount] = {"NMT", "SYNC", "TIME", "EMCY", "Boot-up",
                                                       "Heartbeat", "SDO", "PDO", "LSS", "Other"};
    const unsigned k = unsigned(kind);
    return k < kFrameKindCount ? names[k] : "Other";
}

FrameDecoder::FrameDecoder(const Eds *eds) {
    for (unsigned node = 1; node <= 127; ++node) node_eds_[node] = eds;
}

void FrameDecoder::reset() {
    for (SdoTrack &t : sdo_) t = SdoTrack();
}

void FrameDecoder::decode(const can_frame &f, Direction direction, DecodedFrame *d) {
    *d = DecodedFrame();
    if (f.flags & CAN_FLAG_EXTENDED) {
        TextOut out(d->text);
        return decode_extended(f, out, d);
    }
    Decoding m(f, direction, d);
    const uint32_t function = m.id & COB_FUNCTION_MASK;
    if (m.id == COB_NMT) return decode_nmt(m);
    if (m.id == COB_SYNC) return decode_sync(m);
    if (m.id == COB_TIME) return decode_time(m);
    if (function == COB_EMCY_BASE) return decode_emergency(m);  // SYNC, its node-id 0, is taken above
    if (function == COB_HEARTBEAT_BASE && m.node != 0) return decode_error_control(m);
    if (m.id == COB_LSS_FROM_MASTER || m.id == COB_LSS_FROM_SLAVE) return decode_lss(m);
    if ((function == COB_SDO_RX_BASE || function == COB_SDO_TX_BASE) && m.node != 0) return decode_sdo(m);
    if (m.id > COB_TPDO1_BASE && m.id < COB_SDO_RX_BASE && m.node != 0) return decode_pdo(m);
    d->kind = FrameKind::other;
    m.out.add("identifier 0x%03X: outside the CANopen predefined connection set", m.id);
}

// A PDO is named by the predefined connection set (TPDO1 on 0x180 + node, RPDO1 on
// 0x200 + node ... RPDO4 on 0x500 + node) unless the node's EDS places one there; with
// the EDS's mapping its fields are shown by name and value, without one by its bytes.
void FrameDecoder::decode_pdo(Decoding &m) const {
    m.d->kind = FrameKind::pdo;
    m.d->node = m.node;
    const unsigned slot = (m.id - COB_TPDO1_BASE) / (COB_RPDO1_BASE - COB_TPDO1_BASE);  // 0..7
    bool transmit = slot % 2 == 0;
    unsigned number = slot / 2 + 1;
    const Eds *eds = node_eds(m.node);
    const PdoDescription *pdo = nullptr;
    if (eds) {
        pdo = eds->pdo_at(m.f.identifier, m.node, true);
        if (!pdo) pdo = eds->pdo_at(m.f.identifier, m.node, false);
    }
    if (pdo) {
        transmit = pdo->transmit;
        number = pdo->number;
    }
    m.out.add("%s%u %s node %u", transmit ? "TPDO" : "RPDO", number, transmit ? "from" : "to", m.node);
    if (m.remote) {
        m.out.add(": remote request");
        return;
    }
    if (!pdo) {
        if (m.length == 0) return;
        m.out.add(": ");
        m.out.bytes(m.f.data, m.length);
        return;
    }
    const unsigned needed = (pdo->total_bits + 7) / 8;
    if (m.length < needed) {
        char what[64];
        std::snprintf(what, sizeof what, "%u bytes, the mapping needs %u", m.length, needed);
        return m.malformed(what);
    }
    m.out.add(":");
    bool first = true;
    for (const MappedField &field : pdo->fields) {
        if (field.entry < 0) continue;  // dummy (padding) or unknown object
        const ObjectEntry &e = eds->entries()[size_t(field.entry)];
        uint64_t bits = 0;
        if (!extract_bits(m.f.data, m.length, field.bit_offset, field.bits, &bits)) continue;
        const Value v = value_from_bits(e.data_type, bits, field.bits);
        m.out.add("%s %s=%s", first ? "" : ",", e.label.c_str(), format_value(v).c_str());
        if (!e.unit.empty()) m.out.add(" %s", e.unit.c_str());
        first = false;
    }
    if (m.length > needed) m.out.add(" (+%u bytes beyond the mapping)", m.length - needed);
}

}  // namespace monitor
