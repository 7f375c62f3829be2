#include "platform/lorvex/trace.h"

#include <glib.h>

#include <cerrno>
#include <cstring>

namespace lorvex {

std::string format_candump_line(int64_t wall_time_us, const std::string &interface,
                                const can_frame &frame) {
    char text[96];
    int n = std::snprintf(text, sizeof text, "(%lld.%06lld) ",
                          static_cast<long long>(wall_time_us / 1000000),
                          static_cast<long long>(wall_time_us % 1000000));
    std::string line(text, static_cast<size_t>(n));
    line += interface;
    if (frame.flags & CAN_FLAG_EXTENDED) {
        n = std::snprintf(text, sizeof text, " %08X#", frame.identifier & 0x1FFFFFFFu);
    } else {
        n = std::snprintf(text, sizeof text, " %03X#", frame.identifier & 0x7FFu);
    }
    line.append(text, static_cast<size_t>(n));
    const unsigned length = frame.length > 8 ? 8 : frame.length;
    if (frame.flags & CAN_FLAG_REMOTE) {
        line += 'R';
        if (length > 0) line += static_cast<char>('0' + length);
        return line;
    }
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02X", frame.data[i]);
        line += text;
    }
    return line;
}

TraceFile::~TraceFile() {
    if (file_) std::fclose(file_);
}

bool TraceFile::open(const std::string &path, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        if (error) *error = "cannot open trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (file_) std::fclose(file_);
    file_ = f;
    return true;
}

void TraceFile::write(const std::string &interface, const can_frame &frame) {
    if (!file_) return;
    std::string line = format_candump_line(g_get_real_time(), interface, frame);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

}  // namespace lorvex
