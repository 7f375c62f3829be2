/*
 * Carries decoded frames through two fixed rings into a filtered list for the GUI. add() copies a
 * frame into the pending ring, publish() drains that ring into the kept ring and notes the
 * sequence of each matching row in view_, and shown() follows such a sequence back to its kept
 * row. A sequence in view_ must therefore always lie in kept_begin_ to kept_end_ - 1, or shown()
 * would return a newer row that reused the slot.
 */
#include "platform/monitor/bus_rows.h"

#include <cstring>
#include <new>

namespace monitor {

bool RowFilter::matches(const BusRow &row) const {
    if (!(kinds & bit(row.kind))) return false;
    if (node < 0) return true;
    if (row.kind == FrameKind::nmt && row.node == 0) return true;
    // Without this test a SYNC or TIME row whose node field is 0 would pass a filter for node 0.
    if (row.kind == FrameKind::sync || row.kind == FrameKind::time) return false;
    return row.node == node;
}

BusRowStore::Rows BusRowStore::allocate_rows(size_t count) {
    void *rows = std::calloc(count, sizeof(BusRow));
    if (rows == nullptr) throw std::bad_alloc();
    return Rows(static_cast<BusRow *>(rows));
}

// A capacity of 0 becomes 1, because every ring index is taken modulo capacity_.
BusRowStore::BusRowStore(size_t capacity)
    : capacity_(capacity ? capacity : 1),
      kept_(allocate_rows(capacity_)),
      pending_(allocate_rows(capacity_)),
      view_(capacity_) {}

void BusRowStore::add(int64_t time_us, Direction direction, const can_frame &frame,
                      const DecodedFrame &decoded) {
    ++frames_total_;
    if (paused_) {
        ++frames_paused_;
        return;
    }
    size_t slot;
    if (pending_count_ == capacity_) {
        slot = pending_head_;  // the oldest pending row makes room
        pending_head_ = (pending_head_ + 1) % capacity_;
        ++pending_dropped_;
    } else {
        slot = (pending_head_ + pending_count_) % capacity_;
        ++pending_count_;
    }
    BusRow &row = pending_[slot];
    row.time_us = time_us;
    row.direction = direction;
    row.kind = decoded.kind;
    row.node = decoded.node;
    row.malformed = decoded.malformed;
    row.frame = frame;
    std::memcpy(row.text, decoded.text, sizeof row.text);
    row.text[sizeof row.text - 1] = '\0';
}

ViewChange BusRowStore::publish() {
    ViewChange change;
    for (size_t i = 0; i < pending_count_; ++i) {
        const BusRow &in = pending_[(pending_head_ + i) % capacity_];
        // The kept ring is full, so its oldest row leaves. Sequences in view_ ascend, so only the
        // front one can be that row: with capacity 3, kept rows 4 to 6 and view 4, 6, the next row
        // pushes out 4 and removed_front becomes 1.
        if (kept_end_ - kept_begin_ == capacity_) {
            if (view_count_ && view_[view_head_] == kept_begin_) {
                view_head_ = (view_head_ + 1) % capacity_;
                --view_count_;
                ++change.removed_front;
            }
            ++kept_begin_;
        }
        const uint64_t sequence = kept_end_++;
        BusRow &row = kept_[size_t(sequence % capacity_)];
        row = in;
        row.sequence = sequence;
        if (filter_.matches(row)) {
            view_[(view_head_ + view_count_) % capacity_] = sequence;
            ++view_count_;
            ++change.appended;
        }
    }
    pending_head_ = 0;
    pending_count_ = 0;
    // Rows appended and removed in the same call: the GUI removes first, then appends;
    // a row appended here is never among the removed, as at most capacity rows are
    // pending and the kept ring holds capacity rows.
    return change;
}

const BusRow &BusRowStore::shown(size_t i) const {
    if (i >= view_count_) i = view_count_ ? view_count_ - 1 : 0;
    return kept(view_[(view_head_ + i) % capacity_]);
}

void BusRowStore::set_filter(const RowFilter &filter) {
    filter_ = filter;
    // The list is rebuilt from slot 0 and cannot wrap, as at most capacity_ rows are kept. Pending
    // rows meet the new filter in the next publish().
    view_head_ = 0;
    view_count_ = 0;
    for (uint64_t s = kept_begin_; s < kept_end_; ++s)
        if (filter_.matches(kept(s))) view_[view_count_++] = s;
}

void BusRowStore::clear() {
    // Moving the begin up to the end, not both to 0, keeps the sequences growing.
    kept_begin_ = kept_end_;
    pending_head_ = pending_count_ = 0;
    view_head_ = view_count_ = 0;
}

}  // namespace monitor
