#include "platform/lorvex/host/trace.h"

#include "base/file_open.h"
#include "platform/ferro/candump.h"
#include "platform/monitor/whole_lines.h"

#include <glib.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace lorvex {

namespace {

ferro::Direction mark(Direction direction) {
    return direction == Direction::sent ? ferro::Direction::transmitted : ferro::Direction::received;
}

}  // namespace

TraceFile::~TraceFile() { close(); }

bool TraceFile::open(const std::string &path, std::string *error) {
    close();
    // A regular file is written whole, as before. Anything else (a pipe to another
    // program, a FIFO, a terminal) stays non-blocking: a reader that stops reading
    // must never hold the GUI thread, and a FIFO without a reader is refused.
    const char *problem = nullptr;
    const int fd = file_open_for_writing(path.c_str(), &problem);
    if (fd < 0) {
        if (error) *error = "cannot open trace file " + path + ": " + problem;
        return false;
    }
    struct stat st = {};
    streamed_ = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    fd_ = fd;
    path_ = path;
    failure_.clear();
    pending_.clear();
    pending_lines_ = 0;
    lines_written_ = 0;
    lines_dropped_ = 0;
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

void TraceFile::add_line(const std::string &line) {
    if (pending_.size() >= kMaxPendingBytes) {
        // The reader is behind by the whole buffer: this line is dropped whole, so that
        // what it reads stays a log of whole lines, and it is said once.
        if (lines_dropped_++ == 0 && on_failure_) {
            on_failure_("the reader of trace file " + path_ + " falls behind: lines are dropped, the trace is incomplete");
        }
        return;
    }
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
    if (streamed_) return flush_stream();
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

bool TraceFile::flush_stream() {
    // As much as the reader takes now; the rest waits for the next flush.
    // Pieces of whole lines of at most PIPE_BUF bytes, which a pipe takes whole or not
    // at all: its reader never sees a line cut off.
    size_t done = 0;
    while (done < pending_.size()) {
        size_t piece = pending_.size() - done;
        if (piece > PIPE_BUF) {
            const size_t end = pending_.rfind('\n', done + PIPE_BUF - 1);
            piece = end != std::string::npos && end >= done ? end + 1 - done : piece;
        }
        const ssize_t n = ::write(fd_, pending_.data() + done, piece);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        fail(n < 0 ? errno : EIO);
        return false;
    }
    // Lines count as written once their line end went out.
    uint64_t whole = 0;
    for (size_t i = 0; i < done; ++i) whole += pending_[i] == '\n';
    lines_written_ += whole;
    pending_lines_ -= whole;
    pending_.erase(0, done);
    if (!pending_.empty() && timer_ == 0) timer_ = g_timeout_add(kFlushIntervalMs, &TraceFile::on_flush_timer, this);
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
    if (streamed_ && !pending_.empty()) {
        // A reader that is behind gets a short while to take the rest, no more: the
        // run ends within a second in any case.
        const int64_t until = g_get_monotonic_time() + kCloseWaitMs * 1000;
        for (;;) {
            const int64_t left_ms = (until - g_get_monotonic_time()) / 1000;
            if (pending_.empty() || left_ms <= 0) break;
            struct pollfd p = {fd_, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(left_ms)) < 0 && errno != EINTR) break;
            if (!flush_stream()) return;
        }
        if (timer_ != 0) {
            g_source_remove(timer_);
            timer_ = 0;
        }
        // What the reader did not take in time is lost, and counted.
        lines_dropped_ += pending_lines_;
        pending_.clear();
        pending_lines_ = 0;
    }
    if (lines_dropped_ > 0 && on_failure_) {
        on_failure_(std::to_string(lines_dropped_) + (lines_dropped_ == 1 ? " line" : " lines") +
                    " dropped from trace file " + path_ + ": its reader fell behind; the trace is incomplete");
    }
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
