// The host's bus monitoring without GTK: frames through the monitor into the rows,
// the node table, the recorder and the plot, and the recorder's errors as the host
// reports them.
#include <gtest/gtest.h>

#include <glib.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lorvex/workbench/monitor.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_frames.h"

namespace {

using monitor::Direction;

using tesk_test::frame;

// Line ends are dropped. A file that cannot be opened gives no lines, and a last line cut off
// before its line end still counts as one.
std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Values are little-endian: E0 2E is 0x2EE0 = 12000 and 10 27 is 0x2710 = 10000. The other bytes
// are equal in both frames, so this first value tells in a plot or a file which node it came from.
const can_frame kTpdo4Node1 = frame(0x481, {0xE0, 0x2E, 0, 0, 0xC4, 0x09, 0x18, 0x01});
const can_frame kTpdo4Node5 = frame(0x485, {0x10, 0x27, 0, 0, 0xC4, 0x09, 0x18, 0x01});
// Now, to the whole second: the recorder flushes by the time since its last write.
const int64_t t0 = g_get_real_time() / 1000000 * 1000000;

class MonitorTest : public testing::Test {
protected:
    void SetUp() override {
        std::string warning;
        // The cases below need the EDS for the names and layout of the PDOs. If it does not load,
        // the assertion ends SetUp and the case's body is not run.
        monitor = std::make_unique<lorvex::Monitor>(TESK_EDS_PATH, t0, &warning);
        ASSERT_TRUE(monitor->has_eds()) << warning;
    }
    // Declared before the monitor and so destroyed after it: a recording still open is closed
    // while its directory exists.
    TempDir tmp;
    std::unique_ptr<lorvex::Monitor> monitor;
};

TEST_F(MonitorTest, EveryFrameReachesTheRowsAndTheNodeTableButOnlyTheSelectedNodeIsPlotted) {
    monitor->set_selected_node(5);
    monitor->on_frame(t0, Direction::received, frame(0x705, {0x00}));  // boot-up of node 5
    monitor->on_frame(t0 + 1, Direction::received, kTpdo4Node1);
    monitor->on_frame(t0 + 2, Direction::received, kTpdo4Node5);
    monitor->on_frame(t0 + 3, Direction::sent, frame(0x000, {0x01, 0x05}));

    std::string error;
    // The rows are looked at only after a tick. All four frames are there, received and sent,
    // whichever node is selected.
    monitor->tick(t0 + 4, &error);
    ASSERT_EQ(monitor->rows().shown_count(), 4u);
    monitor::DecodedFrame decoded;
    monitor->decode_shown(0, &decoded);
    EXPECT_EQ(std::string(decoded.text), "Boot-up node 5");
    EXPECT_EQ(monitor->rows().shown(3).direction, Direction::sent);
    // In order of node number, not of arrival: node 5 was heard first. The command sent on 0x000
    // adds no node.
    EXPECT_EQ(monitor->nodes().heard(), (std::vector<uint8_t>{1, 5}));

    // The range reaches a second to either side of t0 and so covers all the frames. A single point
    // means that node 1's frame, which came first, was kept out.
    auto vpp = monitor->plot().vpp().range(t0 - 1000000, t0 + 1000000);
    ASSERT_EQ(vpp.size(), 1u);
    EXPECT_EQ(vpp[0].last, 10000);  // node 5's 0x2710, not node 1's 12000
}

TEST_F(MonitorTest, ThePlotKeepsEachNodesHistoryAcrossAChangeOfNode) {
    monitor->set_selected_node(1);
    monitor->on_frame(t0, Direction::received, kTpdo4Node1);
    monitor->set_selected_node(5);
    monitor->on_frame(t0 + 1, Direction::received, kTpdo4Node5);
    EXPECT_EQ(monitor->plot().vpp().range(t0 - 1000000, t0 + 1000000).at(0).last, 10000);
    // No frame is sent after this change, so the point found for node 1 can only come from the
    // history kept for it. A plot emptied on a change of node would give a size of 0.
    monitor->set_selected_node(1);
    const auto back = monitor->plot().vpp().range(t0 - 1000000, t0 + 1000000);
    ASSERT_EQ(back.size(), 1u) << "node 1's history is still there";
    EXPECT_EQ(back[0].last, 12000);
}

TEST_F(MonitorTest, AnotherDevicesEdsIsReadForItsNode) {
    const std::string psu = tmp.file("psu.eds");
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before it is read. It describes one PDO: its identifier is 0x180 plus the node, and
    // the mapping 0x60000010 means index 0x6000, sub-index 0, 0x10 = 16 bits.
    std::ofstream(psu) << "[OptionalObjects]\nSupportedObjects=3\n1=0x1800\n2=0x1A00\n3=0x6000\n"
                          "[1800]\nParameterName=TPDO1 communication parameter\nObjectType=0x9\nSubNumber=2\n"
                          "[1800sub0]\nParameterName=Highest\nDataType=0x0005\nAccessType=const\nDefaultValue=1\n"
                          "[1800sub1]\nParameterName=COB-ID\nDataType=0x0007\nAccessType=rw\nDefaultValue=0x180+$NODEID\n"
                          "[1A00]\nParameterName=TPDO1 mapping\nObjectType=9\nSubNumber=2\n"
                          "[1A00sub0]\nParameterName=Count\nDataType=5\nAccessType=rw\nDefaultValue=1\n"
                          "[1A00sub1]\nParameterName=Mapped 1\nDataType=7\nAccessType=rw\nDefaultValue=0x60000010\n"
                          "[6000]\nParameterName=Output current [mA]\nObjectType=0x7\nDataType=0x0006\nAccessType=ro\n"
                          "PDOMapping=1\n";
    std::string error;
    ASSERT_TRUE(monitor->add_node_eds(10, psu, &error)) << error;
    // The failed call leaves node 11 without an EDS of its own, which the second frame below
    // relies on.
    EXPECT_FALSE(monitor->add_node_eds(11, tmp.file("missing.eds"), &error));
    EXPECT_NE(error.find("missing.eds"), std::string::npos) << error;
    // 0x180 + 10 is 0x18A and 0x180 + 11 is 0x18B. Both carry C8 00, which is 200: with node 10's
    // EDS it becomes a named value, its unit taken from the brackets in the parameter's name,
    // while node 11's bytes stay raw.
    monitor->on_frame(t0, Direction::received, frame(0x18A, {0xC8, 0x00}));
    monitor->on_frame(t0, Direction::received, frame(0x18B, {0xC8, 0x00}));
    monitor->tick(t0, &error);
    monitor::DecodedFrame d;
    monitor->decode_shown(0, &d);
    EXPECT_EQ(std::string(d.text), "TPDO1 from node 10: Output current=200 mA");
    monitor->decode_shown(1, &d);
    EXPECT_EQ(std::string(d.text), "TPDO1 from node 11: C8 00");
}

TEST_F(MonitorTest, RecordingWritesTheSelectedNodesPdosAndFollowsAChangeOfNode) {
    const std::string path = tmp.file("run.csv");
    std::string error;
    ASSERT_TRUE(monitor->start_recording(path, &error)) << error;
    // No node has been selected in this case: a new monitor starts with node 1.
    monitor->on_frame(t0, Direction::received, kTpdo4Node1);
    monitor->on_frame(t0, Direction::received, kTpdo4Node5);  // not the selected node
    monitor->set_selected_node(5);
    monitor->on_frame(t0 + 500000, Direction::received, kTpdo4Node5);
    EXPECT_TRUE(monitor->stop_recording(&error)) << error;
    EXPECT_FALSE(monitor->recording());

    std::vector<std::string> lines = lines_of(path);
    // The header and two rows: node 5's first frame came while node 1 was selected and leaves no
    // row. The file is read after the recording is stopped, when its rows have been written out.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Vpp measured [mV]"), std::string::npos) << lines[0];
    const std::string stamp = std::to_string(t0 / 1000000) + ".000000,";
    EXPECT_EQ(lines[1].compare(0, stamp.size(), stamp), 0) << lines[1];
    // Then the local time with milliseconds and no offset, as a spreadsheet reads a
    // date: 2023-12-18T12:46:40.000.
    const std::string local = lines[1].substr(stamp.size(), 24);
    // Of the 24 characters taken, the date and the time to the second fill the first 19, with the
    // T at position 10. The comma right after .000 shows that no offset follows.
    EXPECT_EQ(local[10], 'T') << local;
    EXPECT_EQ(local.substr(19), ".000,") << local;
    EXPECT_NE(lines[1].find(",TPDO4,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(",12000,"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(",10000,"), std::string::npos) << lines[2];
    EXPECT_FALSE(monitor->recording_incomplete());
}

// A file that takes the header and then no more: the process's file size limit, as a
// full disk would stop it (the write fails with EFBIG instead of ENOSPC).
class FileSizeLimit {
public:
    // Only the soft limit is lowered, so the destructor can raise it again without privileges. The
    // signal is ignored first, because by default SIGXFSZ would end the process at the write that
    // goes over. The limit holds for every file the process writes, so keep the object's scope
    // short.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The reverse order: the limit is lifted before the old signal handling returns.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(MonitorTest, AWriteErrorIsReportedOnceAndMarksTheRunIncomplete) {
    const std::string path = tmp.file("full.csv");
    std::string error;
    {
        // Enough for the header but not for the rows: each starts with an 18-character stamp and a
        // 24-character local time, so 100 rows need more than 4200 bytes.
        FileSizeLimit limit(2048);
        ASSERT_TRUE(monitor->start_recording(path, &error)) << error;
        for (int i = 0; i < 100; ++i) monitor->on_frame(t0 + i, Direction::received, kTpdo4Node1);
        std::string first;
        monitor->tick(t0 + 10000000, &first);  // the first tick starts the recorder's flush clock
        // Where the first tick only started the clock, the one a second later must bring the
        // error. Once it has been reported this tick is left out, so the message is not lost to a
        // second call.
        if (first.empty()) monitor->tick(t0 + 11000000, &first);
        EXPECT_NE(first.find(path), std::string::npos) << first;
        EXPECT_NE(first.find("incomplete"), std::string::npos) << first;
        // A further frame and a late tick give the recorder another occasion to report; the
        // failure is known already and the text stays empty.
        monitor->on_frame(t0 + 20000000, Direction::received, kTpdo4Node1);
        std::string again;
        monitor->tick(t0 + 30000000, &again);
        EXPECT_EQ(again, "");  // once
        EXPECT_TRUE(monitor->recording_incomplete());
        // Still under the limit, so stopping cannot write the missing rows after all, and the run
        // stays incomplete.
        monitor->stop_recording(&error);
    }
    EXPECT_TRUE(monitor->recording_incomplete());  // stays, for the exit status
    std::vector<std::string> lines = lines_of(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Vpp measured [mV]"), std::string::npos);  // the header made it
}

TEST(MonitorWithoutEds, DecodesByIndexAndRefusesToRecord) {
    std::string warning;
    // A missing EDS does not stop the monitor from being made: the path comes back in the warning,
    // and frames are still taken and shown.
    lorvex::Monitor monitor("/nonexistent/tesk-hv.eds", t0, &warning);
    EXPECT_FALSE(monitor.has_eds());
    EXPECT_NE(warning.find("/nonexistent/tesk-hv.eds"), std::string::npos) << warning;
    // An SDO answer from node 1, 0x580 + 1. Bytes 18 10 are the index 0x1018 in little-endian
    // order and 01 is the sub-index; without an EDS the text has these numbers to go by.
    monitor.on_frame(t0, Direction::received, frame(0x581, {0x43, 0x18, 0x10, 0x01, 0xE7, 0x05, 0, 0}));
    std::string error;
    monitor.tick(t0, &error);
    ASSERT_EQ(monitor.rows().shown_count(), 1u);
    monitor::DecodedFrame decoded;
    monitor.decode_shown(0, &decoded);
    EXPECT_NE(std::string(decoded.text).find("0x1018 sub 1"), std::string::npos);
    // Refused for want of an EDS, and the error says so.
    EXPECT_FALSE(monitor.start_recording("/tmp/never-written.csv", &error));
    EXPECT_NE(error.find("EDS"), std::string::npos) << error;
}

}  // namespace
