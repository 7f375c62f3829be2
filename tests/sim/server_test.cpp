// tesk-sim's socketcand server in this process, with raw TCP peers: the protocol's
// session, the bus between several clients and the module, and the clients that are
// cut off without harm to the others.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/peer.h"
#include "platform/ferro/socketcand_codec.h"
#include "sim/program/socketcand_server.h"

namespace {

class ServerTest : public testing::Test {
protected:
    void listen(const sim::ServerLimits &limits = sim::ServerLimits()) {
        std::string error;
        server = sim::SocketcandServer::listen("127.0.0.1", 0, false, "sim0", &error, limits);
        ASSERT_NE(server, nullptr) << error;
        ASSERT_NE(server->port(), 0);
        server->set_frame_sink([this](const can_frame &f) { to_module.push_back(f); });
        server->set_log([this](const std::string &line) { log.push_back(line); });
    }

    std::unique_ptr<Peer> raw_peer() {
        auto p = std::make_unique<Peer>(server->port());
        EXPECT_TRUE(p->connected());
        EXPECT_TRUE(p->open_raw());
        return p;
    }

    // A frame reaches the module, and a module frame reaches this raw client: the bus works.
    void expect_bus_works(Peer &client, const std::string &id) {
        const size_t before = to_module.size();
        client.send("< send " + id + " 1 AA >");
        client.send("< echo >");
        std::string m;
        do m = client.next();  // frames broadcast earlier may still be on their way
        while (m.compare(0, 6, "frame ") == 0);
        EXPECT_EQ(m, "echo");
        ASSERT_EQ(to_module.size(), before + 1);
        can_frame f{};
        f.identifier = 0x701;
        f.length = 1;
        server->broadcast(f);
        do m = client.next();
        while (m.compare(0, 10, "frame 181 ") == 0);
        EXPECT_EQ(m.compare(0, 10, "frame 701 "), 0) << m;
    }

    std::unique_ptr<sim::SocketcandServer> server;
    std::vector<can_frame> to_module;
    std::vector<std::string> log;
};

TEST_F(ServerTest, SessionFollowsTheDaemon) {
    listen();
    Peer p(server->port());
    EXPECT_EQ(p.next(), "hi");
    p.send("< rawmode >");  // before open: not a command of this state
    EXPECT_EQ(p.next(), "error unknown command");
    p.send("< echo >");
    EXPECT_EQ(p.next(), "echo");
    p.send("< open sim0 >");
    EXPECT_EQ(p.next(), "ok");
    p.send("<controlmode>");
    EXPECT_EQ(p.next(), "error mode not supported by this server");
    p.send("< rawmode >");
    EXPECT_EQ(p.next(), "ok");
    p.send("< bogus 1 2 >");
    EXPECT_EQ(p.next(), "error unknown command");
    p.send("< send 123 2 1 >");  // malformed send: dropped without an answer, as the daemon does
    p.send("< echo >");
    EXPECT_EQ(p.next(), "echo");
    EXPECT_TRUE(to_module.empty());
    EXPECT_EQ(server->raw_client_count(), 1u);

    Peer wrong(server->port());
    EXPECT_EQ(wrong.next(), "hi");
    wrong.send("< open can0 >");
    EXPECT_EQ(wrong.next(), "error could not open bus 'can0'");
    EXPECT_TRUE(wrong.closed_by_server());
}

// python-can's client takes the answer to "< rawmode >" with one recv() and wants
// exactly "< ok >": on a busy bus the first frames must not share its write. The module
// puts a frame on the bus before every turn of the loop, and the client reads a moment
// after each turn, as a client busy with its own send would.
TEST_F(ServerTest, RawModesOkIsAWriteOfItsOwnOnABusyBus) {
    listen();
    Peer p(server->port());
    ASSERT_EQ(p.next(), "hi");
    p.send("< open sim0 >");
    ASSERT_EQ(p.next(), "ok");
    p.send("< rawmode >");
    can_frame f{};
    f.identifier = 0x181;
    f.length = 1;
    std::string first;
    const int64_t end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (first.empty() && g_get_monotonic_time() < end) {
        server->broadcast(f);
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(2000);
        first = p.read_once();
    }
    EXPECT_EQ(first, "< ok >");
    EXPECT_EQ(p.next(), "ok");
    // The frames held back meanwhile follow.
    server->broadcast(f);
    const std::string m = p.next();
    EXPECT_EQ(m.compare(0, 10, "frame 181 "), 0) << m;
}

TEST_F(ServerTest, FramesGoToTheModuleAndEveryOtherClient) {
    listen();
    auto a = raw_peer();
    auto b = raw_peer();
    Peer c(server->port());  // opened, but left in BCM mode: no frames for it
    ASSERT_EQ(c.next(), "hi");
    c.send("< open sim0 >");
    ASSERT_EQ(c.next(), "ok");

    a->send("< send 601 8 40 00 10 00 00 00 00 00 >");
    std::string m = b->next();
    ASSERT_EQ(m.compare(0, 10, "frame 601 "), 0) << m;
    EXPECT_EQ(m.substr(m.rfind(' ') + 1), "4000100000000000");
    a->send("< echo >");
    EXPECT_EQ(a->next(), "echo") << "a client does not get its own frame back";
    c.send("< echo >");
    EXPECT_EQ(c.next(), "echo") << "a client in BCM mode gets no frames";
    ASSERT_EQ(to_module.size(), 1u);
    EXPECT_EQ(to_module[0].identifier, 0x601u);
    EXPECT_EQ(to_module[0].length, 8);

    // send works in BCM mode too; its frame reaches both raw clients and the module.
    c.send("< send 1ABCDEF0 2 1 2 >");
    EXPECT_EQ(a->next(), b->next());
    ASSERT_EQ(to_module.size(), 2u);
    EXPECT_EQ(to_module[1].flags, CAN_FLAG_EXTENDED);

    can_frame f{};
    f.identifier = 0x181;
    f.length = 2;
    f.data[0] = 0x12;
    f.data[1] = 0x34;
    server->broadcast(f);
    for (Peer *p : {a.get(), b.get()}) {
        m = p->next();
        EXPECT_EQ(m.compare(0, 10, "frame 181 "), 0) << m;
        EXPECT_EQ(m.substr(m.rfind(' ') + 1), "1234");
    }
    c.send("< echo >");
    EXPECT_EQ(c.next(), "echo");
}

TEST_F(ServerTest, MisbehavingClientsAreCutOffAndTheBusGoesOn) {
    const struct {
        const char *name;
        std::function<void(sim::ServerLimits *)> limits;
        std::function<void(Peer &, Peer &, sim::SocketcandServer &)> misbehave;
        const char *line;
        int receive_buffer;
    } cases[] = {
        {"garbage", [](sim::ServerLimits *) {}, [](Peer &p, Peer &, sim::SocketcandServer &) { p.send("GET / HTTP/1.1\r\n"); },
         "cut off: sends data outside the protocol's < > messages ('G')", 0},
        {"endless message", [](sim::ServerLimits *) {},
         [](Peer &p, Peer &, sim::SocketcandServer &) { p.send("< send " + std::string(5000, '1')); },
         "cut off: sends a message longer than 256 characters", 0},
        {"malformed messages", [](sim::ServerLimits *l) { l->max_bad_messages = 3; },
         [](Peer &p, Peer &, sim::SocketcandServer &) {
             for (int i = 0; i < 4; ++i) p.send("< send 123 >");
         },
         "cut off: keeps sending malformed messages", 0},
        {"flood",
         [](sim::ServerLimits *l) {
             l->max_frames_per_second = 50;
             l->burst_frames = 20;
         },
         [](Peer &p, Peer &, sim::SocketcandServer &) {
             std::string burst;
             for (int i = 0; i < 40; ++i) burst += "< send 123 1 01 >";
             p.send(burst);
         },
         "cut off: floods the bus (more than 50 frames per second)", 0},
        {"not reading", [](sim::ServerLimits *l) { l->max_output_bytes = 65536; },
         [](Peer &, Peer &healthy, sim::SocketcandServer &s) {
             can_frame f{};
             f.identifier = 0x181;
             f.length = 8;
             // The kernel's socket buffers take some first; then the server's own bound.
             for (int i = 0; i < 1000000 && s.clients_cut_off() == 0; ++i) {
                 s.broadcast(f);
                 if (i % 8 == 0) {
                     g_main_context_iteration(nullptr, FALSE);
                     healthy.drain();  // the other client keeps reading
                 }
             }
         },
         "cut off: stops reading (", 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ServerLimits limits;
        c.limits(&limits);
        listen(limits);
        auto healthy = raw_peer();
        auto victim = std::make_unique<Peer>(server->port(), c.receive_buffer);
        ASSERT_TRUE(victim->open_raw());
        const size_t frames_before = to_module.size();
        c.misbehave(*victim, *healthy, *server);
        EXPECT_TRUE(victim->closed_by_server());
        EXPECT_EQ(server->clients_cut_off(), 1u);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].compare(0, 7, "client "), 0) << log[0];
        EXPECT_NE(log[0].find(c.line), std::string::npos) << log[0];
        EXPECT_LE(to_module.size() - frames_before, 20u);
        EXPECT_EQ(server->client_count(), 1u);
        expect_bus_works(*healthy, "123");
        victim.reset();
        healthy.reset();
        server.reset();
        log.clear();
        to_module.clear();
    }
}

// The flood limit is a rate: frames spread over time at twice the limit get the client
// cut off, frames just below it never do. Each frame goes in a write of its own, and
// the sender never catches up after a late wake-up, so a busy machine only slows it.
TEST_F(ServerTest, FloodLimitTellsARateAboveTheLimitFromOneBelow) {
    const struct {
        const char *name;
        int interval_ms;
        int frames;  // at most
        bool cut_off;
    } cases[] = {
        {"100 frames per second", 10, 100, true},
        {"45 frames per second", 22, 30, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ServerLimits limits;
        limits.max_frames_per_second = 50;
        limits.burst_frames = 5;
        listen(limits);
        auto client = raw_peer();
        int sent = 0;
        while (sent < c.frames && server->clients_cut_off() == 0) {
            client->send("< send 123 1 01 >");
            ++sent;
            const int64_t next = g_get_monotonic_time() + c.interval_ms * 1000LL;
            while (g_get_monotonic_time() < next) {
                g_main_context_iteration(nullptr, FALSE);
                g_usleep(500);
            }
        }
        if (c.cut_off) {
            EXPECT_TRUE(client->closed_by_server());
            EXPECT_EQ(server->clients_cut_off(), 1u);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_NE(log[0].find("cut off: floods the bus (more than 50 frames per second)"), std::string::npos)
                << log[0];
            // The burst and the limit's share of the time it took: far from every frame.
            EXPECT_LT(sent, 40);
        } else {
            client->send("< echo >");
            EXPECT_EQ(client->next(), "echo");
            EXPECT_EQ(server->clients_cut_off(), 0u);
            EXPECT_TRUE(log.empty()) << log[0];
            EXPECT_EQ(to_module.size(), size_t(c.frames));
        }
        client.reset();
        server.reset();
        log.clear();
        to_module.clear();
    }
}

TEST_F(ServerTest, ClientsBeyondTheLimitAreTurnedAway) {
    sim::ServerLimits limits;
    limits.max_clients = 2;
    listen(limits);
    auto a = raw_peer();
    auto b = raw_peer();
    Peer c(server->port());
    EXPECT_EQ(c.next(), "error too many clients");
    EXPECT_TRUE(c.closed_by_server());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("refused: 2 clients already"), std::string::npos) << log[0];
    a.reset();  // a place comes free once the server has seen the close
    const int64_t end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (server->client_count() > 1 && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
    Peer d(server->port());
    EXPECT_TRUE(d.open_raw());
}

// Clients that connect and never open the bus hold no place among those that did: a
// new client gets in while they wait, the longest waiting makes room when the
// handshake's places are all taken, and each is cut off when its time is up.
TEST_F(ServerTest, ClientsThatNeverOpenTheBusKeepNobodyOut) {
    sim::ServerLimits limits;
    limits.max_clients = 3;
    limits.max_handshakes = 3;
    limits.handshake_timeout_ms = 600;
    listen(limits);
    std::vector<std::unique_ptr<Peer>> silent;
    // Their time runs from the moment each was accepted: taken before the first connects,
    // this is never later than that.
    const int64_t silent_since = g_get_monotonic_time();
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<Peer>(server->port()));
        ASSERT_EQ(silent.back()->next(), "hi");
    }
    auto a = raw_peer();  // the handshake's places are full: the oldest silent one goes
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("cut off: has not opened the bus; its place goes to a new client"), std::string::npos)
        << log[0];
    EXPECT_TRUE(silent[0]->closed_by_server());
    auto b = raw_peer();
    auto c = raw_peer();
    EXPECT_EQ(server->raw_client_count(), 3u);
    Peer d(server->port());  // three have opened the bus: that is the limit
    EXPECT_EQ(d.next(), "error too many clients");
    EXPECT_TRUE(d.closed_by_server());

    for (size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->closed_by_server(3000)) << i;
    EXPECT_GE(g_get_monotonic_time() - silent_since, 600 * 1000);
    size_t timed_out = 0;
    for (const std::string &line : log) timed_out += line.find("cut off: did not open the bus within 600 ms") != std::string::npos;
    EXPECT_EQ(timed_out, 2u);
    EXPECT_EQ(server->clients_cut_off(), 3u);
    // Those that opened the bus are past the handshake's time and still served.
    for (Peer *p : {a.get(), b.get(), c.get()}) expect_bus_works(*p, "123");
}

// Two clients in the handshake, one place: the first to open the bus has it.
TEST_F(ServerTest, TheLastPlaceGoesToTheFirstClientToOpenTheBus) {
    sim::ServerLimits limits;
    limits.max_clients = 1;
    listen(limits);
    Peer first(server->port());
    Peer second(server->port());
    ASSERT_EQ(first.next(), "hi");
    ASSERT_EQ(second.next(), "hi");
    second.send("< open sim0 >");
    EXPECT_EQ(second.next(), "ok");
    first.send("< open sim0 >");
    EXPECT_EQ(first.next(), "error too many clients");
    EXPECT_TRUE(first.closed_by_server());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("refused: 1 clients already"), std::string::npos) << log[0];
    second.send("< echo >");
    EXPECT_EQ(second.next(), "echo");
}

TEST(ServerAddress, LoopbackOnlyUnlessAllowed) {
    const struct {
        const char *host;
        bool loopback;
    } cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true},     {"::1", true},       {"::ffff:127.0.0.1", true},
                 {"0.0.0.0", false},  {"192.168.1.10", false}, {"::", false},       {"128.0.0.1", false},
                 {"localhost", false}};  // numeric text only
    for (const auto &c : cases) EXPECT_EQ(sim::is_loopback_address(c.host), c.loopback) << c.host;

    std::string error;
    EXPECT_EQ(sim::SocketcandServer::listen("0.0.0.0", 0, false, "sim0", &error), nullptr);
    EXPECT_EQ(error, "0.0.0.0 (0.0.0.0) is not a loopback address");
    EXPECT_EQ(sim::SocketcandServer::listen("localhost", 0, false, "a b", &error), nullptr);
    EXPECT_NE(error.find("bus name 'a b'"), std::string::npos) << error;
    auto server = sim::SocketcandServer::listen("localhost", 0, false, "sim0", &error);
    ASSERT_NE(server, nullptr) << error;  // a name that resolves to loopback is fine
    EXPECT_EQ(server->address().compare(0, 10, "127.0.0.1:") == 0 || server->address().compare(0, 5, "[::1]") == 0,
              true)
        << server->address();
}

}  // namespace
