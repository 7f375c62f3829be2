// The lorvex executable run as a child process, as a script or a user runs it: exit
// statuses, the one line on stderr for each load failure, the session across runs,
// and the trace of a real exchange with the simulated module.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "stub_log.h"
#include "temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// The status starts at -1, a value no exit status can take, and is replaced when the child exits
// by itself. A child that could not be started or that died from a signal therefore fails every
// comparison with 0, 1 or 2.
struct ChildResult {
    int status = -1;
    std::string out;
    std::string err;
    Lines err_lines() const;
};

// Splits at newlines, and the final newline adds no empty entry: "a\n" gives one line, empty
// output gives none. A size of 1 thus means exactly one message, though a blank line in the middle
// would count.
Lines ChildResult::err_lines() const {
    Lines lines;
    std::istringstream in(err);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Each test gets a fresh fixture and with it a fresh temporary directory, so session and log start
// out absent. Runs within one test share them, which is what lets a test look at the session
// across runs or check one log after a whole loop of cases.
class LorvexProcess : public testing::Test {
protected:
    // Runs lorvex with the arguments; XDG_CONFIG_HOME and the stub's log point into tmp.
    // setup runs in the child before lorvex starts.
    ChildResult lorvex(const std::vector<std::string> &args, GSpawnChildSetupFunc setup = nullptr) {
        // The array borrows the strings of args, which must stay unchanged until the spawn
        // returns; the casts only satisfy GLib's non-const signature. The first entry is both the
        // program to run and its argv[0], and the null at the end is what marks the length.
        std::vector<gchar *> argv{const_cast<gchar *>(LORVEX_EXE)};
        for (const std::string &a : args) argv.push_back(const_cast<gchar *>(a.c_str()));
        argv.push_back(nullptr);
        gchar **env = environment();
        gchar *out = nullptr;
        gchar *err = nullptr;
        gint wait_status = 0;
        GError *error = nullptr;
        ChildResult run;
        // Blocks until the child has ended and both its pipes are drained, so lorvex must end on
        // its own here: by an error, --help or --screenshot. A run that stays open needs
        // g_spawn_async, as in the signal test.
        if (!g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_DEFAULT, setup, nullptr, &out, &err,
                          &wait_status, &error)) {
            // A non-fatal failure, because ASSERT macros cannot be used in a function that returns
            // a value. The caller goes on with status -1 and empty texts.
            ADD_FAILURE() << "cannot run lorvex: " << error->message;
            g_error_free(error);
        } else if (WIFEXITED(wait_status)) {
            run.status = WEXITSTATUS(wait_status);
        }
        // Both pointers are still null when the spawn failed, and a std::string must not be built
        // from null.
        run.out = out ? out : "";
        run.err = err ? err : "";
        g_free(out);
        g_free(err);
        g_strfreev(env);
        return run;
    }

    // Returns a copy of the test's own environment with two variables replaced, which the caller
    // frees with g_strfreev. g_environ_setenv may move the array, so only the pointer it returns
    // last is valid. TRUE overwrites values already set, which keeps the session file of whoever
    // runs the tests out of play.
    gchar **environment() const {
        gchar **env = g_get_environ();
        env = g_environ_setenv(env, "XDG_CONFIG_HOME", tmp.path().c_str(), TRUE);
        return g_environ_setenv(env, "STUB_PLUGIN_LOG", log_path().c_str(), TRUE);
    }

    std::string log_path() const { return tmp.file("plugin.log"); }
    // The lorvex subdirectory does not exist in a fresh tmp. A test that plants a session before
    // the first run has to create it first.
    std::string session_path() const { return tmp.file("lorvex/session.ini"); }

    TempDir tmp;
};

TEST_F(LorvexProcess, EachLoadFailureIsOneLineAndStatusTwo) {
    const std::string missing = tmp.file("missing.so");
    const struct {
        std::string plugin;
        std::string line;
    } cases[] = {
        {missing, "lorvex: cannot load plug-in " + missing + ": No such file or directory"},
        {tmp.path(), "lorvex: cannot load plug-in " + tmp.path() + ": is a directory"},
        {NOT_A_PLUGIN, "lorvex: cannot load plug-in " NOT_A_PLUGIN ": not a shared object ("},
        {STUB_PLUGIN_NOINIT, "lorvex: plug-in " STUB_PLUGIN_NOINIT " does not export lxpg_init"},
        {STUB_PLUGIN_OLDVERSION,
         "lorvex: plug-in " STUB_PLUGIN_OLDVERSION " has interface version 0x00000200, expected 0x00000300"},
    };
    // The cases share one log and one session path, so the two checks after the loop cover every
    // case at once.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plugin);
        ChildResult run = lorvex({"--plugin", c.plugin, "--bus", "none"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
        // Compares only the beginning of the line, since the text after "not a shared object ("
        // comes from the system's loader and may differ between systems. The size check before it
        // makes sure that index 0 exists.
        EXPECT_EQ(run.err_lines()[0].compare(0, c.line.size(), c.line), 0) << run.err;
    }
    EXPECT_TRUE(read_lines(log_path()).empty()) << "no plug-in function was called";
    EXPECT_FALSE(file_exists(session_path()));
}

TEST_F(LorvexProcess, CommandLineErrorsAndHelp) {
    ChildResult help = lorvex({"--help"});
    EXPECT_EQ(help.status, 0);
    // The 20 characters are the length of the literal; whatever follows in the usage text is free
    // to change.
    EXPECT_EQ(help.out.compare(0, 20, "Usage: lorvex [OPTIO"), 0) << help.out;
    EXPECT_EQ(help.err, "");

    const struct {
        std::vector<std::string> args;
        const char *first_line;
    } cases[] = {
        {{"--bogus"}, "lorvex: unknown option '--bogus'"},
        {{"--bus", "sim:0"}, "lorvex: invalid node-id in --bus 'sim:0': give a number from 1 to 127"},
        {{"--plugin"}, "lorvex: option '--plugin' needs a value"},
    };
    for (const auto &c : cases) {
        ChildResult run = lorvex(c.args);
        EXPECT_EQ(run.status, 2);
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the comma inside the braces.
        EXPECT_EQ(run.err_lines(), (Lines{c.first_line, "Try 'lorvex --help' for more information."}));
    }
}

TEST_F(LorvexProcess, BusThatCannotBeOpenedIsStatusTwo) {
    // The first element spells out the pair type so that the list's type can be deduced; the
    // second is then converted to it. One name does not exist, while lo does exist on Linux but is
    // of another kind, so the two messages must differ.
    for (const auto &c : {std::pair<const char *, const char *>{"socketcan:nosuchcan0", "lorvex: no such CAN interface: nosuchcan0"},
                          {"socketcan:lo", "lorvex: lo is not a CAN interface"}}) {
        ChildResult run = lorvex({"--plugin", STUB_PLUGIN, "--bus", c.first});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err_lines(), Lines{c.second});
    }
    EXPECT_TRUE(read_lines(log_path()).empty());
}

TEST_F(LorvexProcess, NodeIdSurvivesFromOneRunToTheNext) {
    const std::vector<std::string> args = {"--plugin", STUB_PLUGIN, "--bus", "none",
                                           "--screenshot", tmp.file("shot.png"), "--wait", "0"};
    ChildResult first = lorvex(args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_NE(read_file(session_path()).find("[Stub Panel]\nps_nodesel=1"), std::string::npos);

    // 12 differs from the default 1 that the first run saved, so seeing it again proves that the
    // value was read from the file. The directory exists by now because the first run wrote its
    // session there.
    write_file(session_path(), "[Stub Panel]\nps_nodesel=12\n");
    // The whole log is compared below, so it must hold nothing from the first run.
    std::remove(log_path().c_str());
    ChildResult second = lorvex(args);
    ASSERT_EQ(second.status, 0) << second.err;
    // "load 1" carries the stored value and comes before "load 2". A run without a session file
    // has no such line, as the log in the signal test shows.
    EXPECT_EQ(read_lines(log_path()), (Lines{"init", "load 1 ps_nodesel 12", "load 2", "save 12", "release"}));
    EXPECT_NE(read_file(session_path()).find("ps_nodesel=12"), std::string::npos);

    GError *error = nullptr;
    GdkPixbuf *png = gdk_pixbuf_new_from_file(tmp.file("shot.png").c_str(), &error);
    // The streamed message is evaluated only if the assertion fails, which is when GLib has set
    // error; on success it is still null.
    ASSERT_NE(png, nullptr) << error->message;
    g_object_unref(png);
}

// A damaged session must not stop the program: the run ends with status 0, the old bytes survive
// under the name with .bad added, and a new file with the default node 1 takes the old one's
// place.
TEST_F(LorvexProcess, CorruptSessionIsReportedKeptAsideAndReplaced) {
    g_mkdir_with_parents(tmp.file("lorvex").c_str(), 0700);
    write_file(session_path(), "not a key file\n");
    ChildResult run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--screenshot", tmp.file("s.png"), "--wait", "0"});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
    EXPECT_NE(run.err.find("lorvex: session file " + session_path() + " is unreadable"), std::string::npos);
    EXPECT_NE(run.err.find("kept as " + session_path() + ".bad, starting with defaults"), std::string::npos);
    EXPECT_EQ(read_file(session_path() + ".bad"), "not a key file\n");
    EXPECT_NE(read_file(session_path()).find("ps_nodesel=1"), std::string::npos);
}

TEST_F(LorvexProcess, TraceHoldsBothDirectionsOfAnExchangeWithTheModule) {
    const std::string trace = tmp.file("bus.log");
    ChildResult run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "sim:1", "--trace", trace, "--click", "Reset node",
                      "--screenshot", tmp.file("s.png"), "--wait", "0.3"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Lines lines = read_lines(trace);
    ASSERT_FALSE(lines.empty());
    for (const std::string &l : lines) {
        EXPECT_TRUE(g_regex_match_simple("^\\(\\d+\\.\\d{6}\\) sim0 [0-9A-F]{3}#([0-9A-F]{2})*$", l.c_str(),
                                         G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
            << l;
    }
    // Finds the CANopen reset command: identifier 000, command 81, node 01. If there is none, the
    // index ends at lines.size() and the assertion below stops the test before the second search.
    size_t reset = 0;
    while (reset < lines.size() && lines[reset].find(" sim0 000#8101") == std::string::npos) ++reset;
    ASSERT_LT(reset, lines.size()) << "the reset the plug-in sent";
    bool bootup_after = false;
    // Starts after the reset, because a boot-up message (identifier 0x700 + node 1, data 00)
    // traced earlier would not be an answer to it.
    for (size_t i = reset + 1; i < lines.size(); ++i) bootup_after |= lines[i].find(" sim0 701#00") != std::string::npos;
    EXPECT_TRUE(bootup_after) << "the module's answer";
    // The trace alone shows that the frame was on the bus; this line shows that it was also handed
    // to the plug-in.
    EXPECT_TRUE(has_line(read_lines(log_path()), "frame 701 0 00"));
}

// Unlike a load failure, this error arises when the plug-in is already running. It must still be
// released and the session saved, and only the screenshot is left out.
TEST_F(LorvexProcess, FailedClickEndsWithStatusTwoAfterAnOrdinaryShutdown) {
    ChildResult run = lorvex({"--plugin", STUB_PLUGIN, "--bus", "none", "--click", "Nope", "--screenshot", tmp.file("s.png")});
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
        // For the EDS case only the program's prefix is fixed here; the check for the path,
        // c.args[1], makes up for the looser comparison.
        std::string line;
    } cases[] = {
        {{"--record", missing_dir}, "lorvex: cannot open " + missing_dir + ": No such file or directory"},
        {{"--eds", missing_eds}, "lorvex: "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--plugin", STUB_PLUGIN, "--bus", "sim"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildResult run = lorvex(args);
        EXPECT_EQ(run.status, 2);
        ASSERT_EQ(run.err_lines().size(), 1u) << run.err;
        EXPECT_EQ(run.err_lines()[0].compare(0, c.line.size(), c.line), 0) << run.err;
        EXPECT_NE(run.err.find(c.args[1]), std::string::npos) << run.err;
    }
    EXPECT_TRUE(read_lines(log_path()).empty()) << "the plug-in was not started";
}

TEST_F(LorvexProcess, ARecordingThatLosesRowsIsReportedOnceAndTheRunEndsWithStatusOne) {
    // The disk fills up during the run: the process may write no file beyond 6000 bytes
    // (the screenshot goes to /dev/null, which the limit does not concern).
    const std::string path = tmp.file("run.csv");
    // The setup function runs in the child between fork and exec. Ignored signals and resource
    // limits survive exec, so they hold for lorvex but leave the test process alone.
    ChildResult run = lorvex({"--record", path, "--screenshot", "/dev/null", "--click", "Find", "--wait", "3"},
                             [](gpointer) {
                                 // By default SIGXFSZ kills a process that writes past the limit.
                                 // Ignored, it lets the write fail with EFBIG instead, whose text
                                 // is the "File too large" expected below.
                                 signal(SIGXFSZ, SIG_IGN);
                                 rlimit limit{6000, 6000};
                                 setrlimit(RLIMIT_FSIZE, &limit);
                             });
    EXPECT_EQ(run.status, 1) << run.err;
    const Lines lines = run.err_lines();
    int reports = 0;
    for (const std::string &l : lines) {
        // Counts matching lines rather than comparing all of stderr, so other messages may appear,
        // but a report repeated for each lost row would fail the test.
        if (l.find("cannot write " + path + ": File too large; recording stopped") != std::string::npos) ++reports;
    }
    EXPECT_EQ(reports, 1) << run.err;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "lorvex: the recording " + path + " is incomplete");
    EXPECT_TRUE(file_exists(session_path())) << "the run went on to its ordinary end";
}

// Starts lorvex without waiting for it, since the signal has to arrive while it runs. The expected
// log is that of an ordinary end, with save and release after the signal.
TEST_F(LorvexProcess, TerminationSignalEndsTheRunLikeClosingTheWindow) {
    gchar *argv[] = {const_cast<gchar *>(LORVEX_EXE), const_cast<gchar *>("--plugin"),
                     const_cast<gchar *>(STUB_PLUGIN), const_cast<gchar *>("--bus"),
                     const_cast<gchar *>("none"), nullptr};
    gchar **env = environment();
    GPid pid = 0;
    GError *error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would put an intermediate process in between, and
    // waitpid below could not collect the child's status.
    ASSERT_TRUE(g_spawn_async(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error))
        << error->message;
    g_strfreev(env);
    // "load 2" is the last line the log holds before the shutdown, so it serves as the sign that
    // startup got through. It is polled every 10 ms for at most 20 s; a signal sent sooner could
    // hit a process that is not ready for it.
    const int64_t end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!has_line(read_lines(log_path()), "load 2") && g_get_monotonic_time() < end) g_usleep(10000);
    ASSERT_TRUE(has_line(read_lines(log_path()), "load 2")) << "lorvex did not start";

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    g_spawn_close_pid(pid);
    // A process ended by the signal's default action would report WIFSIGNALED instead, without
    // having saved or released anything.
    ASSERT_TRUE(WIFEXITED(status)) << "killed instead of shutting down";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_lines(log_path()), (Lines{"init", "load 2", "save 1", "release"}));
    EXPECT_TRUE(file_exists(session_path()));
}

}  // namespace
