// tesk-gateway run as a child process: on files it is given that are no regular files
// each is one line on stderr and exit status 2 at once, before the recording is made;
// a SIGTERM ends it within a second, also while the broker has stopped reading, and a
// SIGTERM or SIGINT while the broker is being reached ends the start.
#include <gtest/gtest.h>
#include <glib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fixtures/child_run.h"
#include "tests/fixtures/stalled_broker.h"
#include "tests/fixtures/temp_dir.h"

namespace {

struct GatewayRun {
    int status = -1;  // -1: did not exit by itself (killed by the alarm)
    std::vector<std::string> err_lines;
    int64_t took_us = 0;
};

// In the child: a run that blocks for good is ended by SIGALRM instead of holding the test.
void alarm_in_ten_seconds(gpointer) { alarm(10); }

GatewayRun gateway(const std::vector<std::string> &args) {
    std::vector<std::string> argv{TESK_GATEWAY_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const int64_t start = g_get_monotonic_time();
    const ChildRun child = run_child(argv, nullptr, alarm_in_ten_seconds, G_SPAWN_STDOUT_TO_DEV_NULL);
    return {child.status, child.err_lines(), g_get_monotonic_time() - start};
}

TEST(GatewayProcess, AnMqttFileThatIsNoRegularFileIsOneLineAndStatusTwoAtOnce) {
    TempDir tmp;
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would wait for good
    const std::string log = tmp.file("bus.log");
    write_file(log, "(1000.000000) can0 181#0102 R\n");
    const std::string ca = tmp.file("ca.crt");
    write_file(ca, "not read before the connection\n");
    const std::string record = tmp.file("values.csv");
    const std::vector<std::string> base = {"--bus",   "replay:" + log, "--eds", TESK_MODULE_EDS, "--mqtt",
                                           "127.0.0.1:1", "--topic", "lab/crate1", "--record", record};
    const std::string no_password = " is no regular file of at most 4 KiB";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--user", "crate1", "--password-file", fifo}, "password file " + fifo + no_password},
        {{"--user", "crate1", "--password-file", "/dev/null"}, "password file /dev/null" + no_password},
        {{"--user", "crate1", "--password-file", tmp.path()}, "password file " + tmp.path() + no_password},
        {{"--cafile", fifo}, "cannot read --cafile " + fifo + ": not a regular file"},
        {{"--cafile", "/dev/null"}, "cannot read --cafile /dev/null: not a regular file"},
        {{"--cafile", tmp.path()}, "cannot read --cafile " + tmp.path() + ": is a directory"},
        {{"--cafile", ca, "--cert", fifo, "--key", ca}, "cannot read --cert " + fifo + ": not a regular file"},
        {{"--cafile", ca, "--cert", ca, "--key", fifo}, "cannot read --key " + fifo + ": not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const GatewayRun run = gateway(args);
        EXPECT_EQ(run.status, 2) << "ended by itself";
        EXPECT_LT(run.took_us, 5 * G_USEC_PER_SEC);
        EXPECT_EQ(run.err_lines, std::vector<std::string>{"tesk-gateway: " + c.line});
        EXPECT_FALSE(file_exists(record)) << "refused before the recording is made";
    }
}

// In the child: stderr into the file named by data; the alarm ends a run that hangs.
void stderr_to_file(gpointer data) {
    const int fd = open(static_cast<const char *>(data), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) dup2(fd, 2);
    alarm(60);
}

TEST(GatewayProcess, SigtermEndsTheRunWithinASecondWhileTheBrokerHasStoppedReading) {
    TempDir tmp;
    StalledBroker broker;
    ASSERT_NE(broker.port(), 0);
    const std::string log = tmp.file("pdos.log");
    write_file(log, pdo_flood_log(100000));  // 10 s of the bus
    const std::string err = tmp.file("err.txt");
    const std::string bus = "replay:" + log;
    const std::string mqtt = broker.address();
    std::vector<gchar *> argv{const_cast<gchar *>(TESK_GATEWAY_EXE), const_cast<gchar *>("--bus"),
                              const_cast<gchar *>(bus.c_str()),      const_cast<gchar *>("--eds"),
                              const_cast<gchar *>(TESK_MODULE_EDS),  const_cast<gchar *>("--mqtt"),
                              const_cast<gchar *>(mqtt.c_str()),     const_cast<gchar *>("--topic"),
                              const_cast<gchar *>("lab/crate1"),     const_cast<gchar *>("--rate"),
                              const_cast<gchar *>("1000"),           nullptr};
    GPid pid = 0;
    GError *error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr,
                              GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), stderr_to_file,
                              const_cast<char *>(err.c_str()), &pid, &error))
        << error->message;
    // The socket fills up: what the gateway writes stays in it.
    ASSERT_TRUE(broker.wait_until_stalled(20000)) << read_file(err);
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "running";
    const int64_t sent = g_get_monotonic_time();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const int64_t took = g_get_monotonic_time() - sent;
    g_spawn_close_pid(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by itself, not by the alarm";
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(err);
    // Without a bound the DISCONNECT waits behind the full socket until the keep-alive
    // (30 s) gives up on the broker.
    EXPECT_LT(took, 2 * G_USEC_PER_SEC) << "SIGTERM ends the run within about a second";
    EXPECT_NE(read_file(err).find("tesk-gateway: the broker did not take the last messages within 600 ms: "
                                  "connection dropped; its last will says offline\n"),
              std::string::npos)
        << read_file(err);
}

// Starts tesk-gateway on `broker` with stderr into err; the caller reaps it.
GPid spawn_gateway(const std::string &bus, const StalledBroker &broker, const std::string &err) {
    const std::string mqtt = broker.address();
    std::vector<gchar *> argv{const_cast<gchar *>(TESK_GATEWAY_EXE), const_cast<gchar *>("--bus"),
                              const_cast<gchar *>(bus.c_str()),      const_cast<gchar *>("--eds"),
                              const_cast<gchar *>(TESK_MODULE_EDS),  const_cast<gchar *>("--mqtt"),
                              const_cast<gchar *>(mqtt.c_str()),     const_cast<gchar *>("--topic"),
                              const_cast<gchar *>("lab/crate1"),     nullptr};
    GPid pid = 0;
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), stderr_to_file,
                       const_cast<char *>(err.c_str()), &pid, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return 0;
    }
    return pid;
}

TEST(GatewayProcess, ASignalEndsTheStartWithinASecondWhileTheBrokerDoesNotAnswer) {
    // The connect waits up to 5 s for the CONNACK; the TCP connect to a broker whose
    // SYNs go unanswered would wait minutes.
    TempDir tmp;
    const std::string log = tmp.file("bus.log");
    write_file(log, "(1000.000000) can0 181#0102 R\n");
    const std::string err = tmp.file("err.txt");
    const struct {
        BrokerStall stall;
        int signal_number;
        const char *what;
    } cases[] = {
        {BrokerStall::before_accept, SIGTERM, "the TCP connect pending, SIGTERM"},
        {BrokerStall::before_connack, SIGTERM, "the CONNACK awaited, SIGTERM"},
        {BrokerStall::before_connack, SIGINT, "the CONNACK awaited, SIGINT"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StalledBroker broker(c.stall);
        ASSERT_NE(broker.port(), 0);
        const GPid pid = spawn_gateway("replay:" + log, broker, err);
        ASSERT_NE(pid, 0);
        if (c.stall == BrokerStall::before_connack) {
            ASSERT_TRUE(broker.wait_for_connect(10000)) << read_file(err);
        } else {
            g_usleep(300 * 1000);
        }
        ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still waiting for the broker";
        const int64_t sent = g_get_monotonic_time();
        ASSERT_EQ(kill(pid, c.signal_number), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const int64_t took = g_get_monotonic_time() - sent;
        g_spawn_close_pid(pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by itself, not by the signal or the alarm";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_LT(took, 2 * G_USEC_PER_SEC) << "the signal ends the start within about a second";
        EXPECT_EQ(read_file(err), "") << "an asked-for end, no error";
    }
}

}  // namespace
