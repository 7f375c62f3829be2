// The texts of the bus view's rows, one per cell: the time (of day, or seconds since
// the first kept frame or the row above), the direction, the identifier, the data
// bytes, and the colour that marks a row. The row model reads them as the view draws
// a row; the statistics, the opened log's status line and the tests use them too.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_BUS_VIEW_ROWS_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_BUS_VIEW_ROWS_H

#include <cstdint>
#include <string>

#include "base/can_frame.h"
#include "platform/monitor/frame_history.h"

namespace lorvex {

// The time column: the time of day, seconds since the first kept frame, or since the
// row above.
enum class RowTimeFormat { absolute, relative, delta };

// "17:32:10.123": the time of day.
std::string row_time_text(int64_t time_us);
// "12.345678": seconds (relative and delta times), signed.
std::string row_seconds_text(int64_t span_us);
// "Rx" / "Tx".
const char *row_direction_text(monitor::Direction direction);
// "601" or "18FF1234".
std::string row_identifier_text(const can_frame &frame);
// A row's identifier: as above, or for an error frame its error class with the error
// flag, as candump writes it ("20000004").
std::string row_identifier_text(const monitor::HistoryRow &row);
// "40 18 10 01 00 00 00 00" (remote: "remote, length 0").
std::string row_data_text(const can_frame &frame);
// The colour of a row's text, a static "#RRGGBB": a malformed frame's and an error
// frame's, an emergency's, a sent frame's; nullptr for the style's own.
const char *row_colour_text(const monitor::HistoryRow &row, bool malformed);

}  // namespace lorvex

#endif
