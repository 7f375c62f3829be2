/*
 * Turns raw little-endian bits or bytes into typed values and their text, steered by a CiA 301
 * type code. For a PDO field the decoder calls extract_bits(), value_from_bits() and
 * format_value() in turn. SDO bytes enter through value_from_bytes(), which gathers numeric ones
 * into a word and ends in the same value_from_bits(), so sign extension and REAL patterns are
 * handled in one place.
 */
#include "platform/monitor/eds_types.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace monitor {
namespace {

// Flipping the sign bit and subtracting its weight fills the upper bits: with count 8, 0xFF
// becomes 0x7F, and minus 0x80 that is -1; 0x7F becomes 0xFF and comes back as 0x7F.
uint64_t sign_extend(uint64_t bits, unsigned count) {
    // A count of 0 would give an invalid shift below; 64 bits leave nothing to extend.
    if (count == 0 || count >= 64) return bits;
    const uint64_t sign = uint64_t(1) << (count - 1);
    bits &= (sign << 1) - 1;
    return (bits ^ sign) - sign;
}

}  // namespace

unsigned data_type_bits(uint16_t t) {
    switch (t) {
    case kBoolean: return 1;
    case kInteger8:
    case kUnsigned8: return 8;
    case kInteger16:
    case kUnsigned16: return 16;
    case kInteger24:
    case kUnsigned24: return 24;
    case kInteger32:
    case kUnsigned32:
    case kReal32: return 32;
    case kInteger40:
    case kUnsigned40: return 40;
    case kInteger48:
    case kUnsigned48: return 48;
    case kInteger56:
    case kUnsigned56: return 56;
    case kInteger64:
    case kUnsigned64:
    case kReal64: return 64;
    default: return 0;
    }
}

bool data_type_signed(uint16_t t) {
    switch (t) {
    case kInteger8:
    case kInteger16:
    case kInteger24:
    case kInteger32:
    case kInteger40:
    case kInteger48:
    case kInteger56:
    case kInteger64: return true;
    default: return false;
    }
}

std::string data_type_name(uint16_t t) {
    static const std::map<uint16_t, const char *> names = {
        {kBoolean, "BOOLEAN"},       {kInteger8, "INTEGER8"},     {kInteger16, "INTEGER16"},
        {kInteger32, "INTEGER32"},   {kUnsigned8, "UNSIGNED8"},   {kUnsigned16, "UNSIGNED16"},
        {kUnsigned32, "UNSIGNED32"}, {kReal32, "REAL32"},         {kVisibleString, "VISIBLE_STRING"},
        {kOctetString, "OCTET_STRING"}, {kUnicodeString, "UNICODE_STRING"}, {kDomain, "DOMAIN"},
        {kInteger24, "INTEGER24"},   {kReal64, "REAL64"},         {kInteger40, "INTEGER40"},
        {kInteger48, "INTEGER48"},   {kInteger56, "INTEGER56"},   {kInteger64, "INTEGER64"},
        {kUnsigned24, "UNSIGNED24"}, {kUnsigned40, "UNSIGNED40"}, {kUnsigned48, "UNSIGNED48"},
        {kUnsigned56, "UNSIGNED56"}, {kUnsigned64, "UNSIGNED64"},
    };
    const auto it = names.find(t);
    if (it != names.end()) return it->second;
    char code[8];
    std::snprintf(code, sizeof code, "0x%04X", unsigned(t));
    return code;
}

// Bit 0 is the lowest bit of byte 0, and a field may cross bytes: 8 bits at offset 4 of 34 12 give
// 0x23. On false, *out is left untouched.
bool extract_bits(const uint8_t *data, size_t length, unsigned bit_offset, unsigned bits,
                  uint64_t *out) {
    if (bits == 0 || bits > 64 || size_t(bit_offset) + bits > length * 8) return false;
    uint64_t v = 0;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned b = bit_offset + i;
        if ((data[b / 8] >> (b % 8)) & 1) v |= uint64_t(1) << i;
    }
    *out = v;
    return true;
}

Value value_from_bits(uint16_t t, uint64_t bits, unsigned count) {
    Value v;
    // Drops stray bits above the field; a shift by 64 would be undefined, so a full word skips it.
    if (count < 64) bits &= (uint64_t(1) << count) - 1;
    if (t == kBoolean) {
        v.kind = Value::boolean;
        v.i = bits != 0;
    } else if (t == kReal32 && count == 32) {
        float f;
        const uint32_t b = uint32_t(bits);
        // Copies the bit pattern, not the number: 0x3FC00000 becomes 1.5.
        std::memcpy(&f, &b, sizeof f);
        v.kind = Value::real;
        v.d = f;
        v.single = true;
    } else if (t == kReal64 && count == 64) {
        double d;
        std::memcpy(&d, &bits, sizeof d);
        v.kind = Value::real;
        v.d = d;
    } else if (data_type_signed(t)) {
        v.kind = Value::signed_integer;
        // The sign bit is taken from count, not from the type's own width.
        v.i = int64_t(sign_extend(bits, count));
    } else {
        // Also takes a REAL32 or REAL64 whose count does not match its width, as raw bits.
        v.kind = Value::unsigned_integer;
        v.u = bits;
    }
    return v;
}

Value value_from_bytes(uint16_t t, const uint8_t *data, size_t length) {
    Value v;
    if (t == kVisibleString || t == kUnicodeString) {
        v.kind = Value::text;
        v.s.assign(reinterpret_cast<const char *>(data), length);
        return v;
    }
    const unsigned type_bits = data_type_bits(t);
    // Types without a numeric width, and empty data of numeric types, stay raw bytes.
    if (type_bits == 0 || length == 0) {
        v.kind = Value::bytes;
        v.s.assign(reinterpret_cast<const char *>(data), length);
        return v;
    }
    // Surplus bytes are ignored and at most 8 are taken, so the shift below stays under 64.
    const size_t take = std::min<size_t>(length, (type_bits + 7) / 8);
    uint64_t bits = 0;
    for (size_t i = 0; i < take; ++i) bits |= uint64_t(data[i]) << (8 * i);
    // Short data narrow the count: an INTEGER32 sent as FF FF is read as 16 bits, giving -1.
    return value_from_bits(t, bits, std::min<unsigned>(type_bits, unsigned(take * 8)));
}

std::string format_value(const Value &v) {
    char b[40];
    switch (v.kind) {
    case Value::none: return "";
    case Value::boolean: return v.i ? "true" : "false";
    case Value::signed_integer:
        std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v.i));
        return b;
    case Value::unsigned_integer:
        std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v.u));
        return b;
    case Value::real:
        // Seven digits hide the widening to double: a REAL32 of 0.1 would otherwise print as
        // 0.100000001490116.
        std::snprintf(b, sizeof b, v.single ? "%.7g" : "%.15g", v.d);
        return b;
    case Value::text: {
        std::string out = "\"";
        // Unsigned, so that bytes from 0x80 up print as two hex digits instead of a sign-extended
        // int.
        for (unsigned char c : v.s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += char(c);
            } else if (c >= 0x20 && c < 0x7F) {
                out += char(c);
            } else {
                std::snprintf(b, sizeof b, "\\x%02X", c);
                out += b;
            }
        }
        return out + "\"";
    }
    case Value::bytes: {
        std::string out;
        for (unsigned char c : v.s) {
            std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
            out += b;
        }
        return out;
    }
    }
    return "";
}

}  // namespace monitor
