// The bus view's "Save log...": the shown rows as a candump log, and its errors.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ferro/ferro.h"
#include "platform/lorvex/workbench/log_save.h"
#include "platform/monitor/frame_history.h"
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
