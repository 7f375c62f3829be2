/*
 * Writes a text in as many write() calls as it takes and, on failure, truncates the file back to
 * the last line end written.
 */
#include "platform/monitor/whole_lines.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace monitor {

int write_whole_lines(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            const size_t whole = done == 0 ? std::string::npos : text.rfind('\n', done - 1);
            const off_t end = lseek(fd, 0, SEEK_CUR);
            if (end >= 0) {
                // done counts this call's bytes only: with end 100, done 10 and the last line end
                // at 5, the file keeps 100 - 10 + 6 = 96 bytes.
                const off_t keep = end - static_cast<off_t>(done) +
                                   static_cast<off_t>(whole == std::string::npos ? 0 : whole + 1);
                if (ftruncate(fd, keep) != 0) {
                    // not a regular file (a device, a pipe): nothing to cut back
                }
            }
            return code;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace monitor
