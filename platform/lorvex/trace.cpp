#include "platform/lorvex/trace.h"

#include "platform/monitor/whole_lines.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lorvex {

std::string format_candump_line(int64_t wall_time_us, const std::string &interface,
                                const can_frame &frame, Direction direction) {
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
    } else {
        static const char kHex[] = "0123456789ABCDEF";
        for (unsigned i = 0; i < length; ++i) {
            line += kHex[frame.data[i] >> 4];
            line += kHex[frame.data[i] & 0x0F];
        }
    }
    line += direction == Direction::sent ? " T" : " R";
    return line;
}

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string &path, std::string *error) {
    close();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        if (error) *error = "cannot open trace file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Non-blocking only for the open; writes to a pipe then wait for its reader.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    path_ = path;
    failure_.clear();
    pending_.clear();
    pending_lines_ = 0;
    lines_written_ = 0;
    return true;
}

void TraceFile::write(const std::string &interface, const can_frame &frame, Direction direction) {
    if (fd_ < 0) return;
    pending_ += format_candump_line(g_get_real_time(), interface, frame, direction);
    pending_ += '\n';
    ++pending_lines_;
    if (pending_.size() >= kFlushBytes) {
        flush();
    } else if (timer_ == 0) {
        timer_ = g_timeout_add(kFlushIntervalMs, &TraceFile::on_flush_timer, this);
    }
}

int TraceFile::on_flush_timer(void *data) {
    auto *self = static_cast<TraceFile *>(data);
    self->timer_ = 0;
    self->flush();
    return G_SOURCE_REMOVE;
}

bool TraceFile::flush() {
    if (timer_ != 0) {
        g_source_remove(timer_);
        timer_ = 0;
    }
    if (fd_ < 0) return !failed();
    // A line that went out only in part is cut off again, so that the file ends with a
    // whole line (not possible on a device such as /dev/full).
    const int code = monitor::write_whole_lines(fd_, pending_);
    if (code != 0) {
        fail(code);
        return false;
    }
    lines_written_ += pending_lines_;
    pending_.clear();
    pending_lines_ = 0;
    return true;
}

void TraceFile::fail(int code) {
    failure_ = "cannot write trace file " + path_ + ": " + std::strerror(code) +
               "; tracing stopped, the trace is incomplete";
    ::close(fd_);
    fd_ = -1;
    pending_.clear();
    pending_lines_ = 0;
    if (on_failure_) on_failure_(failure_);
}

void TraceFile::close() {
    if (fd_ < 0) return;
    if (!flush()) return;
    if (::close(fd_) != 0) {
        const int code = errno;
        fd_ = -1;
        failure_ = "cannot write trace file " + path_ + ": " + std::strerror(code) + "; the trace is incomplete";
        if (on_failure_) on_failure_(failure_);
        return;
    }
    fd_ = -1;
}

}  // namespace lorvex
