/*
 * Formats one cell at a time from the values passed in and keeps no state between calls, so the
 * functions can be called in any order.
 */
#include "platform/lorvex/workbench/bus_view_rows.h"

#include <cstdio>
#include <ctime>

#include "base/time_text.h"

namespace lorvex {

std::string row_time_text(int64_t time_us) {
    const time_t seconds = time_t(time_us / 1000000);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) return "?";
    char text[32];
    // Milliseconds are cut, not rounded: a remainder of 345,678 µs shows as .345.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  int((time_us % 1000000) / 1000));
    return text;
}

std::string row_seconds_text(int64_t span_us) {
    char text[SECONDS_TEXT_SIZE];
    return std::string(text, seconds_text(text, span_us));
}

const char *row_direction_text(monitor::Direction direction) {
    return direction == monitor::Direction::sent ? "Tx" : "Rx";
}

std::string row_identifier_text(const can_frame &frame) {
    char text[16];
    // The digit count tells the formats apart: identifier 0x601 reads "601" as standard,
    // "00000601" as extended.
    if (frame.flags & CAN_FLAG_EXTENDED) {
        std::snprintf(text, sizeof text, "%08X", frame.identifier & 0x1FFFFFFFu);
    } else {
        std::snprintf(text, sizeof text, "%03X", frame.identifier & 0x7FFu);
    }
    return text;
}

std::string row_identifier_text(const monitor::HistoryRow &row) {
    if (!row.error_frame) return row_identifier_text(row.frame);
    char text[16];
    // The flag is bit 29, just above the 29 bits kept by the mask, so it never overlaps the error
    // class: 0x88 gives "20000088".
    std::snprintf(text, sizeof text, "%08X", 0x20000000u | (row.frame.identifier & 0x1FFFFFFFu));
    return text;
}

std::string row_data_text(const can_frame &frame) {
    // Capped before both uses, so neither the loop nor the remote text goes beyond 8.
    const unsigned length = frame.length > 8 ? 8 : frame.length;
    if (frame.flags & CAN_FLAG_REMOTE) return "remote, length " + std::to_string(length);
    std::string text;
    char byte[4];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", frame.data[i]);
        text += byte;
    }
    return text;
}

const char *row_colour_text(const monitor::HistoryRow &row, bool malformed) {
    // The first match wins: a malformed emergency that was sent gets this colour, not the two
    // below.
    if (malformed || row.error_frame) return "#B00000";
    if (row.kind == monitor::FrameKind::emergency) return "#A04000";
    if (row.direction == monitor::Direction::sent) return "#1A4F9C";
    return nullptr;
}

}  // namespace lorvex
