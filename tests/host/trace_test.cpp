// candump log lines for the --trace file, and the file's writing: whole lines, flushed
// from the main loop, and a write error that ends the trace once.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <vector>
#include <string>

#include "platform/lorvex/trace.h"
#include "stub_log.h"
#include "temp_dir.h"

namespace {

// Without a length argument the frame is as long as its data. An explicit length lets the two
// differ: a remote frame that asks for 8 bytes but carries none, or four bytes stored with a
// length of 2. Clearing the frame first gives the remaining bytes and fields a known value. The
// data is not checked against the size of f.data, so callers must keep within it.
can_frame make(uint32_t id, uint8_t flags, std::initializer_list<uint8_t> data, int length = -1) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.flags = flags;
    size_t i = 0;
    for (uint8_t b : data) f.data[i++] = b;
    f.length = static_cast<uint8_t>(length < 0 ? data.size() : length);
    return f;
}

TEST(CandumpLine, FormatsEachKindOfFrame) {
    using lorvex::Direction;
    // Times are in microseconds and split into seconds and six padded digits: 1702900000123456
    // becomes 1702900000.123456, and 5 becomes 0.000005. The identifier has three hex digits, or
    // eight with the extended flag, whatever its value: 0x10 is written 00000010. A remote frame
    // shows R in place of data, followed by its length unless that is 0. The last letter is the
    // direction, T for sent and R for received.
    const struct {
        int64_t time_us;
        const char *iface;
        can_frame frame;
        Direction direction;
        const char *line;
    } cases[] = {
        {1702900000123456, "can0", make(0x601, 0, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}), Direction::sent,
         "(1702900000.123456) can0 601#4018100100000000 T"},
        {1702900000000001, "sim0", make(0x701, 0, {0x00}), Direction::received, "(1702900000.000001) sim0 701#00 R"},
        {5, "sim0", make(0x000, 0, {0x81, 0x01}), Direction::sent, "(0.000005) sim0 000#8101 T"},
        {1000000, "can1", make(0x080, 0, {}), Direction::received, "(1.000000) can1 080# R"},
        {1000000, "can0", make(0x1ABCDEF, CAN_FLAG_EXTENDED, {0xDE, 0xAD}), Direction::received,
         "(1.000000) can0 01ABCDEF#DEAD R"},
        {1000000, "can0", make(0x123, CAN_FLAG_REMOTE, {}), Direction::sent, "(1.000000) can0 123#R T"},
        {1000000, "can0", make(0x123, CAN_FLAG_REMOTE, {}, 8), Direction::received, "(1.000000) can0 123#R8 R"},
        {1000000, "can0", make(0x10, CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED, {}), Direction::sent,
         "(1.000000) can0 00000010#R T"},
        // data past the length is not written
        {1000000, "can0", make(0x181, 0, {1, 2, 3, 4}, 2), Direction::received, "(1.000000) can0 181#0102 R"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lorvex::format_candump_line(c.time_us, c.iface, c.frame, c.direction), c.line);
    }
}

// Runs the default main context, so that other sources on it, such as the trace's flush, get their
// turn during the wait. The callback writes to a local variable, which is sound because the loop
// cannot be left before it has run.
void run_main_loop_for(int ms) {
    bool done = false;
    g_timeout_add(static_cast<guint>(ms), [](gpointer flag) -> gboolean {
        *static_cast<bool *>(flag) = true;
        // Removes the timeout, so it cannot fire again after done has gone out of scope.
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
    // No main loop has run yet, so the two lines can only be in memory.
    EXPECT_EQ(read_file(path), "") << "written later, in one go";

    // The extra 50 ms give the flush time to happen before the file is read.
    run_main_loop_for(lorvex::TraceFile::kFlushIntervalMs + 50);
    const std::vector<std::string> lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u) << "flushed within the interval, while the file is open";
    // The time comes from the clock, so only its shape is checked: ten digits of seconds and six
    // of microseconds.
    EXPECT_TRUE(g_regex_match_simple("^\\(\\d{10}\\.\\d{6}\\) sim0 000#8101 T$", lines[0].c_str(), G_REGEX_OPTIMIZE,
                                     G_REGEX_MATCH_NOTEMPTY))
        << lines[0];
    EXPECT_TRUE(g_str_has_suffix(lines[1].c_str(), ") sim0 701#00 R")) << lines[1];

    // The main loop does not run again after this, which leaves close() as the one that must write
    // the third line.
    trace.write("sim0", make(0x181, 0, {1}), lorvex::Direction::received);
    trace.close();
    EXPECT_EQ(read_lines(path).size(), 3u) << "the rest at close";
    EXPECT_FALSE(trace.failed());
    EXPECT_EQ(trace.lines_written(), 3u);
}

TEST(TraceFile, WriteErrorEndsTheTraceOnceAndKeepsWholeLines) {
    lorvex::TraceFile trace;
    std::string error;
    // /dev/full opens normally, but every write to it fails with ENOSPC, so the error shows up at
    // the flush and not at open.
    ASSERT_TRUE(trace.open("/dev/full", &error)) << error;
    std::vector<std::string> reports;
    trace.set_failure_handler([&](const std::string &m) { reports.push_back(m); });
    for (int i = 0; i < 3; ++i) trace.write("can0", make(0x181, 0, {1, 2}), lorvex::Direction::received);
    EXPECT_FALSE(trace.flush());
    // A frame that arrives after the failure must neither revive the trace nor cause a second
    // report, and flush keeps returning false.
    trace.write("can0", make(0x181, 0, {3}), lorvex::Direction::received);
    EXPECT_FALSE(trace.flush());
    // The handler refers to reports, which is destroyed before trace, so the trace is closed while
    // both still exist.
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
    // Opening a FIFO for writing normally waits until somebody reads from it, which would hang the
    // program at startup. A non-blocking open fails at once with ENXIO, the "No such device or
    // address" expected below.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"/nonexistent-dir/t.log", "cannot open trace file /nonexistent-dir/t.log: No such file or directory"},
        {fifo, "cannot open trace file " + fifo + ": No such device or address"},  // no reader
        {tmp.path(), "cannot open trace file " + tmp.path() + ": Is a directory"},
    };
    for (const auto &c : cases) {
        // A new object for each case, so that no state of one failed open reaches the next.
        lorvex::TraceFile trace;
        std::string error;
        EXPECT_FALSE(trace.open(c.path, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(trace.is_open());
    }
}

}  // namespace
