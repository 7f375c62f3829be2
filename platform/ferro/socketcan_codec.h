// Conversion between the kernel's SocketCAN frame (struct can_frame of <linux/can.h>,
// 16 bytes, CAN_MTU) and our 20-byte can_frame record, and the checks made before a
// raw CAN socket is opened. Pure functions: no socket is touched.
//
// The two structs share a name, so this header never includes <linux/can.h>: kernel
// frames are passed as the bytes read from or written to the socket.
#ifndef TESK_PLATFORM_FERRO_SOCKETCAN_CODEC_H
#define TESK_PLATFORM_FERRO_SOCKETCAN_CODEC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>

#include "base/can_frame.h"

struct msghdr;

namespace ferro {

// sizeof(struct can_frame) in <linux/can.h>, the size of every classic frame read
// from a raw CAN socket (CAN_MTU).
constexpr size_t kKernelFrameSize = 16;

enum class RxVerdict {
    deliver,      // *out holds the frame
    error_frame,  // CAN_ERR_FLAG set: bus error report, not delivered
    malformed,    // wrong size (e.g. a CAN FD frame) or DLC above 8: dropped
};

// One kernel frame as read from the socket into our record: 29-bit identifiers get
// CAN_FLAG_EXTENDED, remote frames CAN_FLAG_REMOTE (with no data); data bytes past the
// length are 0.
RxVerdict decode_kernel_frame(const void *bytes, size_t size, can_frame *out);

// Our record into kernel bytes for write(). False, with a reason, when the frame
// fails check_outgoing_frame.
bool encode_kernel_frame(const can_frame &frame, unsigned char (&out)[kKernelFrameSize],
                         std::string *error);

// Empty when `name` can be an interface name (1 to IFNAMSIZ-1 characters, no '/',
// no blank or control character, not "." or ".."); otherwise what is wrong.
std::string check_interface_name(const std::string &name);

// Empty when an interface of this hardware type (ARPHRD_*) and with these flags
// (IFF_*) can carry our frames; otherwise the one-line reason.
std::string interface_problem(const std::string &name, unsigned hardware_type, unsigned flags);

// What an error frame (CAN_ERR_FLAG) of the controller says. The socket asks only for
// bus-off, controller problems (warning, passive, active again, overflows), restarts
// and transmit time-outs; bus errors, which may flood, are not asked for.
struct ErrorFrameReport {
    bool tx_timeout = false;
    bool bus_off = false;
    bool error_passive = false;
    bool error_warning = false;
    bool active_again = false;
    bool restarted = false;
    bool rx_overflow = false;  // in the controller
    bool tx_overflow = false;
    bool has_counters = false;  // CAN_ERR_CNT: the two counters below are valid
    unsigned tx_errors = 0;
    unsigned rx_errors = 0;
};

// False when the bytes are no error frame of the kernel's size.
bool decode_error_frame(const void *bytes, size_t size, ErrorFrameReport *out);

// An error frame as our record, for the trace: the error class (CAN_ERR_MASK) as the
// identifier, no flags, the length (at most 8) and data as the kernel gave them. False
// when the bytes are no error frame of the kernel's size.
bool error_frame_record(const void *bytes, size_t size, can_frame *out);

// The report as shown in the status bar, e.g. "can0: bus-off (tx errors 256, rx errors 0)"
// or "can0: error active again"; empty when the report says nothing worth showing.
std::string describe_error_frame(const std::string &interface, const ErrorFrameReport &report);

// The receive queue's drop counter (SO_RXQ_OVFL) carried by a received message: false
// when the message carries none.
bool read_rx_overflow(const struct msghdr &message, uint32_t *dropped);

// Empty when a frame can be sent on an interface with these flags (IFF_*); otherwise
// why not. An interface that is up but not running (no carrier: bus-off, controller
// stopped) has the kernel drop every frame while send() reports success.
std::string send_problem(const std::string &name, unsigned flags);

// Which of the controller's error reports are shown, so that an error storm (thousands
// of error frames a second) gives a few lines, not one per frame, in constant memory.
// A change of the controller's state is shown at once, up to kChangesPerWindow lines in
// kWindowUs; a report of the state shown last, or a change beyond that, is counted and
// shown when the window is over, as the latest report with the count:
//   "can0: error passive (tx errors 131, rx errors 0); 1999 error reports in 1.0 s"
// Time is the caller's (monotonic, microseconds).
class ErrorReportLimiter {
public:
    static constexpr int64_t kWindowUs = 1000000;
    static constexpr int kChangesPerWindow = 5;

    // The line to show now for this report; empty when it says nothing worth showing
    // or is held back for the count.
    std::string on_report(const std::string &interface, const ErrorFrameReport &report, int64_t now_us);
    // When the held reports are to be shown (take_due); 0 when none is held.
    int64_t due_us() const { return held_ > 0 ? window_start_us_ + kWindowUs : 0; }
    // The line with the count of the held reports once due_us() has come; else empty.
    std::string take_due(int64_t now_us);

private:
    std::string shown_state_;  // the state of the last line, without the counters
    std::string latest_;       // the last report held back, as a line
    int64_t window_start_us_ = 0;
    int64_t held_since_us_ = 0;
    bool window_open_ = false;
    int lines_in_window_ = 0;
    uint64_t held_ = 0;
};

// When a socket that failed is replaced: at once the first time, then after a delay
// that doubles from kFirstDelayUs up to kMaxDelayUs while the new sockets fail too
// (e.g. ENETDOWN while the interface's flags say it is up) or none can be had; a send
// that goes out ends the failure. Only the first new socket of a failure is reported.
class ReopenBackoff {
public:
    static constexpr int64_t kFirstDelayUs = 100000;
    static constexpr int64_t kMaxDelayUs = 5000000;

    bool may_reopen(int64_t now_us) const { return now_us >= next_us_; }
    // A new socket was had now; true when this is to be reported.
    bool on_reopened(int64_t now_us);
    // No new socket could be had now: the next try waits as well.
    void on_failed(int64_t now_us);
    void on_sent();

private:
    int64_t next_us_ = 0;
    int64_t delay_us_ = kFirstDelayUs;
    bool reported_ = false;
};

class Channel;

// How the SocketCAN channel sees its interface: the flags (IFF_*) of the interface
// now, false when they cannot be read; and a new socket bound to the interface, -1
// with the reason when it cannot be had.
struct SocketCanLink {
    std::function<bool(unsigned *flags, std::string *error)> query_flags;
    std::function<int(std::string *error)> reopen;
};

// A SocketCAN channel on a socket that is already open and bound, taken over (closed
// with the channel). Every datagram on it is one kernel frame. open_socketcan() uses
// it; tests hand it one end of a datagram socket pair to stand in for the bus, and a
// link of their own. Before each send the channel checks the interface's flags (when
// link.query_flags is set); after a send that failed for a reason other than a full
// queue, the next send first takes a new socket from link.reopen (when set), so that an
// interface that went away and came back is used again.
std::unique_ptr<Channel> adopt_socketcan_socket(int fd, const std::string &interface_name,
                                                SocketCanLink link = SocketCanLink());

}  // namespace ferro

#endif
