// The host's --trace file: its writing (whole lines, flushed from the main loop, a write
// error that ends the trace once), the controller's error frames in it as can-utils and
// python-can read them, and the save dialog's refusal of the run's own files.
#define can_frame linux_can_frame
#include <linux/can.h>
#include <linux/can/error.h>
#undef can_frame

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>
#include <string>

#include "tests/fixtures/asc_rows.h"
#include "tests/fixtures/test_frames.h"
#include "platform/ferro/socketcan_codec.h"
#include "platform/ferro/ferro.h"
#include "platform/lorvex/host/trace.h"
#include "platform/monitor/frame_history.h"
#include "tests/fixtures/stub_log.h"
#include "tests/fixtures/temp_dir.h"

namespace {

// Here can_frame is the program's own type. The kernel's struct of the same name is renamed
// linux_can_frame by the macro around its headers, so both can be used in this file. A length of
// -1 is handed on to the fixture as it is.
can_frame make(uint32_t id, uint8_t flags, std::initializer_list<uint8_t> data, int length = -1) {
    return tesk_test::frame(id, data, flags, length);
}

// Runs the default main context, so that timers such as the trace's flush get their turn. The
// callback returns FALSE and so fires once. Its pointer to the local flag stays valid because the
// loop does not end before the callback has set it.
void run_main_loop_for(int ms) {
    bool done = false;
    g_timeout_add(static_cast<guint>(ms), [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        return FALSE;
    }, &done);
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

TEST(TraceFile, LinesReachTheFileFromTheMainLoopNotOnePerFrame) {
    TempDir tmp;
    const std::string path = tmp.file("t.log");
    lorvex::TraceFile trace;
    std::string error;
    ASSERT_TRUE(trace.open(path, &error)) << error;
    trace.write("sim0", make(0x000, 0, {0x81, 0x01}), lorvex::Direction::sent);
    trace.write("sim0", make(0x701, 0, {0x00}), lorvex::Direction::received);
    // No main loop iteration has run yet, so both lines are still held in memory.
    EXPECT_EQ(read_file(path), "") << "written later, in one go";

    // The extra 50 ms give the flush timer room to fire late on a busy machine.
    run_main_loop_for(lorvex::TraceFile::kFlushIntervalMs + 50);
    const std::vector<std::string> lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u) << "flushed within the interval, while the file is open";
    EXPECT_TRUE(g_regex_match_simple("^\\(\\d{10}\\.\\d{6}\\) sim0 000#8101 T$", lines[0].c_str(), G_REGEX_OPTIMIZE,
                                     G_REGEX_MATCH_NOTEMPTY))
        << lines[0];
    EXPECT_TRUE(g_str_has_suffix(lines[1].c_str(), ") sim0 701#00 R")) << lines[1];

    // No loop runs between this write and close(), so the third line can reach the file only if
    // close() itself writes out what is pending.
    trace.write("sim0", make(0x181, 0, {1}), lorvex::Direction::received);
    trace.close();
    EXPECT_EQ(read_lines(path).size(), 3u) << "the rest at close";
    EXPECT_FALSE(trace.failed());
    EXPECT_EQ(trace.lines_written(), 3u);
}

TEST(TraceFile, WriteErrorEndsTheTraceOnceAndKeepsWholeLines) {
    lorvex::TraceFile trace;
    std::string error;
    // /dev/full can be opened like a normal file, but every write to it fails with ENOSPC. The
    // error therefore comes up at the flush and not at open().
    ASSERT_TRUE(trace.open("/dev/full", &error)) << error;
    std::vector<std::string> reports;
    trace.set_failure_handler([&](const std::string &m) { reports.push_back(m); });
    for (int i = 0; i < 3; ++i) trace.write("can0", make(0x181, 0, {1, 2}), lorvex::Direction::received);
    EXPECT_FALSE(trace.flush());
    // A frame that comes after the failure must neither revive the trace nor cause a second
    // report. The next flush() still returns false, and close() adds nothing either.
    trace.write("can0", make(0x181, 0, {3}), lorvex::Direction::received);
    EXPECT_FALSE(trace.flush());
    trace.close();
    ASSERT_EQ(reports.size(), 1u) << "reported once";
    EXPECT_EQ(reports[0], "cannot write trace file /dev/full: No space left on device; tracing stopped, the trace "
                          "is incomplete");
    EXPECT_TRUE(trace.failed());
    EXPECT_FALSE(trace.is_open());
}

TEST(TraceFile, OpenNeverBlocksAndNamesTheProblem) {
    TempDir tmp;
    const std::string fifo = tmp.file("fifo");
    // Opening a FIFO for writing normally waits until a reader appears. No reader ever comes here,
    // so an open() that waited would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"/nonexistent-dir/t.log", "cannot open trace file /nonexistent-dir/t.log: No such file or directory"},
        {fifo, "cannot open trace file " + fifo + ": a FIFO without a reader"},
        {tmp.path(), "cannot open trace file " + tmp.path() + ": Is a directory"},
    };
    for (const auto &c : cases) {
        lorvex::TraceFile trace;
        std::string error;
        EXPECT_FALSE(trace.open(c.path, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(trace.is_open());
    }
}

// Clearing the whole struct first gives the padding and the unused data bytes a known value. The
// length is not checked: data has room for 8 bytes, and callers must not pass more.
linux_can_frame kernel(canid_t id, std::initializer_list<uint8_t> data) {
    linux_can_frame k;
    std::memset(&k, 0, sizeof k);
    k.can_id = id;
    k.can_dlc = static_cast<uint8_t>(data.size());
    size_t i = 0;
    for (uint8_t b : data) k.data[i++] = b;
    return k;
}

// Runs a program to its end: true when it exits with status 0; its standard output in
// *out.
bool run(const std::vector<std::string> &argv, std::string *out) {
    // The pointers refer to the strings in argv, which must stay alive and unchanged until the
    // call returns. The cast is needed because GLib takes non-const strings, and the closing null
    // pointer marks the end of the list.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    gchar *text = nullptr;
    gint status = 0;
    // The child's standard error is not captured and goes to that of the test. If the program
    // cannot be started, text stays null and *out becomes empty; the exit status is looked at only
    // when the start worked.
    const gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &text, nullptr,
                                     &status, nullptr);
    *out = text ? text : "";
    g_free(text);
    return ok && g_spawn_check_wait_status(status, nullptr);
}

// A SocketCAN channel on a datagram socket pair (each datagram one kernel frame), wired
// to the trace as the host wires it: frames and error frames in bus order, the error
// frames as candump writes them, which can-utils' log2asc and python-can read.
TEST(TraceFile, HoldsTheControllersErrorFramesAsCandumpWritesThem) {
    TempDir tmp;
    const std::string path = tmp.file("errors.log");
    lorvex::TraceFile trace;
    std::string error;
    ASSERT_TRUE(trace.open(path, &error)) << error;
    int fds[2];
    // A datagram socket keeps message boundaries, so one read gives one whole frame, as on a raw
    // CAN socket. A stream pair could join or split them.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    // The channel takes over fds[0], so the test closes only fds[1] itself.
    std::unique_ptr<ferro::Channel> channel = ferro::adopt_socketcan_socket(fds[0], "can9");
    std::vector<std::string> warnings;
    channel->start(
        [&](std::vector<can_frame> &batch) {
            for (const can_frame &f : batch) trace.write(channel->name(), f, lorvex::Direction::received);
        },
        [&](const std::string &m) { warnings.push_back(m); });
    // Error frames arrive by a handler of their own and not in the batch. Both callbacks append to
    // the same trace, so the order of its lines shows the order in which the channel called them.
    channel->set_error_frame_handler([&](const can_frame &f) { trace.write_error_frame(channel->name(), f); });

    // Data and error frames alternate, so a channel that delivered a whole batch of data first and
    // the errors afterwards would give a different order of lines.
    const linux_can_frame on_bus[] = {
        kernel(0x701, {0x05}),
        kernel(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_WARNING, 0, 0, 0, 0, 0, 0}),
        kernel(0x181, {1, 2}),
        kernel(CAN_ERR_FLAG | CAN_ERR_BUSOFF | CAN_ERR_CNT, {0, 0, 0, 0, 0, 0, 0xFF, 0x03}),
        kernel(CAN_ERR_FLAG | CAN_ERR_PROT | CAN_ERR_BUSERROR, {0, 0, 0x08, 0, 0, 0, 0, 0}),  // a bus error
    };
    for (const linux_can_frame &k : on_bus) ASSERT_EQ(::send(fds[1], &k, sizeof k, 0), (ssize_t)sizeof k);
    // These iterations do not wait: with nothing ready they return at once. All five frames are
    // already queued in the socket, so no time has to pass.
    for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
    // The channel goes before the trace is closed because its callbacks write to that trace.
    channel.reset();
    close(fds[1]);
    trace.close();

    std::vector<std::string> lines = read_lines(path);
    ASSERT_EQ(lines.size(), 5u) << read_file(path);
    // The identifier is the error flag 0x20000000 plus the class bits: bus-off 0x40 and counters
    // 0x200 give 20000240, protocol 0x08 and bus error 0x80 give 20000088. The data bytes follow
    // unchanged.
    const char *const expected[] = {
        " can9 701#05 R",
        " can9 20000004#0008000000000000 R",
        " can9 181#0102 R",
        " can9 20000240#000000000000FF03 R",
        " can9 20000088#0000080000000000 R",
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(g_str_has_suffix(lines[i].c_str(), expected[i])) << lines[i];
        EXPECT_TRUE(g_regex_match_simple("^\\(\\d{10}\\.\\d{6}\\) ", lines[i].c_str(), G_REGEX_OPTIMIZE,
                                         G_REGEX_MATCH_NOTEMPTY))
            << lines[i];
    }
    // Three error frames give two warnings; the bus error appears in the trace alone. The counts
    // 255 and 3 come from data bytes 6 and 7 of the bus-off frame, 0xFF and 0x03.
    EXPECT_EQ(warnings, (std::vector<std::string>{"can9: error warning", "can9: bus-off (tx errors 255, rx errors 3)"}));

    std::string asc;
    gchar *log2asc = g_find_program_in_path("log2asc");
    const bool have_log2asc = log2asc != nullptr;
    g_free(log2asc);
    // The skip leaves the test here, so without log2asc the python-can check does not run either.
    // The checks of the file's own text above have run by then.
    if (!have_log2asc) GTEST_SKIP() << "can-utils' log2asc is not installed";
    ASSERT_TRUE(run({"log2asc", "-I", path, "can9"}, &asc)) << asc;
    const std::vector<std::string> kinds = tesk_test::asc_row_kinds(asc);
    EXPECT_EQ(kinds, (std::vector<std::string>{"701", "ErrorFrame", "181", "ErrorFrame", "ErrorFrame"})) << asc;

    // python-can (4.1) takes a line for an error frame when its class has the bus-error
    // bit; the controller's state frames it reads as extended frames of their class.
    std::string read;
    ASSERT_TRUE(run({"/usr/bin/python3", "-c",
                     "import sys, can\n"
                     "for m in can.CanutilsLogReader(sys.argv[1]):\n"
                     "    print(m.is_error_frame, hex(m.arbitration_id))\n",
                     path},
                    &read))
        << read;
    // The reader drops the error flag, so 20000004 shows as 0x4 and 20000240 as 0x240. Only
    // 20000088 has the bit 0x80 and counts as an error frame, with identifier 0.
    EXPECT_EQ(read, "False 0x701\nFalse 0x4\nFalse 0x181\nFalse 0x240\nTrue 0x0\n");
}

// The bus view's "Save log...": the rows it shows, oldest first, each with its mark.
}  // namespace

namespace {

TEST(TraceFile, AReaderThatStallsNeverBlocksTheWriterAndGetsWholeLines) {
    // A pipe of one page whose reader reads nothing until the end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETPIPE_SZ, 4096);
    // The draining loop below stops at the end of the data. Without O_NONBLOCK it would wait
    // forever if a write end were still open.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    // SIGALRM ends the process by default. The alarm(0) after close() cancels it, so the time
    // covers the writes, the flush and the close.
    alarm(20);  // a write that blocks ends the test instead of holding it
    lorvex::TraceFile trace;
    std::vector<std::string> reports;
    std::string error;
    // Opening the /dev/fd path gives the trace a descriptor of its own for the pipe. The test then
    // closes fds[1], which leaves the trace with the only write end; the number lives on in the
    // path and in the expected message.
    ASSERT_TRUE(trace.open("/dev/fd/" + std::to_string(fds[1]), &error)) << error;
    close(fds[1]);
    trace.set_failure_handler([&reports](const std::string &m) { reports.push_back(m); });
    const int lines = 40000;  // far beyond the pipe and the buffer
    // A line takes 48 bytes with its line break, so 40000 lines make 1920000 bytes against a pipe
    // of 4096.
    for (int i = 0; i < lines; ++i) trace.write("can0", make(0x181, 0, {1, 2, 3, 4, 5, 6, 7, 8}), lorvex::Direction::received);
    // A full pipe is not a failure: flush() still returns true, and lines are dropped instead.
    EXPECT_TRUE(trace.flush());
    ASSERT_EQ(reports.size(), 1u) << "said once when lines begin to be dropped";
    EXPECT_NE(reports[0].find("falls behind: lines are dropped, the trace is incomplete"), std::string::npos);
    trace.close();
    alarm(0);
    EXPECT_TRUE(trace.incomplete());
    EXPECT_FALSE(trace.failed()) << "a slow reader is no write error";
    // The second report comes from close(), since the number of dropped lines is final only then.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], std::to_string(trace.lines_dropped()) + " lines dropped from trace file /dev/fd/" +
                              std::to_string(fds[1]) + ": its reader fell behind; the trace is incomplete");
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    size_t read_lines = 0;
    for (size_t at = 0; at < got.size();) {
        const size_t end = got.find('\n', at);
        // A pipe can accept part of a write. The trace must not leave such a torn line at the end,
        // even when it closes with the pipe full.
        ASSERT_NE(end, std::string::npos) << "the last line is whole";
        EXPECT_TRUE(g_str_has_suffix(got.substr(at, end - at).c_str(), " can0 181#0102030405060708 R"));
        ++read_lines;
        at = end + 1;
    }
    EXPECT_EQ(read_lines, trace.lines_written());
    // Each frame is counted exactly once, as written or as dropped, and the check before this one
    // ties the written count to the lines really read.
    EXPECT_EQ(trace.lines_written() + trace.lines_dropped(), static_cast<uint64_t>(lines)) << "every line counted";
}

}  // namespace

#include "platform/lorvex/host/output_paths.h"

namespace {

// What a save dialog asks before it writes: a file of the run is never saved over.
TEST(SavePathCheck, AFileOfTheRunIsNeverSavedOver) {
    TempDir tmp;
    lorvex::Options o;
    o.plugin_path = tmp.file("plugin.so");
    o.session_path = tmp.file("session.ini");
    o.trace_path = tmp.file("trace.log");
    o.eds_path = tmp.file("module.eds");
    o.bus = lorvex::BusKind::replay;
    o.replay.path = tmp.file("field.log");
    // The trace file and the recording are left out, so their cases cover paths where no file
    // exists yet.
    for (const std::string &p : {o.plugin_path, o.session_path, o.eds_path, o.replay.path}) {
        std::ofstream(p) << "x\n";
    }
    // The link has a name of its own but leads to the replay log, so comparing the paths as text
    // would miss it.
    ASSERT_EQ(symlink(o.replay.path.c_str(), tmp.file("link.log").c_str()), 0);
    const std::string recording = tmp.file("run.csv");  // started from the window, not yet written
    const struct {
        std::string path;
        std::string role;
    } cases[] = {
        {o.plugin_path, "the plug-in"},     {o.session_path, "the session file"},
        {o.eds_path, "the EDS file"},       {tmp.file("link.log"), "the replay log"},
        {o.trace_path, "the trace file"},   {tmp.file("sub/../run.csv"), "the recording"},
    };
    // The directory has to exist before the checks so that "sub/../run.csv" can be resolved. It
    // then names the recording, which has no file yet to compare with.
    g_mkdir(tmp.file("sub").c_str(), 0700);
    for (const auto &c : cases) {
        // The message repeats the path as it was given, not the file it resolves to.
        EXPECT_EQ(lorvex::path_in_use_problem(c.path, o, recording), c.path + " is " + c.role + " of this run; not saved");
    }
    EXPECT_EQ(lorvex::path_in_use_problem(tmp.file("rows.log"), o, recording), "");
    // This call gets no options, so it can know a run's files only from a running host. With none
    // here, even the plug-in's path raises no objection.
    EXPECT_EQ(lorvex::save_path_problem(o.plugin_path), "") << "no host runs in this process";
}

}  // namespace
