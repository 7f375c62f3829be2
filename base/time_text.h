// A time or a time span in microseconds as CAN logs write it: seconds, a point and six
// digits of microseconds ("1702900000.123456", "0.000250", "-1.500000"). candump's log
// lines, the socketcand frame message, the recorder's CSV, the gateway's JSON and the
// bus view's relative times all write it with this one writer.
#ifndef TESK_BASE_TIME_TEXT_H
#define TESK_BASE_TIME_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The most a seconds text takes, with its sign and the terminating NUL.
enum { SECONDS_TEXT_SIZE = 28 };

// Writes the text of time_us into out (at least SECONDS_TEXT_SIZE bytes), NUL
// terminated; returns its length. Written by hand, without a format call: it runs for
// every frame a log or a server writes.
static inline size_t seconds_text(char *out, int64_t time_us) {
    char *p = out;
    uint64_t magnitude = (uint64_t)time_us;
    if (time_us < 0) {
        *p++ = '-';
        magnitude = (uint64_t)0 - magnitude;
    }
    uint64_t seconds = magnitude / 1000000u;
    uint32_t micros = (uint32_t)(magnitude % 1000000u);
    char reversed[20];
    int n = 0;
    do {
        reversed[n++] = (char)('0' + seconds % 10u);
        seconds /= 10u;
    } while (seconds != 0);
    while (n > 0) *p++ = reversed[--n];
    *p++ = '.';
    for (int i = 5; i >= 0; --i) {
        p[i] = (char)('0' + micros % 10u);
        micros /= 10u;
    }
    p += 6;
    *p = '\0';
    return (size_t)(p - out);
}

#ifdef __cplusplus
}
#endif

#endif
