#include "platform/lorvex/workbench/log_save.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file_open.h"
#include "platform/ferro/candump.h"
#include "platform/monitor/frame_history.h"

namespace lorvex {

bool save_candump_log(const monitor::FrameHistory &rows, const std::string &path, const std::string &interface,
                      std::string *error) {
    // A FIFO, a device or a directory is refused untouched, and a FIFO never blocks.
    const char *problem = nullptr;
    const int fd = file_create_regular(path.c_str(), &problem);
    if (fd < 0) {
        if (error) *error = "cannot open " + path + ": " + problem;
        return false;
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
        const int code = errno;
        close(fd);
        if (error) *error = "cannot open " + path + ": " + std::strerror(code);
        return false;
    }
    // The rows whose frames the ring still holds: a paused view's oldest rows may have
    // been overwritten.
    for (size_t i = rows.first_held(); i < rows.shown_count(); ++i) {
        const monitor::HistoryRow row = rows.shown(i);
        const ferro::Direction mark =
            row.direction == monitor::Direction::sent ? ferro::Direction::transmitted : ferro::Direction::received;
        std::string line = ferro::format_candump_line(row.time_us, interface, row.frame, mark);
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) break;
    }
    const bool write_failed = std::ferror(f) != 0;
    const int saved = errno;
    const bool close_failed = std::fclose(f) != 0;
    if (write_failed || close_failed) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(write_failed ? saved : errno);
        return false;
    }
    return true;
}

}  // namespace lorvex
