// Hexadecimal digits and numbers as CAN logs, the socketcand protocol and EDS files
// write them: one reader for every parser of the tree.
#ifndef TESK_BASE_HEX_H
#define TESK_BASE_HEX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The value of one hex digit (either case), or -1 for any other character.
static inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to max_digits (at most 8) hex digits, nothing else: the number in *value.
static inline bool hex_parse_u32(const char *text, size_t length, size_t max_digits, uint32_t *value) {
    if (length == 0 || length > max_digits || max_digits > 8) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        const int d = hex_digit_value(text[i]);
        if (d < 0) return false;
        v = (v << 4) | (uint32_t)d;
    }
    *value = v;
    return true;
}

// Two hex digits: one byte in *value.
static inline bool hex_parse_byte(const char *two, uint8_t *value) {
    const int high = hex_digit_value(two[0]);
    const int low = high < 0 ? -1 : hex_digit_value(two[1]);
    if (low < 0) return false;
    *value = (uint8_t)(high << 4 | low);
    return true;
}

#ifdef __cplusplus
}
#endif

#endif
