/*
 * Turns each snapshot of per-identifier statistics into filtered, sorted rows. update() walks the
 * snapshot beside the tracks left by the previous call, carries the change times of the bytes
 * forward and builds the rows; the new tracks then replace the old ones. The snapshot must come in
 * ascending key order, or the walk passes over tracks and their marks are lost.
 */
#include "platform/monitor/identifier_table.h"

#include <algorithm>
#include <cstring>

namespace monitor {

namespace {

can_frame latest_frame(const IdStatistics &id) {
    can_frame f = {};
    f.identifier = id.identifier;
    f.flags = uint8_t((id.extended ? CAN_FLAG_EXTENDED : 0) | (id.remote ? CAN_FLAG_REMOTE : 0));
    f.length = id.length;
    std::memcpy(f.data, id.data, sizeof f.data);
    return f;
}

// Whether the filter shows the latest frame in one of the directions its frames came in.
bool shown(const HistoryFilter &filter, const IdentifierRow &row) {
    if (filter.everything()) return true;
    HistoryRow trace;
    trace.held = true;
    trace.kind = row.kind;
    trace.node = row.node;
    trace.frame = row.frame;
    for (const uint8_t direction : {IdStatistics::kReceived, IdStatistics::kSent}) {
        if (!(row.directions & direction)) continue;
        trace.direction = direction == IdStatistics::kSent ? Direction::sent : Direction::received;
        if (filter.matches(trace)) return true;
    }
    return false;
}

}  // namespace

void IdentifierTable::update(const std::vector<IdStatistics> &ids, const HistoryFilter &filter, int64_t now_us) {
    // Both lists are by key: one walk pairs each identifier with what was kept of it.
    std::vector<Track> next;
    next.reserve(ids.size());
    rows_.clear();
    size_t t = 0;
    for (const IdStatistics &id : ids) {
        const uint64_t key = IdentifierRow::key_of(id.identifier, id.extended);
        while (t < tracks_.size() && tracks_[t].key < key) ++t;  // no longer counted
        IdentifierRow row;
        row.key = key;
        row.frame = latest_frame(id);
        // A remote frame counts as having no bytes, so a data frame that follows it has all its
        // bytes marked as new.
        const unsigned length = row.frame.flags & CAN_FLAG_REMOTE ? 0 : std::min<unsigned>(row.frame.length, 8);
        Track track;
        if (t < tracks_.size() && tracks_[t].key == key) {
            track = tracks_[t++];
            for (unsigned i = 0; i < length; ++i) {
                if (i >= track.length || track.data[i] != row.frame.data[i]) track.changed_us[i] = now_us;
            }
        } else {
            track.key = key;
        }
        // Set only after the comparison above, which needs the previous length to tell new bytes
        // from old ones.
        track.length = uint8_t(length);
        std::memcpy(track.data, row.frame.data, sizeof track.data);
        for (unsigned i = 0; i < length; ++i) {
            // The subtraction is on now_us because now_us - kNever would overflow. A change at
            // 5000000 is still marked at 5900000 (4900000 < 5000000) and no longer at 6000000.
            if (now_us - kMarkUs < track.changed_us[i]) row.changed = uint8_t(row.changed | (1u << i));
        }
        next.push_back(track);

        row.directions = id.directions;
        row.count = id.count;
        row.rate = id.rate;
        row.period_ms = id.count > 1 ? id.period_mean_us / 1000.0 : 0;
        row.kind = classify_frame(row.frame, &row.node);
        if (shown(filter, row)) rows_.push_back(row);
    }
    // Identifiers absent from this snapshot lose their track here, so one that returns later
    // starts without marks.
    tracks_ = std::move(next);
    sort_rows();
}

void IdentifierTable::set_order(Order order) {
    order_ = order;
    sort_rows();
}

void IdentifierTable::sort_rows() {
    // The statistics give the rows by key already.
    if (order_ == Order::identifier) {
        // Still needed when set_order() switches back from rate, as rows_ is then in rate order.
        std::sort(rows_.begin(), rows_.end(),
                  [](const IdentifierRow &a, const IdentifierRow &b) { return a.key < b.key; });
    } else {
        std::stable_sort(rows_.begin(), rows_.end(), [](const IdentifierRow &a, const IdentifierRow &b) {
            if (a.rate != b.rate) return a.rate > b.rate;
            return a.key < b.key;
        });
    }
}

// The order stays as chosen; the next update() takes every identifier as new.
void IdentifierTable::clear() {
    tracks_.clear();
    rows_.clear();
}

}  // namespace monitor
