// tesk-sim and lorvex as child processes: one line and exit status 2 for every bad
// start, --help, and a clean exit on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "../host/temp_dir.h"
#include "child.h"

namespace {

// The status stays -1 when the child could not be started or was ended by a signal, so neither
// case can pass for an expected exit status such as 0 or 2.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Blocks until the child ends, with no time limit, so it suits only command lines that make the
// program stop by itself. The arguments are taken by value because argv merely points into these
// strings: they must stay unchanged until the spawn call returns.
Outcome run(std::vector<std::string> args) {
    std::vector<gchar *> argv;
    for (auto &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint status = 0;
    Outcome r;
    // GLib hands back a raw wait status here, not an exit code, so it has to go through WIFEXITED
    // and WEXITSTATUS before a test can compare it with 2.
    if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr) &&
        WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    // Both pointers are still null if the spawn failed, and a std::string must not be built from
    // null. g_free below accepts null, so that path needs no branch of its own.
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    return r;
}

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
    // The whole error text is compared, including its final newline, so a second line or a missing
    // line end fails as well. Standard output has to stay empty.
    for (const auto &c : cases) {
        std::vector<std::string> args = {TESK_SIM_EXE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, "");
    }
    // The port is taken: the second server cannot listen on it.
    SimChild first;
    // Port 0 lets the system choose a free port, which start() reads back. The child keeps that
    // port until its destructor stops it at the end of the test, so it is still occupied when the
    // second server starts.
    ASSERT_TRUE(first.start());
    Outcome r = run({TESK_SIM_EXE, "--listen", "127.0.0.1:" + std::to_string(first.port())});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tesk-sim: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                         ": Address already in use\n");

    r = run({TESK_SIM_EXE, "--help"});
    EXPECT_EQ(r.status, 0);
    // 17 is the length of the expected beginning: 6 for "Usage:", 1 for the line end, 2 blanks and
    // 8 for the program name. Shorter output compares unequal instead of throwing.
    EXPECT_EQ(r.out.compare(0, 17, "Usage:\n  tesk-sim"), 0) << r.out;
    for (const char *option : {"--listen=HOST:PORT", "--node-id=N", "--abort=INDEX:SUB[:CODE]", "--version"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");

    r = run({TESK_SIM_EXE, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.compare(0, 9, "tesk-sim "), 0) << r.out;
    EXPECT_EQ(r.err, "");

    // The listen address is a good one, so the value given to the flag is the only thing left to
    // object to.
    r = run({TESK_SIM_EXE, "--listen", "127.0.0.1:0", "--silent-sdo=yes"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tesk-sim: option '--silent-sdo' takes no value (try 'tesk-sim --help')\n");
}

// SimChild::stop() sends only SIGTERM, so this test starts and ends the child by hand to cover
// SIGINT too.
TEST(TeskSimProcess, EndsCleanlyOnSigintAndSigterm) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        std::vector<gchar *> argv = {const_cast<gchar *>(TESK_SIM_EXE), const_cast<gchar *>("--listen"),
                                     const_cast<gchar *>("127.0.0.1:0"), nullptr};
        GPid pid = 0;
        gint out = -1;
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would detach the child from this process, and
        // waitpid below could not collect its exit status.
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                             nullptr, &pid, nullptr, &out, nullptr, nullptr));
        char line[128];
        ASSERT_GT(read(out, line, sizeof line), 0);  // it is listening: the signal handlers are in place
        close(out);
        kill(pid, signal_number);
        int status = 0;
        waitpid(pid, &status, 0);
        g_spawn_close_pid(pid);
        // A signal left to its default action kills the process and makes WIFEXITED false. An exit
        // with status 0 therefore shows that the program handled the signal itself.
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << signal_number;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(LorvexProcess, NetworkBusThatCannotBeOpenedIsStatusTwo) {
    SimChild sim;
    ASSERT_TRUE(sim.start());
    TempDir tmp;
    // The simulator has to be running for the first case: its refusal of bus can0 is expected, not
    // a failed connection. The last case uses the same address but leaves out the bus name, so it
    // is expected to fail on the form of the argument.
    const std::string at = "127.0.0.1:" + std::to_string(sim.port());
    const struct {
        std::string bus;
        std::string line;
    } cases[] = {
        {"socketcand:" + at + "/can0", "lorvex: socketcand at " + at + " refused bus 'can0': could not open bus 'can0'\n"},
        {"replay:" + tmp.file("missing.log"),
         "lorvex: cannot open replay log " + tmp.file("missing.log") + ": No such file or directory\n"},
        {"socketcand:" + at, "lorvex: invalid --bus 'socketcand:" + at +
                                 "': no bus name: give HOST:PORT/BUS, e.g. 127.0.0.1:29536/can0\n"
                                 "Try 'lorvex --help' for more information.\n"},
    };
    for (const auto &c : cases) {
        Outcome r = run({LORVEX_EXE, "--plugin", STUB_PLUGIN, "--bus", c.bus});
        EXPECT_EQ(r.status, 2) << c.bus;
        EXPECT_EQ(r.err, c.line);
    }
}

}  // namespace
