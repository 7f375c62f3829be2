// The host's --trace file, a candump log (lines by ferro's candump writer): every frame
// in both directions and the controller's error frames, with candump's direction mark,
// T for a frame the plug-in sent and R for one received:
//   (1702900000.123456) can0 601#4018100100000000 T
//   (1702900000.200000) can0 20000004#0004000000000000 R
#ifndef TESK_PLATFORM_LORVEX_HOST_TRACE_H
#define TESK_PLATFORM_LORVEX_HOST_TRACE_H

#include <cstdint>
#include <functional>
#include <string>

#include "base/can_frame.h"

namespace lorvex {

enum class Direction { sent, received };

// The trace file. Lines are collected in memory and written whole, in one write of
// complete lines, at most kFlushIntervalMs after the first of them (from a GLib
// timeout of the default main context), when kFlushBytes are waiting, and at close():
// never one write per frame on the GUI thread. A write error ends the trace: the
// file is cut back to its last whole line where it can be, nothing more is written,
// and the failure handler is called once with the one-line reason.
//
// A trace that is no regular file (a pipe to another program, a FIFO) is written
// without blocking: what the reader does not take now waits, up to kMaxPendingBytes;
// beyond that whole lines are dropped, said once through the failure handler when it
// begins and with their count at close(), and the trace is incomplete. close() gives
// a reader that is behind at most kCloseWaitMs.
class TraceFile {
public:
    static constexpr unsigned kFlushIntervalMs = 100;
    static constexpr size_t kFlushBytes = 64 * 1024;
    static constexpr size_t kMaxPendingBytes = 1024 * 1024;
    static constexpr int kCloseWaitMs = 250;

    using FailureHandler = std::function<void(const std::string &message)>;

    TraceFile() = default;
    ~TraceFile();
    TraceFile(const TraceFile &) = delete;
    TraceFile &operator=(const TraceFile &) = delete;

    // Creates or truncates the file; false with the reason on failure. Opening never
    // blocks (a FIFO without a reader is an error).
    bool open(const std::string &path, std::string *error);
    bool is_open() const { return fd_ >= 0; }
    void set_failure_handler(FailureHandler handler) { on_failure_ = std::move(handler); }

    // Adds one line stamped with the current wall-clock time.
    void write(const std::string &interface, const can_frame &frame, Direction direction);
    // The same for a controller error frame (identifier: its error class), as received.
    void write_error_frame(const std::string &interface, const can_frame &frame);
    // Writes what is waiting; false when the trace has failed.
    bool flush();
    // Flushes and closes; later writes are dropped.
    void close();

    bool failed() const { return !failure_.empty(); }
    // Failed, or lines were dropped for a reader that fell behind: the exit status says so.
    bool incomplete() const { return failed() || lines_dropped_ > 0; }
    uint64_t lines_dropped() const { return lines_dropped_; }
    const std::string &failure() const { return failure_; }  // the reason, once failed
    uint64_t lines_written() const { return lines_written_; }

private:
    void add_line(const std::string &line);
    static int on_flush_timer(void *self);
    void fail(int code);
    bool flush_stream();

    int fd_ = -1;
    std::string path_;
    std::string pending_;        // whole lines not yet written
    uint64_t pending_lines_ = 0;
    uint64_t lines_written_ = 0;
    uint64_t lines_dropped_ = 0;
    bool streamed_ = false;  // not a regular file: written without blocking
    unsigned timer_ = 0;
    std::string failure_;
    FailureHandler on_failure_;
};

}  // namespace lorvex

#endif
