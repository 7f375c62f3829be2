// tesk-sim as a child process: one line and exit status 2 for every bad start, --help,
// and a clean exit on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/child.h"
#include "tests/fixtures/child_run.h"
#include "tests/fixtures/temp_dir.h"

namespace {

TEST(TeskSimProcess, BadStartsAreOneLineAndStatusTwo) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{}, "tesk-sim: no bus: give --listen HOST:PORT or --bus BUS (try 'tesk-sim --help')\n"},
        {{"--listen", "127.0.0.1:0", "--node-id", "200"},
         "tesk-sim: invalid --node-id '200': give a number from 1 to 127 (try 'tesk-sim --help')\n"},
        {{"--listen", "0.0.0.0:0"},
         "tesk-sim: 0.0.0.0 (0.0.0.0) is not a loopback address: add --allow-remote to serve the bus to other "
         "machines\n"},
        {{"--bus", "socketcan:nosuchcan0"}, "tesk-sim: no such CAN interface: nosuchcan0\n"},
        {{"--bus", "socketcand:127.0.0.1"},
         "tesk-sim: invalid --bus 'socketcand:127.0.0.1': no bus name: give HOST:PORT/BUS, e.g. "
         "127.0.0.1:29536/can0\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {TESK_SIM_EXE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildRun r = run_child(args);
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "");
    }
    // The port is taken: the second server cannot listen on it.
    SimChild first;
    ASSERT_TRUE(first.start());
    ChildRun r = run_child({TESK_SIM_EXE, "--listen", "127.0.0.1:" + std::to_string(first.port())});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tesk-sim: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                         ": Address already in use\n");

    r = run_child({TESK_SIM_EXE, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.compare(0, 17, "Usage:\n  tesk-sim"), 0) << r.out;
    for (const char *option : {"--listen=HOST:PORT", "--node-id=N", "--abort=INDEX:SUB[:CODE]", "--version"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");

    r = run_child({TESK_SIM_EXE, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.compare(0, 9, "tesk-sim "), 0) << r.out;
    EXPECT_EQ(r.err, "");

    r = run_child({TESK_SIM_EXE, "--listen", "127.0.0.1:0", "--silent-sdo=yes"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tesk-sim: option '--silent-sdo' takes no value (try 'tesk-sim --help')\n");
}

TEST(TeskSimProcess, EndsCleanlyOnSigintAndSigterm) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        gint out = -1;
        const GPid pid = start_child({TESK_SIM_EXE, "--listen", "127.0.0.1:0"}, nullptr, nullptr, G_SPAWN_DEFAULT, &out);
        ASSERT_NE(pid, 0);
        char line[128];
        ASSERT_GT(read(out, line, sizeof line), 0);  // it is listening: the signal handlers are in place
        close(out);
        kill(pid, signal_number);
        EXPECT_EQ(wait_child(pid), 0) << "signal " << signal_number;
    }
}

// User plus system time of a child, in seconds (/proc/PID/stat, clock ticks).
double cpu_seconds(GPid pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A TCP connection to the loopback port, connected without waiting: the server's
// backlog takes it whether or not the server accepts it.
int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

// What arrives on fd within timeout_ms, appended to *text, until `until` is in it.
bool read_until(int fd, std::string *text, const std::string &until, int timeout_ms) {
    const int64_t end = g_get_monotonic_time() + timeout_ms * 1000LL;
    while (text->find(until) == std::string::npos) {
        const int64_t left = (end - g_get_monotonic_time()) / 1000;
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        text->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// With 32 descriptors and more clients than fit, accept() fails with EMFILE while
// connections wait in the backlog: tesk-sim says so once, sleeps instead of spinning on
// the readable listening socket, and serves a new client once descriptors are free.
TEST(TeskSimProcess, OutOfDescriptorsItWaitsWithoutSpinning) {
    gint out = -1;
    gint err = -1;
    auto limit_descriptors = [](gpointer) {
        rlimit r{32, 32};
        setrlimit(RLIMIT_NOFILE, &r);
    };
    const GPid pid =
        start_child({TESK_SIM_EXE, "--listen", "127.0.0.1:0"}, nullptr, limit_descriptors, G_SPAWN_DEFAULT, &out, &err);
    ASSERT_NE(pid, 0);
    struct Reaper {  // a failed assertion leaves no tesk-sim behind
        GPid pid;
        ~Reaper() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    std::string listening;
    ASSERT_TRUE(read_until(out, &listening, "\n", 10000));
    const uint16_t port = static_cast<uint16_t>(std::atoi(listening.c_str() + listening.rfind(':') + 1));
    ASSERT_NE(port, 0) << listening;

    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(connect_loopback(port));
    std::string said;
    const std::string full = "tesk-sim: cannot accept connections: Too many open files; accepting again when a "
                             "descriptor is free\n";
    ASSERT_TRUE(read_until(err, &said, full, 5000)) << said;

    const double cpu_before = cpu_seconds(pid);
    g_usleep(G_USEC_PER_SEC);
    const double cpu = cpu_seconds(pid) - cpu_before;
    EXPECT_LT(cpu, 0.1) << "tesk-sim spins while it cannot accept";

    for (int fd : clients) close(fd);
    int fresh = -1;
    std::string greeting;
    // The closed clients free their descriptors as tesk-sim reads their end; the
    // waiting ones in the backlog come and go the same way, then a new one is served.
    const int64_t end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (greeting.find("< hi >") == std::string::npos && g_get_monotonic_time() < end) {
        if (fresh >= 0) close(fresh);
        fresh = connect_loopback(port);
        greeting.clear();
        read_until(fresh, &greeting, "< hi >", 1000);
    }
    EXPECT_NE(greeting.find("< hi >"), std::string::npos);
    if (fresh >= 0) close(fresh);
    read_until(err, &said, "accepting connections again\n", 2000);

    kill(pid, SIGTERM);
    const int status = wait_child(pid);
    reaper.pid = 0;
    std::string rest;
    read_until(err, &rest, "\x01", 200);  // whatever it said up to its exit
    said += rest;
    close(out);
    close(err);
    EXPECT_EQ(status, 0);
    size_t times = 0;
    for (size_t at = said.find(full); at != std::string::npos; at = said.find(full, at + 1)) ++times;
    EXPECT_EQ(times, 1u) << said;
    EXPECT_NE(said.find("tesk-sim: accepting connections again\n"), std::string::npos) << said;
}

}  // namespace
