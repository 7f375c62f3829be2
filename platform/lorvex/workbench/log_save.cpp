#include "platform/lorvex/workbench/log_save.h"

#include "base/file_replace.h"
#include "platform/ferro/candump.h"
#include "platform/monitor/frame_history.h"

namespace lorvex {

bool save_candump_log(const monitor::FrameHistory &rows, const std::string &path, const std::string &interface,
                      std::string *error) {
    // Written to a temporary file beside the log and renamed over it: a save that fails
    // halfway (a full disk) leaves the old log as it was. A FIFO, a device or a
    // directory at the path is refused untouched.
    const char *problem = nullptr;
    struct file_replace out;
    if (file_replace_open(&out, path.c_str(), &problem) < 0) {
        if (error) *error = "cannot open " + path + ": " + problem;
        return false;
    }
    constexpr size_t kChunk = 64 * 1024;
    std::string chunk;
    bool written = true;
    // The rows whose frames the ring still holds: a paused view's oldest rows may have
    // been overwritten.
    for (size_t i = rows.first_held(); i < rows.shown_count() && written; ++i) {
        const monitor::HistoryRow row = rows.shown(i);
        const ferro::Direction mark =
            row.direction == monitor::Direction::sent ? ferro::Direction::transmitted : ferro::Direction::received;
        chunk += ferro::format_candump_line(row.time_us, interface, row.frame, mark, row.error_frame);
        chunk += '\n';
        if (chunk.size() >= kChunk) {
            written = file_replace_write(&out, chunk.data(), chunk.size(), &problem) == 0;
            chunk.clear();
        }
    }
    if (written) written = file_replace_write(&out, chunk.data(), chunk.size(), &problem) == 0;
    if (!written) file_replace_abandon(&out);
    if (!written || file_replace_commit(&out, &problem) != 0) {
        if (error) *error = "cannot write " + path + ": " + problem;
        return false;
    }
    return true;
}

}  // namespace lorvex
