// The CSV recorder: RFC 4180, the header from the EDS, rows from the selected node's
// PDOs, writing in batches, and a disk that is full.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "monitor_fixtures.h"
#include "platform/monitor/csv_recorder.h"

namespace {

using monitor::CsvRecorder;
using monitor::Direction;
using monitor_test::frame;
using monitor_test::module_eds;

std::string temp_path(const char *name) {
    static gchar *dir = g_dir_make_tmp("tesk-csv-XXXXXX", nullptr);
    return std::string(dir) + "/" + name;
}

std::string contents(const std::string &path) {
    gchar *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return "<unreadable>";
    std::string s(text, length);
    g_free(text);
    return s;
}

const char kHeader[] =
    "time [s],PDO,Channel A,Raw value A,Channel B,Raw value B,Calibrated value [V],Channel,"
    "Mezzanine temperature 1 [degC],Mezzanine temperature 2 [degC],Vpp measured [mV],Vref [mV],"
    "Vpow [V],Output state,note\r\n";

TEST(CsvRecorder, FieldsAreQuotedAsRfc4180Asks) {
    struct Case {
        const char *in, *out;
    };
    for (const Case &c : {Case{"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
                          {"two\r\nlines", "\"two\r\nlines\""}, {"lf\n", "\"lf\n\""}, {" spaced ", " spaced "}}) {
        EXPECT_EQ(monitor::csv_field(c.in), c.out) << c.in;
    }
}

TEST(CsvRecorder, OneRowPerPdoOfTheSelectedNodeUnderAHeaderFromTheEds) {
    const std::string path = temp_path("values.csv");
    CsvRecorder recorder(module_eds());
    recorder.set_node(5);
    std::string error;
    ASSERT_TRUE(recorder.open(path, &error)) << error;
    EXPECT_EQ(contents(path), kHeader);  // the header at once

    const int64_t t = 1702900000000000;
    EXPECT_TRUE(recorder.record(frame(0x185, "03 FF FF FF 04 00 00 80"), Direction::received, t));
    EXPECT_TRUE(recorder.record(frame(0x285, "00 00 C0 3F 07"), Direction::received, t + 1));
    EXPECT_TRUE(recorder.record(frame(0x385, "23 00 00 00 22 00 00 00"), Direction::received, t + 20));
    EXPECT_TRUE(recorder.record(frame(0x485, "E0 2E 00 00 C4 09 18 01"), Direction::received, t + 300));
    EXPECT_TRUE(recorder.record(frame(0x485, "E0 2E"), Direction::received, t + 4000));
    // Not rows: another node, an RPDO, a frame this host sent, a remote request, not a PDO.
    EXPECT_FALSE(recorder.record(frame(0x481, "E0 2E 00 00 C4 09 18 01"), Direction::received, t));
    EXPECT_FALSE(recorder.record(frame(0x305, "E8 6E 03 00"), Direction::received, t));
    EXPECT_FALSE(recorder.record(frame(0x485, "E0 2E 00 00 C4 09 18 01"), Direction::sent, t));
    EXPECT_FALSE(recorder.record(frame(0x485, "", 0, CAN_FLAG_REMOTE), Direction::received, t));
    EXPECT_FALSE(recorder.record(frame(0x705, "05"), Direction::received, t));
    EXPECT_EQ(recorder.rows(), 5u);
    EXPECT_EQ(contents(path), kHeader);  // nothing written yet

    ASSERT_TRUE(recorder.close());
    EXPECT_EQ(contents(path),
              std::string(kHeader) +
                  "1702900000.000000,TPDO1,3,-1,4,-8388608,,,,,,,,,\r\n"
                  "1702900000.000001,TPDO2,,,,,1.5,7,,,,,,,\r\n"
                  "1702900000.000020,TPDO3,,,,,,,35,34,,,,,\r\n"
                  "1702900000.000300,TPDO4,,,,,,,,,12000,2500,24,1,\r\n"
                  "1702900000.004000,TPDO4,,,,,,,,,,,,,\"2 bytes, the mapping needs 8\"\r\n");
    g_remove(path.c_str());
}

TEST(CsvRecorder, RowsGoToTheFileInBatchesEvery100Ms) {
    const std::string path = temp_path("batches.csv");
    CsvRecorder recorder(module_eds());
    ASSERT_TRUE(recorder.open(path, nullptr));
    const std::string header = contents(path);
    const int64_t t = 1000000000;
    recorder.record(frame(0x381, "01 00 00 00 02 00 00 00"), Direction::received, t);
    recorder.poll(t);
    recorder.poll(t + 99999);
    EXPECT_EQ(contents(path), header);
    recorder.poll(t + 100000);
    const std::string first = contents(path);
    EXPECT_EQ(first, header + "1000.000000,TPDO3,,,,,,,1,2,,,,,\r\n");
    recorder.record(frame(0x381, "03 00 00 00 04 00 00 00"), Direction::received, t + 150000);
    recorder.poll(t + 150000);
    EXPECT_EQ(contents(path), first);
    recorder.poll(t + 200000);
    EXPECT_EQ(contents(path), first + "1000.150000,TPDO3,,,,,,,3,4,,,,,\r\n");
    EXPECT_TRUE(recorder.close());
    g_remove(path.c_str());
}

TEST(CsvRecorder, AFullDiskIsReportedOnceAndMarksTheFileIncomplete) {
    CsvRecorder recorder(module_eds());
    std::string error;
    // /dev/full takes the open and fails every write: the header already.
    EXPECT_FALSE(recorder.open("/dev/full", &error));
    EXPECT_EQ(error, "cannot write /dev/full: No space left on device; recording stopped, the file is incomplete");
    EXPECT_TRUE(recorder.incomplete());
    EXPECT_EQ(recorder.take_error(), "");  // open() gave it already
    EXPECT_FALSE(recorder.record(frame(0x381, "01 00 00 00 02 00 00 00"), Direction::received, 0));
    EXPECT_FALSE(recorder.close());

    EXPECT_FALSE(recorder.open(temp_path("no/such/dir.csv"), &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos);
}

TEST(CsvRecorder, AWriteErrorDuringTheRunStopsTheRecording) {
    // A pipe whose reader is gone: writes fail with EPIPE once the header is through.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string path = "/dev/fd/" + std::to_string(fds[1]);
    CsvRecorder recorder(module_eds());
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(recorder.open(path, nullptr));
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(recorder.record(frame(0x381, "01 00 00 00 02 00 00 00"), Direction::received, 0));
    EXPECT_FALSE(recorder.flush());
    EXPECT_TRUE(recorder.incomplete());
    const std::string error = recorder.take_error();
    EXPECT_NE(error.find("cannot write " + path + ": Broken pipe"), std::string::npos) << error;
    EXPECT_EQ(recorder.take_error(), "");
    EXPECT_FALSE(recorder.record(frame(0x381, "01 00 00 00 02 00 00 00"), Direction::received, 1));
    EXPECT_EQ(recorder.rows(), 1u);
    EXPECT_FALSE(recorder.close());
}

}  // namespace
