// The value codec: text typed for an entry, as the bytes a download carries, or the
// reason it is refused; and the bytes back through value_from_bytes, as a read shows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/monitor/value_codec.h"

namespace {

using namespace monitor;

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    char b[4];
    for (uint8_t c : bytes) {
        std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

struct TextCase {
    uint16_t type;
    const char *text;
    const char *bytes;  // nullptr: refused
    const char *shown;  // the value read back, as a read shows it; or a part of the reason
};

const TextCase kTexts[] = {
    {kBoolean, "true", "01", "true"},
    {kBoolean, "0", "00", "false"},
    {kBoolean, "yes", nullptr, "is not a BOOLEAN"},
    {kInteger8, "-128", "80", "-128"},
    {kInteger8, "127", "7F", "127"},
    {kInteger8, "-129", nullptr, "outside INTEGER8 (-128 to 127)"},
    {kInteger8, "128", nullptr, "outside INTEGER8"},
    {kUnsigned8, "255", "FF", "255"},
    {kUnsigned8, "256", nullptr, "outside UNSIGNED8 (0 to 255)"},
    {kUnsigned8, "-1", nullptr, "outside UNSIGNED8"},
    {kUnsigned16, "0x3FFF", "FF 3F", "16383"},
    {kUnsigned16, "12a", nullptr, "\"12a\" is not a number for UNSIGNED16"},
    {kUnsigned16, "", nullptr, "is not a number"},
    {kUnsigned16, " 5", nullptr, "is not a number"},
    {kInteger16, "-2", "FE FF", "-2"},
    {kInteger24, "-1", "FF FF FF", "-1"},
    {kUnsigned32, "4294967295", "FF FF FF FF", "4294967295"},
    {kUnsigned32, "4294967296", nullptr, "outside UNSIGNED32"},
    {kInteger64, "-9223372036854775808", "00 00 00 00 00 00 00 80", "-9223372036854775808"},
    {kUnsigned64, "18446744073709551615", "FF FF FF FF FF FF FF FF", "18446744073709551615"},
    {kUnsigned64, "18446744073709551616", nullptr, "is not a number"},
    {kReal32, "1.5", "00 00 C0 3F", "1.5"},
    {kReal32, "-0.25", "00 00 80 BE", "-0.25"},
    {kReal32, "1e39", nullptr, "outside REAL32"},
    {kReal32, "1.5V", nullptr, "is not a number for REAL32"},
    {kReal64, "0.1", "9A 99 99 99 99 99 B9 3F", "0.1"},
    {kReal64, "nan", nullptr, "outside REAL64"},
    {kVisibleString, "TESK 1", "54 45 53 4B 20 31", "\"TESK 1\""},
    {kVisibleString, "", "", "\"\""},
    {kVisibleString, "a\tb", nullptr, "\"a\\x09b\" holds a character that a VISIBLE_STRING cannot (printable ASCII only)"},
    {kUnsigned8, "1\n2", nullptr, "\"1\\x0A2\" is not a number for UNSIGNED8"},
    {kOctetString, "0A 0b FF", "0A 0B FF", "0A 0B FF"},
    {kOctetString, "0A0BFF", "0A 0B FF", "0A 0B FF"},
    {kOctetString, "0A 0", nullptr, "is not hexadecimal bytes for OCTET_STRING"},
    {kDomain, "0G", nullptr, "is not hexadecimal bytes for DOMAIN"},
    {kDomain, "DE AD BE EF 01", "DE AD BE EF 01", "DE AD BE EF 01"},
    {kUnicodeString, "x", nullptr, "values of UNICODE_STRING cannot be written"},
};

TEST(ValueCodec, TextOfEachTypeBecomesItsBytesAndReadsBackOrIsRefusedWithItsReason) {
    for (const TextCase &c : kTexts) {
        SCOPED_TRACE(data_type_name(c.type) + " \"" + c.text + "\"");
        Value v;
        std::string why;
        const bool ok = parse_value(c.type, c.text, &v, &why);
        ASSERT_EQ(ok, c.bytes != nullptr) << why;
        if (!ok) {
            EXPECT_NE(why.find(c.shown), std::string::npos) << why;
            continue;
        }
        const std::vector<uint8_t> bytes = value_bytes(c.type, v);
        EXPECT_EQ(hex(bytes), c.bytes);
        EXPECT_EQ(format_value(value_from_bytes(c.type, bytes.data(), bytes.size())), c.shown);
    }
}

ObjectEntry entry(Access access, uint16_t type, bool limits, int64_t low, int64_t high) {
    ObjectEntry e;
    e.index = 0x2411;
    e.subindex = 1;
    e.name = "Setpoint of channel 1";
    e.access = access;
    e.data_type = type;
    e.has_limits = limits;
    e.low_limit = low;
    e.high_limit = high;
    return e;
}

struct WriteCase {
    const char *what;
    ObjectEntry entry;
    const char *text;
    const char *bytes;   // nullptr: refused
    const char *reason;  // the whole line when refused
};

TEST(ValueCodec, WritesAreCheckedForAccessTypeAndLimitsBeforeTheyBecomeBytes) {
    const WriteCase cases[] = {
        {"within the limits", entry(Access::rw, kUnsigned16, true, 0, 16383), "16383", "FF 3F", ""},
        {"without limits, the type's range", entry(Access::rww, kUnsigned16, false, 0, 0), "65535", "FF FF", ""},
        {"write-only is written", entry(Access::wo, kUnsigned8, false, 0, 0), "3", "03", ""},
        {"above the high limit", entry(Access::rw, kUnsigned16, true, 0, 16383), "16384", nullptr,
         "0x2411 sub 1 (Setpoint of channel 1): 16384 is above the EDS's high limit 16383: not written"},
        {"below the low limit", entry(Access::rw, kInteger16, true, -100, 100), "-101", nullptr,
         "0x2411 sub 1 (Setpoint of channel 1): -101 is below the EDS's low limit -100: not written"},
        {"below a positive low limit", entry(Access::rw, kUnsigned8, true, 10, 20), "9", nullptr,
         "0x2411 sub 1 (Setpoint of channel 1): 9 is below the EDS's low limit 10: not written"},
        {"UNSIGNED64 limit above INT64_MAX", entry(Access::rw, kUnsigned64, true, 0, int64_t(0xFFFFFFFFFFFFFFF0ull)),
         "18446744073709551615", nullptr,
         "0x2411 sub 1 (Setpoint of channel 1): 18446744073709551615 is above the EDS's high limit "
         "18446744073709551600: not written"},
        {"read-only", entry(Access::ro, kUnsigned16, false, 0, 0), "1", nullptr,
         "0x2411 sub 1 (Setpoint of channel 1) is read-only (ro): not written"},
        {"constant", entry(Access::constant, kUnsigned16, false, 0, 0), "1", nullptr,
         "0x2411 sub 1 (Setpoint of channel 1) is constant (const): not written"},
        {"wrong type text", entry(Access::rw, kUnsigned16, true, 0, 16383), "1.5", nullptr,
         "0x2411 sub 1 (Setpoint of channel 1): \"1.5\" is not a number for UNSIGNED16: not written"},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes{0xEE};
        std::string why;
        const bool ok = encode_write(c.entry, c.text, &bytes, &why);
        ASSERT_EQ(ok, c.bytes != nullptr) << why;
        if (ok) {
            EXPECT_EQ(hex(bytes), c.bytes);
        } else {
            EXPECT_EQ(why, c.reason);
            EXPECT_EQ(hex(bytes), "EE");  // left as it was
        }
    }
}

}  // namespace
