// tesk-sim's own work per wake-up: the frame messages it sends, the epoll
// wait of its main loop, and the crate's one clock.
#include <gtest/gtest.h>

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fixtures/peer.h"
#include "platform/ferro/socketcand_codec.h"
#include "sim/program/loop_poll.h"
#include "sim/program/module_driver.h"
#include "sim/program/socketcand_server.h"

namespace {

can_frame frame(uint32_t id, uint8_t flags, std::vector<uint8_t> data, uint8_t length_field = 0xFF) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.flags = flags;
    for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
    f.length = length_field != 0xFF ? length_field : static_cast<uint8_t>(data.size());
    return f;
}

// A GLib main loop waiting in epoll_wait, with a helper to run it until a condition.
class EpollLoop : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim::use_epoll_in_main_loop(&error)) << error;
    }

    template <typename Done>
    bool run_until(Done done, int ms = 2000) {
        const int64_t end = g_get_monotonic_time() + ms * 1000LL;
        while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(200);
        return done();
    }

    struct Seen {
        int calls = 0;
        unsigned conditions = 0;
    };

    static gboolean on_fd(gint, GIOCondition condition, gpointer data) {
        auto *seen = static_cast<Seen *>(data);
        ++seen->calls;
        seen->conditions |= condition;
        return G_SOURCE_REMOVE;
    }
};

TEST_F(EpollLoop, ReportsReadableWritableAndHangUpAsPollDoes) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    // Two watches on one descriptor, input and output: each gets its own condition.
    Seen in, out;
    g_unix_fd_add(pair[0], G_IO_IN, on_fd, &in);
    g_unix_fd_add(pair[0], G_IO_OUT, on_fd, &out);
    EXPECT_TRUE(run_until([&] { return out.calls == 1; }));
    EXPECT_EQ(out.conditions & G_IO_OUT, unsigned(G_IO_OUT));
    EXPECT_EQ(in.calls, 0) << "nothing was written yet";
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_TRUE(run_until([&] { return in.calls == 1; }));
    EXPECT_EQ(in.conditions, unsigned(G_IO_IN));

    // The peer goes: a watch for input hears the hang-up.
    char c;
    ASSERT_EQ(read(pair[0], &c, 1), 1);
    Seen hup;
    g_unix_fd_add(pair[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_fd, &hup);
    close(pair[1]);
    EXPECT_TRUE(run_until([&] { return hup.calls == 1; }));
    EXPECT_NE(hup.conditions & (G_IO_HUP | G_IO_IN), 0u);
    sim::forget_polled_descriptor(pair[0]);
    close(pair[0]);
}

// A descriptor closed and its number given to a new file between two waits: the new
// file is watched, not the one epoll had registered.
TEST_F(EpollLoop, ADescriptorNumberUsedAgainIsWatchedAfresh) {
    int first[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, first), 0);
    Seen old_one;
    const guint watch = g_unix_fd_add(first[0], G_IO_IN, on_fd, &old_one);
    run_until([] { return false; }, 30);  // registered with epoll
    g_source_remove(watch);
    sim::forget_polled_descriptor(first[0]);
    const int number = first[0];
    close(first[0]);
    close(first[1]);

    int second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, second), 0);
    ASSERT_TRUE(second[0] == number || second[1] == number) << "the kernel gives the lowest free numbers";
    const int watched = second[0] == number ? second[0] : second[1];
    const int other = watched == second[0] ? second[1] : second[0];
    Seen new_one;
    g_unix_fd_add(watched, G_IO_IN, on_fd, &new_one);
    ASSERT_EQ(write(other, "x", 1), 1);
    EXPECT_TRUE(run_until([&] { return new_one.calls == 1; }));
    EXPECT_EQ(old_one.calls, 0);
    sim::forget_polled_descriptor(watched);
    close(second[0]);
    close(second[1]);
}

// The server under the epoll wait: clients come and go (their descriptor numbers come
// back), and each new one is served.
TEST_F(EpollLoop, TheServerServesClientsThatTakeTheNumbersOfOnesGone) {
    std::string error;
    auto server = sim::SocketcandServer::listen("127.0.0.1", 0, false, "sim0", &error);
    ASSERT_NE(server, nullptr) << error;
    std::vector<can_frame> to_module;
    server->set_frame_sink([&](const can_frame &f) { to_module.push_back(f); });
    for (int round = 0; round < 3; ++round) {
        auto client = std::make_unique<Peer>(server->port());
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->open_raw()) << "round " << round;
        client->send("< send 123 1 " + std::to_string(round) + "0 >");
        client->send("< echo >");
        EXPECT_EQ(client->next(), "echo") << "round " << round;
        ASSERT_EQ(to_module.size(), static_cast<size_t>(round + 1));
        server->broadcast(std::vector<can_frame>{frame(0x181, 0, {1}), frame(0x281, 0, {2})});
        EXPECT_EQ(client->next().compare(0, 10, "frame 181 "), 0) << "round " << round;
        EXPECT_EQ(client->next().compare(0, 10, "frame 281 "), 0) << "round " << round;
        client.reset();
        EXPECT_TRUE(run_until([&] { return server->client_count() == 0; })) << "round " << round;
    }
}

// A batch from the module reaches a raw-mode client as the codec writes each frame
// message, each with a blank before it (the character python-can's client drops after
// a read), and all with the one time stamp of the batch, the time of day.
TEST_F(EpollLoop, ABatchGoesOutAsFrameMessagesEachAfterABlankWithOneTimeStamp) {
    std::string error;
    auto server = sim::SocketcandServer::listen("127.0.0.1", 0, false, "sim0", &error);
    ASSERT_NE(server, nullptr) << error;
    Peer client(server->port());
    ASSERT_TRUE(client.open_raw());
    client.forget_received();
    const std::vector<can_frame> batch = {frame(0x181, 0, {0x01, 0x23}), frame(0x1ABCDEF0, CAN_FLAG_EXTENDED, {}),
                                          frame(0x701, 0, {0x05})};
    const int64_t before = g_get_real_time();
    server->broadcast(batch);
    std::vector<std::string> messages;
    for (size_t i = 0; i < batch.size(); ++i) messages.push_back(client.next());
    const int64_t after = g_get_real_time();

    can_frame got;
    int64_t stamp = 0;
    ASSERT_TRUE(ferro::socketcand::parse_frame(ferro::socketcand::split_message(messages[0]), &got, &stamp, &error))
        << messages[0] << ": " << error;
    // The stamp is read back to the microsecond, so it lies between the two readings of
    // the clock.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    std::string expected;
    for (const can_frame &f : batch) {
        expected += ' ';
        ferro::socketcand::append_frame_message(&expected, f, stamp);
    }
    EXPECT_EQ(client.received(), expected);
}

// The modules of a crate share one clock: frames that fall due at the same module time
// reach the output in one batch, and never before they are due.
TEST(ModuleDriver, ACratesFramesDueTogetherGoOutTogetherAndNotEarly) {
    struct Batch {
        int64_t at_us;
        std::vector<uint32_t> ids;
    };
    std::vector<Batch> batches;
    sim::ModuleDriver driver([&](const std::vector<can_frame> &frames) {
        Batch b{g_get_monotonic_time(), {}};
        for (const can_frame &f : frames) b.ids.push_back(f.identifier);
        batches.push_back(b);
    });
    sim::ModuleConfig config;
    config.boot_delay_ms = 30;
    for (uint8_t node : {1, 2, 3}) {
        config.node_id = node;
        driver.add(config, sim::Faults());
    }
    const auto wait_for = [&](size_t n) {
        const int64_t end = g_get_monotonic_time() + 2000000;
        while (batches.size() < n && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
        return batches.size() >= n;
    };

    const int64_t started = g_get_monotonic_time();
    driver.start();
    ASSERT_TRUE(wait_for(1));
    EXPECT_EQ(batches[0].ids, (std::vector<uint32_t>{0x701, 0x702, 0x703})) << "the boot-ups, in one batch";
    EXPECT_GE(batches[0].at_us - started, 30000) << "not before the boot delay";

    // Reset node to all: every module boots again, together, a boot delay later.
    const int64_t reset = g_get_monotonic_time();
    driver.receive(frame(0x000, 0, {0x81, 0x00}));
    ASSERT_TRUE(wait_for(2));
    EXPECT_EQ(batches[1].ids, (std::vector<uint32_t>{0x701, 0x702, 0x703}));
    EXPECT_GE(batches[1].at_us - reset, 29000) << "the reset counts from the whole millisecond it fell in";
}

}  // namespace
