#include "platform/lorvex/workbench/log_open.h"

#include <glib.h>

#include "platform/lorvex/workbench/bus_view_rows.h"
#include "platform/lorvex/workbench/save_dialog.h"  // grouped()

namespace lorvex {

bool LogReading::open(monitor::FrameHistory &history, const std::string &path, std::string *error) {
    if (!reader_.open(path, error)) return false;
    history_ = &history;
    path_ = path;
    result_ = LogOpenResult();
    history.clear();
    return true;
}

bool LogReading::read_slice(int64_t budget_us) {
    // The clock is read every few thousand lines: a line takes a fraction of a
    // microsecond.
    constexpr unsigned kLinesPerClockRead = 4096;
    const int64_t end_us = g_get_monotonic_time() + budget_us;
    ferro::LogRecord record;
    std::string problem;
    for (unsigned n = 1;; ++n) {
        const ferro::CandumpReader::Next next = reader_.next(&record, &problem);
        if (next == ferro::CandumpReader::Next::end) return true;
        if (next == ferro::CandumpReader::Next::problem) {
            if (result_.passed_over++ == 0) result_.first_problem = problem;
        } else if (result_.frames == history_->capacity()) {
            ++result_.not_kept;
        } else {
            if (result_.frames == 0) result_.first_us = record.time_us;
            result_.last_us = record.time_us;
            history_->add(record.time_us,
                          record.direction == ferro::Direction::transmitted ? monitor::Direction::sent
                                                                            : monitor::Direction::received,
                          record.frame);
            ++result_.frames;
        }
        if (n % kLinesPerClockRead == 0 && g_get_monotonic_time() >= end_us) return false;
    }
}

std::string log_open_summary(const std::string &path, const LogOpenResult &r) {
    gchar *base = g_path_get_basename(path.c_str());
    std::string text = std::string("Opened ") + base + ": " + grouped(r.frames) + " frames";
    g_free(base);
    if (r.frames > 0) text += ", " + row_time_text(r.first_us) + " to " + row_time_text(r.last_us);
    if (r.not_kept > 0) {
        text += "; the first " + grouped(r.frames) + " kept, " + grouped(r.not_kept) +
                " later ones not (the history's size: --history)";
    }
    if (r.passed_over > 0) {
        text += "; " + grouped(r.passed_over) + (r.passed_over == 1 ? " line" : " lines") + " passed over (" +
                r.first_problem + ")";
    }
    return text;
}

}  // namespace lorvex
