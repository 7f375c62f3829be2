// The lorvex executable run as a child process, as a script or a user runs it: exit
// statuses, the one line on stderr for each load failure, the session across runs,
// the trace of a real exchange with the simulated module, and the end by a signal in
// every state (a dialog open, a long transmit list, a broker that stopped reading).
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <signal.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <glib/gstdio.h>

#include "tests/fixtures/stub_log.h"
#include "tests/fixtures/child.h"
#include "tests/fixtures/child_run.h"
#include "tests/fixtures/own_x_server.h"
#include "tests/fixtures/stalled_broker.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// Fixture for running the real executable. lorvex() and command() wait for the child and return
// its status and output; spawn() and spawn_command() return at once, for tests that send a signal
// while it runs. What the plug-in went through is read from the stub's log, so an empty log is the
// sign that the plug-in was not started. gtest makes a new fixture for each test, so the log, the
// session and the temporary directory are not shared between tests.
class LorvexProcess : public testing::Test {
protected:
    // Runs lorvex with the arguments; XDG_CONFIG_HOME and the stub's log point into tmp.
    // setup runs in the child before lorvex starts.
    ChildRun lorvex(const std::vector<std::string> &args, GSpawnChildSetupFunc setup = nullptr) {
        std::vector<std::string> line{LORVEX_EXE};
        line.insert(line.end(), args.begin(), args.end());
        return command(line, setup);
    }

    // Runs a command line (the program first) in lorvex's environment.
    ChildRun command(const std::vector<std::string> &line, GSpawnChildSetupFunc setup = nullptr) {
        // The environment is built anew for each run, so a test can change extra_env or unset_env
        // between two runs. The array belongs to this function and is freed once the child has
        // ended.
        gchar **env = environment();
        ChildRun run = run_child(line, env, setup);
        g_strfreev(env);
        return run;
    }

    // The order decides who wins: extra_env first, then the removals, and last the two paths into
    // tmp, which a test therefore cannot redirect by accident. GLib's setters take the array over
    // and return the one to use from then on, hence the reassignments. The caller frees the result
    // with g_strfreev.
    gchar **environment() const {
        gchar **env = g_get_environ();
        for (const auto &e : extra_env) env = g_environ_setenv(env, e.first.c_str(), e.second.c_str(), TRUE);
        for (const std::string &name : unset_env) env = g_environ_unsetenv(env, name.c_str());
        env = g_environ_setenv(env, "XDG_CONFIG_HOME", tmp.path().c_str(), TRUE);
        return g_environ_setenv(env, "STUB_PLUGIN_LOG", log_path().c_str(), TRUE);
    }

    std::string log_path() const { return tmp.file("plugin.log"); }
    // The default place below XDG_CONFIG_HOME, which environment() points at tmp. Tests that put a
    // session there before the first run must make the lorvex directory themselves.
    std::string session_path() const { return tmp.file("lorvex/session.ini"); }

    // Starts lorvex without waiting; the caller reaps it with wait_child().
    GPid spawn(const std::vector<std::string> &args) { return spawn_command(LORVEX_EXE, args); }

    // Starts a program with lorvex's environment without waiting; setup runs in the child.
    GPid spawn_command(const std::string &program, const std::vector<std::string> &args,
                       GSpawnChildSetupFunc setup = nullptr) {
        std::vector<std::string> line{program};
        line.insert(line.end(), args.begin(), args.end());
        gchar **env = environment();
        const GPid pid = start_child(line, env, setup, G_SPAWN_DEFAULT, nullptr, nullptr, child_dir);
        g_strfreev(env);
        return pid;
    }

    // Waits until the stub plug-in has logged `line`; false after 20 s.
    bool wait_for_log(const std::string &line) {
        // The limit is taken from the monotonic clock, so a change of the system time neither
        // shortens nor stretches the wait.
        const int64_t end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
        while (!has_line(read_lines(log_path()), line) && g_get_monotonic_time() < end) g_usleep(5000);
        // The log is read once more after the loop, because the line may have come between the
        // last look and the end of the time.
        return has_line(read_lines(log_path()), line);
    }

    // Read at each start. Tests assign the whole list, so settings from an earlier step do not
    // leak into the next one.
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::vector<std::string> unset_env;
    std::string child_dir;  // the working directory of spawn()'s children; empty: the test's
    TempDir tmp;
};

// A directory entry of each kind that is no regular file.
enum class Kind { directory, fifo, socket, device };

// Makes a directory entry of the given kind and tells whether that worked. A failure is left to
// the caller to judge, since a device node needs rights that the tests may not have.
bool make_node(Kind kind, const std::string &path) {
    switch (kind) {
    case Kind::directory: return g_mkdir(path.c_str(), 0700) == 0;
    case Kind::fifo: return mkfifo(path.c_str(), 0600) == 0;
    case Kind::socket: {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
        // Closing the descriptor leaves the socket's name in the directory, and that entry is what
        // the test needs; nothing listens on it.
        if (fd >= 0) close(fd);
        return ok;
    }
    case Kind::device: return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // like /dev/null
    }
    return false;
}

// The kind of file as the S_IFMT bits, or 0 when the path cannot be examined. No file type is 0,
// so an entry that vanished during a run differs from what it was before. stat follows symbolic
// links; the test of a link loop uses lstat for that reason.
mode_t type_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST_F(LorvexProcess, EachLoadFailureIsOneLineAndStatusTwo) {
    const std::string missing = tmp.file("missing.so");
    const struct {
        std::string plugin;
        // The expected line is compared as a prefix. For the file that is no shared object it
        // stops at the opening parenthesis, because the text after it is a detail this test leaves
        // open.
        std::string line;
    } cases[] = {
        {missing, "lorvex: cannot load plug-in " + missing + ": No such file or directory"},
        {tmp.path(), "lorvex: cannot load plug-in " + tmp.path() + ": is a directory"},
        {NOT_A_PLUGIN, "lorvex: cannot load plug-in " NOT_A_PLUGIN ": not a shared object ("},
        {STUB_PLUGIN_NOINIT, "lorvex: plug-in " STUB_PLUGIN_NOINIT " does not export lxpg_init"},
        {STUB_PLUGIN_OLDVERSION,
         "lorvex: plug-in " STUB_PLUGIN_OLDVERSION " has interface version 0x00000200, expected 0x00000300"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin);
        ChildRun run = lorvex({"--plugin", c.plugin, "--bus", "none"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
        EXPECT_EQ(run.err_lines()[0].compare(0, c.line.size(), c.line), 0) << run.err;
    }
    // Looked at once after all the starts, so a single line logged during any of them fails the
    // test. The session file is checked the same way: a start that fails must not create one.
    EXPECT_TRUE(read_lines(log_path()).empty()) << "no plug-in function was called";
    EXPECT_FALSE(file_exists(session_path()));
}

TEST_F(LorvexProcess, CommandLineErrorsAndHelp) {
    // The --help-gtk row checks that the executable shows the GTK options alone. The parser's own
    // help_text names --plugin=PATH for the same argument, as options_test.cpp shows, so what is
    // printed is a separate choice from what is parsed.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> shown;  // in the output
        std::vector<std::string> not_shown;
    } helps[] = {
        // GTK puts --display among the main options
        {{"--help"}, {"--plugin=PATH", "--bus=BUS", "--help-gtk", "--display", "socketcan:IFACE", "Exit status: 0"},
         {"--gtk-module"}},
        {{"--help-gtk"}, {"--gtk-module=MODULES"}, {"--plugin"}},
        {{"--help-all"}, {"--plugin=PATH", "--gtk-module=MODULES"}, {}},
        {{"-h", "--bogus"}, {"--plugin=PATH"}, {}},
    };
    for (const auto &h : helps) {
        SCOPED_TRACE(h.args[0]);
        ChildRun help = lorvex(h.args);
        EXPECT_EQ(help.status, 0);
        // The sixteen characters are "Usage:", the line break, two spaces, "lorvex" and the space
        // after it.
        EXPECT_EQ(help.out.compare(0, 16, "Usage:\n  lorvex "), 0) << help.out;
        for (const std::string &text : h.shown) EXPECT_NE(help.out.find(text), std::string::npos) << text;
        for (const std::string &text : h.not_shown) EXPECT_EQ(help.out.find(text), std::string::npos) << text;
        EXPECT_EQ(help.err, "");
    }
    ChildRun version = lorvex({"--version"});
    EXPECT_EQ(version.status, 0);
    // Three numbers and a line break must follow the name. The pattern has no end anchor, so
    // further lines may come after the version.
    EXPECT_TRUE(g_regex_match_simple("^lorvex \\d+\\.\\d+\\.\\d+\n", version.out.c_str(), G_REGEX_DEFAULT,
                                     G_REGEX_MATCH_DEFAULT))
        << version.out;

    const struct {
        std::vector<std::string> args;
        const char *first_line;
    } cases[] = {
        {{"--bogus"}, "lorvex: Unknown option --bogus"},
        {{"--bus", "sim:0"}, "lorvex: invalid node-id in --bus 'sim:0': give a number from 1 to 127"},
        {{"--plugin"}, "lorvex: Missing argument for --plugin"},
        {{"--bus", "none", "stray"}, "lorvex: unexpected argument 'stray'"},
    };
    for (const auto &c : cases) {
        ChildRun run = lorvex(c.args);
        EXPECT_EQ(run.status, 2);
        // A mistake on the command line gives two lines, the second pointing to --help. The
        // failures of EachLoadFailureIsOneLineAndStatusTwo give one, though both end with status
        // 2.
        EXPECT_EQ(run.err_lines(), (Lines{c.first_line, "Try 'lorvex --help' for more information."}));
    }
}

TEST_F(LorvexProcess, BusThatCannotBeOpenedIsStatusTwo) {
    // The two names fail for different reasons: the first interface does not exist, while lo
    // exists on Linux but is the loopback device. The log must stay empty after both, so the bus
    // has to be opened before the plug-in is started.
    for (const auto &c : {std::pair<const char *, const char *>{"socketcan:nosuchcan0", "lorvex: no such CAN interface: nosuchcan0"},
                          {"socketcan:lo", "lorvex: lo is not a CAN interface"}}) {
        ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", c.first});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err_lines(), Lines{c.second});
    }
    EXPECT_TRUE(read_lines(log_path()).empty());
}

TEST_F(LorvexProcess, NodeIdSurvivesFromOneRunToTheNext) {
    // --wait 0 with a screenshot makes a run that ends by itself, which is how many tests here get
    // a complete start and shutdown without a signal.
    const std::vector<std::string> args = {"--plugin", STUB_PLUGIN, "--bus", "none",
                                           "--screenshot", tmp.file("shot.png"), "--wait", "0"};
    ChildRun first = lorvex(args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_NE(read_file(session_path()).find("[Stub Panel]\nps_nodesel=1"), std::string::npos);

    write_file(session_path(), "[Stub Panel]\nps_nodesel=12\n");
    // The first run's log is removed so that the exact comparison below sees the lines of the
    // second run alone.
    std::remove(log_path().c_str());
    ChildRun second = lorvex(args);
    ASSERT_EQ(second.status, 0) << second.err;
    // The whole life of the plug-in in order. "load 1" carries the stored value and shows up only
    // with a session to restore; "load 2" comes in either case; the value is saved before the
    // release.
    EXPECT_EQ(read_lines(log_path()), (Lines{"init", "load 1 ps_nodesel 12", "load 2", "save 12", "release"}));
    EXPECT_NE(read_file(session_path()).find("ps_nodesel=12"), std::string::npos);

    GError *error = nullptr;
    // Decoding the file proves a real picture, which its mere existence would not. The pixbuf is
    // the test's reference and is given back below.
    GdkPixbuf *png = gdk_pixbuf_new_from_file(tmp.file("shot.png").c_str(), &error);
    ASSERT_NE(png, nullptr) << error->message;
    g_object_unref(png);
}

TEST_F(LorvexProcess, CorruptSessionIsReportedKeptAsideAndReplaced) {
    // lorvex has not run yet, so the directory for its session is not there.
    g_mkdir_with_parents(tmp.file("lorvex").c_str(), 0700);
    write_file(session_path(), "not a key file\n");
    // A session that cannot be parsed is no reason to fail: the run goes on with defaults and ends
    // with status 0. The old bytes must be found under the .bad name, and the new file must hold
    // the default node 1.
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--screenshot", tmp.file("s.png"), "--wait", "0"});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("lorvex: session file " + session_path() + " is unreadable"), std::string::npos);
    EXPECT_NE(run.err.find("kept as " + session_path() + ".bad, starting with defaults"), std::string::npos);
    EXPECT_EQ(read_file(session_path() + ".bad"), "not a key file\n");
    EXPECT_NE(read_file(session_path()).find("ps_nodesel=1"), std::string::npos);
}

TEST_F(LorvexProcess, TraceHoldsBothDirectionsOfAnExchangeWithTheModule) {
    const std::string trace = tmp.file("bus.log");
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "sim:1", "--trace", trace, "--click", "Reset node",
                      "--screenshot", tmp.file("s.png"), "--wait", "0.3"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Lines lines = read_lines(trace);
    ASSERT_FALSE(lines.empty());
    for (const std::string &l : lines) {
        // The shape of a candump log line with a direction at its end: seconds and six digits of
        // microseconds, the interface, three hex digits of identifier, '#', whole data bytes, then
        // T for sent or R for received. Each line has to match, so a half-written one would show.
        EXPECT_TRUE(g_regex_match_simple("^\\(\\d+\\.\\d{6}\\) sim0 [0-9A-F]{3}#([0-9A-F]{2})* [TR]$", l.c_str(),
                                         G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
            << l;
    }
    // Finds the first reset. In CANopen, identifier 000 carries network commands: 81 is "reset
    // node" and 01 the node it is meant for.
    size_t reset = 0;
    while (reset < lines.size() && lines[reset].find(" sim0 000#8101 T") == std::string::npos) ++reset;
    ASSERT_LT(reset, lines.size()) << "the reset the plug-in sent";
    bool bootup_after = false;
    // The search starts behind the reset, since a boot-up message from before it would prove
    // nothing about the answer. A node announces itself on 700 plus its node-id with one zero
    // byte, so node 1 gives 701#00.
    for (size_t i = reset + 1; i < lines.size(); ++i) bootup_after |= lines[i].find(" sim0 701#00 R") != std::string::npos;
    EXPECT_TRUE(bootup_after) << "the module's answer";
    // The same frame must have reached the plug-in, not just the trace.
    EXPECT_TRUE(has_line(read_lines(log_path()), "frame 701 0 00"));

    // can-utils and python-can read the file, directions included.
    gchar *out = nullptr;
    gint status = -1;
    const std::string log2asc = "log2asc -I " + trace + " sim0";
    // A true result means that the tool could be started; whether it accepted the file is told by
    // its exit status, checked separately.
    ASSERT_TRUE(g_spawn_command_line_sync(log2asc.c_str(), &out, nullptr, &status, nullptr));
    const std::string asc = out ? out : "";
    g_free(out);
    EXPECT_EQ(status, 0);
    // With the multiline flag, ^ and $ match at each line of the output, so the header that the
    // converter writes does not get in the way. The sent reset becomes channel 1, identifier 0, Tx
    // and two data bytes, 81 01.
    EXPECT_TRUE(g_regex_match_simple("^ +\\d+\\.\\d+ 1 +0 +Tx +d 2 81 01$", asc.c_str(), G_REGEX_MULTILINE,
                                     G_REGEX_MATCH_DEFAULT))
        << asc;
    EXPECT_TRUE(g_regex_match_simple("^ +\\d+\\.\\d+ 1 +701 +Rx +d 1 00$", asc.c_str(), G_REGEX_MULTILINE,
                                     G_REGEX_MATCH_DEFAULT))
        << asc;

    const std::string script = tmp.file("read.py");
    write_file(script,
               "import sys, can\n"
               "for m in can.CanutilsLogReader(sys.argv[1]):\n"
               "    print('%03X %s %s %s' % (m.arbitration_id, 'rx' if m.is_rx else 'tx', m.channel, m.data.hex()))\n");
    const std::string python = "/usr/bin/python3 " + script + " " + trace;
    out = nullptr;
    ASSERT_TRUE(g_spawn_command_line_sync(python.c_str(), &out, nullptr, &status, nullptr));
    // Splits the script's output into lines. Comparing their number with that of the trace shows a
    // frame the reader skipped, which the two checks on single lines below would miss.
    const Lines read_back = [&] {
        Lines l;
        std::istringstream in(out ? out : "");
        for (std::string x; std::getline(in, x);) l.push_back(x);
        return l;
    }();
    g_free(out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_back.size(), lines.size()) << "every line";
    EXPECT_TRUE(has_line(read_back, "000 tx sim0 8101"));
    EXPECT_TRUE(has_line(read_back, "701 rx sim0 00"));
}

TEST_F(LorvexProcess, SessionPathThatIsNoRegularFileIsRefusedAndLeftAlone) {
    const struct {
        Kind kind;
        const char *named;
    } cases[] = {{Kind::directory, "a directory"}, {Kind::fifo, "a FIFO"}, {Kind::socket, "a socket"},
                 {Kind::device, "a character device"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named);
        const std::string path = tmp.file(std::string("session-") + std::to_string(static_cast<int>(c.kind)));
        // Every kind but the device can be made without special rights, so a failure with any of
        // those is a failure of the test itself and stops it.
        if (!make_node(c.kind, path)) {
            ASSERT_EQ(c.kind, Kind::device) << std::strerror(errno);
            continue;  // device nodes need root
        }
        // The type is compared instead of the contents: a session saved by renaming a new file
        // over the path would turn the FIFO or the socket into a regular file.
        const mode_t before = type_of(path);
        ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--session", path, "--screenshot",
                                  tmp.file("s.png"), "--wait", "0"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err_lines(), Lines{"lorvex: session path " + path + " is " + c.named + ", not a regular file"});
        EXPECT_EQ(type_of(path), before) << "left as it was";
        EXPECT_FALSE(file_exists(path + ".bad"));
        EXPECT_TRUE(read_lines(log_path()).empty()) << "the plug-in was not started";
    }
}

TEST_F(LorvexProcess, SessionFileLargerThanOneMebibyteIsKeptAsideUnread) {
    const std::string path = tmp.file("big.ini");
    // The filler alone is exactly 1 MiB, 1048576 bytes; with the 28 bytes before it and the line
    // break after it the file has 1048605 and is just over the limit. The value 7 stands in the
    // first lines, so a host that read only the beginning would still pick it up, and the saved 1
    // shows that it did not.
    const std::string big = "[Stub Panel]\nps_nodesel=7\n# " + std::string(1024 * 1024, 'x') + "\n";
    write_file(path, big);
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--session", path, "--screenshot",
                              tmp.file("s.png"), "--wait", "0"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err_lines(), Lines{"lorvex: session file " + path + " is unreadable (larger than 1024 KiB); kept as " +
                                     path + ".bad, starting with defaults"});
    EXPECT_EQ(read_file(path + ".bad"), big);
    EXPECT_TRUE(has_line(read_lines(log_path()), "save 1")) << "ps_nodesel=7 was not read";
}

TEST_F(LorvexProcess, WhatAKilledSessionSaveLeftIsRemovedAtTheStartInOneLine) {
    const std::string path = tmp.file("s.ini");
    write_file(path, "[Stub Panel]\nps_nodesel=7\n");
    const std::string stray = tmp.file(".s.ini.Xy12Ab.tmp");
    // What a save leaves when it is cut off halfway: a hidden file beside the session, named after
    // it, with its text ending in the middle of a key.
    write_file(stray, "[Stub Panel]\nps_no");
    // Access and modification time go an hour back, so that the file looks like the remains of an
    // earlier run and not like a save that is still under way.
    const struct timespec an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, stray.c_str(), an_hour_ago, 0), 0);
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--session", path, "--screenshot",
                              tmp.file("shot.png"), "--wait", "0"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err_lines(), Lines{"lorvex: removed the temporary files an interrupted save of session " + path +
                                     " left: " + stray});
    EXPECT_FALSE(file_exists(stray));
    EXPECT_EQ(read_lines(log_path()), (Lines{"init", "load 1 ps_nodesel 7", "load 2", "save 7", "release"}))
        << "the session itself was read";
}

TEST_F(LorvexProcess, TraceIsOpenedOnlyWhenTheStartCanSucceed) {
    const std::string trace = tmp.file("old.log");
    const std::string old = "(1.000000) can0 123#00 R\n";
    // The starts fail at different points: at the bus, at the plug-in's file, and at the missing
    // lxpg_init of a plug-in that could be loaded. In all of them opening the trace for writing
    // first would already have emptied the old one.
    const std::vector<std::vector<std::string>> failing = {
        {"--plugin", STUB_PLUGIN, "--bus", "socketcan:nosuchcan0", "--trace", trace},
        {"--plugin", tmp.file("missing.so"), "--bus", "none", "--trace", trace},
        {"--plugin", STUB_PLUGIN_NOINIT, "--bus", "none", "--trace", trace},
    };
    for (const auto &args : failing) {
        write_file(trace, old);
        ChildRun run = lorvex(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err_lines().size(), 1u) << run.err;
        EXPECT_EQ(read_file(trace), old) << "an existing trace stays as it was";
    }
}

TEST_F(LorvexProcess, TraceOrScreenshotNamingTheSessionOrThePlugInIsRefused) {
    const std::string session = tmp.file("s.ini");
    const std::string session_text = "[Stub Panel]\nps_nodesel=9\n";
    // The directory has to exist, or sub/../s.ini would not resolve to anything.
    g_mkdir(tmp.file("sub").c_str(), 0700);
    const struct {
        std::vector<std::string> args;
        std::string line;
        // Whether the session file is there before the run. The same path is tried both ways,
        // because two spellings of one file must be recognised even when there is no file yet
        // whose identity could be compared.
        bool session_exists;
    } cases[] = {
        {{"--trace", session}, "lorvex: --trace " + session + " is the session file", true},
        {{"--trace", tmp.file("sub/../s.ini")}, "lorvex: --trace " + tmp.file("sub/../s.ini") + " is the session file",
         false},
        {{"--trace", tmp.file("sub/../s.ini")}, "lorvex: --trace " + tmp.file("sub/../s.ini") + " is the session file",
         true},
        {{"--trace", STUB_PLUGIN}, "lorvex: --trace " STUB_PLUGIN " is the plug-in", true},
        {{"--screenshot", session}, "lorvex: --screenshot " + session + " is the session file", true},
    };
    // A trace opened on the plug-in would empty the stub that the other tests load, so its bytes
    // are kept for a comparison at the end.
    const std::string plugin_before = read_file(STUB_PLUGIN);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Each row starts from its own state, with no file left by the row before.
        std::remove(session.c_str());
        if (c.session_exists) write_file(session, session_text);
        std::vector<std::string> args = {"--plugin", STUB_PLUGIN, "--bus", "none", "--session", session};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildRun run = lorvex(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err_lines(), Lines{c.line});
        // Holds in both directions: an existing session stays, and a missing one is not created by
        // the refused run.
        EXPECT_EQ(file_exists(session), c.session_exists);
        if (c.session_exists) {
            EXPECT_EQ(read_file(session), session_text);
        }
    }
    EXPECT_EQ(read_file(STUB_PLUGIN), plugin_before);
    EXPECT_TRUE(read_lines(log_path()).empty());
}

TEST_F(LorvexProcess, TraceWriteErrorIsReportedOnceAndEndsWithStatusOne) {
    // /dev/full can be opened like any file, but each write to it fails with "No space left on
    // device". The failure therefore comes during the run and not at the start, which is why the
    // status is 1 and not 2.
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "sim:1", "--trace", "/dev/full", "--click", "Reset node",
                              "--screenshot", tmp.file("s.png"), "--wait", "0.3"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err_lines(), Lines{"lorvex: cannot write trace file /dev/full: No space left on device; tracing "
                                     "stopped, the trace is incomplete"});
    EXPECT_TRUE(file_exists(tmp.file("s.png"))) << "the run went on";
    EXPECT_TRUE(has_line(read_lines(log_path()), "frame 701 0 00"));
}

TEST_F(LorvexProcess, ScreenshotThatCannotBeWrittenIsStatusTwo) {
    g_mkdir(tmp.file("dir").c_str(), 0700);
    const struct {
        std::string path;
        std::string line;
    } cases[] = {
        {tmp.file("no/such/dir/s.png"), "lorvex: cannot write screenshot " + tmp.file("no/such/dir/s.png") +
                                            ": no directory " + tmp.file("no/such/dir")},
        {"/dev/full", "lorvex: cannot write screenshot /dev/full: not a regular file"},
        {tmp.file("dir"), "lorvex: cannot write screenshot " + tmp.file("dir") + ": is a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--screenshot", c.path, "--wait", "0"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err_lines(), Lines{c.line});
    }
    // The device must still be a character device. Writing a temporary file and renaming it over
    // the path would have replaced it.
    EXPECT_EQ(type_of("/dev/full"), static_cast<mode_t>(S_IFCHR));
    // The directory was empty before the run, so the first name read from it would be something
    // the refused screenshot left.
    GDir *dir = g_dir_open(tmp.file("dir").c_str(), 0, nullptr);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(g_dir_read_name(dir), nullptr) << "no temporary file left behind";
    g_dir_close(dir);
}

TEST_F(LorvexProcess, ScreenshotReplacesAnOldFileWhole) {
    const std::string shot = tmp.file("s.png");
    write_file(shot, "old picture");
    struct stat before;
    ASSERT_EQ(stat(shot.c_str(), &before), 0);
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--screenshot", shot, "--wait", "0"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat after;
    ASSERT_EQ(stat(shot.c_str(), &after), 0);
    // Two files that exist at the same time cannot share an inode number on one file system. The
    // new picture is made while the old file still has its own, so after the rename the numbers
    // must differ.
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed into place, not the old one rewritten";
    GdkPixbuf *png = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    ASSERT_NE(png, nullptr);
    g_object_unref(png);
}

TEST_F(LorvexProcess, DisplayThatCannotBeOpenedIsNamed) {
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--display", ":987"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err_lines(), Lines{"lorvex: cannot open display :987"});
    EXPECT_TRUE(read_lines(log_path()).empty());
}

TEST_F(LorvexProcess, SignalWhileStartingEndsTheHostCleanly) {
    // While the plug-in is being loaded: it is never started, nothing is written.
    extra_env = {{"STUB_LOAD_DELAY_MS", "400"}};
    // The stub logs "loading" and then sleeps 400 ms, which leaves time for the signal to arrive
    // inside the load. The wait of 30 s would make a missed signal plain, as the run would go on
    // until the screenshot.
    GPid pid = spawn({"--plugin", STUB_PLUGIN, "--bus", "none", "--screenshot", tmp.file("a.png"), "--wait", "30"});
    ASSERT_TRUE(wait_for_log("loading"));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_child(pid), 0);
    // An exact comparison: "init" after "loading" would mean that the host went on with a plug-in
    // it had been told to give up.
    EXPECT_EQ(read_lines(log_path()), Lines{"loading"});
    EXPECT_FALSE(file_exists(session_path()));
    EXPECT_FALSE(file_exists(tmp.file("a.png")));

    // While lxpg_init runs: the session is restored and saved again, the script is not run.
    std::remove(log_path().c_str());
    // The first run wrote nothing, so the directory is not there yet. The new extra_env replaces
    // the old list and with it the delay of the load.
    g_mkdir_with_parents(tmp.file("lorvex").c_str(), 0700);
    write_file(session_path(), "[Stub Panel]\nps_nodesel=12\n");
    extra_env = {{"STUB_INIT_DELAY_MS", "400"}};
    const int64_t start = g_get_monotonic_time();
    pid = spawn({"--plugin", STUB_PLUGIN, "--bus", "none", "--screenshot", tmp.file("b.png"), "--wait", "30"});
    ASSERT_TRUE(wait_for_log("init"));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_LT(g_get_monotonic_time() - start, 20 * G_USEC_PER_SEC) << "not after the 30 s wait";
    // Once lxpg_init has begun, the host goes through the full sequence: the stored 12 is handed
    // over, saved and followed by the release. Stopping halfway could overwrite the session with a
    // default.
    EXPECT_EQ(read_lines(log_path()), (Lines{"init", "load 1 ps_nodesel 12", "load 2", "save 12", "release"}));
    EXPECT_NE(read_file(session_path()).find("ps_nodesel=12"), std::string::npos);
    EXPECT_FALSE(file_exists(tmp.file("b.png")));
}

TEST_F(LorvexProcess, FailedClickEndsWithStatusTwoAfterAnOrdinaryShutdown) {
    // A button that is not found is an error of the script, not of the start. The plug-in is
    // already running, so it is released and the session is written before the run ends with
    // status 2; the failures at the start leave neither trace.
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--click", "Nope", "--screenshot", tmp.file("s.png")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err_lines(), Lines{"lorvex: no button 'Nope' in the window"});
    EXPECT_TRUE(has_line(read_lines(log_path()), "release"));
    EXPECT_TRUE(file_exists(session_path()));
    EXPECT_FALSE(file_exists(tmp.file("s.png")));
}

TEST_F(LorvexProcess, ARecordingOrEdsThatCannotBeOpenedIsStatusTwo) {
    const std::string missing_dir = tmp.file("no/such/dir/run.csv");
    const std::string missing_eds = tmp.file("missing.eds");
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--record", missing_dir}, "lorvex: cannot open " + missing_dir + ": No such file or directory"},
        {{"--eds", missing_eds}, "lorvex: cannot open EDS file " + missing_eds + ": No such file or directory"},
    };
    for (const auto &c : cases) {
        // The bus and the plug-in are good in both rows, so the one added option is what makes the
        // start fail.
        std::vector<std::string> args = {"--plugin", STUB_PLUGIN, "--bus", "sim"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildRun run = lorvex(args);
        EXPECT_EQ(run.status, 2);
        ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
        EXPECT_EQ(run.err_lines()[0], c.line);
    }
    EXPECT_TRUE(read_lines(log_path()).empty()) << "the plug-in was not started";
}

TEST_F(LorvexProcess, ARecordingThatLosesRowsIsReportedOnceAndTheRunEndsWithStatusOne) {
    // The disk fills up during the run: the process may write no file beyond 3000 bytes.
    // The node is brought up by a click, and after 8 s (room for a slow sanitizer build
    // on a loaded machine) a SIGTERM ends the run as closing the window would
    // (coreutils' timeout sends it and passes lorvex's status on).
    const std::string path = tmp.file("run.csv");
    // No --plugin is given, so the default one beside the executable is loaded, and --click
    // presses its Find button. The wait of 3600 s keeps lorvex running until timeout sends the
    // signal.
    ChildRun run = command({"/usr/bin/timeout", "--preserve-status", "-s", "TERM", "8", LORVEX_EXE, "--record",
                               path, "--click", "Find", "--screenshot", tmp.file("s.png"), "--wait", "3600"},
                              [](gpointer) {
                                  // By default SIGXFSZ kills a process that writes past its file
                                  // size limit. Ignored, it lets the write fail with "File too
                                  // large", the error under test. Ignored signals and limits
                                  // outlive exec, so they pass through timeout to lorvex.
                                  signal(SIGXFSZ, SIG_IGN);
                                  rlimit limit{3000, 3000};
                                  setrlimit(RLIMIT_FSIZE, &limit);
                              });
    EXPECT_EQ(run.status, 1) << run.err;
    const Lines lines = run.err_lines();
    // The reports are counted instead of comparing the whole of stderr, so other lines do not
    // disturb the test while a report repeated for each lost row does.
    int reports = 0;
    for (const std::string &l : lines) {
        if (l.find("cannot write " + path + ": File too large; recording stopped") != std::string::npos) ++reports;
    }
    EXPECT_EQ(reports, 1) << run.err;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "lorvex: the recording " + path + " is incomplete");
    EXPECT_TRUE(file_exists(session_path())) << "the run went on to its ordinary end";
    // The write that hit the limit went out only in part: the file is cut back to its
    // last whole row.
    gchar *csv = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &csv, &size, nullptr));
    const std::string text(csv, size);
    g_free(csv);
    // The lower bound matters as much as the upper one: a recording that lost everything, or was
    // cut back to its header, could also end in a line break.
    EXPECT_GT(size, 1000u) << "rows were written before the limit";
    EXPECT_LE(size, 3000u);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the file ends with a whole row";
}

TEST_F(LorvexProcess, TerminationSignalEndsTheRunLikeClosingTheWindow) {
    GPid pid = spawn({"--plugin", STUB_PLUGIN, "--bus", "none"});
    ASSERT_NE(pid, 0);
    // "load 2" is the last line the stub logs while starting without a stored session, so the
    // signal is sent to a host whose plug-in is up.
    ASSERT_TRUE(wait_for_log("load 2")) << "lorvex did not start";

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // A process killed by SIGTERM would not give 0; the host has to catch the signal and return
    // from its ordinary end.
    ASSERT_EQ(wait_child(pid), 0) << "killed instead of shutting down";
    EXPECT_EQ(read_lines(log_path()), (Lines{"init", "load 2", "save 1", "release"}));
    EXPECT_TRUE(file_exists(session_path()));
}

TEST_F(LorvexProcess, NetworkBusThatCannotBeOpenedIsStatusTwo) {
    // A simulator on a TCP port of its own plays the server, so the first row gets a real refusal
    // of the bus name over the connection. The last row does not get that far: without "/can0" the
    // address is a mistake on the command line and brings the second line about --help.
    SimChild sim;
    ASSERT_TRUE(sim.start());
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
        ChildRun r = lorvex({"--plugin", STUB_PLUGIN, "--bus", c.bus});
        EXPECT_EQ(r.status, 2) << c.bus;
        // All of stderr is compared, line breaks included, so one extra line fails the test.
        EXPECT_EQ(r.err, c.line);
    }
}

TEST_F(LorvexProcess, XServerThatGoesAwayEndsTheRunWithTheSessionSavedAndOneLine) {
    OwnXServer server;
    ASSERT_FALSE(server.display().empty());
    extra_env = {{"DISPLAY", server.display()}};
    // The server stops while lorvex waits 30 s before its screenshot.
    const std::string shot = tmp.file("s.png");
    const std::string trace = tmp.file("bus.log");
    // lorvex() returns when the child has ended, so the server must be stopped from a second
    // thread. It waits for the module's answer in the log; by then the reset was sent, and the
    // check of the trace at the end can rely on it.
    std::thread stopper([&] {
        if (wait_for_log("frame 701 0 00")) server.stop();  // the module's answer to the reset
    });
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "sim", "--trace", trace, "--click", "Reset node",
                              "--screenshot", shot, "--wait", "30"});
    // The thread uses the server and the fixture by reference, so it has to end before the test
    // goes on with them.
    stopper.join();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err_lines(), Lines{"lorvex: lost the connection to the X server " + server.display() +
                                     "; session saved, plug-in released"});
    // The release is the last line: after losing its display the host still goes through the save
    // and the release. The status is 1 because the run did not end as asked, unlike the end by a
    // signal.
    EXPECT_EQ(read_lines(log_path()).back(), "release");
    EXPECT_TRUE(has_line(read_lines(log_path()), "save 1"));
    EXPECT_NE(read_file(session_path()).find("[Stub Panel]\nps_nodesel=1"), std::string::npos);
    EXPECT_FALSE(file_exists(shot));
    // The trace was closed with what it held: the reset the plug-in sent.
    bool reset = false;
    for (const std::string &l : read_lines(trace)) reset |= l.find(" sim0 000#8101 T") != std::string::npos;
    EXPECT_TRUE(reset);
}

TEST_F(LorvexProcess, CtrlCInTheTerminalOfAHeadlessRunSavesTheSessionAndExitsZero) {
    // As scripts/run.sh runs lorvex without a display. Ctrl+C in a terminal is SIGINT to
    // its whole foreground process group: here a group of the script's own.
    unset_env = {"DISPLAY"};
    // setpgid(0, 0) makes the child the leader of a new process group whose number is its own pid.
    // The negative pid in kill() below then reaches the script and what it started, and not the
    // test program, which stays in its old group.
    GPid pid = spawn_command(XVFB_SESSION, {LORVEX_EXE, "--plugin", STUB_PLUGIN, "--bus", "none"},
                             [](gpointer) { setpgid(0, 0); });
    ASSERT_TRUE(wait_for_log("load 2"));
    ASSERT_EQ(kill(-pid, SIGINT), 0);
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(read_lines(log_path()), (Lines{"init", "load 2", "save 1", "release"}));
    EXPECT_NE(read_file(session_path()).find("[Stub Panel]\nps_nodesel=1"), std::string::npos);
}

}  // namespace

// ---- outputs against inputs, inputs without a bound, opens that block ----

namespace {

// In the child before lorvex: a run that blocks for good is killed by SIGALRM (no exit
// status) instead of holding the test.
void alarm_in_ten_seconds(gpointer) { alarm(10); }

// The exit status of a child that ends within `ms`, else -1 (and it is killed).
int wait_at_most(GPid pid, int ms) {
    // Polls instead of blocking, so that a child that hangs costs the test `ms` and no more. The
    // result -1 stands for both cases in which there is no exit status: the time ran out, or a
    // signal ended the child.
    const int64_t end = g_get_monotonic_time() + ms * 1000LL;
    int status = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (g_get_monotonic_time() > end) {
            kill(pid, SIGKILL);
            // After the kill the child is waited for without a limit, which leaves no zombie
            // behind. On each way out the pid has been reaped, so a caller must not signal or wait
            // for it again.
            waitpid(pid, &status, 0);
            g_spawn_close_pid(pid);
            return -1;
        }
        g_usleep(10000);
    }
    g_spawn_close_pid(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The long options a help text lists ("  -h, --help   ...", "  --bus=BUS   ...").
std::set<std::string> options_in_help(const std::string &help) {
    std::set<std::string> names;
    // The group takes the long name alone and ends at '=' or a space: "  -h, --help" gives --help
    // and "  --bus=BUS" gives --bus. The two leading spaces keep out options that the running text
    // mentions.
    GRegex *option = g_regex_new("^  (?:-\\w, )?(--[a-z][a-z-]*)", G_REGEX_MULTILINE, G_REGEX_MATCH_DEFAULT, nullptr);
    GMatchInfo *match = nullptr;
    g_regex_match(option, help.c_str(), G_REGEX_MATCH_DEFAULT, &match);
    while (g_match_info_matches(match)) {
        gchar *name = g_match_info_fetch(match, 1);
        names.insert(name);
        g_free(name);
        g_match_info_next(match, nullptr);
    }
    g_match_info_free(match);
    g_regex_unref(option);
    return names;
}

// The options a man page describes: the first long option of each tagged paragraph
// (.TP) of its OPTIONS section.
std::set<std::string> options_in_man_page(const std::string &page) {
    std::set<std::string> names;
    std::istringstream in(page);
    bool in_options = false;
    bool tag_next = false;
    // A man page writes a hyphen as \-, so the pattern looks for two of those and takes letters,
    // backslashes and hyphens after them. For a tag such as \-\-help\-gtk the group is help\-gtk,
    // which still has to be unescaped.
    GRegex *option = g_regex_new("\\\\-\\\\-([a-z][a-z\\\\-]*)", G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, nullptr);
    for (std::string line; std::getline(in, line);) {
        // Each section heading sets the flag anew, so the tagged paragraphs of other sections are
        // passed over.
        if (line.compare(0, 4, ".SH ") == 0) in_options = line == ".SH OPTIONS";
        if (!in_options) continue;
        if (line == ".TP") {
            tag_next = true;
            continue;
        }
        // Only the line directly after .TP is the tag. The flag is cleared below before the line
        // is looked at, so options named in the description are not taken for described ones.
        if (!tag_next) continue;
        tag_next = false;
        GMatchInfo *match = nullptr;
        if (g_regex_match(option, line.c_str(), G_REGEX_MATCH_DEFAULT, &match)) {
            gchar *name = g_match_info_fetch(match, 1);
            std::string text = name;
            g_free(name);
            // Turns help\-gtk into help-gtk, the spelling that --help prints; without it the two
            // sets could not be compared.
            for (size_t at; (at = text.find("\\-")) != std::string::npos;) text.replace(at, 2, "-");
            names.insert("--" + text);
        }
        g_match_info_free(match);
    }
    g_regex_unref(option);
    return names;
}

}  // namespace

TEST_F(LorvexProcess, AnOutputNamingAnInputOrAnotherOutputIsRefusedAndNothingIsTouched) {
    const std::string session = tmp.file("s.ini");
    const std::string eds = tmp.file("module.eds");
    const std::string log = tmp.file("replay.log");
    const std::string trace = tmp.file("trace.log");
    const std::string record = tmp.file("run.csv");
    // A copy of the stub, made from its bytes, so that a run which did write to the plug-in would
    // spoil a temporary file and not the one the build made.
    const std::string plugin = tmp.file("plugin.so");
    const std::string supply_eds = tmp.file("supply.eds");  // another device's, --eds 10=FILE
    const std::string plugin_bytes = read_file(STUB_PLUGIN);
    const std::map<std::string, std::string> contents = {
        {session, "[Stub Panel]\nps_nodesel=9\n"}, {eds, "[FileInfo]\nFileName=module.eds\n"},
        {supply_eds, "[FileInfo]\nFileName=supply.eds\n"},
        {log, "(1.000000) can0 701#05 R\n"},       {trace, "(2.000000) can0 123#00 R\n"},
        {record, "time,node\r\n"},                 {plugin, plugin_bytes},
    };
    // The rows are added to a command line that already names the plug-in, the replay log, the
    // session and the EDS. A second --session therefore follows the first and takes its place,
    // which makes the session the EDS file in that row.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--record", plugin}, "--record " + plugin + " is the plug-in"},
        {{"--record", session}, "--record " + session + " is the session file"},
        {{"--record", eds}, "--record " + eds + " is the EDS file"},
        {{"--record", log}, "--record " + log + " is the replay log"},
        {{"--record", trace, "--trace", trace}, "--record " + trace + " is the trace file"},
        {{"--record", tmp.file("sub/../trace.log"), "--trace", trace},
         "--record " + tmp.file("sub/../trace.log") + " is the trace file"},
        {{"--trace", log}, "--trace " + log + " is the replay log"},
        {{"--trace", eds}, "--trace " + eds + " is the EDS file"},
        {{"--screenshot", eds}, "--screenshot " + eds + " is the EDS file"},
        {{"--screenshot", log}, "--screenshot " + log + " is the replay log"},
        {{"--screenshot", record, "--record", record}, "--record " + record + " is the screenshot"},
        {{"--session", eds}, "session file " + eds + " is the EDS file"},
        {{"--eds", "10=" + supply_eds, "--record", supply_eds}, "--record " + supply_eds + " is an EDS file"},
    };
    g_mkdir(tmp.file("sub").c_str(), 0700);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // All files are written again before each row, so damage done in one does not show up as a
        // failure of the next.
        for (const auto &f : contents) write_file(f.first, f.second);
        std::vector<std::string> args = {"--plugin", plugin, "--bus", "replay:" + log, "--session", session,
                                         "--eds", eds};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildRun run = lorvex(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err_lines(), Lines{"lorvex: " + c.line});
        // All files are compared, not just the two that share a path: a refusal that comes after
        // some other output was opened would already have emptied that one.
        for (const auto &f : contents) EXPECT_EQ(read_file(f.first), f.second) << f.first << " was touched";
        EXPECT_FALSE(file_exists(session + ".bad"));
    }
    EXPECT_TRUE(read_lines(log_path()).empty()) << "the plug-in was not started";
}

TEST_F(LorvexProcess, AFailedStartLeavesAnOldRecordingAlone) {
    const std::string record = tmp.file("old.csv");
    const std::string old = "time,node\r\n1.0,1\r\n";
    // The command line is valid in each row and the bus fails later, so a recording opened too
    // early would have lost its old rows by then.
    const std::vector<std::vector<std::string>> failing = {
        {"--bus", "socketcan:nosuchcan0"},
        {"--bus", "socketcand:127.0.0.1:1/can0"},  // nothing listens on port 1
        {"--bus", "replay:" + tmp.file("missing.log")},
    };
    for (const auto &bus : failing) {
        SCOPED_TRACE(bus[1]);
        write_file(record, old);
        std::vector<std::string> args = {"--plugin", STUB_PLUGIN, "--record", record};
        args.insert(args.end(), bus.begin(), bus.end());
        ChildRun run = lorvex(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err_lines().size(), 1u) << run.err;
        EXPECT_EQ(read_file(record), old) << "the recording is opened only when the start can succeed";
    }
}

TEST_F(LorvexProcess, AnEdsOrReplayLogThatIsNoBoundedRegularFileIsRefusedAtOnce) {
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string empty = tmp.file("empty.eds");
    write_file(empty, "");
    const std::string binary = tmp.file("binary.eds");
    // The explicit length is needed because the text holds zero bytes, at the first of which a
    // plain C string would end; the sixteenth byte is the literal's own terminator. The literal is
    // split after \x7f since the E of ELF is a hex digit and would be read as part of the escape.
    write_file(binary, std::string("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe\n\x01\x02", 16));
    const std::string info_only = tmp.file("info.eds");
    write_file(info_only, "[FileInfo]\nFileName=info.eds\nFileVersion=1\n[DeviceInfo]\nVendorName=Nobody\n");
    const std::string huge = tmp.file("huge.eds");  // sparse: 100 MB of nothing
    write_file(huge, "[FileInfo]\n");
    // Growing the file this way stores no data, so 100 MB cost neither disk space nor time. The
    // size alone must be enough for the refusal.
    ASSERT_EQ(truncate(huge.c_str(), 100 * 1000 * 1000), 0);
    // Opening a FIFO for reading waits for a writer and opening it for writing waits for a reader,
    // while /dev/zero opens at once but has no end. These are the inputs that could hold a start
    // for good; the rows between them are ordinary files without any object.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--eds", fifo}, "cannot read EDS file " + fifo + ": not a regular file"},
        {{"--eds", "/dev/zero"}, "cannot read EDS file /dev/zero: not a regular file"},
        {{"--eds", huge}, "cannot read EDS file " + huge + ": larger than 16 MiB"},
        {{"--eds", empty}, "EDS file " + empty + " names no objects"},
        {{"--eds", binary}, "EDS file " + binary + " names no objects"},
        {{"--eds", info_only}, "EDS file " + info_only + " names no objects"},
        {{"--bus", "replay:" + fifo}, "cannot open replay log " + fifo + ": not a regular file"},
        {{"--bus", "replay:/dev/zero"}, "cannot open replay log /dev/zero: not a regular file"},
        {{"--record", fifo}, "cannot open " + fifo + ": a FIFO without a reader"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"--plugin", STUB_PLUGIN, "--bus", "none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The alarm set before exec still counts afterwards. A start that hangs is killed after
        // ten seconds and then fails the check for status 2.
        ChildRun run = lorvex(args, alarm_in_ten_seconds);
        EXPECT_EQ(run.status, 2) << "ended by itself, at once";
        ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
        // Eight is the length of "lorvex: ", so the prefix and the expected text are compared and
        // a detail after them is allowed.
        EXPECT_EQ(run.err_lines()[0].compare(0, 8 + c.line.size(), "lorvex: " + c.line), 0) << run.err;
    }
    EXPECT_TRUE(read_lines(log_path()).empty()) << "the plug-in was not started";
}

TEST_F(LorvexProcess, APluginOrMqttFileThatIsNoRegularFileIsRefusedAtOnce) {
    // Each of these was opened by a blocking open() (dlopen's, libmosquitto's, the
    // password's): a FIFO without a writer held lorvex for good, deaf to SIGTERM.
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string password = tmp.file("password");
    write_file(password, "s3cret\n");
    chmod(password.c_str(), 0600);
    const std::string ca = tmp.file("ca.crt");
    write_file(ca, "not checked before the connection\n");
    const std::vector<std::string> mqtt = {"--mqtt", "127.0.0.1:1", "--topic", "lab/crate1"};
    const std::vector<std::string> user = {"--user", "crate1", "--password-file"};
    // Joins groups of arguments into one command line, so that a row shows only what differs from
    // the shared MQTT options.
    const auto line = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::string no_password = " is no regular file of at most 4 KiB";
    // The certificate rows put the FIFO in the place of one file at a time and a plain file in the
    // others, so the message has to name the option that is at fault.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--plugin", fifo}, "cannot load plug-in " + fifo + ": not a regular file"},
        {{"--plugin", "/dev/null"}, "cannot load plug-in /dev/null: not a regular file"},
        {line({mqtt, user, {fifo}}), "password file " + fifo + no_password},
        {line({mqtt, user, {"/dev/null"}}), "password file /dev/null" + no_password},
        {line({mqtt, user, {tmp.path()}}), "password file " + tmp.path() + no_password},
        {line({mqtt, {"--cafile", fifo}}), "cannot read --cafile " + fifo + ": not a regular file"},
        {line({mqtt, {"--cafile", "/dev/null"}}), "cannot read --cafile /dev/null: not a regular file"},
        {line({mqtt, {"--cafile", tmp.path()}}), "cannot read --cafile " + tmp.path() + ": is a directory"},
        {line({mqtt, {"--cafile", ca, "--cert", fifo, "--key", ca}}), "cannot read --cert " + fifo + ": not a regular file"},
        {line({mqtt, {"--cafile", ca, "--cert", ca, "--key", fifo}}), "cannot read --key " + fifo + ": not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = {"--plugin", STUB_PLUGIN, "--bus", "none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const int64_t start = g_get_monotonic_time();
        ChildRun run = lorvex(args, alarm_in_ten_seconds);
        EXPECT_EQ(run.status, 2) << "ended by itself";
        // Half of what the alarm allows: a refusal that comes only after some time-out of several
        // seconds fails as well.
        EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC);
        EXPECT_EQ(run.err_lines(), Lines{"lorvex: " + c.line}) << run.err;
    }
    // The same files as regular files pass the checks: the start ends at the broker.
    ChildRun run = lorvex(line({{"--plugin", STUB_PLUGIN, "--bus", "none"}, mqtt, user, {password}}),
                             alarm_in_ten_seconds);
    EXPECT_EQ(run.status, 2);
    ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
    EXPECT_EQ(run.err_lines()[0].find("password file"), std::string::npos) << run.err;
    EXPECT_TRUE(read_lines(log_path()).empty()) << "the plug-in was not started";
}

TEST_F(LorvexProcess, ASessionPathThatIsASymbolicLinkLoopIsRefusedAndLeftAlone) {
    const std::string a = tmp.file("loop-a.ini");
    const std::string b = tmp.file("loop-b.ini");
    // Each link points to the other, so following either one ends in an error instead of a file.
    // lstat below looks at the link itself and can still tell that it is there.
    ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
    ChildRun run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--session", a});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err_lines(), Lines{"lorvex: session path " + a + " is a loop of symbolic links, not a regular file"});
    EXPECT_FALSE(file_exists(a + ".bad"));
    struct stat st;
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as it was";
}

TEST_F(LorvexProcess, SigtermDuringTheSocketcandHandshakeEndsTheStartAtOnce) {
    // A server that takes the connection and never says a word.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // The port stays 0 from the memset, which asks the kernel for a free one; getsockname then
    // tells which it was.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    // accept() is not called. The kernel completes connections that fit in the backlog by itself,
    // so lorvex sees an open connection on which nothing arrives.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length), 0);
    const std::string bus = "socketcand:127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/can0";
    GPid pid = spawn({"--plugin", STUB_PLUGIN, "--bus", bus});
    g_usleep(500 * 1000);  // connected, waiting for "< hi >"
    const int64_t sent = g_get_monotonic_time();
    kill(pid, SIGTERM);
    // The 2.5 s are shorter than the handshake's own time-out, so an end brought about by that one
    // counts as a failure here.
    EXPECT_EQ(wait_at_most(pid, 2500), 0) << "not the handshake's 3 s time-out";
    EXPECT_LT(g_get_monotonic_time() - sent, 1000 * 1000);
    close(listener);
}

TEST_F(LorvexProcess, ATraceReaderThatStallsNeverHoldsTheRunAndLinesAreDroppedWhole) {
    // A replay played as fast as it goes into a trace FIFO whose reader reads nothing.
    const std::string log = tmp.file("flood.log");
    std::string text;
    for (int i = 0; i < 60000; ++i) {
        // The fraction starts at 100000 to have six digits throughout: frame 1500 is stamped
        // 1001.100500. The stamps cover about a minute, which at speed 10000 is played in some 6
        // ms.
        text += "(" + std::to_string(1000 + i / 1000) + "." + std::to_string(100000 + i % 1000) +
                ") can0 181#0102030405060708 R\n";
    }
    write_file(log, text);
    const std::string fifo = tmp.file("trace.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened before lorvex starts, since a FIFO without a reader is refused as an output.
    // O_NONBLOCK lets this open return although there is no writer yet.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // A small pipe fills at once. One line of this log is 42 bytes long, so 4096 bytes hold 97
    // whole lines out of 60000 and the rest has to be dropped.
    fcntl(reader, F_SETPIPE_SZ, 4096);
    GPid pid = spawn({"--plugin", STUB_PLUGIN, "--bus", "replay:" + log + ",speed=10000", "--trace", fifo});
    ASSERT_TRUE(wait_for_log("init"));
    g_usleep(1500 * 1000);  // the whole log played, the pipe full long ago
    const int64_t sent = g_get_monotonic_time();
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_at_most(pid, 3000), 1) << "the trace is incomplete";
    EXPECT_LT(g_get_monotonic_time() - sent, 1000 * 1000) << "SIGTERM ends the run within a second";
    // What the reader gets is whole lines.
    std::string got;
    char buffer[4096];
    // What lorvex wrote stays in the pipe after its end as long as the reader is open. With the
    // writer gone, read() returns 0 once the pipe is empty, which ends the loop.
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    close(reader);
    ASSERT_FALSE(got.empty());
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);) {
        // A line cut at its start would lack the parenthesis, one cut at its end the suffix, and
        // two run together would still pass both; the line breaks are what the split relies on.
        EXPECT_EQ(line.front(), '(') << line;
        EXPECT_TRUE(g_str_has_suffix(line.c_str(), ") can0 181#0102030405060708 R")) << line;
    }
    EXPECT_EQ(got.back(), '\n');
}

TEST_F(LorvexProcess, ATraceReaderThatGoesAwayEndsTheTraceNotTheRun) {
    // `--trace FIFO` read by a tool that exits: the write fails with EPIPE, which is a
    // write error of the trace (reported, exit 1 at the end), not a signal that kills
    // the host before it saved the session.
    const std::string log = tmp.file("steady.log");
    std::string text;
    // The frames are one second apart, so at speed 100 the log lasts about 20 s. Frames are thus
    // still coming after the reader has gone, and the broken pipe is met during the run.
    for (int i = 0; i < 2000; ++i) text += "(" + std::to_string(1000 + i) + ".000000) can0 181#0102 R\n";
    write_file(log, text);
    const std::string fifo = tmp.file("trace.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string session = tmp.file("session.ini");
    GPid pid = spawn({"--plugin", STUB_PLUGIN, "--bus", "replay:" + log + ",speed=100", "--trace", fifo, "--session",
                      session});
    ASSERT_TRUE(wait_for_log("init"));
    g_usleep(300 * 1000);
    close(reader);            // the tool reading the trace ends
    g_usleep(700 * 1000);     // frames go on being traced into the closed pipe
    // A result of 0 means that the child has not ended. This is the core of the test: an unhandled
    // SIGPIPE would have ended it by now.
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "lorvex is still running";
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_at_most(pid, 3000), 1) << "the trace is incomplete";
    EXPECT_TRUE(file_exists(session)) << "the session was saved";
}

TEST_F(LorvexProcess, ManPagesDescribeTheOptionsTheProgramsList) {
    const struct {
        const char *program;
        const char *page;
    } programs[] = {{LORVEX_EXE, MAN_LORVEX}, {TESK_SIM_EXE, MAN_TESK_SIM}};
    for (const auto &p : programs) {
        SCOPED_TRACE(p.page);
        ChildRun help = command({p.program, "--help"});
        ASSERT_EQ(help.status, 0) << help.err;
        const std::set<std::string> listed = options_in_help(help.out);
        const std::set<std::string> described = options_in_man_page(read_file(p.page));
        // Guards the comparison below: if the pattern stopped matching the layout of the help, two
        // empty sets would agree with each other.
        EXPECT_GT(listed.size(), 8u) << help.out;
        // Both directions are needed. The first loop finds an option that was added without
        // describing it, the second a description that outlived its option.
        for (const std::string &o : listed) EXPECT_EQ(described.count(o), 1u) << o << " is not in the man page";
        for (const std::string &o : described) EXPECT_EQ(listed.count(o), 1u) << o << " is not in --help";
    }
    ChildRun version = command({TESK_SIM_EXE, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(g_str_has_prefix(version.out.c_str(), "tesk-sim ")) << version.out;
}

// ---- a signal ends the run in every state ----

namespace {

// xdotool and xprop on the test's own X server: the windows lorvex shows, the keys a
// user presses. There is no window manager: the focus is given by xdotool.
class Desktop {
public:
    explicit Desktop(const std::string &display) : display_(display) {}

    // The command's output; empty when it failed.
    std::string run(const std::vector<std::string> &line) const {
        // The array holds pointers into the strings of `line`, which outlive the call, and ends
        // with the null that marks the end of an argument list. GLib's type asks for non-const
        // text, hence the cast.
        std::vector<gchar *> argv;
        for (const std::string &a : line) argv.push_back(const_cast<gchar *>(a.c_str()));
        argv.push_back(nullptr);
        gchar **env = g_environ_setenv(g_get_environ(), "DISPLAY", display_.c_str(), TRUE);
        gchar *out = nullptr;
        gint status = 0;
        const bool ran = g_spawn_sync(nullptr, argv.data(), env, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                      nullptr, nullptr, &out, nullptr, &status, nullptr);
        g_strfreev(env);
        // A command that could not run, failed or printed nothing gives the same empty text. The
        // waiting methods take it as "not there yet" and ask again.
        std::string text = ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 && out ? out : "";
        g_free(out);
        return text;
    }

    // The shown top-level windows whose title matches the regular expression `name`.
    std::vector<unsigned long> windows(const std::string &name) const {
        std::vector<unsigned long> found;
        std::istringstream in(run({"xdotool", "search", "--maxdepth", "1", "--onlyvisible", "--name", name}));
        for (unsigned long id; in >> id;) found.push_back(id);
        return found;
    }

    // The first window named so within 30 s, or 0.
    unsigned long wait_window(const std::string &name) const {
        const int64_t end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        // Looks before it checks the time, so at least one search is made. 0 is no valid X window,
        // which lets it stand for "not found".
        for (;;) {
            const std::vector<unsigned long> found = windows(name);
            if (!found.empty()) return found.front();
            if (g_get_monotonic_time() > end) return 0;
            g_usleep(100 * 1000);
        }
    }

    // A shown top-level window that stands over `owner` (WM_TRANSIENT_FOR), within 30 s; or 0.
    unsigned long wait_window_over(unsigned long owner) const {
        const int64_t end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < end) {
            // The empty pattern matches any title, since an error box need not have one that is
            // known beforehand; what identifies it is the window it belongs to.
            for (unsigned long w : windows("")) {
                const std::string prop = run({"xprop", "-id", std::to_string(w), "WM_TRANSIENT_FOR"});
                const size_t at = prop.find("window id # ");
                // The id stands behind "window id # ", twelve characters long, in hexadecimal with
                // 0x, which stoul accepts in base 16.
                if (at != std::string::npos && std::stoul(prop.substr(at + 12), nullptr, 16) == owner) return w;
            }
            g_usleep(100 * 1000);
        }
        return 0;
    }

    // Keys pressed in `window` as a user presses them ("ctrl+o", "alt+b", "Return").
    void key(unsigned long window, const std::vector<std::string> &keys) const {
        // Without a window manager nobody hands out the focus, so it is set before the keys are
        // sent; --sync waits until the window has it, as keys sent earlier would go elsewhere.
        run({"xdotool", "windowfocus", "--sync", std::to_string(window)});
        std::vector<std::string> line{"xdotool", "key", "--clearmodifiers", "--delay", "40"};
        line.insert(line.end(), keys.begin(), keys.end());
        run(line);
    }

    void type(unsigned long window, const std::string &text) const {
        run({"xdotool", "windowfocus", "--sync", std::to_string(window)});
        run({"xdotool", "type", "--clearmodifiers", "--delay", "20", text});
    }

    // A window opened by keys (a shortcut, or a menu's mnemonics), named `title` once it
    // shows, or 0. On a loaded machine the keys may come before the window takes them:
    // then the menu is closed and they are pressed again.
    unsigned long open(unsigned long window, const std::vector<std::string> &keys, const std::string &title) const {
        // Up to four attempts of 8 s each. The title is searched for during the whole 8 s before
        // the keys are repeated, because pressing them again while a window is slowly opening
        // could open a second one.
        for (int attempt = 0; attempt < 4; ++attempt) {
            key(window, keys);
            const int64_t end = g_get_monotonic_time() + 8 * G_USEC_PER_SEC;
            while (g_get_monotonic_time() < end) {
                const std::vector<unsigned long> found = windows(title);
                if (!found.empty()) return found.front();
                g_usleep(100 * 1000);
            }
            // Twice, since the first Escape may close just an inner menu and leave the menu bar
            // active, where the next attempt's keys would mean something else.
            key(window, {"Escape", "Escape"});
        }
        return 0;
    }

private:
    std::string display_;
};

// The microseconds from `signal` to the child's end, with its exit status in *status
// (-1: it did not exit by itself within 20 s and was killed).
int64_t end_by_signal(GPid pid, int signal_number, int *status) {
    // The clock is read before the signal goes out. The result includes the 10 ms between two
    // looks of wait_at_most, which is far below the limits the tests set.
    const int64_t sent = g_get_monotonic_time();
    kill(pid, signal_number);
    *status = wait_at_most(pid, 20000);
    return g_get_monotonic_time() - sent;
}

// The value of `key` in the [lorvex] group of a session file's text, or "" without it.
std::string host_value(const std::string &session, const std::string &key) {
    std::istringstream in(session);
    bool in_group = false;
    for (std::string line; std::getline(in, line);) {
        // A group header switches the flag on or off, so a key of the same name in the plug-in's
        // own group is not taken.
        if (!line.empty() && line[0] == '[') in_group = line == "[lorvex]";
        // The '=' is part of the comparison, which keeps a key from matching a longer one that
        // begins with it. The value is the rest of the line, unchanged.
        if (in_group && line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "";
}

}  // namespace

TEST_F(LorvexProcess, ASignalWhileADialogWaitsForAnAnswerEndsTheRunWithTheSessionSaved) {
    // A file chooser or an error box runs a main loop of its own above the host's; the
    // signal answers it, and the ordinary end follows at once.
    const struct {
        const char *what;
        std::vector<std::string> keys;
        const char *title;
        std::string typed;  // a path typed into the chooser, then Enter
        int signal_number;
    } cases[] = {
        {"the Open log chooser", {"ctrl+o"}, "Open a candump log", "", SIGTERM},
        // Saving into /proc fails: the error box stands over the chooser.
        {"an error box over the Save log chooser", {"ctrl+s"}, "Save the shown frames", "/proc/lorvex-test.log",
         SIGINT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both files go before each round, so that the log and the saved session can only come
        // from the run just made.
        std::remove(log_path().c_str());
        std::remove(session_path().c_str());
        // The choosers open in the current directory: an empty one, so that they load no
        // icons for files (GTK+ 2 keeps a copy of each icon's name, a leak that the
        // sanitizer run suppresses only where it can follow the stack through GLib).
        child_dir = tmp.file("empty");
        g_mkdir_with_parents(child_dir.c_str(), 0700);
        // A server for each round, so the search by title cannot find a window of another program
        // or of the round before.
        OwnXServer server;
        ASSERT_FALSE(server.display().empty());
        extra_env = {{"DISPLAY", server.display()}};
        const Desktop desktop(server.display());
        GPid pid = spawn({"--plugin", STUB_PLUGIN, "--bus", "none"});
        const unsigned long window = desktop.wait_window("^Stub Panel$");
        ASSERT_NE(window, 0u) << "the window shows";
        const unsigned long dialog = desktop.open(window, c.keys, c.title);
        ASSERT_NE(dialog, 0u) << c.title;
        // Just the second row types a path. Its error box belongs to the chooser and not to the
        // main window, so two dialogs are open, one within the other, when the signal arrives.
        if (!c.typed.empty()) {
            desktop.type(dialog, c.typed);
            desktop.key(dialog, {"Return"});
            ASSERT_NE(desktop.wait_window_over(dialog), 0u) << "the error box shows";
        }
        int status = -1;
        const int64_t took = end_by_signal(pid, c.signal_number, &status);
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, 2 * G_USEC_PER_SEC) << "the signal ends the run within about a second";
        // The same lines as at the end of a run without a dialog: the signal has to unwind the
        // nested loops and still reach the ordinary shutdown once.
        EXPECT_EQ(read_lines(log_path()), (Lines{"init", "load 2", "save 1", "release"}));
        EXPECT_NE(read_file(session_path()).find("[Stub Panel]\nps_nodesel=1"), std::string::npos);
    }
}

TEST_F(LorvexProcess, ATransmitListOfThousandsOfEntriesEndsWithinASecondAndIsSavedWhole) {
    // The list is kept in the session (a frame @ its period); 40,000 entries stay under
    // the session's limit of 1 MiB.
    for (int entries : {4000, 40000}) {
        SCOPED_TRACE(std::to_string(entries) + " entries");
        std::string list;
        char entry[32];
        for (int i = 0; i < entries; ++i) {
            // Entry 0 is 100#00@0 and entry 1 is ;101#01@200, as 100 * (1 + 1 % 7) is 200.
            // Identifiers run from 100 to 6FF, and each third entry has the period 0. An entry
            // takes at most 11 bytes, so 40,000 of them stay below 440,000.
            std::snprintf(entry, sizeof entry, "%s%03X#%02X@%d", i == 0 ? "" : ";", 0x100 + i % 0x600, i % 256,
                          i % 3 == 0 ? 0 : 100 * (1 + i % 7));
            list += entry;
        }
        g_mkdir_with_parents(tmp.file("lorvex").c_str(), 0700);
        write_file(session_path(), "[lorvex]\ntransmit_list=" + list + "\n");
        OwnXServer server;
        ASSERT_FALSE(server.display().empty());
        extra_env = {{"DISPLAY", server.display()}};
        const Desktop desktop(server.display());
        GPid pid = spawn({"--plugin", STUB_PLUGIN, "--bus", "none"});
        const unsigned long window = desktop.wait_window("^Stub Panel$");
        ASSERT_NE(window, 0u) << "the window shows";
        // Bus > Send frames...: the list is shown.
        ASSERT_NE(desktop.open(window, {"alt+b", "f"}, "^Send frames$"), 0u);
        int status = -1;
        const int64_t took = end_by_signal(pid, SIGTERM, &status);
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, 2 * G_USEC_PER_SEC) << "SIGTERM ends the run within about a second";
        // The text is compared as a whole, so a dropped entry, a changed order or a number written
        // in another form fails the test.
        EXPECT_EQ(host_value(read_file(session_path()), "transmit_list"), list) << "the list is saved whole";
    }
}

TEST_F(LorvexProcess, MqttRunEndsWithinASecondOfSigtermWhileTheBrokerHasStoppedReading) {
    StalledBroker broker;
    ASSERT_NE(broker.port(), 0);
    const std::string log = tmp.file("pdos.log");
    // The log lasts longer than the broker takes to stall, so frames are still arriving when the
    // signal comes and the outgoing data has nowhere to go.
    write_file(log, pdo_flood_log(100000));  // 10 s of the bus
    GPid pid = spawn({"--plugin", STUB_PLUGIN, "--bus", "replay:" + log, "--eds", TESK_EDS_PATH, "--mqtt",
                      broker.address(), "--topic", "lab/crate1", "--rate", "1000"});
    ASSERT_TRUE(broker.wait_until_stalled(20000)) << "lorvex fills the socket";
    // Without this a run that had already ended would be taken for a quick answer to the signal.
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "running";
    int status = -1;
    const int64_t took = end_by_signal(pid, SIGTERM, &status);
    // Messages the broker did not take are no error of the run: the status is 0, in contrast to an
    // incomplete trace or recording, which gives 1.
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 2 * G_USEC_PER_SEC) << "SIGTERM ends the run within about a second";
    EXPECT_EQ(read_lines(log_path()).back(), "release");
    EXPECT_TRUE(file_exists(session_path())) << "the session was saved";
}

namespace {

// The file a child's stderr goes to, for stderr_to_named_file (set before the spawn).
std::string g_child_stderr;
// Runs in the child between fork and exec, where it reads the child's copy of the name; a plain
// function passed as setup cannot capture it. The descriptor from open() is closed at exec, but
// the copy that dup2 makes as number 2 is not, so lorvex keeps it as its stderr.
void stderr_to_named_file(gpointer) {
    const int fd = open(g_child_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) dup2(fd, 2);
}

}  // namespace

TEST_F(LorvexProcess, ASignalWhileTheBrokerDoesNotAnswerEndsTheStartWithinASecond) {
    // The broker is reached before the plug-in starts: the start stops there, as at any
    // of its steps, with the plug-in never started and the session left as it was.
    const std::string session_text = "[Stub Panel]\nps_nodesel=12\n";
    const struct {
        BrokerStall stall;
        const char *what;
    } cases[] = {
        {BrokerStall::before_accept, "the TCP connect pending"},
        {BrokerStall::before_connack, "the CONNACK awaited"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(log_path().c_str());
        g_mkdir_with_parents(tmp.file("lorvex").c_str(), 0700);
        write_file(session_path(), session_text);
        // Set before the spawn, because the child takes over the value at the fork and would not
        // see a later change.
        g_child_stderr = tmp.file("err.txt");
        StalledBroker broker(c.stall);
        ASSERT_NE(broker.port(), 0);
        GPid pid = spawn_command(LORVEX_EXE, {"--plugin", STUB_PLUGIN, "--bus", "none", "--mqtt", broker.address(),
                                              "--topic", "lab/crate1"},
                                 stderr_to_named_file);
        // Once the broker accepts, the test can wait for the client's CONNECT and knows that the
        // CONNACK is what is missing. Before the accept there is nothing to observe, so a short
        // pause has to do.
        if (c.stall == BrokerStall::before_connack) {
            ASSERT_TRUE(broker.wait_for_connect(20000)) << read_file(g_child_stderr);
        } else {
            g_usleep(300 * 1000);
        }
        ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still waiting for the broker";
        int status = -1;
        const int64_t took = end_by_signal(pid, SIGTERM, &status);
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, 2 * G_USEC_PER_SEC) << "SIGTERM ends the start within about a second";
        EXPECT_EQ(read_file(g_child_stderr), "") << "an asked-for end, no error";
        EXPECT_FALSE(has_line(read_lines(log_path()), "init")) << "the plug-in was never started";
        // Compared byte for byte: even saving the same node 12 again would be wrong here if it
        // changed the text, since a start that was called off has nothing to save.
        EXPECT_EQ(read_file(session_path()), session_text);
    }
}
