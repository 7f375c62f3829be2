// Writing files that consist of lines (a trace, a recording) so that they end with a
// whole line even when a write fails half way.
#ifndef TESK_PLATFORM_MONITOR_WHOLE_LINES_H
#define TESK_PLATFORM_MONITOR_WHOLE_LINES_H

#include <string>

namespace monitor {

// Writes `text`, which ends with a line end, to the file descriptor, retrying after
// EINTR. When a write fails, a line that went out only in part is cut off again where
// the file allows it (a regular file), so that the file ends with its last whole
// line. Returns 0, or the errno of the failure (EIO for a write that wrote nothing).
int write_whole_lines(int fd, const std::string &text);

}  // namespace monitor

#endif
