// The candump log line's writer and reader, the log reader and the replay source:
// lines as --trace, candump -l and python-can write them, with and without direction
// marks, error frames, and every way a line can be wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fixtures/test_frames.h"
#include "platform/ferro/replay.h"

namespace {

using ferro::Direction;
using ferro::LineKind;
using ferro::LogRecord;

// Each row pairs one log line with the full record it must give. Every row gets a fresh record and
// reason, so nothing read from one line can make the next one pass.
TEST(CandumpLine, ReadsEveryFormOfFrame) {
    const struct {
        const char *line;
        // Whole seconds times 1000000 plus the fraction, which is read as a decimal fraction and
        // not as a count: "(1.5)" gives 1500000. Digits past the sixth are cut, not rounded, so
        // .123456789 ends in 123456.
        int64_t time_us;
        const char *interface;
        // The number of digits chooses the extended flag, not the value: 00000123 is 0x123 with
        // CAN_FLAG_EXTENDED, while 123 is the same identifier without it. For an error frame the
        // 0x20000000 bit is taken off, so 20000004 is expected as 0x4.
        uint32_t id;
        uint8_t flags;
        // Only the bytes the line spells out. A remote frame has none even when it states a
        // length: "123#R3" expects empty data and length 3, which is why the length is a column of
        // its own.
        std::vector<uint8_t> data;
        uint8_t length;
        Direction direction;
        // Rows of ordinary frames leave this out and get the default; only the two error frames at
        // the end of the table name their kind.
        LineKind kind = LineKind::frame;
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
        // controller error frames as candump writes them: the error class, no flags
        {"(1.000000) can0 20000004#0004000000000000 R", 1000000, "can0", 0x4, 0, {0, 0x04, 0, 0, 0, 0, 0, 0}, 8,
         Direction::received, LineKind::error_frame},
        {"(1.000000) can0 20000040#", 1000000, "can0", 0x40, 0, {}, 0, Direction::unmarked, LineKind::error_frame},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        LogRecord r;
        std::string reason;
        // ASSERT and not EXPECT: after a wrong kind the fields below would mean nothing, so the
        // test stops here and prints the parser's reason.
        ASSERT_EQ(ferro::parse_candump_line(c.line, &r, &reason), c.kind) << reason;
        EXPECT_EQ(r.error_frame, c.kind == LineKind::error_frame);
        EXPECT_EQ(r.time_us, c.time_us);
        EXPECT_EQ(r.interface, c.interface);
        EXPECT_EQ(r.frame.identifier, c.id);
        EXPECT_EQ(r.frame.flags, c.flags);
        EXPECT_EQ(r.frame.length, c.length);
        // The range is bounded by the expected data and not by r.frame.length, because the two
        // differ for "123#R3", where the length is 3 but there are no bytes to compare.
        EXPECT_EQ(std::vector<uint8_t>(r.frame.data, r.frame.data + c.data.size()), c.data);
        // Unused data bytes must be zero, not left as they were. The round-trip tests compare
        // whole frames with memcmp and would fail on a stray byte here.
        for (size_t i = c.data.size(); i < 8; ++i) EXPECT_EQ(r.frame.data[i], 0) << "byte " << i;
        EXPECT_EQ(r.direction, c.direction);
    }
}

// Pins both the kind and the exact wording of the reason. Changing a message in the parser means
// changing it here and in the frame field's table below, which expects many of the same texts.
TEST(CandumpLine, SaysWhatIsWrongWithALine) {
    const std::string stamp = "no time stamp '(SECONDS.MICROSECONDS)' at the start";
    // Begins with the closing quote because each row puts the opening part and the offending text
    // in front: "data '4" + bytes becomes "data '4' is not 0 to 8 bytes of 2 hex digits".
    const std::string bytes = "' is not 0 to 8 bytes of 2 hex digits";
    const struct {
        const char *line;
        LineKind kind;
        // Blank lines give no reason, as they are no mistake. A CAN FD line does give one although
        // its kind is skipped and not malformed, so a reason alone doesn't mean that the line is
        // bad.
        std::string reason;
    } cases[] = {
        {"", LineKind::blank, ""},
        {"   \r", LineKind::blank, ""},
        {"can0 601#40", LineKind::malformed, stamp},
        {"(17029.) can0 601#40", LineKind::malformed, stamp},  // empty fraction
        {"(abc.def) can0 601#40", LineKind::malformed, stamp},
        {"(1.0)can0 601#40", LineKind::malformed, "no interface name after the time stamp"},
        {"(1.0) can0", LineKind::malformed, "no frame after the interface name"},
        {"(1.0) can0 60140", LineKind::malformed, "frame '60140' is not ID#DATA"},
        {"(1.0) can0 6011#40", LineKind::malformed, "identifier '6011' is not 3 or 8 hex digits"},
        {"(1.0) can0 6G1#40", LineKind::malformed, "identifier '6G1' is not 3 or 8 hex digits"},
        {"(1.0) can0 801#40", LineKind::malformed, "identifier 801 is above 11 bits (a 29-bit one has 8 digits)"},
        {"(1.0) can0 40000000#40", LineKind::malformed, "identifier 40000000 is above 29 bits"},
        {"(1.0) can0 601#4", LineKind::malformed, "data '4" + bytes},  // odd digits
        {"(1.0) can0 601#401810010000000000", LineKind::malformed, "data '401810010000000000" + bytes},  // 9 bytes
        {"(1.0) can0 601#4G", LineKind::malformed, "data '4G" + bytes},
        {"(1.0) can0 20000004#00040", LineKind::malformed, "data '00040" + bytes},  // error frame, odd digits
        {"(1.0) can0 601#R9", LineKind::malformed, "remote frame '601#R9' is not ID#R or ID#R and a length 0 to 8"},
        {"(1.0) can0 601#40 X", LineKind::malformed,
         "unexpected text after the frame (only a direction mark T or R may follow)"},
        {"(1.0) can0 601#40 T extra", LineKind::malformed,
         "unexpected text after the frame (only a direction mark T or R may follow)"},
        {"(1.0) averyveryverylongname0 601#40", LineKind::malformed,
         "no interface name of 1 to 15 printable characters after the time stamp"},
        {"(1.0) can\x01 601#40", LineKind::malformed,
         "no interface name of 1 to 15 printable characters after the time stamp"},
        {"(1.0) can0 123##1112233", LineKind::skipped, "CAN FD frame, not played"},
    };
    for (const auto &c : cases) {
        LogRecord r;
        // Declared inside the loop so that the empty reason expected of a blank line can't be
        // confused with text left over from an earlier row.
        std::string reason;
        EXPECT_EQ(ferro::parse_candump_line(c.line, &r, &reason), c.kind) << "'" << c.line << "'";
        EXPECT_EQ(reason, c.reason) << "'" << c.line << "'";
    }
}

// Builds the expected frames. With length left at -1 the frame is as long as its data; an explicit
// length may disagree with the data, which remote frames need (length 8, no bytes) and the
// writer's tests use for records such as four bytes with length 2.
can_frame make(uint32_t id, uint8_t flags, std::initializer_list<uint8_t> data, int length = -1) {
    return tesk_test::frame(id, data, flags, length);
}

// The frame field on its own, as the send-by-hand dialog reads a typed frame: the kind,
// the frame, and for a bad one the reason; a bad one leaves the caller's frame alone.
TEST(CandumpFrame, ReadsTheFrameFieldOnItsOwn) {
    using ferro::FrameKind;
    const std::string bytes = "' is not 0 to 8 bytes of 2 hex digits";
    // Identifier and first data byte are deliberately not zero, so a parser that clears or half
    // fills the caller's frame before it finds the mistake is noticed.
    const can_frame untouched = make(0x555, 0, {0x55});
    const struct {
        const char *token;
        FrameKind kind;
        // A CAN FD frame leaves the caller's frame unchanged as well, although it is not malformed
        // and gives no reason. An error frame is filled in, without its error bit.
        can_frame frame;  // for a bad token: the frame given, unchanged
        std::string reason;
    } cases[] = {
        // 11 bits
        {"601#4018100100000000", FrameKind::frame, make(0x601, 0, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}), ""},
        {"7FF#", FrameKind::frame, make(0x7FF, 0, {}), ""},
        {"181#01.02.ab", FrameKind::frame, make(0x181, 0, {0x01, 0x02, 0xAB}), ""},
        // 29 bits: 8 digits, even for a small identifier
        {"18FF1234#DEADBEEF", FrameKind::frame, make(0x18FF1234, CAN_FLAG_EXTENDED, {0xDE, 0xAD, 0xBE, 0xEF}), ""},
        {"00000123#11", FrameKind::frame, make(0x123, CAN_FLAG_EXTENDED, {0x11}), ""},
        // remote frames, with and without a length
        {"123#R", FrameKind::frame, make(0x123, CAN_FLAG_REMOTE, {}), ""},
        {"123#r", FrameKind::frame, make(0x123, CAN_FLAG_REMOTE, {}), ""},
        {"601#R8", FrameKind::frame, make(0x601, CAN_FLAG_REMOTE, {}, 8), ""},
        {"1FFFFFFF#R3", FrameKind::frame, make(0x1FFFFFFF, CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED, {}, 3), ""},
        // what is not a frame to play or send
        {"20000004#0004000000000000", FrameKind::error_frame, make(0x4, 0, {0, 0x04, 0, 0, 0, 0, 0, 0}), ""},
        {"123##1112233", FrameKind::fd_frame, untouched, ""},
        // bad ones
        {"", FrameKind::malformed, untouched, "frame '' is not ID#DATA"},
        {"60140", FrameKind::malformed, untouched, "frame '60140' is not ID#DATA"},
        {"#01", FrameKind::malformed, untouched, "identifier '' is not 3 or 8 hex digits"},
        {"6011#40", FrameKind::malformed, untouched, "identifier '6011' is not 3 or 8 hex digits"},
        {"6G1#40", FrameKind::malformed, untouched, "identifier '6G1' is not 3 or 8 hex digits"},
        {"123 #01", FrameKind::malformed, untouched, "identifier '123 ' is not 3 or 8 hex digits"},
        {"801#40", FrameKind::malformed, untouched, "identifier 801 is above 11 bits (a 29-bit one has 8 digits)"},
        {"40000000#40", FrameKind::malformed, untouched, "identifier 40000000 is above 29 bits"},
        {"601#4", FrameKind::malformed, untouched, "data '4" + bytes},
        {"601#401810010000000000", FrameKind::malformed, untouched, "data '401810010000000000" + bytes},
        {"601#4G", FrameKind::malformed, untouched, "data '4G" + bytes},
        {"601#01 T", FrameKind::malformed, untouched, "data '01 T" + bytes},
        {"601#R9", FrameKind::malformed, untouched, "remote frame '601#R9' is not ID#R or ID#R and a length 0 to 8"},
        {"601#R12", FrameKind::malformed, untouched, "remote frame '601#R12' is not ID#R or ID#R and a length 0 to 8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        // Starting from the pattern also tests the good rows: "7FF#" has no data, so the 0x55 in
        // the first byte must be overwritten with zero.
        can_frame got = untouched;
        std::string reason;
        EXPECT_EQ(ferro::parse_candump_frame(c.token, &got, &reason), c.kind);
        EXPECT_EQ(reason, c.reason);
        // Compares every byte of the struct, including data bytes past the length, so both the
        // parser and the fixture must leave the unused ones zero.
        EXPECT_EQ(std::memcmp(&got, &c.frame, sizeof got), 0)
            << std::hex << got.identifier << " flags " << int(got.flags) << " length " << int(got.length);
    }
}

// Every line the writer makes reads back as the frame it was written from.
TEST(CandumpLine, WritesEachKindOfFrameAndReadsItBack) {
    // The text in each row serves twice: the writer must produce exactly it, and the reader must
    // turn it back into the same values.
    const struct {
        int64_t time_us;
        const char *iface;
        can_frame frame;
        Direction direction;
        // Has to be passed beside the frame, since a class such as 0x004 looks like an ordinary
        // 11-bit identifier. When set, the writer adds 0x20000000 and uses 8 digits: 0x040 | 0x200
        // becomes 20000240.
        bool error_frame;
        const char *line;
    } cases[] = {
        {1702900000123456, "can0", make(0x601, 0, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}), Direction::transmitted, false,
         "(1702900000.123456) can0 601#4018100100000000 T"},
        {1702900000000001, "sim0", make(0x701, 0, {0x00}), Direction::received, false,
         "(1702900000.000001) sim0 701#00 R"},
        {5, "sim0", make(0x000, 0, {0x81, 0x01}), Direction::unmarked, false, "(0.000005) sim0 000#8101"},
        {1000000, "can1", make(0x080, 0, {}), Direction::received, false, "(1.000000) can1 080# R"},
        {1000000, "can0", make(0x1ABCDEF, CAN_FLAG_EXTENDED, {0xDE, 0xAD}), Direction::received, false,
         "(1.000000) can0 01ABCDEF#DEAD R"},
        {1000000, "can0", make(0x123, CAN_FLAG_REMOTE, {}), Direction::transmitted, false, "(1.000000) can0 123#R T"},
        {1000000, "can0", make(0x123, CAN_FLAG_REMOTE, {}, 8), Direction::received, false,
         "(1.000000) can0 123#R8 R"},
        {1000000, "can0", make(0x10, CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED, {}), Direction::transmitted, false,
         "(1.000000) can0 00000010#R T"},
        // the controller's error frames: the error flag over the class, all data bytes
        {1000000, "can0", make(0x004, 0, {0, 0x04, 0, 0, 0, 0, 0, 0}), Direction::received, true,
         "(1.000000) can0 20000004#0004000000000000 R"},
        {1000000, "can0", make(0x040 | 0x200, 0, {0, 0, 0, 0, 0, 0, 0xFF, 0x03}), Direction::received, true,
         "(1.000000) can0 20000240#000000000000FF03 R"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The log line is made from separate values, not from a LogRecord, so each one is checked
        // on its own after reading back.
        const std::string line = ferro::format_candump_line(c.time_us, c.iface, c.frame, c.direction, c.error_frame);
        EXPECT_EQ(line, c.line);
        LogRecord r;
        std::string reason;
        EXPECT_EQ(ferro::parse_candump_line(line, &r, &reason), c.error_frame ? LineKind::error_frame : LineKind::frame);
        EXPECT_EQ(r.time_us, c.time_us);
        EXPECT_EQ(r.interface, c.iface);
        EXPECT_EQ(r.direction, c.direction);
        EXPECT_EQ(r.error_frame, c.error_frame);
        EXPECT_EQ(std::memcmp(&r.frame, &c.frame, sizeof c.frame), 0);
        // The frame field alone, as the send-by-hand dialog writes it, reads back the same.
        std::string field;
        ferro::append_candump_frame(&field, c.frame, c.error_frame);
        // Cuts the frame field out of the expected line: start of the interface name, plus its
        // length, plus one blank. In "(1.000000) can1 080# R" that is 11 + 4 + 1 = 16, and the
        // four characters from there are "080#". Limiting the cut to the field's size leaves out
        // the direction mark.
        EXPECT_EQ(std::string(c.line).substr(std::strlen(c.iface) + std::string(c.line).find(c.iface) + 1,
                                             field.size()),
                  field);
        can_frame back{};
        EXPECT_EQ(ferro::parse_candump_frame(field, &back, &reason),
                  c.error_frame ? ferro::FrameKind::error_frame : ferro::FrameKind::frame);
        EXPECT_EQ(std::memcmp(&back, &c.frame, sizeof c.frame), 0);
    }
}

// What a frame record may hold beyond a frame on the bus is not written.
TEST(CandumpLine, WritesOnlyWhatGoesOnTheBus) {
    // Identifiers are masked to their width and lengths are capped at 8: 0xF181 is written as 181,
    // length 15 as eight bytes, and a remote length of 12 as R8. Unmasked, 0xE0000001 would carry
    // the 0x20000000 bit that marks error frames, and the reader refuses identifiers above 29
    // bits.
    const struct {
        can_frame frame;
        const char *line;
    } cases[] = {
        {make(0x181, 0, {1, 2, 3, 4}, 2), "(1.000000) can0 181#0102 R"},           // data past the length
        {make(0xF181, 0, {1}), "(1.000000) can0 181#01 R"},                         // bits above 11
        {make(0xE0000001, CAN_FLAG_EXTENDED, {}), "(1.000000) can0 00000001# R"},  // bits above 29
        {make(0x181, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 15), "(1.000000) can0 181#0102030405060708 R"},
        {make(0x181, CAN_FLAG_REMOTE, {}, 12), "(1.000000) can0 181#R8 R"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ferro::format_candump_line(1000000, "can0", c.frame, Direction::received), c.line);
    }
}

// Error frames are records like the frames, marked.
TEST(CandumpReader, ReportsBadLinesByNumberAndGoesOn) {
    // Seven lines, of which the second is blank and the third and fifth are bad. The fourth ends
    // in CR LF, and the fifth is 2000 characters long, which must count as one bad line and not as
    // several pieces.
    std::string log =
        "(1.000000) can0 701#00\n"
        "\n"
        "this is not a frame\n"
        "(2.000000) can0 601#40 T\r\n" +
        std::string(2000, 'x') + "\n" +
        "(2.500000) can0 20000040# R\n"
        "(3.000000) can0 181#01";  // no line end at the very end
    // The stream reads straight from the string's buffer, so log must stay alive and unchanged
    // until the reader is done. The size leaves out the terminating zero, so the last line really
    // ends without a line end.
    FILE *stream = fmemopen(const_cast<char *>(log.data()), log.size(), "r");
    ASSERT_NE(stream, nullptr);
    ferro::CandumpReader reader;
    reader.adopt(stream);
    std::vector<std::string> seen;
    // One record serves the whole loop. The frame after the error frame must therefore come back
    // with error_frame cleared, or the last entry would read "error 385" instead of "385".
    LogRecord r;
    std::string problem;
    for (;;) {
        ferro::CandumpReader::Next n = reader.next(&r, &problem);
        if (n == ferro::CandumpReader::Next::end) break;
        seen.push_back(n == ferro::CandumpReader::Next::record
                           ? (r.error_frame ? "error " : "") + std::to_string(r.frame.identifier)
                           : problem.substr(0, 7));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{std::to_string(0x701), "line 3:", std::to_string(0x601), "line 5:",
                                              "error " + std::to_string(0x40), std::to_string(0x181)}));
    // Blank, bad and unterminated lines are all counted, and reaching the end doesn't add another.
    EXPECT_EQ(reader.line_number(), 7u);
}

// Only ",speed=" separates the speed from the path; other commas belong to the file name, so
// "a,b.log" is a whole path played at speed 1.
TEST(ReplaySource, FileAndSpeed) {
    const struct {
        const char *text;
        // Where this is false, the path and speed columns are only fillers and are not compared.
        bool ok;
        const char *path;
        // Zero, negative, empty and exponent forms are refused, and so is 20000 as too large. The
        // accepted values 0.5, 1 and 10 are exact in binary, so comparing them with EXPECT_EQ is
        // sound.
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
        if (c.ok) {
            EXPECT_EQ(source.path, c.path);
            EXPECT_EQ(source.speed, c.speed);
        } else {
            // Only requires that some message is given; its wording isn't fixed here, unlike the
            // reasons for bad log lines.
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
