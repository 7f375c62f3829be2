// The SocketCAN channel: a raw CAN socket (PF_CAN, SOCK_RAW, CAN_RAW) bound to one
// interface, read from a GLib io watch. This is the only file that sees the kernel's
// struct can_frame; it is renamed while <linux/can.h> is read, so that our record
// keeps the name.
#define can_frame linux_can_frame
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#undef can_frame

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/ferro/ferro.h"
#include "platform/ferro/socketcan_codec.h"

// The encoder and the channel's send buffer both use kKernelFrameSize, so a differing struct size
// would make the memcpy calls below overrun or cut a frame.
static_assert(sizeof(linux_can_frame) == ferro::kKernelFrameSize, "classic CAN frame is CAN_MTU bytes");

namespace ferro {

// Writes *out on deliver and leaves it untouched on the other verdicts. The bytes are copied into
// a local struct first, so the caller's buffer needs no alignment.
RxVerdict decode_kernel_frame(const void *bytes, size_t size, can_frame *out) {
    if (size != sizeof(linux_can_frame)) return RxVerdict::malformed;
    linux_can_frame in;
    std::memcpy(&in, bytes, sizeof in);
    // Tested before the length, so that an error frame goes to decode_error_frame() and
    // error_frame_record() whatever its DLC says.
    if (in.can_id & CAN_ERR_FLAG) return RxVerdict::error_frame;
    // The DLC sizes the copy below, and both data arrays are sized for a classic frame; a larger
    // value would run past them.
    if (in.can_dlc > CAN_MAX_DLEN) return RxVerdict::malformed;

    can_frame frame;
    // Clears the flags that are or-ed in below and the data bytes past the DLC, so a short frame
    // carries no stack contents.
    std::memset(&frame, 0, sizeof frame);
    // The kernel packs its flags into the top three bits of can_id. For example, 0x92345678 has
    // the extended flag set and gives identifier 0x12345678.
    if (in.can_id & CAN_EFF_FLAG) {
        frame.identifier = in.can_id & CAN_EFF_MASK;
        frame.flags |= CAN_FLAG_EXTENDED;
    } else {
        frame.identifier = in.can_id & CAN_SFF_MASK;
    }
    frame.length = in.can_dlc;
    if (in.can_id & CAN_RTR_FLAG) {
        frame.flags |= CAN_FLAG_REMOTE;  // a request carries a DLC but no data
    } else {
        std::memcpy(frame.data, in.data, in.can_dlc);
    }
    *out = frame;
    return RxVerdict::deliver;
}

// The reverse of decode_kernel_frame(): our flags go back into the top bits of can_id. Standard
// identifier 0x601 with the remote flag becomes 0x40000601. The frame is checked first because its
// length sizes the data copy below; on a refusal `out` is not written.
bool encode_kernel_frame(const can_frame &frame, unsigned char (&out)[kKernelFrameSize],
                         std::string *error) {
    if (!check_outgoing_frame(frame, error)) return false;
    linux_can_frame k;
    // Padding and unused data bytes go to the kernel too, so they are zeroed here.
    std::memset(&k, 0, sizeof k);
    if (frame.flags & CAN_FLAG_EXTENDED) {
        k.can_id = (frame.identifier & CAN_EFF_MASK) | CAN_EFF_FLAG;
    } else {
        k.can_id = frame.identifier & CAN_SFF_MASK;
    }
    k.can_dlc = frame.length;
    if (frame.flags & CAN_FLAG_REMOTE) {
        k.can_id |= CAN_RTR_FLAG;
    } else {
        std::memcpy(k.data, frame.data, frame.length);
    }
    std::memcpy(out, &k, sizeof k);
    return true;
}

// Returns an empty string for a usable name, else the reason. It looks at the text alone; whether
// the interface exists is found out later, by open_bound_socket().
std::string check_interface_name(const std::string &name) {
    if (name.empty()) return "empty interface name";
    // IFNAMSIZ counts the terminating zero: with its value of 16, a name of 15 characters passes
    // and one of 16 is refused. A longer name would be cut by the strncpy() calls below and could
    // then mean another interface.
    if (name.size() >= IFNAMSIZ) {
        return "interface name '" + name + "' is longer than " + std::to_string(IFNAMSIZ - 1) +
               " characters";
    }
    if (name == "." || name == "..") return "'" + name + "' is not an interface name";
    // The unsigned type matters: isspace() and iscntrl() are undefined for negative values, which
    // a plain char above 0x7F can have.
    for (unsigned char c : name) {
        if (c == '/' || c == ':' || std::isspace(c) || std::iscntrl(c) || c >= 0x80) {
            return "interface name '" + name + "' contains a character not allowed in it";
        }
    }
    return std::string();
}

// Empty when the interface can be used. The type is tested before the state, so nobody is told to
// bring up an interface that is no CAN interface at all.
std::string interface_problem(const std::string &name, unsigned hardware_type, unsigned flags) {
    if (hardware_type != ARPHRD_CAN) return name + " is not a CAN interface";
    if (!(flags & IFF_UP)) {
        return "CAN interface " + name + " is down (bring it up with: ip link set " + name + " up)";
    }
    return std::string();
}

// An error frame carries its classes as bits of can_id and the details in its data bytes. Returns
// false, with *out untouched, for a wrong size or an ordinary frame.
bool decode_error_frame(const void *bytes, size_t size, ErrorFrameReport *out) {
    if (size != sizeof(linux_can_frame)) return false;
    linux_can_frame in;
    std::memcpy(&in, bytes, sizeof in);
    if (!(in.can_id & CAN_ERR_FLAG)) return false;
    ErrorFrameReport r;
    const canid_t cls = in.can_id & CAN_ERR_MASK;
    r.tx_timeout = (cls & CAN_ERR_TX_TIMEOUT) != 0;
    r.bus_off = (cls & CAN_ERR_BUSOFF) != 0;
    r.restarted = (cls & CAN_ERR_RESTARTED) != 0;
    // Data byte 1 holds the controller's state bits and has a meaning when this class bit is set;
    // otherwise it is not looked at.
    if (cls & CAN_ERR_CRTL) {
        const uint8_t c = in.data[1];
        r.rx_overflow = (c & CAN_ERR_CRTL_RX_OVERFLOW) != 0;
        r.tx_overflow = (c & CAN_ERR_CRTL_TX_OVERFLOW) != 0;
        // Receive and transmit side are merged here and in the next line: either one reaching the
        // level sets the flag.
        r.error_warning = (c & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING)) != 0;
        r.error_passive = (c & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE)) != 0;
        r.active_again = (c & CAN_ERR_CRTL_ACTIVE) != 0;
    }
    // The counters are there when the driver sets this class. has_counters keeps "no counters
    // given" apart from counters that are zero.
    if (cls & CAN_ERR_CNT) {
        r.has_counters = true;
        r.tx_errors = in.data[6];
        r.rx_errors = in.data[7];
    }
    *out = r;
    return true;
}

// The error frame as a record of our own, for the error frame handler. The error flag is taken off
// and `flags` stays 0, so the record itself no longer says it is an error frame; the handler it
// goes to does.
bool error_frame_record(const void *bytes, size_t size, can_frame *out) {
    if (size != sizeof(linux_can_frame)) return false;
    linux_can_frame in;
    std::memcpy(&in, bytes, sizeof in);
    if (!(in.can_id & CAN_ERR_FLAG)) return false;
    can_frame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.identifier = in.can_id & CAN_ERR_MASK;
    // A DLC that is too large is cut to 8 here, not refused as in decode_kernel_frame(), so the
    // error frame still reaches its handler.
    frame.length = in.can_dlc > CAN_MAX_DLEN ? CAN_MAX_DLEN : in.can_dlc;
    std::memcpy(frame.data, in.data, frame.length);
    *out = frame;
    return true;
}

// Gives one line such as "can0: error passive (tx errors 128, rx errors 0)", or an empty string
// when the report holds nothing to tell. ErrorReportLimiter also compares these lines to see
// whether the state has changed.
std::string describe_error_frame(const std::string &interface, const ErrorFrameReport &r) {
    std::string text;
    auto add = [&text](const char *part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    // The worst state first: a bus-off frame may also carry the passive bits.
    if (r.bus_off) {
        add("bus-off");
    } else if (r.error_passive) {
        add("error passive");
    } else if (r.error_warning) {
        add("error warning");
    }
    if (r.active_again && !r.bus_off) add("error active again");
    if (r.restarted) add("controller restarted");
    if (r.rx_overflow) add("receive overflow in the controller");
    if (r.tx_overflow) add("transmit overflow in the controller");
    if (r.tx_timeout) add("transmit time-out");
    // Counters alone make no line: a frame that brings nothing else is passed over by on_report().
    if (text.empty()) return text;
    if (r.has_counters) {
        char counters[64];
        std::snprintf(counters, sizeof counters, " (tx errors %u, rx errors %u)", r.tx_errors, r.rx_errors);
        text += counters;
    }
    return interface + ": " + text;
}

// Returns the line to show now, or an empty string when there is nothing to say or the report is
// held back. A window lets up to kChangesPerWindow changes of state through; repeats and further
// changes are counted in held_, with the latest line kept for take_due().
std::string ErrorReportLimiter::on_report(const std::string &interface, const ErrorFrameReport &report,
                                          int64_t now_us) {
    const std::string line = describe_error_frame(interface, report);
    if (line.empty()) return line;
    ErrorFrameReport bare = report;
    // Compared without its counters, so that the same state with a moving error count is a repeat
    // and not a change.
    bare.has_counters = false;
    const std::string state = describe_error_frame(interface, bare);
    if (!window_open_ || now_us - window_start_us_ >= kWindowUs) {
        if (held_ > 0) {
            // The window ended before its count was shown: shown now, with this one.
            latest_ = line;
            shown_state_ = state;
            ++held_;
            return take_due(now_us);
        }
        window_open_ = true;
        window_start_us_ = now_us;
        lines_in_window_ = 0;
    }
    // Once one report is held, the later ones join it even when the state changes; otherwise a
    // newer line would be shown before an older one. A repeat of the state last shown is held too,
    // also when it opens a new window.
    if (state != shown_state_ && held_ == 0 && lines_in_window_ < kChangesPerWindow) {
        shown_state_ = state;
        ++lines_in_window_;
        return line;
    }
    // The first report held starts the time span that take_due() prints.
    if (held_ == 0) held_since_us_ = now_us;
    ++held_;
    latest_ = line;
    shown_state_ = state;
    return std::string();
}

// Gives the held reports as one line once their window is over, and an empty string before that or
// with none held. Five reports held since 2.0 s and taken at 3.5 s end in "; 5 error reports in
// 1.5 s"; a single one is shown without a count.
std::string ErrorReportLimiter::take_due(int64_t now_us) {
    if (held_ == 0 || now_us < window_start_us_ + kWindowUs) return std::string();
    char span[32];
    std::snprintf(span, sizeof span, "%.1f", static_cast<double>(now_us - held_since_us_) / 1e6);
    std::string text = latest_;
    if (held_ > 1) text += "; " + std::to_string(held_) + " error reports in " + span + " s";
    held_ = 0;
    // The line returned opens a new window and counts as its first, so a lasting storm stays
    // limited.
    window_open_ = true;
    window_start_us_ = now_us;
    lines_in_window_ = 1;
    return text;
}

// True for the first reopening since a frame was last sent, so that a socket which opens but keeps
// failing is not announced again and again.
bool ReopenBackoff::on_reopened(int64_t now_us) {
    on_failed(now_us);  // the next one, should this socket fail too, waits
    const bool report = !reported_;
    reported_ = true;
    return report;
}

// The current delay is applied before it is doubled: from a delay d, failures in a row wait d, 2d,
// 4d and so on up to kMaxDelayUs.
void ReopenBackoff::on_failed(int64_t now_us) {
    next_us_ = now_us + delay_us_;
    delay_us_ = delay_us_ * 2 > kMaxDelayUs ? kMaxDelayUs : delay_us_ * 2;
}

// A frame that went out proves the socket works: the next failure may be followed by a reopening
// at once, starts from the shortest delay and is announced again.
void ReopenBackoff::on_sent() {
    next_us_ = 0;
    delay_us_ = kFirstDelayUs;
    reported_ = false;
}

// Looks through the control data of a received message for the socket's drop counter. False, with
// *dropped untouched, when the message carries none.
bool read_rx_overflow(const struct msghdr &message, uint32_t *dropped) {
    for (const struct cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<struct msghdr *>(&message), const_cast<struct cmsghdr *>(c))) {
        // The length is checked before four bytes are read, and memcpy is used because the data
        // need not be aligned for a uint32_t.
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            std::memcpy(dropped, CMSG_DATA(c), sizeof(uint32_t));
            return true;
        }
    }
    return false;
}

// Up is the administrator's setting, running is the controller's actual state. Up is tested first
// because an interface that is down is not running either, and the first message names the real
// cause.
std::string send_problem(const std::string &name, unsigned flags) {
    if (!(flags & IFF_UP)) return "CAN interface " + name + " is down: frame not sent";
    if (!(flags & IFF_RUNNING)) {
        return "CAN interface " + name + " is not running (no carrier: bus-off or controller stopped): frame not sent";
    }
    return std::string();
}

namespace {

std::string errno_text(int code) { return std::strerror(code); }

void set_error(std::string *error, const std::string &text) {
    if (error) *error = text;
}

// Reads the hardware type and flags of an existing interface through an ordinary
// datagram socket, so that this works even where the kernel has no CAN support.
bool query_interface(const std::string &name, unsigned *hardware_type, unsigned *flags,
                     std::string *error) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A kernel without IPv4 refuses the first socket; the interface queries work on a local one as
    // well.
    if (fd < 0) fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        set_error(error, "cannot query interface " + name + ": " + errno_text(errno));
        return false;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
    if (ok) {
        *hardware_type = ifr.ifr_hwaddr.sa_family;
        // The second query overwrites the address in the same union of ifr, so the hardware type
        // has to be taken out before it. The name lies outside the union and is still set.
        ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        // ifr_flags is a signed short: without the cast, 0x8041 would widen to 0xFFFF8041.
        if (ok) *flags = static_cast<unsigned short>(ifr.ifr_flags);
    }
    if (!ok) set_error(error, "cannot query interface " + name + ": " + errno_text(errno));
    close(fd);
    return ok;
}

// One CAN interface on one socket, which the channel owns. Receiving runs from a GLib watch
// between start() and stop(); send() works without them. The two sides meet in stale_: a read or
// send error that points to a dead socket sets it, and the next send() replaces the socket through
// link_.reopen, at the pace backoff_ allows.
class SocketCanChannel : public Channel {
public:
    SocketCanChannel(int fd, std::string name, SocketCanLink link)
        : fd_(fd), name_(std::move(name)), link_(std::move(link)) {}

    ~SocketCanChannel() override {
        // The watch and the timer hold a plain pointer to this object, so they must be gone before
        // it is; the watch also has to go before its descriptor is closed.
        stop();
        if (fd_ >= 0) close(fd_);
    }

    const std::string &name() const override { return name_; }
    uint32_t bit_rate() const override { return socketcan_bit_rate(name_); }

    // One try per call: a frame that is refused is neither queued nor sent again later. The steps
    // go from the cheapest refusal to the real write: the frame, the interface's state, the
    // socket, then the send.
    bool send(const can_frame &frame, std::string *error) override {
        unsigned char bytes[kKernelFrameSize];
        if (!encode_kernel_frame(frame, bytes, error)) return false;
        // A link without this function, as adopt_socketcan_socket() may be given, skips the check
        // and leaves it to the write to fail.
        if (link_.query_flags) {
            unsigned flags = 0;
            std::string problem;
            if (!link_.query_flags(&flags, &problem)) {
                stale_ = true;  // the interface may have gone away
                last_send_error_ = problem + ": frame not sent";
                set_error(error, last_send_error_);
                return false;
            }
            problem = send_problem(name_, flags);
            if (!problem.empty()) {
                set_error(error, problem);
                return false;
            }
        }
        // Without a reopen function the old socket is tried again, and a successful write clears
        // the mark.
        if (stale_ && link_.reopen) {
            if (!backoff_.may_reopen(g_get_monotonic_time())) {
                // A new socket failed just now: the refusal stands until the next try.
                set_error(error, last_send_error_);
                return false;
            }
            if (!reopen(error)) return false;
        }
        if (fd_ < 0) {
            set_error(error, "no socket on " + name_ + ": frame not sent");
            return false;
        }
        ssize_t n = ::send(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof bytes)) {
            // A full write proves the socket good, whatever an earlier error said.
            stale_ = false;
            backoff_.on_sent();
            return true;
        }
        if (n < 0) {
            const int code = errno;
            // A full transmit queue passes by itself and says nothing against the socket, so it is
            // not marked stale.
            if (code == ENOBUFS || code == EAGAIN || code == EWOULDBLOCK) {
                set_error(error, "cannot send on " + name_ + ": transmit queue full (" + errno_text(code) + ")");
            } else {
                stale_ = true;
                // Kept so that sends refused during the back-off can repeat the real cause.
                last_send_error_ = "cannot send on " + name_ + ": " + errno_text(code);
                set_error(error, last_send_error_);
            }
        } else {
            set_error(error, "short write on " + name_);
        }
        return false;
    }

    void start(FrameHandler frames, ErrorHandler errors) override {
        frames_ = std::move(frames);
        errors_ = std::move(errors);
        // Remembered apart from the watch: reopen() needs it to know whether the new socket is to
        // be read.
        started_ = true;
        add_watch();
    }

    void stop() override {
        frames_ = nullptr;
        errors_ = nullptr;
        // The error frame handler outlives stop(); this flag is what keeps error frames from it
        // until the next start().
        started_ = false;
        remove_watch();
        if (held_timer_ != 0) g_source_remove(held_timer_);
        held_timer_ = 0;
    }

    void set_error_frame_handler(ErrorFrameHandler handler) override { error_frames_ = std::move(handler); }

private:
    // Largest batch taken in one dispatch, so that a flooded bus cannot starve the GUI.
    static constexpr int kMaxBatch = 256;

    void add_watch() {
        // One watch at a time: a second start() replaces the handlers and keeps the watch that
        // runs.
        if (watch_ != 0 || fd_ < 0) return;
        GIOChannel *io = g_io_channel_unix_new(fd_);
        watch_ = g_io_add_watch(io, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL),
                                &SocketCanChannel::on_readable, this);
        g_io_channel_unref(io);  // the watch keeps its own reference
    }

    void remove_watch() {
        if (watch_ != 0) {
            g_source_remove(watch_);
            watch_ = 0;
        }
    }

    // A new socket for the interface in place of the old one.
    bool reopen(std::string *error) {
        std::string problem;
        int fd = link_.reopen(&problem);
        // The new socket is opened before the old one is touched, so a failed try leaves the old
        // socket and its watch in place.
        if (fd < 0) {
            backoff_.on_failed(g_get_monotonic_time());
            last_send_error_ = problem + ": frame not sent";
            set_error(error, last_send_error_);
            return false;
        }
        // The watch goes before the close, else it would poll a closed descriptor or another file
        // that has been given the same number.
        remove_watch();
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
        stale_ = false;
        // A new socket counts its drops from zero, so its first value must not be compared with
        // the old socket's last one.
        rx_dropped_known_ = false;
        if (started_) add_watch();
        if (backoff_.on_reopened(g_get_monotonic_time())) report("CAN interface " + name_ + " opened again");
        return true;
    }

    static gboolean on_readable(GIOChannel *, GIOCondition condition, gpointer data) {
        auto *self = static_cast<SocketCanChannel *>(data);
        return self->read_batch(condition) ? TRUE : FALSE;
    }

    // True to keep the watch.
    bool read_batch(GIOCondition condition) {
        std::vector<can_frame> batch;
        bool keep = true;
        // What is left in the queue wakes the watch again: with 600 frames waiting, the dispatches
        // take 256, 256 and 88. Error frames, malformed ones and interrupted reads use up turns
        // too.
        for (int i = 0; i < kMaxBatch; ++i) {
            unsigned char bytes[kKernelFrameSize + 64];  // room to see an oversized frame
            struct iovec iov = {bytes, sizeof bytes};
            alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint32_t)) + 64];
            struct msghdr message;
            std::memset(&message, 0, sizeof message);
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &message, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                // These two mean the queue is empty, the normal end of a batch.
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // The interface itself is gone; the next send() looks for it again by name.
                    if (errno == ENODEV || errno == ENXIO) stale_ = true;
                    report("CAN read error on " + name_ + ": " + errno_text(errno));
                }
                break;
            }
            if (n == 0) break;
            uint32_t dropped = 0;
            if (read_rx_overflow(message, &dropped)) note_rx_dropped(dropped);
            can_frame frame;
            switch (decode_kernel_frame(bytes, static_cast<size_t>(n), &frame)) {
            case RxVerdict::deliver:
                batch.push_back(frame);
                break;
            case RxVerdict::error_frame: {
                ErrorFrameReport r;
                if (decode_error_frame(bytes, static_cast<size_t>(n), &r)) {
                    const std::string text = limiter_.on_report(name_, r, g_get_monotonic_time());
                    if (!text.empty()) report(text);
                    // Called whether or not a line was shown, because the report may have just
                    // been held and needs the timer to come out.
                    schedule_held_report();
                }
                can_frame record;
                // The handler gets the error frames that the limiter holds back as well; limiting
                // applies to the status text alone.
                if (started_ && error_frames_ && error_frame_record(bytes, static_cast<size_t>(n), &record)) {
                    // In bus order: the frames read before it go first.
                    if (!batch.empty() && frames_) frames_(batch);
                    batch.clear();
                    ErrorFrameHandler handler = error_frames_;  // the handler may replace itself
                    handler(record);
                }
                break;
            }
            case RxVerdict::malformed:
                break;
            }
        }
        if (condition & (G_IO_HUP | G_IO_NVAL)) {
            report("CAN interface " + name_ + " was closed");
            // Returning FALSE makes GLib remove the source, so its id is forgotten here and not
            // removed a second time. Reading starts again when a send() has reopened the socket.
            watch_ = 0;
            stale_ = true;
            keep = false;
        }
        if (!batch.empty() && frames_) frames_(batch);
        return keep;
    }

    // The kernel's counter of frames dropped because the receive queue was full; it
    // counts from the socket's creation.
    uint64_t frames_lost() const override { return lost_total_; }

    // The kernel's value is a running count, so the growth is what gets added. Values 5, 8, 8 on
    // one socket add 5, 3 and 0 and give two reports; if a reopened socket then starts with 2, the
    // total becomes 10.
    void note_rx_dropped(uint32_t dropped) {
        if (!rx_dropped_known_) {
            lost_total_ += dropped;
        } else if (dropped > rx_dropped_) {
            lost_total_ += dropped - rx_dropped_;
        }
        if (rx_dropped_known_ && dropped != rx_dropped_) {
            report("CAN receive queue of " + name_ + " overflowed: " + std::to_string(dropped - rx_dropped_) +
                   " frames lost (" + std::to_string(dropped) + " in all)");
        } else if (!rx_dropped_known_ && dropped != 0) {
            report("CAN receive queue of " + name_ + " overflowed: " + std::to_string(dropped) + " frames lost");
        }
        rx_dropped_ = dropped;
        rx_dropped_known_ = true;
    }

    void report(const std::string &message) {
        if (errors_) errors_(message);
    }

    // The error reports held back by the limiter are shown when their window is over,
    // also when the storm has stopped by then.
    void schedule_held_report() {
        const int64_t due = limiter_.due_us();
        // A due time of 0 means nothing is held. A timer already running is enough, since it takes
        // out whatever has been held by then.
        if (due == 0 || held_timer_ != 0) return;
        // Rounded up, so that the timer does not fire just before the window ends: 1500 us becomes
        // 2 ms.
        const int64_t wait_ms = (due - g_get_monotonic_time() + 999) / 1000;
        held_timer_ = g_timeout_add(static_cast<guint>(wait_ms > 0 ? wait_ms : 0), &SocketCanChannel::on_held_due, this);
    }

    static gboolean on_held_due(gpointer data) {
        auto *self = static_cast<SocketCanChannel *>(data);
        // Cleared first, because returning FALSE ends this timer and schedule_held_report() below
        // may have to set a new one.
        self->held_timer_ = 0;
        const std::string text = self->limiter_.take_due(g_get_monotonic_time());
        if (!text.empty()) self->report(text);
        self->schedule_held_report();
        return FALSE;
    }

    int fd_;
    std::string name_;
    SocketCanLink link_;
    unsigned watch_ = 0;
    bool started_ = false;
    bool stale_ = false;  // the socket may be bound to an interface that is gone
    bool rx_dropped_known_ = false;
    uint32_t rx_dropped_ = 0;
    ErrorReportLimiter limiter_;
    unsigned held_timer_ = 0;
    ReopenBackoff backoff_;
    std::string last_send_error_;
    uint64_t lost_total_ = 0;  // every socket's drops added up
    FrameHandler frames_;
    ErrorHandler errors_;
    ErrorFrameHandler error_frames_;
};

// A raw CAN socket bound to the interface, with error frames and the drop counter
// switched on; -1 with the reason.
int open_bound_socket(const std::string &interface_name, std::string *error) {
    unsigned index = if_nametoindex(interface_name.c_str());
    // Index 0 must not reach bind(), where it would mean every CAN interface.
    if (index == 0) {
        set_error(error, "no such CAN interface: " + interface_name);
        return -1;
    }
    unsigned hardware_type = 0;
    unsigned flags = 0;
    if (!query_interface(interface_name, &hardware_type, &flags, error)) return -1;
    std::string problem = interface_problem(interface_name, hardware_type, flags);
    if (!problem.empty()) {
        set_error(error, problem);
        return -1;
    }

    int fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        set_error(error, "cannot open a raw CAN socket: " + errno_text(errno) +
                             " (is the can_raw kernel module loaded?)");
        return -1;
    }
    // The controller's state changes come as error frames; bus errors (which may
    // flood the bus) are left out. They go to the status bar, never to the plug-in.
    can_err_mask_t errors = CAN_ERR_TX_TIMEOUT | CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;
    // A raw CAN socket delivers no error frames unless this filter asks for them.
    setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof errors);
    int on = 1;
    // Makes the kernel attach the drop counter that read_rx_overflow() looks for.
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);

    struct sockaddr_can address;
    std::memset(&address, 0, sizeof address);
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        // Saved before close(), which may change errno.
        int code = errno;
        close(fd);
        set_error(error, "cannot bind to CAN interface " + interface_name + ": " + errno_text(code));
        return -1;
    }
    return fd;
}

}  // namespace

// The name is checked before the system is asked about it. The channel returned is not reading
// yet: that begins with start().
std::unique_ptr<Channel> open_socketcan(const std::string &interface_name, std::string *error) {
    std::string problem = check_interface_name(interface_name);
    if (!problem.empty()) {
        set_error(error, "invalid CAN interface name: " + problem);
        return nullptr;
    }
    int fd = open_bound_socket(interface_name, error);
    if (fd < 0) return nullptr;
    SocketCanLink link;
    // One datagram socket for the flag queries before each send (SIOCGIFFLAGS).
    int query_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Shared because copies of the function object must use one descriptor, which is closed when
    // the last copy goes. It may be -1; the query below then fails with a reason.
    std::shared_ptr<int> query(new int(query_fd), [](int *p) {
        if (*p >= 0) close(*p);
        delete p;
    });
    link.query_flags = [interface_name, query](unsigned *flags, std::string *why) {
        struct ifreq ifr;
        std::memset(&ifr, 0, sizeof ifr);
        std::strncpy(ifr.ifr_name, interface_name.c_str(), IFNAMSIZ - 1);
        if (*query < 0 || ioctl(*query, SIOCGIFFLAGS, &ifr) != 0) {
            // Without a query socket no ioctl ran and errno would be left over from something
            // else, so a fixed code takes its place.
            const int code = *query < 0 ? EBADF : errno;
            *why = code == ENODEV ? "CAN interface " + interface_name + " is gone"
                                  : "cannot query interface " + interface_name + ": " + errno_text(code);
            return false;
        }
        *flags = static_cast<unsigned short>(ifr.ifr_flags);
        return true;
    };
    // Bound to the name and not the index: an interface removed and created again gets a new
    // index, which open_bound_socket() looks up afresh.
    link.reopen = [interface_name](std::string *why) { return open_bound_socket(interface_name, why); };
    return adopt_socketcan_socket(fd, interface_name, std::move(link));
}

// Takes over a descriptor that is already open and closes it with the channel. Both functions of
// the link may be empty: there is then no check before a send and no reopening.
std::unique_ptr<Channel> adopt_socketcan_socket(int fd, const std::string &interface_name, SocketCanLink link) {
    return std::make_unique<SocketCanChannel>(fd, interface_name, std::move(link));
}

}  // namespace ferro
