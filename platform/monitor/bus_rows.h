// The rows of the bus view: the last frames on the bus, decoded, in fixed memory.
//
// Memory: all rows are allocated when the store is made (capacity rows kept, as many
// again waiting for the view), and nothing grows afterwards; the oldest row makes room
// for the newest.
//
// Batching. The receive path calls add() for every frame; that costs a copy, no
// allocation and no GUI work. The GUI calls publish() a few times a second: the rows
// that arrived since go into the kept rows, and the shown rows (those the filter lets
// through) change only then. publish() tells the GUI how many rows left the front of
// the shown list and how many were appended at its end, so that the view can update its
// model in one step. Between two publish() calls shown_count() and shown() stay as they
// were, whatever arrives. If more than capacity frames arrive between two publish()
// calls, only the newest capacity of them are kept (they would have pushed the older
// ones out at once anyway); pending_dropped() counts the others.
//
// Pause: while paused, frames are counted (frames_while_paused()) but not added, so that
// the rows the engineer is reading stay exactly as they are: at a full bus the newest
// 10,000 frames are a second of traffic, and adding them to the ring would push the
// paused view off the ring at once. The decoder, the node list and the recorder go on
// with every frame; only the bus view stops. Resuming starts with the next frame.
//
// Filter: by node and by kind of message. It applies to all kept rows, so widening it
// shows again rows that an earlier filter hid. set_filter() and clear() change the shown
// rows at once; the GUI that calls them reloads its model afterwards.
//
// One thread: the store is used from the GLib main loop only, like the rest of the host.
#ifndef TESK_PLATFORM_MONITOR_BUS_ROWS_H
#define TESK_PLATFORM_MONITOR_BUS_ROWS_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/frame_decoder.h"

namespace monitor {

struct BusRow {
    uint64_t sequence = 0;  // numbers every kept row; grows by 1, also across clear()
    int64_t time_us = 0;    // microseconds since the epoch
    Direction direction = Direction::received;
    FrameKind kind = FrameKind::other;
    uint8_t node = 0;
    bool malformed = false;
    can_frame frame = {};
    char text[kDecodedTextSize] = {};
};

struct RowFilter {
    // -1: every node. 0..127: the rows of that node, and NMT commands to all nodes
    // (they command that node too). SYNC and TIME belong to no node and are hidden.
    int node = -1;
    // Bit (1 << FrameKind) for each kind shown; all kinds by default.
    uint32_t kinds = (1u << kFrameKindCount) - 1;

    bool matches(const BusRow &row) const;
    static uint32_t bit(FrameKind kind) { return 1u << unsigned(kind); }
};

struct ViewChange {
    size_t removed_front = 0;  // rows that left the front of the shown list
    size_t appended = 0;       // rows appended at its end
};

class BusRowStore {
public:
    static constexpr size_t kDefaultCapacity = 10000;
    explicit BusRowStore(size_t capacity = kDefaultCapacity);

    size_t capacity() const { return capacity_; }

    // Receive path: one frame and its decoding.
    void add(int64_t time_us, Direction direction, const can_frame &frame, const DecodedFrame &decoded);
    // Receive path while nobody looks at the rows (the view is hidden): the frame is
    // counted in frames_total() and not kept.
    void count_unkept() { ++frames_total_; }
    // GUI: takes the frames that arrived since the last call into the view.
    ViewChange publish();
    size_t pending() const { return pending_count_; }

    // The shown rows as of the last publish(), oldest first.
    size_t shown_count() const { return view_count_; }
    const BusRow &shown(size_t i) const;
    // Kept rows, shown or not.
    size_t kept_count() const { return size_t(kept_end_ - kept_begin_); }

    void set_filter(const RowFilter &filter);
    const RowFilter &filter() const { return filter_; }
    void set_paused(bool paused) { paused_ = paused; }
    bool paused() const { return paused_; }
    // Drops every kept, shown and pending row. Pause and filter stay.
    void clear();

    uint64_t frames_total() const { return frames_total_; }          // every add() and count_unkept()
    uint64_t frames_while_paused() const { return frames_paused_; }  // add() calls while paused
    uint64_t pending_dropped() const { return pending_dropped_; }

private:
    const BusRow &kept(uint64_t sequence) const { return kept_[size_t(sequence % capacity_)]; }

    // The two rings of rows come zeroed from the C allocator: a block this large is
    // fresh pages from the system, which are touched only when a row is first written,
    // so making the store (about 4.8 MB by default) costs the start of the host nothing
    // and rows never used take no memory. Every slot is written by add() or publish()
    // before it is read.
    struct FreeRows {
        void operator()(BusRow *rows) const { std::free(rows); }
    };
    using Rows = std::unique_ptr<BusRow[], FreeRows>;
    static_assert(std::is_trivially_copyable<BusRow>::value && std::is_trivially_destructible<BusRow>::value,
                  "rows live in zeroed memory from calloc");
    static Rows allocate_rows(size_t count);

    size_t capacity_;
    Rows kept_;     // ring by sequence
    uint64_t kept_begin_ = 0, kept_end_ = 0;
    Rows pending_;  // ring of rows added since the last publish()
    size_t pending_head_ = 0, pending_count_ = 0;
    std::vector<uint64_t> view_;   // ring of the sequences of shown rows
    size_t view_head_ = 0, view_count_ = 0;
    RowFilter filter_;
    bool paused_ = false;
    uint64_t frames_total_ = 0, frames_paused_ = 0, pending_dropped_ = 0;
};

}  // namespace monitor

#endif
