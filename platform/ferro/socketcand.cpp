// The socketcand client channel. One state machine serves the blocking handshake of
// open_socketcand() (driven by poll()) and the reconnections from the main loop
// (driven by GLib fd watches): connect, "< hi >", "< open BUS >" / "< ok >",
// "< rawmode >" / "< ok >", then frames both ways.
//
// Once the bus is open, received frames are read in batches at the main loop's own
// wake-ups (the panel's tick, input, the next frame to send): after a read the socket
// is left out of the loop's poll and looked at, without blocking, whenever the loop
// wakes for anything else. Only when the loop has slept for kLazyReadMs without a
// wake-up does the socket wake it again. A stream of frames thus costs no wake-ups of
// its own while the loop is awake anyway, and arrives before the tick that follows it.
#include "platform/ferro/socketcand.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/ferro/socketcand_codec.h"

namespace ferro {

namespace {

void set_error(std::string *error, const std::string &text) {
    if (error) *error = text;
}

bool valid_bus_name(const std::string &bus) {
    if (bus.empty() || bus.size() > 16) return false;
    for (unsigned char c : bus) {
        if (c <= ' ' || c >= 0x7F || c == '<' || c == '>') return false;
    }
    return true;
}

// "[IPV6]" or "[IPV6]:PORT", split; *port stays empty without one.
bool split_bracketed(const std::string &hostport, std::string *host, std::string *port, std::string *error) {
    const size_t close = hostport.find(']');
    if (close == std::string::npos) {
        set_error(error, "missing ']' after the IPv6 address");
        return false;
    }
    *host = hostport.substr(1, close - 1);
    const std::string rest = hostport.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') {
        set_error(error, "expected ':PORT' after ']'");
        return false;
    }
    *port = rest.substr(1);
    if (port->empty()) {
        set_error(error, "empty port");
        return false;
    }
    return true;
}

// "HOST" or "HOST:PORT" with at most one colon, split; *port stays empty without one.
bool split_plain(const std::string &hostport, std::string *host, std::string *port, std::string *error) {
    const size_t colon = hostport.find(':');
    if (colon != std::string::npos && hostport.find(':', colon + 1) != std::string::npos) {
        set_error(error, "write an IPv6 address in brackets: [" + hostport.substr(0, hostport.rfind(':')) + "]:PORT/BUS");
        return false;
    }
    *host = hostport.substr(0, colon);
    if (colon == std::string::npos) return true;
    *port = hostport.substr(colon + 1);
    if (port->empty()) {
        set_error(error, "empty port");
        return false;
    }
    return true;
}

bool check_host(const std::string &host, std::string *error) {
    if (host.empty()) {
        set_error(error, "no host: give HOST:PORT/BUS");
        return false;
    }
    for (unsigned char c : host) {
        // Brackets only enclose an IPv6 address; inside the host they could not be
        // written back as an address that reads the same (describe adds its own).
        if (c <= ' ' || c >= 0x7F || c == '/' || c == '[' || c == ']') {
            set_error(error, "host '" + host + "' contains a character not allowed in it");
            return false;
        }
    }
    return true;
}

// A port from 1 to 65535 in decimal digits.
bool read_port(const std::string &port, uint16_t *out, std::string *error) {
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9' || value > 65535) {
            value = 70000;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) {
        set_error(error, "port '" + port + "' is not a number from 1 to 65535");
        return false;
    }
    *out = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool parse_socketcand_address(const std::string &text, SocketcandAddress *out, std::string *error) {
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        set_error(error, "no bus name: give HOST:PORT/BUS, e.g. 127.0.0.1:29536/can0");
        return false;
    }
    SocketcandAddress a;
    a.bus = text.substr(slash + 1);
    if (!valid_bus_name(a.bus)) {
        set_error(error, "bus name '" + a.bus + "' is not 1 to 16 printable characters without blanks");
        return false;
    }
    const std::string hostport = text.substr(0, slash);
    std::string port;
    const bool split = !hostport.empty() && hostport[0] == '[' ? split_bracketed(hostport, &a.host, &port, error)
                                                                : split_plain(hostport, &a.host, &port, error);
    if (!split || !check_host(a.host, error)) return false;
    if (!port.empty() && !read_port(port, &a.port, error)) return false;
    *out = a;
    return true;
}

std::string describe(const SocketcandAddress &address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port) + "/" +
           address.bus;
}

struct SocketcandChannel::Impl {
    // Bytes waiting to be written; past this the server is taken as not reading.
    static constexpr size_t kMaxPendingOutput = 64 * 1024;
    // Frames kept for a handler that is not there yet (between open and start).
    static constexpr size_t kMaxUndelivered = 4096;
    // Reads per dispatch, so that a flood cannot starve the GUI.
    static constexpr int kMaxReadsPerDispatch = 16;
    // Malformed messages reported per connection; the rest are counted silently.
    static constexpr int kMaxReports = 5;
    // Longest a received frame waits for the loop's next wake-up before the socket
    // wakes it itself; above the panel's 20 ms tick, so that the tick's wake-ups serve.
    static constexpr int64_t kLazyReadMs = 30;

    // The read side in the main loop: a source that polls the socket only while the
    // loop sleeps long, and otherwise peeks at it at every wake-up.
    struct ReadSource {
        GSource source;
        Impl *impl;
        gpointer tag;
        bool lazy;          // the socket is out of the poll set
        int64_t deadline;   // monotonic us: poll the socket again from here on
        int64_t read_at;    // monotonic us of the last read
    };
    // Iterations of one wake-up that follow a read do not look at the socket again.
    static constexpr int64_t kPeekAfterReadUs = 2000;

    enum class State { idle, connecting, await_hi, await_open, await_raw, raw };

    SocketcandAddress address;
    std::string label;   // HOST:PORT/BUS
    std::string server;  // "socketcand at HOST:PORT"
    SocketcandTiming timing;
    std::vector<std::pair<sockaddr_storage, socklen_t>> addresses;
    size_t next_address = 0;

    State state = State::idle;
    int fd = -1;
    socketcand::Framer framer;
    std::string pending_output;
    std::vector<can_frame> undelivered;

    FrameHandler frames;
    ErrorHandler errors;
    bool started = false;
    bool ever_connected = false;
    bool loss_reported = false;
    std::string last_failure;
    int reports = 0;
    int retry_ms = 0;
    unsigned losses = 0;

    unsigned in_watch = 0;
    unsigned out_watch = 0;
    unsigned retry_timer = 0;
    unsigned handshake_timer = 0;
    unsigned deliver_idle = 0;

    ~Impl() {
        remove_sources();
        if (retry_timer != 0) g_source_remove(retry_timer);
        if (deliver_idle != 0) g_source_remove(deliver_idle);
        if (fd >= 0) close(fd);
    }

    void report(const std::string &message) {
        if (errors) {
            ErrorHandler handler = errors;
            handler(message);
        }
    }

    // ---- connection ----

    // Starts a non-blocking connect to the next address; false when none is left.
    bool begin_connect(std::string *error) {
        std::string failure;
        while (next_address < addresses.size()) {
            const auto &a = addresses[next_address++];
            int s = socket(a.first.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0) {
                failure = std::strerror(errno);
                continue;
            }
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (connect(s, reinterpret_cast<const sockaddr *>(&a.first), a.second) == 0) {
                fd = s;
                state = State::await_hi;
                return true;
            }
            if (errno == EINPROGRESS) {
                fd = s;
                state = State::connecting;
                return true;
            }
            failure = std::strerror(errno);
            close(s);
        }
        set_error(error, "cannot connect to " + server + ": " + failure);
        return false;
    }

    // The non-blocking connect has finished; false (with the reason) if it failed.
    bool finish_connect(std::string *error) {
        int code = 0;
        socklen_t size = sizeof code;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
        if (code != 0) {
            set_error(error, "cannot connect to " + server + ": " + std::strerror(code));
            return false;
        }
        state = State::await_hi;
        return true;
    }

    void close_socket() {
        remove_sources();
        if (fd >= 0) close(fd);
        fd = -1;
        state = State::idle;
        framer.reset();
        pending_output.clear();
    }

    // ---- reading and writing ----

    bool flush_output(std::string *error) {
        while (!pending_output.empty()) {
            ssize_t n = ::send(fd, pending_output.data(), pending_output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                pending_output.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            set_error(error, "cannot write to " + server + ": " + std::strerror(errno));
            return false;
        }
        return true;
    }

    // Reads what is there; false (with the reason) when the connection must go.
    bool read_available(std::string *error) {
        char buffer[16384];
        for (int i = 0; i < kMaxReadsPerDispatch; ++i) {
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0 && state == State::raw) {
                int zero = 0;
                setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                set_error(error, "read error from " + server + ": " + std::strerror(errno));
                return false;
            }
            if (n == 0) {
                set_error(error, state == State::raw
                                     ? server + " closed the connection"
                                     : server + " closed the connection before bus '" + address.bus + "' was open");
                return false;
            }
            std::vector<std::string> messages;
            socketcand::Framer::Status status = framer.feed(buffer, static_cast<size_t>(n), &messages);
            for (const std::string &m : messages) {
                if (!handle_message(m, error)) return false;
            }
            if (status == socketcand::Framer::Status::garbage) {
                set_error(error, server + " sent data outside the protocol's < > messages: '" +
                                     framer.error_context() + "'");
                return false;
            }
            if (status == socketcand::Framer::Status::too_long) {
                set_error(error, server + " sent a message longer than " +
                                     std::to_string(socketcand::kMaxMessageLength) + " characters");
                return false;
            }
            // A short read took all there was: the next wake-up reads what comes later,
            // and no second call is spent to learn that the socket is empty.
            if (static_cast<size_t>(n) < sizeof buffer) return true;
        }
        return true;
    }

    bool unexpected(const std::string &message, const char *wanted, std::string *error) {
        set_error(error, server + " answered '< " + socketcand::printable(message) + " >' where " + wanted +
                             " was expected");
        return false;
    }

    bool handle_message(const std::string &message, std::string *error) {
        const std::vector<std::string> tokens = socketcand::split_message(message);
        const std::string first = tokens.empty() ? std::string() : tokens[0];
        std::string text = message.size() > first.size() ? message.substr(first.size() + 1) : std::string();
        switch (state) {
        case State::idle:
        case State::connecting:
            return true;
        case State::await_hi:
            if (first != "hi" || tokens.size() != 1) return unexpected(message, "'< hi >'", error);
            pending_output += "< open " + address.bus + " >";
            state = State::await_open;
            return true;
        case State::await_open:
            if (first == "error") {
                set_error(error, server + " refused bus '" + address.bus + "': " + socketcand::printable(text));
                return false;
            }
            if (first != "ok" || tokens.size() != 1) return unexpected(message, "'< ok >'", error);
            pending_output += "< rawmode >";
            state = State::await_raw;
            return true;
        case State::await_raw:
            if (first == "error") {
                set_error(error, server + " refused raw mode on bus '" + address.bus + "': " +
                                     socketcand::printable(text));
                return false;
            }
            if (first != "ok" || tokens.size() != 1) return unexpected(message, "'< ok >'", error);
            state = State::raw;
            return true;
        case State::raw:
            break;
        }
        if (first == "frame") {
            can_frame frame;
            std::string why;
            if (socketcand::parse_frame(tokens, &frame, nullptr, &why)) {
                if (started || undelivered.size() < kMaxUndelivered) undelivered.push_back(frame);
            } else {
                report_limited("malformed frame from " + server + " ('< " + socketcand::printable(message) +
                               " >'): " + why + "; ignored");
            }
        } else if (first == "error") {
            report_limited(tokens.size() == 3 && tokens[2].find('.') != std::string::npos
                               ? "CAN error frame on " + label + " (error class 0x" + tokens[1] + ")"
                               : server + " reports an error: " + socketcand::printable(text));
        } else if (first != "echo" && first != "ok" && first != "stat") {
            report_limited("unexpected message from " + server + ": '< " + socketcand::printable(message) +
                           " >'; ignored");
        }
        return true;
    }

    void report_limited(const std::string &message) {
        if (reports < kMaxReports) report(message);
        if (++reports == kMaxReports) report("further problems on " + label + " are not reported");
    }

    // ---- main-loop side ----

    void remove_sources() {
        if (in_watch != 0) g_source_remove(in_watch);
        if (out_watch != 0) g_source_remove(out_watch);
        if (handshake_timer != 0) g_source_remove(handshake_timer);
        in_watch = out_watch = handshake_timer = 0;
    }

    static gboolean read_prepare(GSource *source, gint *timeout) {
        auto *r = reinterpret_cast<ReadSource *>(source);
        if (!r->lazy) {
            *timeout = -1;
            return FALSE;
        }
        const int64_t left = r->deadline - g_source_get_time(source);
        *timeout = left <= 0 ? 0 : static_cast<gint>((left + 999) / 1000);
        return FALSE;
    }

    static gboolean read_check(GSource *source) {
        auto *r = reinterpret_cast<ReadSource *>(source);
        if (!r->lazy) return (g_source_query_unix_fd(source, r->tag) & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0;
        const int64_t now = g_source_get_time(source);
        if (now - r->read_at < kPeekAfterReadUs) return FALSE;
        pollfd p{r->impl->fd, POLLIN, 0};
        const bool ready = poll(&p, 1, 0) > 0;
        if (now >= r->deadline) {
            // The loop slept through the whole wait: the socket wakes it from now on.
            r->lazy = false;
            g_source_modify_unix_fd(source, r->tag, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        } else {
            r->deadline = now + kLazyReadMs * 1000;  // the loop is awake: keep peeking
        }
        return ready;
    }

    static gboolean read_dispatch(GSource *source, GSourceFunc, gpointer) {
        auto *r = reinterpret_cast<ReadSource *>(source);
        Impl *self = r->impl;
        if (!on_in(self->fd, G_IO_IN, self)) return FALSE;
        if (g_source_is_destroyed(source)) return FALSE;  // the handler stopped the channel
        if (self->state == State::raw && !r->lazy) {
            r->lazy = true;
            g_source_modify_unix_fd(source, r->tag, static_cast<GIOCondition>(0));
        }
        r->read_at = g_source_get_time(source);
        r->deadline = r->read_at + kLazyReadMs * 1000;
        return TRUE;
    }

    unsigned add_read_source() {
        static GSourceFuncs funcs = {&Impl::read_prepare, &Impl::read_check, &Impl::read_dispatch, nullptr, nullptr,
                                     nullptr};
        GSource *source = g_source_new(&funcs, sizeof(ReadSource));
        auto *r = reinterpret_cast<ReadSource *>(source);
        r->impl = this;
        r->lazy = false;
        r->deadline = 0;
        r->read_at = 0;
        r->tag = g_source_add_unix_fd(source, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_name(source, "socketcand read");
        // GLib takes the fds of a source that cannot recurse out of the poll set for its
        // dispatch and puts them back after, waking the loop twice for nothing at every
        // read. Nothing here runs the loop before the frames are read and handed on.
        g_source_set_can_recurse(source, TRUE);
        const unsigned id = g_source_attach(source, nullptr);
        g_source_unref(source);
        return id;
    }

    void update_watches() {
        if (!started || fd < 0) return;
        const bool want_in = state != State::connecting;
        const bool want_out = state == State::connecting || !pending_output.empty();
        if (want_in && in_watch == 0) {
            in_watch = add_read_source();
        } else if (!want_in && in_watch != 0) {
            g_source_remove(in_watch);
            in_watch = 0;
        }
        if (want_out && out_watch == 0) {
            out_watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP), &Impl::on_out, this);
        } else if (!want_out && out_watch != 0) {
            g_source_remove(out_watch);
            out_watch = 0;
        }
        if (state != State::raw && handshake_timer == 0) {
            handshake_timer = g_timeout_add(static_cast<guint>(timing.handshake_timeout_ms), &Impl::on_handshake_timeout, this);
        } else if (state == State::raw && handshake_timer != 0) {
            g_source_remove(handshake_timer);
            handshake_timer = 0;
        }
    }

    // The connection is gone: close it, say so once, and try again later.
    void lose(const std::string &reason) {
        const bool was_up = state == State::raw;
        close_socket();
        if (was_up) {
            ++losses;
            reports = 0;
            last_failure.clear();
            report("socketcand bus " + label + ": " + reason + "; reconnecting");
            loss_reported = true;
        } else if (reason != last_failure) {
            report("socketcand bus " + label + " still down: " + reason);
        }
        last_failure = reason;
        schedule_retry();
    }

    void schedule_retry() {
        if (retry_timer != 0 || !started) return;
        retry_ms = retry_ms == 0 ? timing.retry_first_ms : std::min(retry_ms * 2, timing.retry_max_ms);
        retry_timer = g_timeout_add(static_cast<guint>(retry_ms), &Impl::on_retry, this);
    }

    void attempt() {
        next_address = 0;
        std::string error;
        if (!begin_connect(&error)) {
            lose(error);
            return;
        }
        after_progress();
    }

    // After any step of the state machine: write, watch, and note a completed handshake.
    void after_progress() {
        std::string error;
        if (!flush_output(&error)) {
            lose(error);
            return;
        }
        if (state == State::raw && retry_ms != 0) {
            retry_ms = 0;
            last_failure.clear();
            reports = 0;
            report("socketcand bus " + label + " connected again");
        }
        update_watches();
    }

    void deliver() {
        if (undelivered.empty() || !frames) return;
        std::vector<can_frame> batch;
        batch.swap(undelivered);
        FrameHandler handler = frames;  // the handler may call start() or stop()
        handler(batch);
    }

    static gboolean on_in(gint, GIOCondition, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        std::string error;
        if (!self->read_available(&error)) {
            self->in_watch = 0;  // removed by returning FALSE
            self->deliver();
            self->lose(error);
            return FALSE;
        }
        self->after_progress();
        self->deliver();
        return TRUE;
    }

    static gboolean on_out(gint, GIOCondition, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->out_watch = 0;  // re-added by update_watches if still needed
        std::string error;
        if (self->state == State::connecting && !self->finish_connect(&error)) {
            close(self->fd);
            self->fd = -1;
            self->state = State::idle;
            std::string next_error;
            if (self->next_address < self->addresses.size() && self->begin_connect(&next_error)) {
                self->after_progress();  // the next address of the host
            } else {
                self->lose(error);
            }
            return FALSE;
        }
        self->after_progress();
        return FALSE;
    }

    static gboolean on_handshake_timeout(gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->handshake_timer = 0;
        self->lose("no answer from " + self->server + " within " +
                   std::to_string(self->timing.handshake_timeout_ms) + " ms");
        return FALSE;
    }

    static gboolean on_retry(gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->retry_timer = 0;
        self->attempt();
        return FALSE;
    }

    static gboolean on_deliver(gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->deliver_idle = 0;
        self->deliver();
        return FALSE;
    }

    // ---- the blocking handshake of open ----

    static constexpr int64_t kCancelSliceMs = 100;

    bool open_blocking(std::string *error) {
        const int64_t deadline = g_get_monotonic_time() + timing.handshake_timeout_ms * 1000LL;
        if (!begin_connect(error)) return false;
        while (state != State::raw) {
            if (timing.cancelled && timing.cancelled()) {
                if (error) error->clear();
                return false;
            }
            const int64_t left_ms = (deadline - g_get_monotonic_time()) / 1000;
            if (left_ms <= 0) {
                set_error(error, state == State::connecting
                                     ? "cannot connect to " + server + ": no answer within " +
                                           std::to_string(timing.handshake_timeout_ms) + " ms"
                                     : server + " did not complete the handshake within " +
                                           std::to_string(timing.handshake_timeout_ms) + " ms");
                return false;
            }
            pollfd p{fd, static_cast<short>(state == State::connecting || !pending_output.empty() ? POLLOUT : POLLIN), 0};
            if (state != State::connecting) p.events |= POLLIN;
            // In slices, so that a request to stop is seen soon even when the signal
            // that made it woke another thread.
            int n = poll(&p, 1, static_cast<int>(left_ms < kCancelSliceMs ? left_ms : kCancelSliceMs));
            if (n < 0 && errno != EINTR) {
                set_error(error, std::string("poll: ") + std::strerror(errno));
                return false;
            }
            if (n <= 0) continue;
            if (state == State::connecting) {
                if (!finish_connect(error)) {
                    close(fd);
                    fd = -1;
                    state = State::idle;
                    std::string next_error;
                    if (!begin_connect(&next_error)) return false;  // keeps the first reason
                    continue;
                }
            }
            if (!flush_output(error)) return false;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !read_available(error)) return false;
            if (!flush_output(error)) return false;
        }
        ever_connected = true;
        return true;
    }
};

SocketcandChannel::SocketcandChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketcandChannel::~SocketcandChannel() { stop(); }

const std::string &SocketcandChannel::name() const { return impl_->address.bus; }

bool SocketcandChannel::send(const can_frame &frame, std::string *error) {
    Impl &d = *impl_;
    if (!check_outgoing_frame(frame, error)) return false;
    if (frame.flags & CAN_FLAG_REMOTE) {
        set_error(error, "remote frames cannot be sent through socketcand");
        return false;
    }
    if (d.state != Impl::State::raw) {
        set_error(error, "socketcand bus " + d.label + " is not connected");
        return false;
    }
    const std::string message = socketcand::format_send(frame);
    if (d.pending_output.size() + message.size() > Impl::kMaxPendingOutput) {
        set_error(error, d.server + " is not taking frames: send buffer full");
        return false;
    }
    d.pending_output += message;
    std::string why;
    if (!d.flush_output(&why)) {
        set_error(error, why);
        if (d.started) d.lose(why);
        return false;
    }
    if (d.started) d.update_watches();
    return true;
}

void SocketcandChannel::start(FrameHandler frames, ErrorHandler errors) {
    Impl &d = *impl_;
    d.frames = std::move(frames);
    d.errors = std::move(errors);
    if (d.started) return;
    d.started = true;
    if (d.state == Impl::State::idle) {
        d.attempt();
    } else {
        d.update_watches();
    }
    if (!d.undelivered.empty() && d.deliver_idle == 0) d.deliver_idle = g_idle_add(&Impl::on_deliver, &d);
}

void SocketcandChannel::stop() {
    Impl &d = *impl_;
    d.frames = nullptr;
    d.errors = nullptr;
    d.started = false;
    d.remove_sources();
    if (d.retry_timer != 0) g_source_remove(d.retry_timer);
    if (d.deliver_idle != 0) g_source_remove(d.deliver_idle);
    d.retry_timer = d.deliver_idle = 0;
    // A connection in the middle of its handshake cannot be finished without the main
    // loop: it is dropped, and start() connects again.
    if (d.state != Impl::State::raw) d.close_socket();
}

bool SocketcandChannel::connected() const { return impl_->state == Impl::State::raw; }

unsigned SocketcandChannel::losses() const { return impl_->losses; }

std::unique_ptr<SocketcandChannel> open_socketcand(const SocketcandAddress &address, std::string *error,
                                                   const SocketcandTiming &timing) {
    auto impl = std::make_unique<SocketcandChannel::Impl>();
    impl->address = address;
    impl->label = describe(address);
    impl->timing = timing;
    const std::string hostport = impl->label.substr(0, impl->label.size() - address.bus.size() - 1);
    impl->server = "socketcand at " + hostport;
    if (!valid_bus_name(address.bus)) {
        set_error(error, "bus name '" + address.bus + "' is not 1 to 16 printable characters without blanks");
        return nullptr;
    }

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);  // ai_family 0: IPv4 or IPv6, whichever the name gives
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(address.port);
    int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        set_error(error, "cannot resolve socketcand host '" + address.host + "': " + gai_strerror(rc));
        return nullptr;
    }
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        sockaddr_storage s;
        std::memset(&s, 0, sizeof s);
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        impl->addresses.emplace_back(s, static_cast<socklen_t>(a->ai_addrlen));
    }
    freeaddrinfo(found);

    if (!impl->open_blocking(error)) return nullptr;
    return std::unique_ptr<SocketcandChannel>(new SocketcandChannel(std::move(impl)));
}

}  // namespace ferro
