// The rows of the bus view's per-identifier page, without GTK: one row per identifier
// seen (11- and 29-bit identifiers apart: 0x123 and 0x00000123 are two rows), with its
// latest frame, which of its bytes changed a moment ago, its count, rate and period.
//
// The figures are the bus statistics' (BusStatistics::identifiers(): the count, the
// rate over the last second, the mean period, the last length and data), read on the
// GUI's refresh; nothing is counted here and the receive path does nothing for it.
//
// Changed bytes. update() compares each identifier's latest data with the data it had
// at the previous update; a byte that differs (or that the frame has now and did not
// have) is marked from that update for kMarkUs, as cansniffer marks the bytes that
// moved. A change that went and came back between two updates is not seen: the table
// sees the latest frame only. An identifier seen for the first time has no marks.
//
// Filter. The bus view's filter (HistoryFilter) decides which identifiers are rows:
// the latest frame is judged as a row of the trace would be (its kind and node from
// classify_frame()), in each direction its frames came in; the row is shown when one
// of them passes. Identifiers the filter hides are still followed, so that their marks
// are right when the filter shows them again.
//
// Order: by identifier (the 11-bit ones first), or by rate, highest first (equal rates
// by identifier).
#ifndef TESK_PLATFORM_MONITOR_IDENTIFIER_TABLE_H
#define TESK_PLATFORM_MONITOR_IDENTIFIER_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/bus_statistics.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_history.h"

namespace monitor {

struct IdentifierRow {
    // The identifier and its width: bit 32 set for a 29-bit one; the rows' order by
    // identifier is that of the keys.
    uint64_t key = 0;
    can_frame frame = {};  // the latest frame (identifier, flags, length, data)
    uint8_t directions = 0;  // IdStatistics::kReceived, kSent
    uint8_t changed = 0;     // bit i: byte i changed less than kMarkUs ago
    uint64_t count = 0;
    double rate = 0;          // frames per second over the last second
    double period_ms = 0;     // the mean time between two frames; 0 before the second frame
    FrameKind kind = FrameKind::other;
    uint8_t node = 0;

    static uint64_t key_of(uint32_t identifier, bool extended) {
        return (uint64_t(extended) << 32) | identifier;
    }
};

class IdentifierTable {
public:
    // How long a changed byte stays marked.
    static constexpr int64_t kMarkUs = 1000000;
    enum class Order { identifier, rate };

    // The identifiers as the statistics give them now (by identifier, 11-bit first);
    // now_us a monotonic time, the same clock on every call.
    void update(const std::vector<IdStatistics> &ids, const HistoryFilter &filter, int64_t now_us);
    // The rows in the new order at once (the next update() keeps it).
    void set_order(Order order);
    Order order() const { return order_; }

    // The shown rows, in the order.
    size_t size() const { return rows_.size(); }
    const IdentifierRow &row(size_t i) const { return rows_[i]; }
    const std::vector<IdentifierRow> &rows() const { return rows_; }
    // Identifiers followed, shown or not.
    size_t followed() const { return tracks_.size(); }

    // Forgets every identifier (the statistics were cleared).
    void clear();

private:
    static constexpr int64_t kNever = INT64_MIN;  // a byte that has not changed
    // What the table remembers of an identifier between updates.
    struct Track {
        uint64_t key = 0;
        uint8_t length = 0;
        uint8_t data[8] = {};
        // When byte i last changed.
        int64_t changed_us[8] = {kNever, kNever, kNever, kNever, kNever, kNever, kNever, kNever};
    };
    void sort_rows();

    std::vector<Track> tracks_;  // by key, as the statistics give them
    std::vector<IdentifierRow> rows_;
    Order order_ = Order::identifier;
};

}  // namespace monitor

#endif
