// The SocketCAN channel: a raw CAN socket (PF_CAN, SOCK_RAW, CAN_RAW) bound to one
// interface, read from a GLib io watch. This is the only file that sees the kernel's
// struct can_frame; it is renamed while <linux/can.h> is read, so that our record
// keeps the name.
#define can_frame linux_can_frame
#include <linux/can.h>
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
#include <cstring>
#include <vector>

#include "platform/ferro/ferro.h"
#include "platform/ferro/socketcan_codec.h"

static_assert(sizeof(linux_can_frame) == ferro::kKernelFrameSize, "classic CAN frame is CAN_MTU bytes");

namespace ferro {

RxVerdict decode_kernel_frame(const void *bytes, size_t size, can_frame *out) {
    if (size != sizeof(linux_can_frame)) return RxVerdict::malformed;
    linux_can_frame in;
    std::memcpy(&in, bytes, sizeof in);
    if (in.can_id & CAN_ERR_FLAG) return RxVerdict::error_frame;
    if (in.can_dlc > CAN_MAX_DLEN) return RxVerdict::malformed;

    can_frame frame;
    std::memset(&frame, 0, sizeof frame);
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

bool encode_kernel_frame(const can_frame &frame, unsigned char (&out)[kKernelFrameSize],
                         std::string *error) {
    if (!check_outgoing_frame(frame, error)) return false;
    linux_can_frame k;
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

std::string check_interface_name(const std::string &name) {
    if (name.empty()) return "empty interface name";
    if (name.size() >= IFNAMSIZ) {
        return "interface name '" + name + "' is longer than " + std::to_string(IFNAMSIZ - 1) +
               " characters";
    }
    if (name == "." || name == "..") return "'" + name + "' is not an interface name";
    for (unsigned char c : name) {
        if (c == '/' || c == ':' || std::isspace(c) || std::iscntrl(c) || c >= 0x80) {
            return "interface name '" + name + "' contains a character not allowed in it";
        }
    }
    return std::string();
}

std::string interface_problem(const std::string &name, unsigned hardware_type, unsigned flags) {
    if (hardware_type != ARPHRD_CAN) return name + " is not a CAN interface";
    if (!(flags & IFF_UP)) {
        return "CAN interface " + name + " is down (bring it up with: ip link set " + name + " up)";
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
        ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        if (ok) *flags = static_cast<unsigned short>(ifr.ifr_flags);
    }
    if (!ok) set_error(error, "cannot query interface " + name + ": " + errno_text(errno));
    close(fd);
    return ok;
}

class SocketCanChannel : public Channel {
public:
    SocketCanChannel(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    ~SocketCanChannel() override {
        stop();
        close(fd_);
    }

    const std::string &name() const override { return name_; }

    bool send(const can_frame &frame, std::string *error) override {
        unsigned char bytes[kKernelFrameSize];
        if (!encode_kernel_frame(frame, bytes, error)) return false;
        ssize_t n = ::send(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof bytes)) return true;
        if (n < 0) {
            set_error(error, "cannot send on " + name_ + ": " + errno_text(errno));
        } else {
            set_error(error, "short write on " + name_);
        }
        return false;
    }

    void start(FrameHandler frames, ErrorHandler errors) override {
        frames_ = std::move(frames);
        errors_ = std::move(errors);
        if (watch_ != 0) return;
        GIOChannel *io = g_io_channel_unix_new(fd_);
        watch_ = g_io_add_watch(io, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL),
                                &SocketCanChannel::on_readable, this);
        g_io_channel_unref(io);  // the watch keeps its own reference
    }

    void stop() override {
        frames_ = nullptr;
        errors_ = nullptr;
        if (watch_ != 0) {
            g_source_remove(watch_);
            watch_ = 0;
        }
    }

private:
    // Largest batch taken in one dispatch, so that a flooded bus cannot starve the GUI.
    static constexpr int kMaxBatch = 256;

    static gboolean on_readable(GIOChannel *, GIOCondition condition, gpointer data) {
        auto *self = static_cast<SocketCanChannel *>(data);
        return self->read_batch(condition) ? TRUE : FALSE;
    }

    // True to keep the watch.
    bool read_batch(GIOCondition condition) {
        std::vector<can_frame> batch;
        bool keep = true;
        for (int i = 0; i < kMaxBatch; ++i) {
            unsigned char bytes[kKernelFrameSize + 64];  // room to see an oversized frame
            ssize_t n = recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    report("CAN read error on " + name_ + ": " + errno_text(errno));
                }
                break;
            }
            if (n == 0) break;
            can_frame frame;
            if (decode_kernel_frame(bytes, static_cast<size_t>(n), &frame) == RxVerdict::deliver) {
                batch.push_back(frame);
            }
        }
        if (condition & (G_IO_HUP | G_IO_NVAL)) {
            report("CAN interface " + name_ + " was closed");
            watch_ = 0;
            keep = false;
        }
        if (!batch.empty() && frames_) frames_(batch);
        return keep;
    }

    void report(const std::string &message) {
        if (errors_) errors_(message);
    }

    int fd_;
    std::string name_;
    unsigned watch_ = 0;
    FrameHandler frames_;
    ErrorHandler errors_;
};

}  // namespace

std::unique_ptr<Channel> open_socketcan(const std::string &interface_name, std::string *error) {
    std::string problem = check_interface_name(interface_name);
    if (!problem.empty()) {
        set_error(error, "invalid CAN interface name: " + problem);
        return nullptr;
    }
    unsigned index = if_nametoindex(interface_name.c_str());
    if (index == 0) {
        set_error(error, "no such CAN interface: " + interface_name);
        return nullptr;
    }
    unsigned hardware_type = 0;
    unsigned flags = 0;
    if (!query_interface(interface_name, &hardware_type, &flags, error)) return nullptr;
    problem = interface_problem(interface_name, hardware_type, flags);
    if (!problem.empty()) {
        set_error(error, problem);
        return nullptr;
    }

    int fd = socket(PF_CAN, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) {
        set_error(error, "cannot open a raw CAN socket: " + errno_text(errno) +
                             " (is the can_raw kernel module loaded?)");
        return nullptr;
    }
    // Bus error reports stay off (the default); decode_kernel_frame drops them anyway.
    can_err_mask_t no_errors = 0;
    setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &no_errors, sizeof no_errors);

    struct sockaddr_can address;
    std::memset(&address, 0, sizeof address);
    address.can_family = AF_CAN;
    address.can_ifindex = static_cast<int>(index);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
        int code = errno;
        close(fd);
        set_error(error, "cannot bind to CAN interface " + interface_name + ": " + errno_text(code));
        return nullptr;
    }
    return adopt_socketcan_socket(fd, interface_name);
}

std::unique_ptr<Channel> adopt_socketcan_socket(int fd, const std::string &interface_name) {
    return std::make_unique<SocketCanChannel>(fd, interface_name);
}

}  // namespace ferro
