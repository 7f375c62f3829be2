// HistorySearch: the bus view's text search over the whole frame history, run in
// slices from an idle source.
//
// A search of the whole history decodes row after row, about three seconds for ten
// million rows. It runs in slices of a few milliseconds, so that input, redraws and the
// panel's tick go on in between. It keeps its place by the frames' sequence numbers,
// not by row index: rows that leave the front of the ring, rows appended at the end and
// a filter changed under it move the indices, never the sequences. Each slice looks the
// indices up again in the rows as they are now, and reads no row that is gone; a
// history cleared or filtered anew (a new generation) starts it again from its start.
//
// Forward, from sequence `start` (the row after the selection, else the oldest): first
// to the newest row, then from the oldest up to `start`. Backward, from `start` (the
// row before the selection, else the newest: kNewest): down to the oldest, then from
// the newest down to `start`.
//
// The search knows no widget: its owner shows the progress and the row found.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_HISTORY_SEARCH_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_HISTORY_SEARCH_H

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_history.h"

namespace lorvex {

class HistorySearch {
public:
    // Backward from here: from the newest row.
    static constexpr uint64_t kNewest = UINT64_MAX;

    // The percent of the rows tested, called when it changes (0 to 99).
    using Progress = std::function<void(int percent)>;
    // Called once when the search ends by itself: found (shown row `index`; `wrapped`:
    // after going on from the other end), or not. The search is no longer active then.
    using Ended = std::function<void(bool found, size_t index, bool wrapped)>;

    HistorySearch(const monitor::FrameHistory &rows, const monitor::FrameDecoder &decoder, Progress progress,
                  Ended ended);
    ~HistorySearch() { stop(); }
    HistorySearch(const HistorySearch &) = delete;
    HistorySearch &operator=(const HistorySearch &) = delete;

    // Starts a search for `needle` (any case) from sequence `start`, its slices from an
    // idle source; a running one stops first. An empty needle starts none: false.
    bool start(const std::string &needle, bool forward, uint64_t start);
    // Stops a running search; Ended is not called.
    void stop();
    // Runs one slice now; false when the search ended (or none runs).
    bool run_slice();

    bool active() const { return active_; }
    // Whether the last search that ended found its row.
    bool hit() const { return hit_; }
    const std::string &needle() const { return needle_; }
    bool forward() const { return forward_; }
    // For tests: at most this many rows in one slice (0: as many as a slice's time
    // allows); and the slices of the current or last search.
    void set_slice_rows(size_t rows) { slice_rows_ = rows; }
    uint64_t slices() const { return slices_; }

private:
    static gboolean on_idle(gpointer self);
    void restart();
    void update_progress();
    void end(bool found, size_t index);

    const monitor::FrameHistory &rows_;
    const monitor::FrameDecoder &decoder_;
    Progress progress_;
    Ended ended_;
    bool active_ = false, hit_ = false, forward_ = true, wrapped_ = false, in_slice_ = false;
    std::string needle_, folded_;
    uint64_t start_ = 0, cursor_ = 0;  // where it began, the next row to test
    uint64_t generation_ = 0;          // the history's, when the search (re)started
    size_t tested_ = 0, total_ = 0;    // for the progress
    int percent_ = -1;
    uint64_t slices_ = 0;
    size_t slice_rows_ = 0;
    unsigned source_ = 0;
};

}  // namespace lorvex

#endif
