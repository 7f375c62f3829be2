// The decoder's dispatch by function code, and one function per service: NMT, SYNC,
// TIME, EMCY, error control (heartbeat, boot-up, node guarding), LSS and PDO. The SDO
// protocol, which keeps state per node, is in frame_decoder_sdo.cpp.
#include "platform/monitor/frame_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// Whether every conversion of a printf format is one that TextOut::add writes itself:
// %%, %s, %c, and %u, %d, %X with an optional 0 flag and width and the z (u, X) or ll
// size.
bool plain_format(const char *p) {
    for (; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p == 's' || *p == 'c') continue;
        if (*p == '0') ++p;
        unsigned width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + unsigned(*p++ - '0');
        if (width > 24) return false;
        bool sized = false;
        if (*p == 'z') {
            sized = true;
            ++p;
            if (*p != 'u' && *p != 'X') return false;
        } else if (p[0] == 'l' && p[1] == 'l') {
            p += 2;
        }
        if (*p != 'u' && *p != 'X' && (*p != 'd' || sized)) return false;
    }
    return true;
}

// Writes v backwards before `end` in base 10 or 16 (upper case); returns the first digit.
char *write_digits(char *end, unsigned long long v, unsigned base) {
    static const char digits[] = "0123456789ABCDEF";
    do {
        *--end = digits[v % base];
        v /= base;
    } while (v != 0);
    return end;
}

// One number's conversion as plain_format lets it through: %[0][WIDTH][z|ll](d|u|X).
struct NumberConversion {
    bool zero = false;  // padded with zeros (after the sign) instead of blanks (before it)
    unsigned width = 0;
    enum { plain, size, long_long } size_kind = plain;
    char conversion = 'u';
};

// Reads the conversion that starts at q, just after its '%'; returns the character
// after it.
const char *read_number_conversion(const char *q, NumberConversion *conv) {
    conv->zero = *q == '0';
    if (conv->zero) ++q;
    while (*q >= '0' && *q <= '9') conv->width = conv->width * 10 + unsigned(*q++ - '0');
    if (*q == 'z') {
        conv->size_kind = NumberConversion::size;
        ++q;
    } else if (*q == 'l') {
        conv->size_kind = NumberConversion::long_long;
        q += 2;
    }
    conv->conversion = *q;
    return q + 1;
}

// Writes the number, its sign and its padding backwards before `end`; returns the
// first character.
char *write_number(char *end, unsigned long long v, bool negative, const NumberConversion &conv) {
    char *start = write_digits(end, v, conv.conversion == 'X' ? 16 : 10);
    if (conv.zero) {
        while (size_t(end - start) + (negative ? 1 : 0) < conv.width) *--start = '0';
        if (negative) *--start = '-';
    } else {
        if (negative) *--start = '-';
        while (size_t(end - start) < conv.width) *--start = ' ';
    }
    return start;
}

}  // namespace

void TextOut::put(const char *text, size_t n) {
    if (full_) return;
    if (length_ + n >= kDecodedTextSize) {
        // What fits, its last three characters replaced by "...".
        constexpr size_t keep = kDecodedTextSize - 4;
        if (length_ < keep) std::memcpy(buffer_ + length_, text, keep - length_);
        std::memcpy(buffer_ + keep, "...", 4);
        length_ = kDecodedTextSize - 1;
        full_ = true;
        return;
    }
    std::memcpy(buffer_ + length_, text, n);
    length_ += n;
}

void TextOut::add_slow(const char *format, va_list args) {
    char text[kDecodedTextSize];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) return;
    // A longer text fills the buffer in any case: what vsnprintf kept is enough.
    put(text, std::min(size_t(n), sizeof text - 1));
    if (size_t(n) >= sizeof text && !full_) {
        std::memcpy(buffer_ + kDecodedTextSize - 4, "...", 4);
        length_ = kDecodedTextSize - 1;
        full_ = true;
    }
    terminate();
}

void TextOut::add(const char *format, ...) {
    if (full_) return;
    va_list args;
    va_start(args, format);
    if (!plain_format(format)) {
        add_slow(format, args);
        va_end(args);
        return;
    }
    const char *p = format;
    while (*p) {
        const char *q = p;
        while (*q && *q != '%') ++q;
        if (q > p) put(p, size_t(q - p));
        if (!*q) break;
        ++q;
        p = q + 1;
        switch (*q) {
        case '%': put("%", 1); continue;
        case 'c': {
            const char c = char(va_arg(args, int));
            put(&c, 1);
            continue;
        }
        case 's': {
            const char *t = va_arg(args, const char *);
            if (t == nullptr) t = "(null)";
            put(t, std::strlen(t));
            continue;
        }
        default: break;
        }
        NumberConversion conv;
        p = read_number_conversion(q, &conv);
        unsigned long long v = 0;
        bool negative = false;
        if (conv.conversion == 'd') {
            const long long i =
                conv.size_kind == NumberConversion::long_long ? va_arg(args, long long) : va_arg(args, int);
            negative = i < 0;
            v = negative ? 0ull - (unsigned long long)i : (unsigned long long)i;
        } else {
            v = conv.size_kind == NumberConversion::long_long ? va_arg(args, unsigned long long)
                : conv.size_kind == NumberConversion::size    ? va_arg(args, size_t)
                                                              : va_arg(args, unsigned);
        }
        char number[48];
        char *const end = number + sizeof number;
        const char *start = write_number(end, v, negative, conv);
        put(start, size_t(end - start));
    }
    va_end(args);
    terminate();
}

void TextOut::bytes(const uint8_t *data, size_t n) {
    static const char hex[] = "0123456789ABCDEF";
    char text[3 * 8];
    size_t i = 0;
    while (i < n && !full_) {
        size_t k = 0;
        for (; i < n && k + 3 <= sizeof text; ++i) {
            if (i) text[k++] = ' ';
            text[k++] = hex[data[i] >> 4];
            text[k++] = hex[data[i] & 0x0F];
        }
        put(text, k);
    }
    terminate();
}

const char *frame_kind_name(FrameKind kind) {
    static const char *const names[kFrameKindCount] = {"NMT", "SYNC", "TIME", "EMCY", "Boot-up",
                                                       "Heartbeat", "SDO", "PDO", "LSS", "Other",
                                                       "Error frame"};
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
    decode_with(f, direction, &sdo_[f.identifier & CAN_ID_MASK & COB_NODE_MASK], d);
}

void FrameDecoder::decode_with(const can_frame &f, Direction direction, SdoTrack *track, DecodedFrame *d) const {
    if (d == nullptr) {
        // Only an SDO frame of a node moves a transfer on.
        const uint32_t id = f.identifier & CAN_ID_MASK;
        const uint32_t function = id & COB_FUNCTION_MASK;
        if ((f.flags & CAN_FLAG_EXTENDED) || (id & COB_NODE_MASK) == 0 ||
            (function != COB_SDO_RX_BASE && function != COB_SDO_TX_BASE))
            return;
        DecodedFrame scratch;
        Decoding m(f, direction, &scratch, false);
        return decode_sdo(m, *track);
    }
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
    if ((function == COB_SDO_RX_BASE || function == COB_SDO_TX_BASE) && m.node != 0) return decode_sdo(m, *track);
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
