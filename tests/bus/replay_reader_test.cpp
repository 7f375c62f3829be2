// The candump log reader and the replay source: lines as --trace, candump -l and
// python-can write them, with and without direction marks, and every way a line can be
// wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ferro/replay.h"

namespace {

using ferro::Direction;
using ferro::LineKind;
using ferro::LogRecord;

// Each row pairs one line of text with every field of the record it must give. The rows differ in
// time stamp precision, identifier width, data, remote requests, direction mark and blanks.
TEST(CandumpLine, ReadsEveryFormOfFrame) {
    const struct {
        const char *line;
        // Microseconds, whatever the number of fraction digits: "1.5" gives 1500000, and
        // "10.123456789" gives 10123456 because digits after the sixth are cut off, not rounded.
        int64_t time_us;
        const char *interface;
        uint32_t id;
        // The extended flag follows from the number of identifier digits, not from the value:
        // "00000123" is extended although 0x123 would fit into 11 bits.
        uint8_t flags;
        std::vector<uint8_t> data;
        // Kept apart from the data because a remote request can state a length without carrying
        // bytes: "123#R3" has length 3 and no data.
        uint8_t length;
        Direction direction;
    } cases[] = {
        {"(1702900000.123456) can0 601#4018100100000000", 1702900000123456, "can0", 0x601, 0,
         {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}, 8, Direction::unmarked},
        {"(1702900000.123456) sim0 601#4018100100000000 T", 1702900000123456, "sim0", 0x601, 0,
         {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}, 8, Direction::transmitted},
        {"(1702900000.000001) can0 581#43 R", 1702900000000001, "can0", 0x581, 0, {0x43}, 1, Direction::received},
        {"(1.5) vcan0 701#", 1500000, "vcan0", 0x701, 0, {}, 0, Direction::unmarked},
        {"(0.000000) can0 12345678#DEADBEEF", 0, "can0", 0x12345678, CAN_FLAG_EXTENDED,
         {0xDE, 0xAD, 0xBE, 0xEF}, 4, Direction::unmarked},
        {"(0.000000) can0 00000123#11", 0, "can0", 0x123, CAN_FLAG_EXTENDED, {0x11}, 1, Direction::unmarked},
        {"(10.000000) can0 123#R", 10000000, "can0", 0x123, CAN_FLAG_REMOTE, {}, 0, Direction::unmarked},
        {"(10.000000) can0 123#R3 R", 10000000, "can0", 0x123, CAN_FLAG_REMOTE, {}, 3, Direction::received},
        {"(10.000000) can0 1FFFFFFF#R", 10000000, "can0", 0x1FFFFFFF, CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED, {}, 0,
         Direction::unmarked},
        {"(10.000000) can0 181#01.02.ab", 10000000, "can0", 0x181, 0, {0x01, 0x02, 0xAB}, 3, Direction::unmarked},
        {"(10.123456789) can0 181#01\r", 10123456, "can0", 0x181, 0, {0x01}, 1, Direction::unmarked},
        {"  (10.000000)   can0   181#01   T  ", 10000000, "can0", 0x181, 0, {0x01}, 1, Direction::transmitted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        LogRecord r;
        std::string reason;
        // A line that is not read as a frame ends the test here, since the fields compared below
        // would mean nothing.
        ASSERT_EQ(ferro::parse_candump_line(c.line, &r, &reason), LineKind::frame) << reason;
        EXPECT_EQ(r.time_us, c.time_us);
        EXPECT_EQ(r.interface, c.interface);
        EXPECT_EQ(r.frame.identifier, c.id);
        EXPECT_EQ(r.frame.flags, c.flags);
        EXPECT_EQ(r.frame.length, c.length);
        EXPECT_EQ(std::vector<uint8_t>(r.frame.data, r.frame.data + c.data.size()), c.data);
        // The bytes behind the data must be zero up to the eighth. For "581#43" these are bytes 1
        // to 7; for a remote request all eight are checked, even when its length is 3.
        for (size_t i = c.data.size(); i < 8; ++i) EXPECT_EQ(r.frame.data[i], 0) << "byte " << i;
        EXPECT_EQ(r.direction, c.direction);
    }
}

// Malformed lines break the format, while skipped ones are recognised as a kind of frame that is
// not taken over. Most malformed rows have a single flaw: 801, for example, has the right three
// digits but exceeds 0x7FF, the highest 11-bit identifier.
TEST(CandumpLine, SaysWhatIsWrongWithALine) {
    const struct {
        const char *line;
        LineKind kind;
    } cases[] = {
        {"", LineKind::blank},
        {"   \r", LineKind::blank},
        {"can0 601#40", LineKind::malformed},                        // no time stamp
        {"(17029.) can0 601#40", LineKind::malformed},               // empty fraction
        {"(abc.def) can0 601#40", LineKind::malformed},
        {"(1.0)can0 601#40", LineKind::malformed},                   // no blank after the stamp
        {"(1.0) can0", LineKind::malformed},                         // no frame
        {"(1.0) can0 60140", LineKind::malformed},                   // no '#'
        {"(1.0) can0 6011#40", LineKind::malformed},                 // 4 digits
        {"(1.0) can0 801#40", LineKind::malformed},                  // above 11 bits
        {"(1.0) can0 601#4", LineKind::malformed},                   // odd digits
        {"(1.0) can0 601#401810010000000000", LineKind::malformed},  // 9 bytes
        {"(1.0) can0 601#4G", LineKind::malformed},
        {"(1.0) can0 601#R9", LineKind::malformed},                  // remote length above 8
        {"(1.0) can0 601#40 X", LineKind::malformed},                // unknown mark
        {"(1.0) can0 601#40 T extra", LineKind::malformed},
        {"(1.0) averyveryverylongname0 601#40", LineKind::malformed},
        {"(1.0) can\x01 601#40", LineKind::malformed},                // control character in the name
        {"(1.0) can0 20000080#0000000000000000", LineKind::skipped},  // error frame
        {"(1.0) can0 123##1112233", LineKind::skipped},               // CAN FD
    };
    for (const auto &c : cases) {
        // Record and reason are new for every line, so a reason left by an earlier one cannot
        // satisfy the check below.
        LogRecord r;
        std::string reason;
        EXPECT_EQ(ferro::parse_candump_line(c.line, &r, &reason), c.kind) << "'" << c.line << "'";
        // Only a blank line may come without a reason; a skipped line has to explain itself just
        // as a malformed one does.
        if (c.kind != LineKind::blank) {
            EXPECT_FALSE(reason.empty()) << c.line;
        }
    }
}

TEST(CandumpReader, ReportsBadLinesByNumberAndGoesOn) {
    // Six lines: a frame, a blank one, plain text, a frame with a carriage return, 2000 characters
    // without a break, and a last frame. The overlong line must be reported once, not in pieces,
    // and must not swallow the frame after it.
    std::string log =
        "(1.000000) can0 701#00\n"
        "\n"
        "this is not a frame\n"
        "(2.000000) can0 601#40 T\r\n" +
        std::string(2000, 'x') + "\n" +
        "(3.000000) can0 181#01";  // no line end at the very end
    // The stream reads straight from the string's buffer, so the log must stay alive and unchanged
    // while the reader works. Mode "r" never writes through the cast pointer.
    FILE *stream = fmemopen(const_cast<char *>(log.data()), log.size(), "r");
    ASSERT_NE(stream, nullptr);
    ferro::CandumpReader reader;
    reader.adopt(stream);
    std::vector<std::string> seen;
    LogRecord r;
    std::string problem;
    for (;;) {
        ferro::CandumpReader::Next n = reader.next(&r, &problem);
        if (n == ferro::CandumpReader::Next::end) break;
        seen.push_back(n == ferro::CandumpReader::Next::record ? std::to_string(r.frame.identifier)
                                                               : problem.substr(0, 7));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(0x701), "line 3:", std::to_string(0x601), "line 5:",
                                              std::to_string(0x181)}));
    // The blank line yields no entry in the list but still counts, as does the last line without a
    // line end. Otherwise the reported numbers would not match the file.
    EXPECT_EQ(reader.line_number(), 6u);
}

// Only ",speed=" separates the path from the speed, so "a,b.log" is a whole path with its comma.
// Without a speed the factor is 1.0. Zero, negative, empty and exponent forms are refused, and so
// is 20000, while 10 is accepted.
TEST(ReplaySource, FileAndSpeed) {
    const struct {
        const char *text;
        bool ok;
        const char *path;
        double speed;
    } cases[] = {
        {"/tmp/field.log", true, "/tmp/field.log", 1.0},
        {"/tmp/field.log,speed=10", true, "/tmp/field.log", 10.0},
        {"a,b.log,speed=0.5", true, "a,b.log", 0.5},
        {"a,b.log", true, "a,b.log", 1.0},
        {"", false, "", 0},
        {",speed=2", false, "", 0},
        {"f.log,speed=", false, "", 0},
        {"f.log,speed=0", false, "", 0},
        {"f.log,speed=-1", false, "", 0},
        {"f.log,speed=1e3", false, "", 0},
        {"f.log,speed=20000", false, "", 0},
    };
    for (const auto &c : cases) {
        ferro::ReplaySource source;
        std::string error;
        EXPECT_EQ(ferro::parse_replay_source(c.text, &source, &error), c.ok) << c.text;
        // Path and speed count only for accepted text; the values in the refused rows are fillers
        // that nothing compares.
        if (c.ok) {
            EXPECT_EQ(source.path, c.path);
            // Exact comparison works because 1, 10 and 0.5 have exact binary forms; a row with 0.1
            // would depend on how the text is converted.
            EXPECT_EQ(source.speed, c.speed);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
