// The bus view's "Save log...": the rows it shows (the whole history or its filtered
// part) as a candump log, by ferro's candump writer, with candump's direction mark (T
// for a frame sent, R for one received).
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_LOG_SAVE_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_LOG_SAVE_H

#include <string>

namespace monitor {
class FrameHistory;
}

namespace lorvex {

// Writes the shown rows as a candump log, one line per row, oldest first, from the
// first the ring still holds (FrameHistory::first_held); false with the reason.
bool save_candump_log(const monitor::FrameHistory &rows, const std::string &path, const std::string &interface,
                      std::string *error);

}  // namespace lorvex

#endif
