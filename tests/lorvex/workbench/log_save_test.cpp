// The bus view's "Save log...": the shown rows as a candump log, the controller's error
// frames in it as candump writes them and read back whole by "Open log...", and its
// errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ferro/ferro.h"
#include "platform/lorvex/workbench/log_open.h"
#include "platform/lorvex/workbench/log_save.h"
#include "platform/monitor/frame_history.h"
#include "tests/fixtures/asc_rows.h"
#include "tests/fixtures/stub_log.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_frames.h"

namespace {

mode_t type_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

can_frame make(uint32_t id, uint8_t flags, std::initializer_list<uint8_t> data, int length = -1) {
    return tesk_test::frame(id, data, flags, length);
}

TEST(SaveCandumpLog, WritesTheShownRowsWithTheirDirection) {
    monitor::FrameHistory rows(8);
    const struct {
        can_frame frame;
        monitor::Direction direction;
        monitor::FrameKind kind;
    } added[] = {
        {make(0x601, 0, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}), monitor::Direction::sent, monitor::FrameKind::other},
        {make(0x581, 0, {0x43, 0x18, 0x10, 0x01, 0xE7, 0x05, 0, 0}), monitor::Direction::received,
         monitor::FrameKind::other},
        {make(0x705, 0, {0x05}), monitor::Direction::received, monitor::FrameKind::heartbeat},  // filtered out
        {make(0x18FF1234, CAN_FLAG_EXTENDED, {0x01, 0x02}), monitor::Direction::received, monitor::FrameKind::other},
        {make(0x080, CAN_FLAG_REMOTE, {}, 1), monitor::Direction::sent, monitor::FrameKind::other},
    };
    int64_t time_us = 1702900000123456;
    for (const auto &a : added) {
        rows.add(time_us, a.direction, a.frame);
        time_us += 1000;
    }
    rows.publish();
    monitor::HistoryFilter no_heartbeats;
    no_heartbeats.kinds &= ~monitor::HistoryFilter::bit(monitor::FrameKind::heartbeat);
    rows.set_filter(no_heartbeats);

    TempDir tmp;
    std::string error;
    // Each line names the bus the view shows (not candump's usual can0).
    ASSERT_TRUE(lorvex::save_candump_log(rows, tmp.file("view.log"), "sim0", &error)) << error;
    EXPECT_EQ(read_file(tmp.file("view.log")),
              "(1702900000.123456) sim0 601#4018100100000000 T\n"
              "(1702900000.124456) sim0 581#43181001E7050000 R\n"
              "(1702900000.126456) sim0 18FF1234#0102 R\n"
              "(1702900000.127456) sim0 080#R1 T\n");
}

// Runs a program to its end: true when it exits with status 0; its standard output in
// *out.
bool run(const std::vector<std::string> &argv, std::string *out) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    gchar *text = nullptr;
    gint status = 0;
    const gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &text,
                                     nullptr, &status, nullptr);
    *out = text ? text : "";
    g_free(text);
    return ok && g_spawn_check_wait_status(status, nullptr);
}

// A history with the controller's error frames among its frames, as lorvex keeps them
// from a SocketCAN bus: saved with the error flag as candump and lorvex's trace write
// them, and opened again, every line a row, each error frame marked as before, none
// passed over. can-utils' log2asc and python-can read the saved log too.
TEST(SaveCandumpLog, ErrorFramesAreSavedAsCandumpWritesThemAndOpenedAgainWhole) {
    const struct {
        can_frame frame;
        bool error_frame;
        monitor::Direction direction;
    } added[] = {
        {make(0x701, 0, {0x05}), false, monitor::Direction::received},
        {make(0x004, 0, {0, 0x08, 0, 0, 0, 0, 0, 0}), true, monitor::Direction::received},  // TX error warning
        {make(0x181, 0, {0x01, 0x02}), false, monitor::Direction::sent},
        {make(0x240, 0, {0, 0, 0, 0, 0, 0, 0xFF, 0x03}), true, monitor::Direction::received},  // bus-off, counters
        {make(0x088, 0, {0, 0, 0x08, 0, 0, 0, 0, 0}), true, monitor::Direction::received},     // a bus error
        {make(0x040, 0, {}), true, monitor::Direction::received},                              // bus-off, no data
    };
    monitor::FrameHistory rows(8);
    int64_t time_us = 1702900000000000;
    for (const auto &a : added) {
        rows.add(time_us, a.direction, a.frame, a.error_frame);
        time_us += 100;
    }
    rows.publish();
    TempDir tmp;
    const std::string path = tmp.file("errors.log");
    std::string error;
    ASSERT_TRUE(lorvex::save_candump_log(rows, path, "can0", &error)) << error;
    EXPECT_EQ(read_file(path),
              "(1702900000.000000) can0 701#05 R\n"
              "(1702900000.000100) can0 20000004#0008000000000000 R\n"
              "(1702900000.000200) can0 181#0102 T\n"
              "(1702900000.000300) can0 20000240#000000000000FF03 R\n"
              "(1702900000.000400) can0 20000088#0000080000000000 R\n"
              "(1702900000.000500) can0 20000040# R\n");

    monitor::FrameHistory opened(8);
    lorvex::LogReading reading;
    ASSERT_TRUE(reading.open(opened, path, &error)) << error;
    while (!reading.read_slice(1000000)) {
    }
    EXPECT_EQ(reading.result().frames, 6u);
    EXPECT_EQ(reading.result().passed_over, 0u) << reading.result().first_problem;
    EXPECT_EQ(lorvex::log_open_summary(path, reading.result()),
              "Opened errors.log: 6 frames, " + lorvex::row_time_text(1702900000000000) + " to " +
                  lorvex::row_time_text(1702900000000500));
    opened.publish();
    ASSERT_EQ(opened.shown_count(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const monitor::HistoryRow was = rows.shown(i), is = opened.shown(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(is.error_frame, was.error_frame);
        EXPECT_EQ(is.kind, was.kind);
        EXPECT_EQ(is.direction, was.direction);
        EXPECT_EQ(is.time_us, was.time_us);
        EXPECT_EQ(std::memcmp(&is.frame, &was.frame, sizeof is.frame), 0);
    }

    // python-can (4.1) reads every line; it takes a line for an error frame when its
    // class has the bus-error bit, the controller's state frames as extended frames of
    // their class.
    std::string read;
    ASSERT_TRUE(run({"/usr/bin/python3", "-c",
                     "import sys, can\n"
                     "for m in can.CanutilsLogReader(sys.argv[1]):\n"
                     "    print(m.is_error_frame, hex(m.arbitration_id))\n",
                     path},
                    &read))
        << read;
    EXPECT_EQ(read, "False 0x701\nFalse 0x4\nFalse 0x181\nFalse 0x240\nTrue 0x0\nFalse 0x40\n");

    gchar *log2asc = g_find_program_in_path("log2asc");
    const bool have_log2asc = log2asc != nullptr;
    g_free(log2asc);
    if (!have_log2asc) GTEST_SKIP() << "can-utils' log2asc is not installed";
    std::string asc;
    ASSERT_TRUE(run({"log2asc", "-I", path, "can0"}, &asc)) << asc;
    const std::vector<std::string> kinds = tesk_test::asc_row_kinds(asc);
    EXPECT_EQ(kinds, (std::vector<std::string>{"701", "ErrorFrame", "181", "ErrorFrame", "ErrorFrame", "ErrorFrame"}))
        << asc;
}

TEST(SaveCandumpLog, ErrorsNameTheFileAndTheReason) {
    monitor::FrameHistory rows(8);
    for (int i = 0; i < 8; ++i) rows.add(i, monitor::Direction::received, make(0x181, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
    rows.publish();
    TempDir tmp;
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no reader: an open for writing would block
    alarm(10);                                  // a save that blocks ends the case as a failure
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {fifo, "cannot open " + fifo + ": not a regular file"},
        {"/dev/full", "cannot open /dev/full: not a regular file"},
        {tmp.path(), "cannot open " + tmp.path() + ": is a directory"},
        {tmp.file("no/such/dir.log"), "cannot open " + tmp.file("no/such/dir.log") + ": No such file or directory"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(lorvex::save_candump_log(rows, c.path, "can0", &error));
        EXPECT_EQ(error, c.error);
    }
    alarm(0);
    EXPECT_EQ(type_of(fifo), S_IFIFO) << "what is refused is left as it was";
}

TEST(SaveCandumpLog, AWriteErrorIsReportedAndTheOldLogKept) {
    monitor::FrameHistory rows(8);
    for (int i = 0; i < 8; ++i) rows.add(i, monitor::Direction::received, make(0x181, 0, {1, 2, 3, 4, 5, 6, 7, 8}));
    rows.publish();
    TempDir tmp;
    const std::string before = "(1.000000) can0 123#00 R\n(2.000000) can0 123#01 R\n";
    write_file(tmp.file("big.log"), before);
    // A file size limit below one line: the write fails with EFBIG (SIGXFSZ ignored).
    struct rlimit old = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 16;
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const bool saved = lorvex::save_candump_log(rows, tmp.file("big.log"), "can0", &error);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, handler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(error, "cannot write " + tmp.file("big.log") + ": " + std::strerror(EFBIG));
    EXPECT_EQ(read_file(tmp.file("big.log")), before) << "the old log byte for byte";
    GDir *dir = g_dir_open(tmp.path().c_str(), 0, nullptr);
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(g_dir_read_name(dir), "big.log");
    EXPECT_EQ(g_dir_read_name(dir), nullptr) << "no temporary file left";
    g_dir_close(dir);
}

}  // namespace
