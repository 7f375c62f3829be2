/*
 * Converts typed text to the bytes of an SDO download in steps that can each refuse with a reason.
 * encode_write() checks the access, lets parse_value() pick a parser by data type, passes the
 * resulting Value to within_limits() and only then has value_bytes() lay it out in little-endian
 * order. The Value's kind, set by the parser, decides which of its members the later steps read.
 * No state is kept between calls.
 */
#include "platform/monitor/value_codec.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/hex.h"

namespace monitor {
namespace {

// The text as a reason shows it: quoted, with control characters as \xNN, so that the
// reason stays one line.
std::string quoted(std::string_view text) {
    Value v;
    v.kind = Value::text;
    v.s = std::string(text);
    return format_value(v);
}

std::string text_of(int64_t v) {
    char b[32];
    // int64_t is long on some platforms and long long on others; the cast makes the argument match
    // the format on both.
    std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
    return b;
}

std::string text_of(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(v));
    return b;
}

bool is_integer_type(uint16_t t) { return t != kBoolean && t != kReal32 && t != kReal64 && data_type_bits(t) != 0; }

// Digits of a number without its sign: decimal, or hexadecimal after 0x. False when
// the text holds anything else or the number does not fit 64 bits.
bool parse_magnitude(std::string_view text, uint64_t *out) {
    unsigned base = 10;
    // A bare "0x" is too short for this branch and is then refused as decimal, because of its x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        const int digit = hex_digit_value(c);
        if (digit < 0 || unsigned(digit) >= base) return false;
        const unsigned d = unsigned(digit);
        // Tests for overflow before it can happen, as unsigned arithmetic would wrap unnoticed. In
        // decimal, after 1844674407370955161 a further 5 gives exactly the 64-bit maximum and
        // passes; a further 6 lowers the bound to 1844674407370955160 and is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
        v = v * base + d;
    }
    *out = v;
    return true;
}

bool parse_integer(uint16_t t, std::string_view text, Value *value, std::string *why) {
    const unsigned bits = data_type_bits(t);
    const bool is_signed = data_type_signed(t);
    bool negative = false;
    std::string_view digits = text;
    // Only one sign is taken off; a second one reaches parse_magnitude(), which refuses it as no
    // digit.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    if (!parse_magnitude(digits, &magnitude)) {
        *why = quoted(text) + " is not a number for " + data_type_name(t);
        return false;
    }
    if (is_signed) {
        // The negative side reaches one further than the positive: for 8 bits top is 128, so
        // "-128" passes and "128" does not. The reason below builds the lowest value as -(top - 1)
        // - 1, because top itself does not fit int64_t when the type has 64 bits.
        const uint64_t top = uint64_t(1) << (bits - 1);  // |lowest|; highest is top - 1
        if (negative ? magnitude > top : magnitude > top - 1) {
            *why = quoted(text) + " is outside " + data_type_name(t) + " (" + text_of(-int64_t(top - 1) - 1) +
                   " to " + text_of(int64_t(top - 1)) + ")";
            return false;
        }
        value->kind = Value::signed_integer;
        // Negating while still unsigned is defined for every magnitude, including 2^63, which has
        // no positive int64_t.
        value->i = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        return true;
    }
    // Shifting a 64-bit value by 64 is undefined, so the full width takes its maximum directly.
    const uint64_t highest = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
    if ((negative && magnitude != 0) || magnitude > highest) {
        *why = quoted(text) + " is outside " + data_type_name(t) + " (0 to " + text_of(highest) + ")";
        return false;
    }
    value->kind = Value::unsigned_integer;
    value->u = magnitude;
    return true;
}

bool parse_real(uint16_t t, std::string_view text, Value *value, std::string *why) {
    const std::string s(text);
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE would
    // refuse a good number.
    errno = 0;
    char *end = nullptr;
    const double d = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
    // strtod skips leading white space and stops at the first character it cannot use. Checking
    // both ends makes the whole text count: " 1.5", "1.5 " and "1.5V" are all refused.
    if (s.empty() || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
        *why = quoted(text) + " is not a number for " + data_type_name(t);
        return false;
    }
    // strtod also reads "inf" and "nan" as numbers; isfinite refuses them. The FLT_MAX test must
    // come before the conversion to float below, which is undefined for a value out of range.
    if (!std::isfinite(d) || errno == ERANGE || (t == kReal32 && std::fabs(d) > double(FLT_MAX))) {
        *why = quoted(text) + " is outside " + data_type_name(t);
        return false;
    }
    value->kind = Value::real;
    // Rounded to single precision here, so that the Value holds the number that value_bytes() will
    // send.
    value->d = t == kReal32 ? double(float(d)) : d;
    value->single = t == kReal32;
    return true;
}

bool parse_hex_bytes(uint16_t t, std::string_view text, Value *value, std::string *why) {
    std::string bytes;
    // The pending high digit, or -1 between bytes, or -2 after a character that is no digit. Only
    // -1 at the end is a success, so "0A0B" and "0A 0B" give the same two bytes, "0A B" is refused
    // for its lone digit, and empty text gives no bytes.
    int high = -1;
    for (char c : text) {
        if (c == ' ') {
            if (high >= 0) break;  // a lone digit before a space: refused below
            continue;
        }
        const int d = hex_digit_value(c);
        if (d < 0) {
            high = -2;
            break;
        }
        if (high < 0) {
            high = d;
        } else {
            bytes += char(high << 4 | d);
            high = -1;
        }
    }
    if (high != -1) {
        *why = quoted(text) + " is not hexadecimal bytes for " + data_type_name(t) + " (\"0A 0B FF\")";
        return false;
    }
    value->kind = Value::bytes;
    value->s = bytes;
    return true;
}

}  // namespace

// The result is reset first and filled only once the text has passed, so a refusal leaves a
// default Value and not a half-read one.
bool parse_value(uint16_t t, std::string_view text, Value *value, std::string *why) {
    *value = Value();
    if (t == kBoolean) {
        if (text == "true" || text == "1") {
            value->i = 1;
        } else if (text == "false" || text == "0") {
            value->i = 0;
        } else {
            *why = quoted(text) + " is not a BOOLEAN (true, false, 1 or 0)";
            return false;
        }
        value->kind = Value::boolean;
        return true;
    }
    if (t == kReal32 || t == kReal64) return parse_real(t, text, value, why);
    if (is_integer_type(t)) return parse_integer(t, text, value, why);
    if (t == kVisibleString) {
        for (char c : text) {
            // Where char is signed, bytes from 0x80 up are negative and fail the first test; where
            // it is unsigned, they fail the second.
            if (c < 0x20 || c > 0x7E) {
                *why = quoted(text) + " holds a character that a VISIBLE_STRING cannot (printable ASCII only)";
                return false;
            }
        }
        value->kind = Value::text;
        value->s = std::string(text);
        return true;
    }
    if (t == kOctetString || t == kDomain) return parse_hex_bytes(t, text, value, why);
    *why = "values of " + data_type_name(t) + " cannot be written";
    return false;
}

std::vector<uint8_t> value_bytes(uint16_t t, const Value &v) {
    if (v.kind == Value::text || v.kind == Value::bytes) return std::vector<uint8_t>(v.s.begin(), v.s.end());
    uint64_t bits = 0;
    // A BOOLEAN or a type with an odd number of bits is rounded up to whole bytes.
    size_t size = (data_type_bits(t) + 7) / 8;
    switch (v.kind) {
    case Value::boolean:
    case Value::signed_integer: bits = uint64_t(v.i); break;
    case Value::unsigned_integer: bits = v.u; break;
    case Value::real:
        if (t == kReal32) {
            const float f = float(v.d);
            uint32_t b;
            std::memcpy(&b, &f, sizeof b);
            bits = b;
        } else {
            std::memcpy(&bits, &v.d, sizeof bits);
        }
        break;
    default: size = 0; break;
    }
    std::vector<uint8_t> out(size);
    // Lowest byte first: 12000 (0x2EE0) as UNSIGNED16 gives E0 2E. A negative value is cut from
    // its 64-bit two's complement, so -2 as INTEGER16 gives FE FF.
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(bits >> (8 * i));
    return out;
}

bool within_limits(const ObjectEntry &e, const Value &v, std::string *why) {
    if (!e.has_limits) return true;
    const bool wide_unsigned = !data_type_signed(e.data_type) && data_type_bits(e.data_type) == 64;
    bool below = false, above = false;
    std::string shown, low, high;
    if (v.kind == Value::signed_integer || v.kind == Value::boolean) {
        below = v.i < e.low_limit;
        above = v.i > e.high_limit;
        shown = text_of(v.i);
        low = text_of(e.low_limit);
        high = text_of(e.high_limit);
    } else if (v.kind == Value::unsigned_integer && wide_unsigned) {
        // UNSIGNED64 limits above INT64_MAX keep their bit pattern.
        below = v.u < uint64_t(e.low_limit);
        above = v.u > uint64_t(e.high_limit);
        shown = text_of(v.u);
        low = text_of(uint64_t(e.low_limit));
        high = text_of(uint64_t(e.high_limit));
    } else if (v.kind == Value::unsigned_integer) {
        // The limits are signed and the value is not. A negative low limit cannot be undercut, and
        // cast to unsigned it would become huge and refuse everything; a negative high limit lies
        // below every value.
        below = e.low_limit > 0 && v.u < uint64_t(e.low_limit);
        above = e.high_limit < 0 || v.u > uint64_t(e.high_limit);
        shown = text_of(v.u);
        low = text_of(e.low_limit);
        high = text_of(e.high_limit);
    } else {
        // Reals, text and bytes pass unchecked, as the limits are integers.
        return true;
    }
    if (below) *why = shown + " is below the EDS's low limit " + low;
    if (above) *why = shown + " is above the EDS's high limit " + high;
    return !below && !above;
}

std::string entry_name(const ObjectEntry &e) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%04X sub %u", unsigned(e.index), unsigned(e.subindex));
    std::string out = b;
    if (!e.name.empty()) out += " (" + e.name + ")";
    return out;
}

bool encode_write(const ObjectEntry &e, std::string_view text, std::vector<uint8_t> *bytes, std::string *why) {
    if (!e.writable()) {
        const char *what = e.access == Access::constant ? "constant" : "read-only";
        *why = entry_name(e) + " is " + what + " (" + access_name(e.access) + "): not written";
        return false;
    }
    Value v;
    // The steps report into a local reason, so that the caller's text can start with the entry's
    // name. bytes is written only on success.
    std::string reason;
    if (!parse_value(e.data_type, text, &v, &reason) || !within_limits(e, v, &reason)) {
        *why = entry_name(e) + ": " + reason + ": not written";
        return false;
    }
    *bytes = value_bytes(e.data_type, v);
    return true;
}

}  // namespace monitor
