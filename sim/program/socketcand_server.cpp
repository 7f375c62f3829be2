// The socketcand server of tesk-sim. Each client goes through the daemon's states:
// connected ("< hi >" sent, waiting for "< open BUS >"), BCM mode (after "< ok >"),
// raw mode (after "< rawmode >"). Only raw-mode clients receive the bus's frames;
// "< send >" is taken in BCM and raw mode, as the daemon does.
//
// Two allowances for python-can's client (the one in Debian 12), which the protocol
// permits: it reads the "< ok >" of rawmode with one recv() and wants exactly that
// text, so that "< ok >" goes out in a write of its own and the frames for a client
// that has just entered raw mode are held back for a moment after it; and after the last complete message of a
// read it drops one more character, which would be the '<' of a message cut in two by
// the read, so each frame message is preceded by a blank (white space between messages
// is allowed) and that blank is what gets dropped.
//
// Output is gathered per dispatch: the frames relayed while one client's input is
// handled, and a batch from the module, reach each client in one write, so a busy bus
// costs one system call per client and batch rather than one per frame. A batch from
// the module is formatted once, with one time stamp, and written from that one text to
// every client whose output is empty; only what a socket does not take is copied.
#include "sim/program/socketcand_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "platform/ferro/socketcand_codec.h"
#include "sim/program/loop_poll.h"

namespace sim {

namespace sc = ferro::socketcand;

bool is_loopback_address(const std::string &numeric_host) {
    in_addr v4;
    if (inet_pton(AF_INET, numeric_host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, numeric_host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

namespace {

std::string numeric_host(const sockaddr *address, socklen_t size, uint16_t *port) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(address, size, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    if (port) *port = static_cast<uint16_t>(std::atoi(service));
    return host;
}

std::string host_port(const std::string &host, uint16_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

struct SocketcandServer::Impl {
    static constexpr int kMaxReadsPerDispatch = 4;  // of 16 KiB: no client starves the others
    static constexpr int kMaxAcceptsPerDispatch = 16;
    static constexpr unsigned kRawModeGraceMs = 20;
    // While accept() fails for want of a descriptor, it is tried again this often (and
    // at once when a client goes).
    static constexpr unsigned kAcceptRetryMs = 1000;

    struct Client {
        enum class State { connected, bcm, raw };
        Impl *server = nullptr;
        uint64_t number = 0;
        std::string peer;
        int fd = -1;
        State state = State::connected;
        sc::Framer framer;
        std::string output;
        unsigned in_watch = 0;
        unsigned out_watch = 0;
        unsigned hold_timer = 0;  // frames wait in `output` until it fires
        size_t ahead_of_hold = 0;  // the bytes at the front of `output` that go out meanwhile
        unsigned handshake_timer = 0;  // until the bus is opened
        bool dead = false;
        bool closing = false;  // close once the output is written
        int bad_messages = 0;
        double tokens = 0;
        int64_t tokens_us = 0;
    };

    std::string host;
    uint16_t port = 0;
    std::string bus;
    ServerLimits limits;
    int listen_fd = -1;
    unsigned listen_watch = 0;
    unsigned cleanup_idle = 0;
    unsigned accept_retry = 0;  // accepting is paused until it fires
    bool accept_failing = false;  // said once per episode
    bool said_accepting_again = false;  // "accepting connections again" said in this episode
    int batch_depth = 0;  // > 0: output is written when the outermost batch ends
    std::string text;  // the frame messages of one relay, formatted once for every client
    std::list<std::unique_ptr<Client>> clients;
    uint64_t next_number = 1;
    uint64_t cut_off = 0;
    FrameSink sink;
    Log log;

    ~Impl() {
        if (listen_watch != 0) g_source_remove(listen_watch);
        if (cleanup_idle != 0) g_source_remove(cleanup_idle);
        if (accept_retry != 0) g_source_remove(accept_retry);
        forget_polled_descriptor(listen_fd);
        if (listen_fd >= 0) close(listen_fd);
        for (auto &c : clients) release(*c);
    }

    void say(const std::string &line) {
        if (log) log(line);
    }

    static void release(Client &c) {
        if (c.in_watch != 0) g_source_remove(c.in_watch);
        if (c.out_watch != 0) g_source_remove(c.out_watch);
        if (c.hold_timer != 0) g_source_remove(c.hold_timer);
        if (c.handshake_timer != 0) g_source_remove(c.handshake_timer);
        c.in_watch = c.out_watch = c.hold_timer = c.handshake_timer = 0;
        forget_polled_descriptor(c.fd);
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
    }

    // The client is gone from now on; its record is freed from an idle callback, so
    // that it may be dropped from inside its own dispatch or a broadcast.
    void drop(Client &c, const std::string &why, bool is_cut_off) {
        if (c.dead) return;
        c.dead = true;
        release(c);
        if (is_cut_off) {
            ++cut_off;
            say("client " + c.peer + " cut off: " + why);
        } else if (!why.empty()) {
            say("client " + c.peer + ": " + why);
        }
        if (cleanup_idle == 0) cleanup_idle = g_idle_add(&Impl::on_cleanup, this);
        if (accept_retry != 0) resume_accepting();  // a descriptor is free now
    }

    static gboolean on_cleanup(gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->cleanup_idle = 0;
        self->clients.remove_if([](const std::unique_ptr<Client> &c) { return c->dead; });
        return FALSE;
    }

    // ---- output ----

    // What of `output` may be written now: all of it, or during the raw-mode hold only
    // what was queued before the hold began.
    static size_t writable(const Client &c) { return c.hold_timer != 0 ? c.ahead_of_hold : c.output.size(); }

    bool write_some(Client &c) {
        while (writable(c) > 0) {
            ssize_t n = ::send(c.fd, c.output.data(), writable(c), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.output.erase(0, static_cast<size_t>(n));
                c.ahead_of_hold -= std::min(c.ahead_of_hold, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            // EPIPE, ECONNRESET: the client has gone, which is no problem of the bus.
            const bool gone = errno == EPIPE || errno == ECONNRESET;
            drop(c, gone ? std::string() : std::string("write failed: ") + std::strerror(errno), false);
            return false;
        }
        return true;
    }

    void queue(Client &c, const std::string &message) {
        if (c.dead) return;
        if (c.output.size() + message.size() > limits.max_output_bytes) {
            drop(c, "stops reading (" + std::to_string(c.output.size()) + " bytes waiting)", true);
            return;
        }
        c.output += message;
        if (batch_depth == 0) send_queued(c);
    }

    // Writes what waits unless the socket's own watch or the raw-mode hold has it.
    void send_queued(Client &c) {
        if (c.dead || writable(c) == 0 || c.out_watch != 0) return;
        if (!write_some(c)) return;
        if (c.output.empty() && c.closing) {
            drop(c, std::string(), false);
            return;
        }
        watch_output(c);
    }

    void begin_batch() { ++batch_depth; }

    void end_batch() {
        if (--batch_depth > 0) return;
        for (auto &c : clients) send_queued(*c);
    }

    void watch_output(Client &c) {
        if (writable(c) > 0 && c.out_watch == 0) {
            c.out_watch = g_unix_fd_add(c.fd, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP), &Impl::on_out, &c);
        }
    }

    static gboolean on_hold_over(gpointer data) {
        auto &c = *static_cast<Client *>(data);
        c.hold_timer = 0;
        c.ahead_of_hold = 0;
        if (c.server->write_some(c)) c.server->watch_output(c);
        return FALSE;
    }

    static gboolean on_out(gint, GIOCondition, gpointer data) {
        auto &c = *static_cast<Client *>(data);
        Impl &self = *c.server;
        if (!self.write_some(c)) return FALSE;  // dropped: the watch is already removed
        if (writable(c) > 0) return TRUE;
        c.out_watch = 0;  // all written, or the rest waits for the end of the hold
        if (c.output.empty() && c.closing) self.drop(c, std::string(), false);
        return FALSE;
    }

    // ---- frames ----

    // The text in `text` to every client in raw mode but the origin.
    void relay_text(const Client *origin) {
        for (auto &c : clients) {
            if (c.get() == origin || c->dead || c->state != Client::State::raw) continue;
            if (batch_depth == 0 && c->output.empty()) send_direct(*c, text);
            else queue(*c, text);
        }
    }

    // A frame message with the blank before it that python-can's client drops.
    static void append_message(std::string *out, const can_frame &frame, int64_t time_us) {
        out->push_back(' ');
        sc::append_frame_message(out, frame, time_us);
    }

    void relay(const can_frame &frame, const Client *origin) {
        text.clear();
        append_message(&text, frame, g_get_real_time());
        relay_text(origin);
    }

    // Frames the module put on the bus at once: one time stamp, as they go out together.
    void relay_all(const std::vector<can_frame> &frames) {
        if (frames.empty()) return;
        const int64_t now = g_get_real_time();
        text.clear();
        for (const can_frame &f : frames) append_message(&text, f, now);
        relay_text(nullptr);
    }

    // A client with nothing waiting gets `message` written from the caller's text; only
    // what the socket does not take now is kept in its output.
    void send_direct(Client &c, const std::string &message) {
        if (c.hold_timer != 0 || c.out_watch != 0) {
            queue(c, message);
            return;
        }
        if (message.size() > limits.max_output_bytes) {
            queue(c, message);  // over the limit: cut off there, with its line
            return;
        }
        size_t sent = 0;
        while (sent < message.size()) {
            const ssize_t n = ::send(c.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            const bool gone = errno == EPIPE || errno == ECONNRESET;
            drop(c, gone ? std::string() : std::string("write failed: ") + std::strerror(errno), false);
            return;
        }
        if (sent == message.size()) return;
        c.output.append(message, sent, std::string::npos);
        watch_output(c);
    }

    size_t count_clients(bool opened) const {
        size_t n = 0;
        for (auto &c : clients) n += (!c->dead && (c->state != Client::State::connected) == opened) ? 1 : 0;
        return n;
    }

    // A frame sent by a client: the flood check, then every other client, then the module.
    void from_client(Client &c, const can_frame &frame) {
        const int64_t now = g_get_monotonic_time();
        c.tokens = std::min(limits.burst_frames,
                            c.tokens + static_cast<double>(now - c.tokens_us) / 1e6 * limits.max_frames_per_second);
        c.tokens_us = now;
        if (c.tokens < 1) {
            drop(c, "floods the bus (more than " + std::to_string(static_cast<long>(limits.max_frames_per_second)) +
                        " frames per second)", true);
            return;
        }
        c.tokens -= 1;
        relay(frame, &c);
        if (sink) {
            FrameSink s = sink;
            s(frame);
        }
    }

    // ---- input ----

    void bad(Client &c, const std::string &answer) {
        if (!answer.empty()) queue(c, answer);
        if (++c.bad_messages > limits.max_bad_messages) {
            drop(c, "keeps sending malformed messages", true);
        }
    }

    void handle(Client &c, const std::string &message) {
        const std::vector<std::string> t = sc::split_message(message);
        const std::string command = t.empty() ? std::string() : t[0];
        if (command == "echo" && t.size() == 1) {
            queue(c, "< echo >");
            return;
        }
        if (c.state == Client::State::connected) {
            if (command == "open" && t.size() == 2) {
                if (t[1] == bus && count_clients(true) >= limits.max_clients) {
                    // The others in the handshake got there first.
                    queue(c, "< error too many clients >");
                    c.closing = true;
                    say("client " + c.peer + " refused: " + std::to_string(count_clients(true)) +
                        " clients already");
                    if (c.output.empty()) drop(c, std::string(), false);
                } else if (t[1] == bus) {
                    c.state = Client::State::bcm;
                    if (c.handshake_timer != 0) g_source_remove(c.handshake_timer);
                    c.handshake_timer = 0;
                    queue(c, "< ok >");
                } else {
                    queue(c, "< error could not open bus '" + sc::printable(t[1]) + "' >");
                    c.closing = true;
                    say("client " + c.peer + " asked for bus '" + sc::printable(t[1]) + "'; this server has " + bus);
                    if (c.output.empty()) drop(c, std::string(), false);
                }
                return;
            }
            bad(c, "< error unknown command >");
            return;
        }
        if (command == "send") {
            can_frame frame;
            std::string why;
            if (sc::parse_send(t, &frame, &why)) {
                from_client(c, frame);
            } else {
                bad(c, std::string());  // the daemon drops a malformed send without an answer
            }
            return;
        }
        if (command == "rawmode" && t.size() == 1) {
            queue(c, "< ok >");
            if (c.state != Client::State::raw && !c.dead && c.hold_timer == 0) {
                // "< ok >" and what was answered before it go out now (when the batch
                // ends); the frames queued after it wait for the timer.
                c.ahead_of_hold = c.output.size();
                c.hold_timer = g_timeout_add(kRawModeGraceMs, &Impl::on_hold_over, &c);
            }
            c.state = Client::State::raw;
        } else if (command == "bcmmode" && t.size() == 1) {
            c.state = Client::State::bcm;
            queue(c, "< ok >");
        } else if (command == "controlmode" || command == "isotpmode") {
            queue(c, "< error mode not supported by this server >");
        } else {
            bad(c, "< error unknown command >");
        }
    }

    static gboolean on_handshake_timeout(gpointer data) {
        auto &c = *static_cast<Client *>(data);
        c.handshake_timer = 0;
        c.server->drop(c, "did not open the bus within " + seconds_text(c.server->limits.handshake_timeout_ms), true);
        return FALSE;
    }

    static std::string seconds_text(unsigned ms) {
        char text[32];
        if (ms % 1000 == 0) std::snprintf(text, sizeof text, "%u s", ms / 1000);
        else std::snprintf(text, sizeof text, "%u ms", ms);
        return text;
    }

    static gboolean on_in(gint, GIOCondition condition, gpointer data) {
        auto &c = *static_cast<Client *>(data);
        Impl &self = *c.server;
        self.begin_batch();
        const gboolean keep = self.read_client(c);
        self.end_batch();
        (void)condition;
        return keep;
    }

    gboolean read_client(Client &c) {
        Impl &self = *this;
        char buffer[16384];
        for (int i = 0; i < kMaxReadsPerDispatch && !c.dead; ++i) {
            ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // A client that closes with data unread resets the connection: a plain goodbye.
                self.drop(c, errno == ECONNRESET ? std::string() : std::string("read failed: ") + std::strerror(errno), false);
                break;
            }
            if (n == 0) {
                self.drop(c, std::string(), false);
                break;
            }
            if (c.closing) continue;  // after a refused open, input is ignored
            std::vector<std::string> messages;
            const sc::Framer::Status status = c.framer.feed(buffer, static_cast<size_t>(n), &messages);
            for (const std::string &m : messages) {
                if (c.dead) break;
                self.handle(c, m);
            }
            if (c.dead) break;
            if (status == sc::Framer::Status::garbage) {
                self.drop(c, "sends data outside the protocol's < > messages ('" + c.framer.error_context() + "')", true);
            } else if (status == sc::Framer::Status::too_long) {
                self.drop(c, "sends a message longer than " + std::to_string(sc::kMaxMessageLength) + " characters", true);
            }
        }
        if (c.dead) {
            c.in_watch = 0;
            return FALSE;
        }
        return TRUE;
    }

    // ---- accepting ----

    // accept() found no descriptor: no more accepting (the listening socket would stay
    // readable and the loop would spin) until a client goes or the retry timer fires.
    void pause_accepting(int code) {
        if (!accept_failing) {
            accept_failing = true;
            say(std::string("cannot accept connections: ") + std::strerror(code) +
                "; accepting again when a descriptor is free");
        }
        if (listen_watch != 0) g_source_remove(listen_watch);
        listen_watch = 0;
        if (accept_retry == 0) accept_retry = g_timeout_add(kAcceptRetryMs, &Impl::on_accept_retry, this);
    }

    void resume_accepting() {
        if (accept_retry != 0) g_source_remove(accept_retry);
        accept_retry = 0;
        if (listen_watch == 0) listen_watch = g_unix_fd_add(listen_fd, G_IO_IN, &Impl::on_accept, this);
    }

    static gboolean on_accept_retry(gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->accept_retry = 0;
        self->resume_accepting();
        return FALSE;
    }

    // A new client may wait for the handshake only if there is room among those that
    // wait; otherwise the one that has waited longest goes.
    void make_room_in_handshake() {
        if (count_clients(false) < limits.max_handshakes) return;
        for (auto &c : clients) {
            if (!c->dead && c->state == Client::State::connected) {
                drop(*c, "has not opened the bus; its place goes to a new client", true);
                return;
            }
        }
    }

    static gboolean on_accept(gint, GIOCondition, gpointer data) {
        auto *self = static_cast<Impl *>(data);
        for (int i = 0; i < kMaxAcceptsPerDispatch; ++i) {
            sockaddr_storage address;
            socklen_t size = sizeof address;
            int fd = accept4(self->listen_fd, reinterpret_cast<sockaddr *>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                const int code = errno;
                if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
                    self->pause_accepting(code);
                    return FALSE;  // the watch is gone: pause_accepting() removed it
                }
                if (code == EINTR || code == ECONNABORTED) continue;
                // EAGAIN: every connection that waited is taken, the shortage is over;
                // a new one is said again.
                self->accept_failing = false;
                self->said_accepting_again = false;
                break;
            }
            if (self->accept_failing && !self->said_accepting_again) {
                // A descriptor was free for this one. Said once per shortage: while the
                // waiting connections are taken, accept() may run short again.
                self->said_accepting_again = true;
                self->say("accepting connections again");
            }
            uint16_t peer_port = 0;
            const std::string peer_host = numeric_host(reinterpret_cast<sockaddr *>(&address), size, &peer_port);
            const std::string peer = host_port(peer_host, peer_port);
            const size_t live = self->count_clients(true);
            if (live >= self->limits.max_clients) {
                const char refusal[] = "< error too many clients >";
                (void)!::send(fd, refusal, sizeof refusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                close(fd);
                self->say("client " + peer + " refused: " + std::to_string(live) + " clients already");
                continue;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto client = std::make_unique<Client>();
            client->server = self;
            client->number = self->next_number++;
            client->peer = peer;
            client->fd = fd;
            client->tokens = self->limits.burst_frames;
            client->tokens_us = g_get_monotonic_time();
            Client &c = *client;
            self->make_room_in_handshake();
            self->clients.push_back(std::move(client));
            c.in_watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &Impl::on_in, &c);
            c.handshake_timer = g_timeout_add(self->limits.handshake_timeout_ms, &Impl::on_handshake_timeout, &c);
            self->queue(c, "< hi >");
        }
        return TRUE;
    }
};

SocketcandServer::SocketcandServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketcandServer::~SocketcandServer() = default;

std::unique_ptr<SocketcandServer> SocketcandServer::listen(const std::string &host, uint16_t port, bool allow_remote,
                                                           const std::string &bus, std::string *error,
                                                           const ServerLimits &limits) {
    auto fail = [error](const std::string &text) {
        if (error) *error = text;
        return nullptr;
    };
    if (bus.empty() || bus.size() > 16 || bus.find_first_of(" <>\t\r\n") != std::string::npos) {
        return fail("bus name '" + bus + "' is not 1 to 16 characters without blanks or brackets");
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);  // ai_family 0: IPv4 or IPv6, whichever the name gives
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return fail("cannot resolve listen address '" + host + "': " + gai_strerror(rc));
    std::string numeric = numeric_host(found->ai_addr, found->ai_addrlen, nullptr);
    if (!allow_remote && !is_loopback_address(numeric)) {
        freeaddrinfo(found);
        return fail(host + " (" + numeric + ") is not a loopback address");
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(found);
        return fail(std::string("cannot open a TCP socket: ") + std::strerror(errno));
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
        const int code = errno;
        freeaddrinfo(found);
        close(fd);
        return fail("cannot listen on " + host_port(numeric, port) + ": " + std::strerror(code));
    }
    freeaddrinfo(found);
    sockaddr_storage bound;
    socklen_t size = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &size);

    auto impl = std::make_unique<Impl>();
    impl->host = numeric_host(reinterpret_cast<sockaddr *>(&bound), size, &impl->port);
    impl->bus = bus;
    impl->limits = limits;
    impl->listen_fd = fd;
    impl->listen_watch = g_unix_fd_add(fd, G_IO_IN, &Impl::on_accept, impl.get());
    return std::unique_ptr<SocketcandServer>(new SocketcandServer(std::move(impl)));
}

uint16_t SocketcandServer::port() const { return impl_->port; }
const std::string &SocketcandServer::bus() const { return impl_->bus; }
std::string SocketcandServer::address() const { return host_port(impl_->host, impl_->port); }
const std::string &SocketcandServer::host() const { return impl_->host; }
void SocketcandServer::set_frame_sink(FrameSink sink) { impl_->sink = std::move(sink); }
void SocketcandServer::set_log(Log log) { impl_->log = std::move(log); }
void SocketcandServer::broadcast(const can_frame &frame) { impl_->relay(frame, nullptr); }
void SocketcandServer::broadcast(const std::vector<can_frame> &frames) { impl_->relay_all(frames); }

size_t SocketcandServer::client_count() const {
    size_t n = 0;
    for (auto &c : impl_->clients) n += c->dead ? 0 : 1;
    return n;
}

size_t SocketcandServer::raw_client_count() const {
    size_t n = 0;
    for (auto &c : impl_->clients) n += (!c->dead && c->state == Impl::Client::State::raw) ? 1 : 0;
    return n;
}

uint64_t SocketcandServer::clients_cut_off() const { return impl_->cut_off; }

bool SocketcandServer::accepting_paused() const { return impl_->accept_retry != 0; }

}  // namespace sim
