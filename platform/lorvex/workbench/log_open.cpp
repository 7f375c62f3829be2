#include "platform/lorvex/workbench/log_open.h"

#include <glib.h>

#include <algorithm>

#include "platform/lorvex/workbench/bus_view.h"
#include "platform/lorvex/workbench/save_dialog.h"  // grouped(), the file chooser

namespace lorvex {

std::string log_reading_text(const LogReading &reading) {
    gchar *base = g_path_get_basename(reading.path().c_str());
    std::string text = std::string("Reading ") + base + "...";
    g_free(base);
    const int percent = reading.percent_read();
    if (percent >= 0) text += " " + std::to_string(percent) + " %";
    const LogOpenResult &r = reading.result();
    if (r.frames > 0) text += (percent >= 0 ? ", " : " ") + grouped(r.frames) + " frames";
    if (r.not_read > 0) {
        text += ", " + grouped(r.not_read) + (r.not_read == 1 ? " more line" : " more lines") + " counted";
    }
    return text;
}

int LogReading::percent_read() const {
    const uint64_t size = reader_.size();
    if (size == 0) return -1;
    // Whole per cents, rounded down: 100 only once the last byte is read. A log that
    // grew since it was opened stays at 100.
    return int(std::min<uint64_t>(100, reader_.position() * 100 / size));
}

bool LogReading::open(monitor::FrameHistory &history, const std::string &path, std::string *error) {
    if (!reader_.open(path, error)) return false;
    history_ = &history;
    path_ = path;
    result_ = LogOpenResult();
    history.clear();
    first_sequence_ = history.frames_total();  // the sequence of the next frame added
    return true;
}

LogOpenResult LogReading::held() const {
    LogOpenResult r = result_;
    const uint64_t oldest = history_ != nullptr ? history_->oldest_sequence() : first_sequence_;
    if (r.frames == 0 || oldest <= first_sequence_) return r;
    r.overwritten = std::min<uint64_t>(oldest - first_sequence_, r.frames);
    monitor::HistoryRow row;
    if (r.overwritten < r.frames && history_->frame_of(first_sequence_ + r.overwritten, &row)) r.first_us = row.time_us;
    return r;
}

bool LogReading::read_slice(int64_t budget_us) {
    // The clock is read every few thousand lines: a line takes a fraction of a
    // microsecond; once the history is full, every MiB of lines counted.
    constexpr unsigned kLinesPerClockRead = 4096;
    constexpr uint64_t kBytesCountedPerClockRead = uint64_t(1) << 20;
    const int64_t end_us = g_get_monotonic_time() + budget_us;
    ferro::LogRecord record;
    std::string problem;
    for (unsigned n = 1;; ++n) {
        if (result_.frames == history_->capacity()) {
            // The rest would not be kept: its lines are counted, not read.
            bool done = false;
            result_.not_read += reader_.count_rest(kBytesCountedPerClockRead, &done);
            if (done) return true;
            if (g_get_monotonic_time() >= end_us) return false;
            continue;
        }
        const ferro::CandumpReader::Next next = reader_.next(&record, &problem);
        if (next == ferro::CandumpReader::Next::end) return true;
        if (next == ferro::CandumpReader::Next::problem) {
            if (result_.passed_over++ == 0) result_.first_problem = problem;
        } else {
            if (result_.frames == 0) result_.first_us = record.time_us;
            result_.last_us = record.time_us;
            history_->add(record.time_us,
                          record.direction == ferro::Direction::transmitted ? monitor::Direction::sent
                                                                            : monitor::Direction::received,
                          record.frame, record.error_frame);
            ++result_.frames;
        }
        if (n % kLinesPerClockRead == 0 && g_get_monotonic_time() >= end_us) return false;
    }
}

std::string log_open_summary(const std::string &path, const LogOpenResult &r) {
    gchar *base = g_path_get_basename(path.c_str());
    std::string text = std::string("Opened ") + base + ": " + grouped(r.frames) + " frames";
    g_free(base);
    if (r.overwritten >= r.frames && r.frames > 0) {
        text += ", all overwritten by the bus's frames of meanwhile";
    } else if (r.overwritten > 0) {
        text += ", " + grouped(r.frames - r.overwritten) + " of them held, " + row_time_text(r.first_us) + " to " +
                row_time_text(r.last_us) + ": the first " + grouped(r.overwritten) +
                " were overwritten by the bus's frames of meanwhile";
    } else if (r.frames > 0) {
        text += ", " + row_time_text(r.first_us) + " to " + row_time_text(r.last_us);
    }
    if (r.not_read > 0) {
        text += "; the first " + grouped(r.frames) + " kept, " + grouped(r.not_read) +
                (r.not_read == 1 ? " more line" : " more lines") + " not read (the history's size: --history)";
    }
    if (r.passed_over > 0) {
        text += "; " + grouped(r.passed_over) + (r.passed_over == 1 ? " line" : " lines") + " passed over (" +
                r.first_problem + ")";
    }
    return text;
}

LogOpener::LogOpener(Monitor &monitor, GtkWidget *window, std::function<BusView &()> bus_view,
                     std::function<void(const std::string &)> status)
    : monitor_(monitor), window_(window), bus_view_(std::move(bus_view)), status_(std::move(status)) {}

void LogOpener::choose() {
    GtkWidget *dialog = new_open_dialog(window_, "Open a candump log");
    const std::string path = run_save_chooser(dialog);
    gtk_widget_destroy(dialog);
    if (!path.empty()) open(path);
}

bool LogOpener::open(const std::string &path) {
    stop();
    // What waits goes in first, so that the log's frames start a history of their own.
    monitor_.rows().publish();
    auto reading = std::make_unique<LogReading>();
    std::string error;
    if (!reading->open(monitor_.rows(), path, &error)) {
        status_(error);
        return false;
    }
    reading_ = std::move(reading);
    monitor_.hold_rows();
    // The rows of before go with the history the reading cleared; the log shows once it
    // is all in.
    BusView &view = bus_view_();
    view.set_filter(monitor_.rows().filter());
    view.set_paused(true);
    // A log of millions of frames takes seconds: the busy pointer and the count in the
    // status bar meanwhile.
    set_busy_pointer(true);
    status_(log_reading_text(*reading_));
    shown_us_ = g_get_monotonic_time();
    // Below GTK's redraws, so the window stays drawn; the tick and the bus come first.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &LogOpener::on_slice, this, nullptr);
    return true;
}

gboolean LogOpener::on_slice(gpointer data) {
    constexpr int64_t kSliceUs = 8000;
    constexpr int64_t kCountEveryUs = 250000;
    auto *self = static_cast<LogOpener *>(data);
    if (!self->reading_->read_slice(kSliceUs)) {
        const int64_t now = g_get_monotonic_time();
        if (now - self->shown_us_ >= kCountEveryUs) {
            self->shown_us_ = now;
            self->status_(log_reading_text(*self->reading_));
        }
        return G_SOURCE_CONTINUE;
    }
    self->source_ = 0;
    self->finish();
    return G_SOURCE_REMOVE;
}

void LogOpener::finish() {
    const std::unique_ptr<LogReading> done = std::move(reading_);
    const uint64_t not_held = monitor_.release_rows();
    set_busy_pointer(false);
    // Published as one batch, then paused: the bus goes on into the history behind the
    // log, and shows when the view is resumed.
    BusView &view = bus_view_();
    view.set_paused(false);
    view.set_filter(monitor_.rows().filter());
    view.set_paused(true);
    view.show_first();  // where a log's bring-up is
    // The bus's frames of the reading went in behind the log: in a history that the log
    // filled they took the slots of its first frames.
    std::string text = log_open_summary(done->path(), done->held());
    if (not_held > 0) text += "; " + grouped(not_held) + " frames of the bus during the reading not kept";
    status_(text + "; the view is paused (Space resumes the bus)");
}

void LogOpener::stop() {
    if (!reading_) return;
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    reading_.reset();
    monitor_.release_rows();
    set_busy_pointer(false);
}

void LogOpener::set_busy_pointer(bool busy) {
    GdkWindow *shown = gtk_widget_get_window(window_);
    if (shown == nullptr) return;
    GdkCursor *watch = busy ? gdk_cursor_new(GDK_WATCH) : nullptr;
    gdk_window_set_cursor(shown, watch);
    if (watch != nullptr) gdk_cursor_unref(watch);
}

}  // namespace lorvex
