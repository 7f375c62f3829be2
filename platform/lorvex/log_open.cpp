/*
 * Reads a candump log into the frame history and words the outcome. Each item the reader yields
 * before the end is counted in exactly one of the three counters of LogOpenResult, and the summary
 * is built from that result, with a clause only for what occurred.
 */
#include "platform/lorvex/log_open.h"

#include <glib.h>

#include "platform/ferro/candump.h"
#include "platform/lorvex/bus_view.h"
#include "platform/lorvex/save_dialog.h"  // grouped()

namespace lorvex {


bool open_candump_log(monitor::FrameHistory &history, const std::string &path, LogOpenResult *result,
                      std::string *error) {
    ferro::CandumpReader reader;
    if (!reader.open(path, error)) return false;
    *result = LogOpenResult();
    // Comes after open() so that a failure keeps the old frames. Starting empty also lets
    // result->frames stand for the history's fill in the capacity test below.
    history.clear();
    ferro::LogRecord record;
    std::string problem;
    for (;;) {
        const ferro::CandumpReader::Next next = reader.next(&record, &problem);
        if (next == ferro::CandumpReader::Next::end) break;
        if (next == ferro::CandumpReader::Next::problem) {
            if (result->passed_over++ == 0) result->first_problem = problem;
            continue;
        }
        // Reading goes on once the history is full so that the rest can be counted: with a
        // capacity of 3 and 5 good frames, frames ends at 3, not_kept at 2, and last_us is the
        // third frame's time.
        if (result->frames == history.capacity()) {
            ++result->not_kept;
            continue;
        }
        if (result->frames == 0) result->first_us = record.time_us;
        result->last_us = record.time_us;
        history.add(record.time_us,
                    record.direction == ferro::Direction::transmitted ? monitor::Direction::sent
                                                                      : monitor::Direction::received,
                    record.frame);
        ++result->frames;
    }
    return true;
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
