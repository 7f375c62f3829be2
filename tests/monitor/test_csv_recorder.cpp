// The CSV recorder: RFC 4180, the header from the EDS, rows from the selected node's
// PDOs, writing in batches, and a disk that is full.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "monitor_fixtures.h"
#include "platform/monitor/csv_recorder.h"

namespace {

using monitor::CsvRecorder;
using monitor::Direction;
using monitor_test::frame;
using monitor_test::module_eds;

// The directory is made on the first call and shared by the later ones, so each test needs a file
// name of its own.
std::string temp_path(const char *name) {
    static gchar *dir = g_dir_make_tmp("tesk-csv-XXXXXX", nullptr);
    return std::string(dir) + "/" + name;
}

// A failed read gives a marker text instead of an empty string, so a missing file cannot pass for
// an empty one in a comparison. The length is passed on, so a NUL byte would not cut the text
// short.
std::string contents(const std::string &path) {
    gchar *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return "<unreadable>";
    std::string s(text, length);
    g_free(text);
    return s;
}

// The local time column in a zone of our choosing: one hour east of UTC. The column
// gives the time in that zone without its offset ("2023-12-18T12:46:40.000").
struct FixedZone {
    FixedZone() {
        // POSIX counts the offset westwards, so "XYZ-1" is one hour ahead of UTC. tzset() makes
        // the C library take up the new value.
        setenv("TZ", "XYZ-1", 1);
        tzset();
    }
};
// This object is constructed during static initialization, before main() runs a test, so the
// expected local times do not depend on the machine's own zone.
const FixedZone fixed_zone;

// One row layout serves the four TPDOs: three leading columns, twelve mapped objects in PDO order
// and a closing note. A row fills the cells of its own PDO and leaves the others empty.
const char kHeader[] =
    "time [s],local time,PDO,Channel A,Raw value A,Channel B,Raw value B,Calibrated value [V],Channel,"
    "Mezzanine temperature 1 [degC],Mezzanine temperature 2 [degC],Vpp measured [mV],Vref [mV],"
    "Vpow [V],Output state,note\r\n";

TEST(CsvRecorder, FieldsAreQuotedAsRfc4180Asks) {
    struct Case {
        const char *in, *out;
    };
    // A comma, a quote, CR LF or a lone LF causes quoting, and inner quotes are doubled; leading
    // and trailing spaces do not. The first element names its type so that the list's element type
    // can be deduced.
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
                  "1702900000.000000,2023-12-18T12:46:40.000,TPDO1,3,-1,4,-8388608,,,,,,,,,\r\n"
                  "1702900000.000001,2023-12-18T12:46:40.000,TPDO2,,,,,1.5,7,,,,,,,\r\n"
                  "1702900000.000020,2023-12-18T12:46:40.000,TPDO3,,,,,,,35,34,,,,,\r\n"
                  "1702900000.000300,2023-12-18T12:46:40.000,TPDO4,,,,,,,,,12000,2500,24,1,\r\n"
                  "1702900000.004000,2023-12-18T12:46:40.004,TPDO4,,,,,,,,,,,,,\"2 bytes, the mapping needs 8\"\r\n");
    g_remove(path.c_str());
}

// Sampled rows: one per period, the latest value of every object, a column per channel
// for the multiplexed channel values.
TEST(CsvRecorder, SampledRowsHoldTheLatestValueOfEveryObjectAndEveryChannel) {
    const std::string path = temp_path("sampled.csv");
    CsvRecorder recorder(module_eds());
    recorder.set_node(5);
    recorder.set_every_ms(100);
    ASSERT_TRUE(recorder.open(path, nullptr));
    const std::vector<std::string> &columns = recorder.columns();
    ASSERT_EQ(columns.size(), 2u + 64u + 64u + 2u + 4u);  // raw and calibrated x 64, temperatures, TPDO4
    EXPECT_EQ(columns[2], "Raw value ch1");
    EXPECT_EQ(columns[65], "Raw value ch64");
    EXPECT_EQ(columns[66], "Calibrated value ch1 [V]");
    EXPECT_EQ(columns[130], "Mezzanine temperature 1 [degC]");
    EXPECT_EQ(columns.back(), "Output state");

    const int64_t t = 1000000000;
    recorder.record(frame(0x185, "03 05 00 00 40 06 00 00"), Direction::received, t);  // ch3 = 5, ch64 = 6
    recorder.record(frame(0x285, "00 00 C0 3F 02"), Direction::received, t + 10000);  // ch2 = 1.5 V
    recorder.record(frame(0x485, "E0 2E 00 00 C4 09 18 01"), Direction::received, t + 20000);
    recorder.record(frame(0x185, "03 07 00 00 41 09 00 00"), Direction::received, t + 150000);  // ch3 = 7; 65 is none
    recorder.poll(t + 250000);
    ASSERT_TRUE(recorder.close());
    EXPECT_EQ(recorder.rows(), 2u);  // the periods that ended at t + 100 ms and t + 200 ms

    const std::string text = contents(path);
    std::vector<std::vector<std::string>> rows;
    for (size_t start = text.find("\r\n") + 2, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        std::vector<std::string> cells;
        const std::string line = text.substr(start, end - start);
        for (size_t a = 0, b;; a = b + 1) {
            b = line.find(',', a);
            cells.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
            if (b == std::string::npos) break;
        }
        rows.push_back(cells);
    }
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), columns.size());
    EXPECT_EQ(rows[0][0], "1000.100000");
    EXPECT_EQ(rows[0][1], "1970-01-01T01:16:40.100");
    EXPECT_EQ(rows[0][2 + 2], "5");     // raw ch3
    EXPECT_EQ(rows[0][2 + 63], "6");    // raw ch64
    EXPECT_EQ(rows[0][2 + 1], "");      // raw ch2: none yet
    EXPECT_EQ(rows[0][66 + 1], "1.5");  // calibrated ch2
    EXPECT_EQ(rows[0][columns.size() - 4], "12000");  // Vpp measured
    EXPECT_EQ(rows[1][0], "1000.200000");
    EXPECT_EQ(rows[1][2 + 2], "7");  // the newer ch3
    EXPECT_EQ(rows[1][2 + 63], "6");
    g_remove(path.c_str());
}

// Where LibreOffice is installed, its Calc opens a recording with the local time as a
// date and time, not as text: the file goes through Calc's CSV import with the options a
// user meets first ("Detect special numbers" off) into a flat ODS document, whose cells
// say their type.
TEST(CsvRecorder, CalcReadsTheLocalTimeAsADate) {
    gchar *soffice = g_find_program_in_path("soffice");
    if (soffice == nullptr) GTEST_SKIP() << "LibreOffice's soffice is not installed";
    const std::string dir = temp_path("calc");
    ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
    const std::string path = dir + "/values.csv";
    CsvRecorder recorder(module_eds());
    recorder.set_node(5);
    ASSERT_TRUE(recorder.open(path, nullptr));
    recorder.record(frame(0x485, "E0 2E 00 00 C4 09 18 01"), Direction::received, 1702900000004000);
    ASSERT_TRUE(recorder.close());

    const std::string profile = "-env:UserInstallation=file://" + dir + "/profile";  // not the user's own
    const std::vector<std::string> args = {"timeout", "120", soffice, profile, "--headless",
                                           "--infilter=CSV:44,34,76,1,,1033,false,false", "--convert-to", "fods",
                                           "--outdir", dir, path};
    g_free(soffice);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint status = -1;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                             nullptr));
    const std::string said = std::string(out ? out : "") + (err ? err : "");
    g_free(out);
    g_free(err);
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << said;

    // The second row's first two cells: the seconds and the local time.
    const std::string document = contents(dir + "/values.fods");
    size_t at = document.find("<table:table-row");
    at = document.find("<table:table-row", at + 1);
    ASSERT_NE(at, std::string::npos) << said;
    std::vector<std::string> cells;
    for (int i = 0; i < 2; ++i) {
        at = document.find("<table:table-cell", at + 1);
        ASSERT_NE(at, std::string::npos);
        cells.push_back(document.substr(at, document.find('>', at) - at));
    }
    EXPECT_NE(cells[0].find("office:value-type=\"float\" office:value=\"1702900000.004\""), std::string::npos)
        << cells[0];
    EXPECT_NE(cells[1].find("office:value-type=\"date\" office:date-value=\"2023-12-18T12:46:40"), std::string::npos)
        << cells[1];
    std::filesystem::remove_all(dir);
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
    EXPECT_EQ(first, header + "1000.000000,1970-01-01T01:16:40.000,TPDO3,,,,,,,1,2,,,,,\r\n");
    recorder.record(frame(0x381, "03 00 00 00 04 00 00 00"), Direction::received, t + 150000);
    recorder.poll(t + 150000);
    EXPECT_EQ(contents(path), first);
    recorder.poll(t + 200000);
    EXPECT_EQ(contents(path), first + "1000.150000,1970-01-01T01:16:40.150,TPDO3,,,,,,,3,4,,,,,\r\n");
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
    // After the failed open() no recording is running, so record() refuses the frame.
    EXPECT_FALSE(recorder.record(frame(0x381, "01 00 00 00 02 00 00 00"), Direction::received, 0));
    EXPECT_FALSE(recorder.close());

    // The same recorder can be asked to open again, and this failure comes from opening the path
    // rather than from writing to it.
    EXPECT_FALSE(recorder.open(temp_path("no/such/dir.csv"), &error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos);
}

TEST(CsvRecorder, AWriteErrorDuringTheRunStopsTheRecording) {
    // A pipe whose reader is gone: writes fail with EPIPE once the header is through.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string path = "/dev/fd/" + std::to_string(fds[1]);
    CsvRecorder recorder(module_eds());
    // By default a write to a pipe without a reader raises SIGPIPE and ends the process. With the
    // signal ignored, the write returns EPIPE and the recorder can report it.
    signal(SIGPIPE, SIG_IGN);
    // The reader must still be open here: the header goes into the pipe's buffer and open()
    // succeeds.
    ASSERT_TRUE(recorder.open(path, nullptr));
    close(fds[0]);
    // The recorder keeps the write end it opened through the path, so closing this descriptor does
    // not close the recorder's.
    close(fds[1]);
    // record() succeeds because it only stores the row; the broken pipe is met at the flush.
    EXPECT_TRUE(recorder.record(frame(0x381, "01 00 00 00 02 00 00 00"), Direction::received, 0));
    EXPECT_FALSE(recorder.flush());
    EXPECT_TRUE(recorder.incomplete());
    const std::string error = recorder.take_error();
    EXPECT_NE(error.find("cannot write " + path + ": Broken pipe"), std::string::npos) << error;
    // Taking the error clears it, so a caller that asks repeatedly reports it once.
    EXPECT_EQ(recorder.take_error(), "");
    EXPECT_FALSE(recorder.record(frame(0x381, "01 00 00 00 02 00 00 00"), Direction::received, 1));
    // The count stays at 1: the row was accepted although it did not reach the pipe, and the
    // refused one is not counted.
    EXPECT_EQ(recorder.rows(), 1u);
    EXPECT_FALSE(recorder.close());
}

}  // namespace
