#include "platform/lorvex/workbench/history_search.h"

#include <algorithm>
#include <utility>

namespace lorvex {

namespace {

constexpr gint64 kSliceUs = 4000;   // the work of one slice
constexpr size_t kCheckRows = 256;  // rows between two looks at the clock
// After GTK's own resizing and redrawing (G_PRIORITY_HIGH_IDLE + 10, + 20), so that the
// window is drawn between two slices; input, the timers and the bus (default priority)
// go first anyway.
constexpr gint kPriority = G_PRIORITY_HIGH_IDLE + 30;

}  // namespace

HistorySearch::HistorySearch(const monitor::FrameHistory &rows, const monitor::FrameDecoder &decoder,
                             Progress progress, Ended ended)
    : rows_(rows), decoder_(decoder), progress_(std::move(progress)), ended_(std::move(ended)) {}

bool HistorySearch::start(const std::string &needle, bool forward, uint64_t start) {
    stop();
    hit_ = false;
    if (needle.empty()) return false;
    needle_ = needle;
    folded_ = monitor::FrameHistory::fold_case(needle);
    forward_ = forward;
    start_ = start;
    restart();
    active_ = true;
    slices_ = 0;
    percent_ = -1;
    source_ = g_idle_add_full(kPriority, &HistorySearch::on_idle, this, nullptr);
    return true;
}

void HistorySearch::restart() {
    cursor_ = start_;
    wrapped_ = false;
    tested_ = 0;
    total_ = rows_.shown_count() - rows_.first_held();
    generation_ = rows_.generation();
}

void HistorySearch::stop() {
    if (!active_) return;
    active_ = false;
    // From within its own slice the idle source ends by returning G_SOURCE_REMOVE.
    if (source_ != 0 && !in_slice_) g_source_remove(source_);
    source_ = 0;
}

gboolean HistorySearch::on_idle(gpointer self) {
    auto *search = static_cast<HistorySearch *>(self);
    search->in_slice_ = true;
    const bool more = search->run_slice();
    search->in_slice_ = false;
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool HistorySearch::run_slice() {
    if (!active_) return false;
    ++slices_;
    // Cleared or filtered anew behind the view's back: the rows are others, from the start.
    if (generation_ != rows_.generation()) restart();
    const gint64 until = g_get_monotonic_time() + kSliceUs;
    size_t budget = slice_rows_ > 0 ? slice_rows_ : SIZE_MAX;
    monitor::DecodedFrame scratch;
    const size_t n = rows_.shown_count();
    // Rows the ring overwrote (a paused view's oldest) hold no frame to search.
    const size_t held = rows_.first_held();
    size_t checked = 0;
    const auto out_of_time = [&] {
        return budget == 0 || (++checked % kCheckRows == 0 && g_get_monotonic_time() >= until);
    };
    for (;;) {
        if (forward_) {
            size_t i = std::max(held, rows_.index_of_sequence(cursor_));
            const size_t limit = wrapped_ ? std::min(n, rows_.index_of_sequence(start_)) : n;
            for (; i < limit; ++i, ++tested_, --budget) {
                if (out_of_time()) {
                    cursor_ = rows_.shown_sequence(i);
                    update_progress();
                    return true;
                }
                if (rows_.row_contains(i, folded_, decoder_, &scratch)) {
                    end(true, i);
                    return false;
                }
            }
            if (wrapped_) break;
            wrapped_ = true;
            cursor_ = 0;
        } else {
            // The rows still to test are [low, high), from high - 1 down.
            size_t high = cursor_ == kNewest ? n : rows_.index_of_sequence(cursor_ + 1);
            const size_t low =
                std::max(held, !wrapped_ ? 0 : start_ == kNewest ? n : rows_.index_of_sequence(start_ + 1));
            for (; high > low; --high, ++tested_, --budget) {
                if (out_of_time()) {
                    cursor_ = rows_.shown_sequence(high - 1);
                    update_progress();
                    return true;
                }
                if (rows_.row_contains(high - 1, folded_, decoder_, &scratch)) {
                    end(true, high - 1);
                    return false;
                }
            }
            if (wrapped_) break;
            wrapped_ = true;
            cursor_ = kNewest;
        }
    }
    end(false, 0);
    return false;
}

void HistorySearch::update_progress() {
    const size_t total = std::max(total_, size_t(1));
    const int percent = int(std::min<size_t>(99, tested_ * 100 / total));
    if (percent == percent_) return;
    percent_ = percent;
    if (progress_) progress_(percent);
}

void HistorySearch::end(bool found, size_t index) {
    stop();
    hit_ = found;
    if (ended_) ended_(found, index, wrapped_);
}

}  // namespace lorvex
