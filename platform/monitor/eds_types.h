// The CiA 301 data types as the EDS reader and the frame decoder use them: the type
// codes of the DataType key, their sizes and names, and the values they give when taken
// from the bits of a PDO or the bytes of an SDO transfer, with their text.
#ifndef TESK_PLATFORM_MONITOR_EDS_TYPES_H
#define TESK_PLATFORM_MONITOR_EDS_TYPES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace monitor {

// CiA 301 data type codes (the DataType key).
enum DataType : uint16_t {
    kBoolean = 0x0001,
    kInteger8 = 0x0002,
    kInteger16 = 0x0003,
    kInteger32 = 0x0004,
    kUnsigned8 = 0x0005,
    kUnsigned16 = 0x0006,
    kUnsigned32 = 0x0007,
    kReal32 = 0x0008,
    kVisibleString = 0x0009,
    kOctetString = 0x000A,
    kUnicodeString = 0x000B,
    kDomain = 0x000F,
    kInteger24 = 0x0010,
    kReal64 = 0x0011,
    kInteger40 = 0x0012,
    kInteger48 = 0x0013,
    kInteger56 = 0x0014,
    kInteger64 = 0x0015,
    kUnsigned24 = 0x0016,
    kUnsigned40 = 0x0018,
    kUnsigned48 = 0x0019,
    kUnsigned56 = 0x001A,
    kUnsigned64 = 0x001B,
};

// Bits of a value of a numeric type; 0 for strings, domains and unknown codes.
unsigned data_type_bits(uint16_t data_type);
bool data_type_signed(uint16_t data_type);
// "UNSIGNED32", or "0x0123" for a code without a name.
std::string data_type_name(uint16_t data_type);

// A value taken from a frame or a DefaultValue, by the entry's data type.
struct Value {
    enum Kind : uint8_t { none, boolean, signed_integer, unsigned_integer, real, text, bytes } kind = none;
    int64_t i = 0;     // signed_integer, boolean (0/1)
    uint64_t u = 0;    // unsigned_integer
    double d = 0.0;    // real
    std::string s;     // text or bytes
    bool single = false;  // real: a REAL32, printed with 7 significant digits
};

// Reads `bits` bits at `bit_offset` (little-endian, as CANopen packs PDOs) from data of
// length bytes; false if they do not all lie inside.
bool extract_bits(const uint8_t *data, size_t length, unsigned bit_offset, unsigned bits,
                  uint64_t *out);
// The value of a data type from its raw little-endian bits (sign-extended for signed
// types, the bit pattern for REAL32/REAL64).
Value value_from_bits(uint16_t data_type, uint64_t bits, unsigned bit_count);
// The value of a data type from the bytes an SDO transfer carries; strings take all.
Value value_from_bytes(uint16_t data_type, const uint8_t *data, size_t length);
// "12000", "-1", "1.5", "\"TESK\"", "true", "0A 0B" (no unit).
std::string format_value(const Value &value);

}  // namespace monitor

#endif
