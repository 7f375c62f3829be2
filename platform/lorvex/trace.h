// The --trace file: every frame, both directions, one line each in the candump log
// format that can-utils' log tools read back:
//   (1702900000.123456) can0 601#4018100100000000
// Extended identifiers have 8 hex digits, standard ones 3; remote frames are "123#R"
// (with the DLC after the R when it is not 0, as candump writes it).
#ifndef TESK_PLATFORM_LORVEX_TRACE_H
#define TESK_PLATFORM_LORVEX_TRACE_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/can_frame.h"

namespace lorvex {

// One line, without the newline; wall_time_us is microseconds since the epoch.
std::string format_candump_line(int64_t wall_time_us, const std::string &interface,
                                const can_frame &frame);

class TraceFile {
public:
    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;

    // Creates or truncates the file; false with the reason on failure.
    bool open(const std::string &path, std::string *error);
    bool is_open() const { return file_ != nullptr; }
    // Writes and flushes one line stamped with the current wall-clock time.
    void write(const std::string &interface, const can_frame &frame);

private:
    FILE *file_ = nullptr;
};

}  // namespace lorvex

#endif
