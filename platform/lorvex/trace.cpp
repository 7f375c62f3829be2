/*
 * Writes CAN frames as candump lines in two ways: a one-shot save of the rows a history shows, and
 * a running trace. The trace gathers lines in memory and writes them out when enough bytes have
 * piled up or a timer fires, whichever comes first. A failed write ends the trace: the descriptor
 * is closed, the reason kept and the failure callback told, and later frames are dropped until the
 * next open.
 */
#include "platform/lorvex/trace.h"

#include "platform/ferro/candump.h"
#include "platform/monitor/frame_history.h"
#include "platform/monitor/whole_lines.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lorvex {

namespace {

ferro::Direction mark(Direction direction) {
    return direction == Direction::sent ? ferro::Direction::transmitted : ferro::Direction::received;
}

}  // namespace

bool save_candump_log(const monitor::FrameHistory &rows, const std::string &path, const std::string &interface,
                      std::string *error) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) {
        if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    for (size_t i = 0; i < rows.shown_count(); ++i) {
        const monitor::HistoryRow row = rows.shown(i);
        const Direction direction = row.direction == monitor::Direction::sent ? Direction::sent : Direction::received;
        std::string line = ferro::format_candump_line(row.time_us, interface, row.frame, mark(direction));
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) break;
    }
    // A short write only leaves the loop; the stream's error flag tells it from a normal end.
    // errno is kept because fclose may overwrite it.
    const bool write_failed = std::ferror(f) != 0;
    const int saved = errno;
    // fclose writes out what stdio still buffers, so a full disk may show up only here.
    const bool close_failed = std::fclose(f) != 0;
    if (write_failed || close_failed) {
        if (error) *error = "cannot write " + path + ": " + std::strerror(write_failed ? saved : errno);
        return false;
    }
    return true;
}

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string &path, std::string *error) {
    close();
    // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of hanging.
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
    add_line(ferro::format_candump_line(g_get_real_time(), interface, frame, mark(direction)));
}

void TraceFile::write_error_frame(const std::string &interface, const can_frame &frame) {
    if (fd_ < 0) return;
    add_line(ferro::format_candump_line(g_get_real_time(), interface, frame, ferro::Direction::received, true));
}

// The timer starts with the first line held back and is not restarted by later ones, so a steady
// trickle of frames cannot put off the flush.
void TraceFile::add_line(const std::string &line) {
    pending_ += line;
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
    // Cleared first so that flush does not remove the source now being dispatched; the return
    // value removes it.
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

// Reached from flush, which has already cancelled the timer, so none is left running on a closed
// trace. The callback comes last, when the state is settled.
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
    // A failed flush has already closed the descriptor and reported, so nothing is left to do.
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
