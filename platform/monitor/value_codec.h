// Values written to a node, by the EDS entry's data type: a value typed as text
// ("12000", "-1", "1.5", "true", "TESK", "0A 0B FF") is read into a Value, checked
// against the entry's access and limits, and turned into the little-endian bytes an
// SDO download carries. The way back, bytes to a Value and its text, is in
// eds_types.h (value_from_bytes, format_value).
//
// Text by data type:
//  - BOOLEAN: true, false, 1, 0;
//  - integers: decimal, or hexadecimal with 0x; a sign only for the INTEGER types; the
//    value must fit the type's bits;
//  - REAL32, REAL64: a finite decimal number (REAL32 within its range);
//  - VISIBLE_STRING: the text itself, printable ASCII only;
//  - OCTET_STRING, DOMAIN: hexadecimal bytes, with or without spaces between them.
// UNICODE_STRING and unknown types are refused.
//
// Limits (LowLimit, HighLimit) are checked for the integer types and BOOLEAN; the
// EDS reader keeps them as integers, so a REAL limit is not checked.
#ifndef TESK_PLATFORM_MONITOR_VALUE_CODEC_H
#define TESK_PLATFORM_MONITOR_VALUE_CODEC_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monitor/eds.h"
#include "platform/monitor/eds_types.h"

namespace monitor {

// Reads text as a value of the data type; false with a one-line reason
// ("\"12a\" is not a number for UNSIGNED16", "70000 is above UNSIGNED16's 65535").
bool parse_value(uint16_t data_type, std::string_view text, Value *value, std::string *why);
// The bytes of a value of the data type (what parse_value gives for it): the type's
// size for numbers (BOOLEAN one byte), the text or the bytes themselves for the rest.
std::vector<uint8_t> value_bytes(uint16_t data_type, const Value &value);
// Whether the value lies within the entry's limits; false with a reason
// ("20000 is above the EDS's high limit 16383").
bool within_limits(const ObjectEntry &entry, const Value &value, std::string *why);
// Everything a write of the entry needs, before anything is sent: the entry can be
// written (not ro, not const), the text is a value of its type and lies within its
// limits. The bytes to download, or false with a one-line reason that names the entry
// ("0x1008 sub 0 (Manufacturer device name) is const: not written").
bool encode_write(const ObjectEntry &entry, std::string_view text, std::vector<uint8_t> *bytes,
                  std::string *why);
// "0x2411 sub 1 (Setpoint of channel 1)", the entry as the reasons name it.
std::string entry_name(const ObjectEntry &entry);

}  // namespace monitor

#endif
