// ferro's socketcand channel against tesk-sim as a separate process, and against
// scripted servers in a thread that break the protocol: the one line for each failure
// at open, frames both ways, problems while running, and the reconnection with its
// back-off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/child.h"
#include "tests/fixtures/free_port.h"
#include "platform/ferro/socketcand.h"
#include "tests/fixtures/test_frames.h"

namespace {

// A server that plays a script on the first connection: "say" writes, "await" reads
// until the text has come. It keeps the connection open until it is destroyed.
class ScriptedServer {
public:
    struct Step {
        bool say;
        std::string text;
    };

    explicit ScriptedServer(std::vector<Step> script, bool hang_up_at_end = false)
        : script_(std::move(script)), hang_up_(hang_up_at_end) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd_, 4);
        socklen_t size = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &size);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }

private:
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void run() {
        if (!wait_readable(listen_fd_)) return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        std::string input;
        for (const Step &step : script_) {
            if (step.say) {
                if (send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL) < 0) break;
                continue;
            }
            while (input.find(step.text) == std::string::npos && wait_readable(fd)) {
                char buffer[512];
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                input.append(buffer, static_cast<size_t>(n));
            }
            input.erase(0, input.find(step.text) + step.text.size());
        }
        while (!stop_ && !hang_up_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buffer[512];
                if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
            }
        }
        close(fd);
    }

    std::vector<Step> script_;
    bool hang_up_ = false;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A server that can go down and come back without giving up its port, and notes the
// time of every connection it accepts. Up, it does the handshake and keeps the last
// connection; down, it drops that connection and hangs up on every new one before
// "< hi >", so that each reconnection attempt of the client leaves a time stamp.
class FlakyServer {
public:
    FlakyServer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd_, 8);
        socklen_t size = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &size);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FlakyServer() {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    uint16_t port() const { return port_; }

    // Drops the connection and refuses the handshake from now on; returns the time
    // of the drop (g_get_monotonic_time, microseconds).
    int64_t go_down() {
        up_ = false;
        drop_ = true;
        while (drop_) g_usleep(1000);
        return dropped_at_;
    }
    void come_back() { up_ = true; }
    // Sends one frame on the open connection.
    void send_frame(const std::string &message) {
        std::lock_guard<std::mutex> lock(mutex_);
        outgoing_.push_back(message);
    }
    std::vector<int64_t> attempts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return attempts_;
    }
    // The first connection accepted at or after the time; 0 if none yet.
    int64_t first_attempt_after(int64_t time) const {
        for (int64_t t : attempts()) {
            if (t >= time) return t;
        }
        return 0;
    }
    size_t attempts_after(int64_t time) const {
        size_t n = 0;
        for (int64_t t : attempts()) n += t >= time;
        return n;
    }

private:
    bool read_until(int fd, const std::string &text) {
        std::string input;
        const int64_t end = g_get_monotonic_time() + 2000000;
        while (input.find(text) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (stop_ || g_get_monotonic_time() > end) return false;
            if (poll(&p, 1, 5) <= 0) continue;
            char buffer[512];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            input.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    bool say(int fd, const std::string &text) { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0; }

    void run() {
        int client = -1;
        while (!stop_) {
            if (drop_) {
                if (client >= 0) close(client);
                client = -1;
                dropped_at_ = g_get_monotonic_time();
                drop_ = false;
            }
            std::vector<std::string> out;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                out.swap(outgoing_);
            }
            for (const std::string &m : out) {
                if (client >= 0) say(client, m);
            }
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {client, POLLIN, 0}};
            if (poll(p, client >= 0 ? 2 : 1, 2) <= 0) continue;
            if (client >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buffer[512];
                if (recv(client, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
                    close(client);
                    client = -1;
                }
            }
            if (!(p[0].revents & POLLIN)) continue;
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                attempts_.push_back(g_get_monotonic_time());
            }
            if (!up_ || !say(fd, "< hi >") || !read_until(fd, "< open sim0 >") || !say(fd, "< ok >") ||
                !read_until(fd, "< rawmode >") || !say(fd, "< ok >")) {
                close(fd);
                continue;
            }
            if (client >= 0) close(client);
            client = fd;
        }
        if (client >= 0) close(client);
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> up_{true};
    std::atomic<bool> drop_{false};
    std::atomic<int64_t> dropped_at_{0};
    mutable std::mutex mutex_;
    std::vector<int64_t> attempts_;
    std::vector<std::string> outgoing_;
    std::thread thread_;
};

ScriptedServer::Step say(const std::string &t) { return {true, t}; }
ScriptedServer::Step await(const std::string &t) { return {false, t}; }
const std::vector<ScriptedServer::Step> kHandshake = {say("< hi >"), await("< open sim0 >"), say("< ok >"),
                                                      await("< rawmode >"), say("< ok >")};

ferro::SocketcandAddress at(uint16_t port, const std::string &bus = "sim0") { return {"127.0.0.1", port, bus}; }

using tesk_test::frame;

template <typename F>
bool run_until(F done, int timeout_ms = 5000) {
    const int64_t end = g_get_monotonic_time() + timeout_ms * 1000LL;
    while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(200);
    return done();
}

// Receives into lists; the handlers of a started channel.
struct Received {
    std::vector<can_frame> frames;
    std::vector<std::string> errors;
    void attach(ferro::Channel &c) {
        c.start([this](std::vector<can_frame> &b) { frames.insert(frames.end(), b.begin(), b.end()); },
                [this](const std::string &e) { errors.push_back(e); });
    }
    bool has(uint32_t id, std::vector<uint8_t> data, uint8_t flags = 0) const {
        const can_frame want = frame(id, data, flags);
        for (const can_frame &f : frames) {
            if (f.identifier == want.identifier && f.flags == want.flags && f.length == want.length &&
                std::memcmp(f.data, want.data, f.length) == 0)
                return true;
        }
        return false;
    }
    bool error_with(const std::string &text) const {
        for (auto &e : errors) {
            if (e.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST(SocketcandClient, EachFailureAtOpenIsOneLine) {
    SimChild sim;
    ASSERT_TRUE(sim.start());
    const uint16_t refused = free_tcp_port();
    ScriptedServer hello({say("< hello >")});
    ScriptedServer garbage({say("< hi >"), await("< open sim0 >"), say("Welcome!\n")});
    ScriptedServer silent({});
    ScriptedServer no_raw({say("< hi >"), await("< open sim0 >"), say("< ok >"), await("< rawmode >"),
                           say("< error rawmode not supported >")});
    ScriptedServer hangs_up({say("< hi >"), await("< open sim0 >")}, true);
    const std::string sim_at = "socketcand at 127.0.0.1:" + std::to_string(sim.port());
    const struct {
        ferro::SocketcandAddress address;
        std::string error;
    } cases[] = {
        {at(refused), "cannot connect to socketcand at 127.0.0.1:" + std::to_string(refused) + ": Connection refused"},
        {at(sim.port(), "can0"), sim_at + " refused bus 'can0': could not open bus 'can0'"},
        {at(hello.port()), "socketcand at 127.0.0.1:" + std::to_string(hello.port()) +
                               " answered '< hello >' where '< hi >' was expected"},
        {at(garbage.port()), "socketcand at 127.0.0.1:" + std::to_string(garbage.port()) +
                                 " sent data outside the protocol's < > messages: 'W'"},
        {at(silent.port()), "socketcand at 127.0.0.1:" + std::to_string(silent.port()) +
                                " did not complete the handshake within 300 ms"},
        {at(no_raw.port()), "socketcand at 127.0.0.1:" + std::to_string(no_raw.port()) +
                                " refused raw mode on bus 'sim0': rawmode not supported"},
        {at(hangs_up.port()), "socketcand at 127.0.0.1:" + std::to_string(hangs_up.port()) +
                                  " closed the connection before bus 'sim0' was open"},
        {{"no-such-host.invalid", 1, "sim0"}, "cannot resolve socketcand host 'no-such-host.invalid': "},
    };
    ferro::SocketcandTiming timing;
    timing.handshake_timeout_ms = 300;
    for (const auto &c : cases) {
        std::string error;
        EXPECT_EQ(ferro::open_socketcand(c.address, &error, timing), nullptr);
        EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error << "\nwanted: " << c.error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(SocketcandClient, FramesBothWaysThroughTeskSim) {
    SimChild sim;
    ASSERT_TRUE(sim.start(0, {"--boot-delay", "0"}));
    std::string error;
    auto a = ferro::open_socketcand(at(sim.port()), &error);
    ASSERT_NE(a, nullptr) << error;
    auto b = ferro::open_socketcand(at(sim.port()), &error);
    ASSERT_NE(b, nullptr) << error;
    EXPECT_EQ(a->name(), "sim0");
    Received ra, rb;
    ra.attach(*a);
    rb.attach(*b);

    ASSERT_TRUE(a->send(frame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}), &error)) << error;
    ASSERT_TRUE(run_until([&] { return ra.has(0x581, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}); }));
    // B saw the request and the answer, in bus order.
    ASSERT_TRUE(run_until([&] { return rb.frames.size() >= 2; }));
    EXPECT_EQ(rb.frames[0].identifier, 0x601u);
    EXPECT_EQ(rb.frames[1].identifier, 0x581u);

    ASSERT_TRUE(a->send(frame(0x1ABCDEF0, {1, 2, 3}, CAN_FLAG_EXTENDED), &error)) << error;
    ASSERT_TRUE(a->send(frame(0x00000005, {}, CAN_FLAG_EXTENDED), &error)) << error;
    EXPECT_TRUE(run_until([&] { return rb.has(0x00000005, {}, CAN_FLAG_EXTENDED); }));
    EXPECT_TRUE(rb.has(0x1ABCDEF0, {1, 2, 3}, CAN_FLAG_EXTENDED));
    EXPECT_FALSE(ra.has(0x1ABCDEF0, {1, 2, 3}, CAN_FLAG_EXTENDED)) << "no frame comes back to its sender";

    EXPECT_FALSE(a->send(frame(0x601, {}, CAN_FLAG_REMOTE), &error));
    EXPECT_EQ(error, "remote frames cannot be sent through socketcand");
    EXPECT_FALSE(a->send(frame(0x800, {}), &error));
    EXPECT_TRUE(ra.errors.empty() && rb.errors.empty());
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SocketcandClient, ReconnectsWhenTheServerComesBack) {
    SimChild sim;
    ASSERT_TRUE(sim.start(0, {"--boot-delay", "0"}));
    const uint16_t port = sim.port();
    ferro::SocketcandTiming timing;
    timing.retry_first_ms = 20;
    timing.retry_max_ms = 100;
    std::string error;
    auto channel = ferro::open_socketcand(at(port), &error, timing);
    ASSERT_NE(channel, nullptr) << error;
    Received r;
    r.attach(*channel);

    EXPECT_EQ(sim.stop(), 0);
    ASSERT_TRUE(run_until([&] { return !channel->connected(); }));
    ASSERT_TRUE(run_until([&] { return !r.errors.empty(); }));
    EXPECT_EQ(r.errors[0], "socketcand bus 127.0.0.1:" + std::to_string(port) +
                               "/sim0: socketcand at 127.0.0.1:" + std::to_string(port) +
                               " closed the connection; reconnecting");
    EXPECT_FALSE(channel->send(frame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}), &error));
    EXPECT_EQ(error, "socketcand bus 127.0.0.1:" + std::to_string(port) + "/sim0 is not connected");

    // Failed attempts meanwhile are reported once, not at every retry.
    ASSERT_TRUE(run_until([&] { return r.errors.size() >= 2; }));
    g_usleep(300000);
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[1], "socketcand bus 127.0.0.1:" + std::to_string(port) + "/sim0 still down: cannot connect to socketcand at 127.0.0.1:" + std::to_string(port) + ": Connection refused");

    ASSERT_TRUE(sim.start(port, {"--boot-delay", "0"}));
    ASSERT_TRUE(run_until([&] { return channel->connected(); }));
    EXPECT_EQ(r.errors.back(), "socketcand bus 127.0.0.1:" + std::to_string(port) + "/sim0 connected again");
    EXPECT_EQ(channel->losses(), 1u);
    ASSERT_TRUE(channel->send(frame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0}), &error)) << error;
    EXPECT_TRUE(run_until([&] { return r.has(0x581, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}); }));
}

// After a reconnection the back-off starts again at its first step: a second loss,
// however long the first outage was, is retried quickly, and "connected again" is said
// once for each reconnection, not for every message that follows it.
TEST(SocketcandClient, BackOffStartsAgainAfterAReconnection) {
    FlakyServer server;
    ferro::SocketcandTiming timing;
    timing.retry_first_ms = 20;
    timing.retry_max_ms = 5000;
    std::string error;
    auto channel = ferro::open_socketcand(at(server.port()), &error, timing);
    ASSERT_NE(channel, nullptr) << error;
    Received r;
    r.attach(*channel);
    const std::string again = "socketcand bus 127.0.0.1:" + std::to_string(server.port()) + "/sim0 connected again";
    auto count_again = [&] {
        size_t n = 0;
        for (const std::string &e : r.errors) n += e == again;
        return n;
    };
    // Frames in separate messages after a reconnection: each is a read of its own.
    auto two_frames = [&](const std::string &first, const std::string &second) {
        server.send_frame("< frame " + first + " 1.000000 01 >");
        ASSERT_TRUE(run_until([&] { return r.frames.size() >= 1; }));
        server.send_frame("< frame " + second + " 1.000000 02 >");
        ASSERT_TRUE(run_until([&] { return r.frames.size() >= 2; }));
        r.frames.clear();
    };

    // A long first outage: five refused handshakes, the first 20 ms after the loss and
    // then 40, 80, 160 and 320 ms apart, so that the back-off has grown to 640 ms when
    // the server comes back.
    const int64_t first_loss = server.go_down();
    ASSERT_TRUE(run_until([&] { return server.attempts_after(first_loss) >= 5; }));
    const std::vector<int64_t> outage = server.attempts();
    ASSERT_GE(outage.size(), 5u);
    EXPECT_GE(outage.back() - outage[outage.size() - 2], 250000) << "the back-off grows while the server is down";
    server.come_back();
    ASSERT_TRUE(run_until([&] { return channel->connected(); }));
    two_frames("181", "182");
    EXPECT_EQ(count_again(), 1u);

    // The second loss is retried at the first step again (20 ms), well before the
    // 1280 ms that the grown back-off would wait.
    const int64_t second_loss = server.go_down();
    ASSERT_TRUE(run_until([&] { return server.first_attempt_after(second_loss) != 0; }));
    const int64_t first_retry_us = server.first_attempt_after(second_loss) - second_loss;
    EXPECT_LT(first_retry_us, 600000) << "first retry after the second loss came after " << first_retry_us / 1000
                                      << " ms";
    server.come_back();
    ASSERT_TRUE(run_until([&] { return channel->connected(); }));
    two_frames("183", "184");
    EXPECT_EQ(count_again(), 2u);
    EXPECT_EQ(channel->losses(), 2u);
}

TEST(SocketcandClient, MalformedServerMessagesWhileRunning) {
    std::vector<ScriptedServer::Step> script = kHandshake;
    script.push_back(await("< send 123 0 >"));
    script.push_back(say("< frame XYZ 1.000000 00 >< frame 181 1.000000 1122 >< echo >< error 00000004 2.5 >"));
    script.push_back(await("< send 124 0 >"));
    script.push_back(say("this is not the protocol"));
    ScriptedServer server(script);
    ferro::SocketcandTiming timing;
    timing.retry_first_ms = 5000;  // no reconnection during the test
    std::string error;
    auto channel = ferro::open_socketcand(at(server.port()), &error, timing);
    ASSERT_NE(channel, nullptr) << error;
    Received r;
    r.attach(*channel);
    ASSERT_TRUE(channel->send(frame(0x123, {}), &error)) << error;
    ASSERT_TRUE(run_until([&] { return r.errors.size() >= 2 && !r.frames.empty(); }));
    EXPECT_TRUE(r.has(0x181, {0x11, 0x22}));
    EXPECT_NE(r.errors[0].find("malformed frame from socketcand at"), std::string::npos) << r.errors[0];
    EXPECT_NE(r.errors[0].find("'< frame XYZ 1.000000 00 >'"), std::string::npos) << r.errors[0];
    EXPECT_EQ(r.errors[1], "CAN error frame on 127.0.0.1:" + std::to_string(server.port()) +
                               "/sim0 (error class 0x00000004)");
    EXPECT_TRUE(channel->connected()) << "a malformed message does not end the connection";

    ASSERT_TRUE(channel->send(frame(0x124, {}), &error)) << error;
    ASSERT_TRUE(run_until([&] { return !channel->connected(); }));
    EXPECT_TRUE(r.error_with("sent data outside the protocol's < > messages: 't'; reconnecting")) << r.errors.back();
}

}  // namespace

namespace {

// Once the bus is open the channel reads at the loop's own wake-ups and leaves the
// socket out of the poll while the loop is awake anyway; a frame must still arrive
// when nothing else wakes the loop, and when something does (as the panel's tick
// does), with frames that came together in one batch.
TEST(SocketcandClient, FramesArriveWhetherOrNotSomethingElseWakesTheLoop) {
    ScriptedServer server({{true, "< hi >"},
                           {false, "< open sim0 >"},
                           {true, "< ok >"},
                           {false, "< rawmode >"},
                           {true, "< ok >"},
                           {false, "< send 001 0 >"},
                           {true, "< frame 101 1.000000 01 >"},
                           {false, "< send 002 0 >"},
                           {true, "< frame 102 1.000000 02 >< frame 103 1.000000 03 >"},
                           {false, "< send 004 0 >"},
                           {true, "< frame 104 1.000000 04 >"}});
    std::string error;
    auto channel = ferro::open_socketcand(at(server.port()), &error);
    ASSERT_NE(channel, nullptr) << error;
    std::vector<std::vector<can_frame>> batches;
    channel->start([&](std::vector<can_frame> &b) { batches.push_back(b); });
    auto delivered = [&](uint32_t id) {
        for (auto &b : batches) {
            for (auto &f : b) {
                if (f.identifier == id) return true;
            }
        }
        return false;
    };
    // Nothing else in the loop: it blocks, and the socket itself must wake it. The
    // guard's own wake-up (adding a source wakes the loop) is spent before the send.
    auto wait_blocking = [&](uint32_t id) {
        const int64_t end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
        guint guard = g_timeout_add(2000, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (!channel->send(frame(id - 0x100, {}), &error)) return false;
        while (!delivered(id) && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
        if (delivered(id)) g_source_remove(guard);  // still pending
        return delivered(id);
    };
    // A 10 ms timer below the default priority keeps the loop awake, as the tick does.
    guint tick_source = g_timeout_add_full(
        100, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    auto wait_ticking = [&](uint32_t id) {
        const int64_t end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
        while (!delivered(id) && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
        return delivered(id);
    };
    ASSERT_TRUE(channel->send(frame(0x001, {}), &error)) << error;
    int64_t t0 = g_get_monotonic_time();
    ASSERT_TRUE(wait_ticking(0x101));
    EXPECT_LT(g_get_monotonic_time() - t0, 500 * 1000);
    const size_t before = batches.size();
    ASSERT_TRUE(channel->send(frame(0x002, {}), &error)) << error;
    t0 = g_get_monotonic_time();
    ASSERT_TRUE(wait_ticking(0x103));
    EXPECT_LT(g_get_monotonic_time() - t0, 500 * 1000);
    ASSERT_EQ(batches.size(), before + 1) << "two frames that came together are one batch";
    EXPECT_EQ(batches.back().size(), 2u);
    g_source_remove(tick_source);

    // Now nothing else is in the loop: it blocks, and the socket itself must wake it.
    t0 = g_get_monotonic_time();
    ASSERT_TRUE(wait_blocking(0x104)) << error;
    EXPECT_LT(g_get_monotonic_time() - t0, 500 * 1000);
}

}  // namespace
