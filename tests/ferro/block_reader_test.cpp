// The log reader that reads in blocks, against a reader of one character at a time (the
// way the log was read before): the same records, problems, line numbers and positions
// on logs whose lines cross the blocks' boundaries, end without a line end, end in CR LF,
// are empty, too long (longer than a block too) or wrong; and the count of the rest of a
// log without reading it, as the reader would have numbered its lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ferro/candump.h"

namespace {

using ferro::CandumpReader;
using ferro::LineKind;
using ferro::LogRecord;

// What a reader gives for one call of next().
struct Step {
    CandumpReader::Next next;
    std::string text;  // the record written back as a line, or the problem
    size_t line;
    uint64_t position;
    bool operator==(const Step &o) const {
        return next == o.next && text == o.text && line == o.line && position == o.position;
    }
};

std::ostream &operator<<(std::ostream &os, const Step &s) {
    return os << int(s.next) << " line " << s.line << " at " << s.position << ": " << s.text.substr(0, 80);
}

std::string written(const LogRecord &r) {
    return ferro::format_candump_line(r.time_us, r.interface, r.frame, r.direction, r.error_frame);
}

// The reader of one character at a time: fgetc, a line kept up to kMaxLineLength.
std::vector<Step> read_by_characters(const std::string &log) {
    std::vector<Step> steps;
    size_t at = 0, line_number = 0;
    for (;;) {
        std::string line;
        bool too_long = false, got_any = false;
        while (at < log.size()) {
            const char c = log[at++];
            got_any = true;
            if (c == '\n') break;
            if (line.size() < CandumpReader::kMaxLineLength) {
                line += c;
            } else {
                too_long = true;
            }
        }
        if (!got_any) break;
        ++line_number;
        LogRecord record;
        std::string reason;
        const LineKind kind = too_long ? LineKind::malformed : ferro::parse_candump_line(line, &record, &reason);
        if (too_long) reason = "longer than 512 characters";
        if (kind == LineKind::blank) continue;
        if (kind == LineKind::frame || kind == LineKind::error_frame) {  // error frames are records too
            steps.push_back({CandumpReader::Next::record, written(record), line_number, at});
        } else {
            steps.push_back({CandumpReader::Next::problem, "line " + std::to_string(line_number) + ": " + reason,
                             line_number, at});
        }
    }
    steps.push_back({CandumpReader::Next::end, "", line_number, log.size()});
    return steps;
}

FILE *stream_of(std::string &log) { return fmemopen(log.empty() ? nullptr : &log[0], log.size(), "r"); }

std::vector<Step> read_by_blocks(std::string log) {
    std::vector<Step> steps;
    CandumpReader reader;
    reader.adopt(stream_of(log));
    for (;;) {
        LogRecord record;
        std::string problem;
        const CandumpReader::Next next = reader.next(&record, &problem);
        steps.push_back({next, next == CandumpReader::Next::record ? written(record)
                               : next == CandumpReader::Next::problem ? problem
                                                                       : "",
                         reader.line_number(), reader.position()});
        if (next == CandumpReader::Next::end) break;
    }
    return steps;
}

// Lines of frames (with now and then a wrong one) up to `bytes`, each frame's line of
// its own length so that some cross a block's boundary wherever it falls.
std::string filler(size_t bytes, const char *line_end = "\n") {
    std::string log;
    for (unsigned n = 0; log.size() < bytes; ++n) {
        char line[96];
        if (n % 97 == 50) {
            std::snprintf(line, sizeof line, "(1.%06u) can0 7FF#%s", n % 1000000, line_end);
        } else if (n % 89 == 3) {
            std::snprintf(line, sizeof line, "(1.%06u) can0 18#01%s", n % 1000000, line_end);  // 2 digits
        } else {
            std::snprintf(line, sizeof line, "(%u.%06u) can%u %03X#%.*s%s%s", 1702900000 + n, n % 1000000, n % 10,
                          n % 0x800, int(2 * (n % 9)), "0011223344556677", n % 3 == 0 ? " R" : "", line_end);
        }
        log += line;
    }
    return log;
}

// A blank line that ends the log's first block: its line end is the block's last byte.
std::string up_to_block_end(std::string log) {
    log += std::string(CandumpReader::kBlockSize - 1 - log.size(), ' ') + "\n";
    return log;
}

const std::string kFrame = "(2.000000) can0 181#0102";

TEST(BlockReader, GivesWhatTheReaderOfOneCharacterAtATimeGave) {
    const size_t block = CandumpReader::kBlockSize;
    const struct {
        const char *name;
        std::string log;
    } cases[] = {
        {"empty", ""},
        {"one line without a line end", kFrame},
        {"empty lines and blanks only", "\n\n  \t\n\r\n"},
        {"CR LF", filler(3 * block, "\r\n")},
        {"lines across three block boundaries", filler(3 * block + 1000)},
        {"a last line without a line end", filler(block) + kFrame},
        {"a line end as the block's last byte", up_to_block_end(filler(block - 200)) + kFrame + "\n"},
        {"a line of 512 and one of 513 characters",
         kFrame + std::string(512 - kFrame.size(), ' ') + "\n" + kFrame + std::string(513 - kFrame.size(), ' ') + "\n" +
             kFrame + "\n"},
        {"a long line across a block boundary", filler(block - 100) + std::string(1000, 'x') + "\n" + kFrame + "\n"},
        {"a line longer than a block", kFrame + "\n" + std::string(3 * block, 'y') + "\n" + kFrame + "\n"},
        {"a long last line without a line end", kFrame + "\n" + std::string(block + 7, 'z')},
        {"bad lines and NUL bytes", "garbage\n" + std::string("(1.0) can0 1\0" "81#01\n", 19) +
                                        "(1.000000) can0 20000080#0000000000000000\n(1.0) can0 181##0\n" + kFrame},
    };
    for (const auto &c : cases) {
        const std::vector<Step> expected = read_by_characters(c.log);
        EXPECT_EQ(read_by_blocks(c.log), expected) << c.name;
    }
}

TEST(BlockReader, TheRestIsCountedAsTheReaderNumbersItsLines) {
    const size_t block = CandumpReader::kBlockSize;
    const std::string logs[] = {
        "",
        kFrame,
        "\n\n",
        "\n1",                                                                // a last line of one byte
        filler(3 * block + 17) + kFrame,                                      // a last line without a line end
        filler(block) + std::string(2 * block, 'y') + "\n" + kFrame + "\n",  // a line longer than a block
        filler(2 * block, "\r\n"),
    };
    for (const std::string &text : logs) {
        const std::vector<Step> all = read_by_characters(text);
        const size_t lines = all.back().line;
        // From the start, after some records, and in pieces of a few bytes or at once.
        for (const size_t records_first : {size_t(0), size_t(3)}) {
            for (const uint64_t piece : {uint64_t(0), uint64_t(1000), uint64_t(block / 3)}) {
                std::string log = text;
                CandumpReader reader;
                reader.adopt(stream_of(log));
                LogRecord record;
                std::string problem;
                for (size_t n = 0; n < records_first; ++n) reader.next(&record, &problem);
                const size_t read = reader.line_number();
                uint64_t counted = 0;
                bool done = false;
                for (int calls = 0; !done; ++calls) {
                    ASSERT_LT(calls, 100000) << "the count does not go on";
                    counted += reader.count_rest(piece, &done);
                }
                EXPECT_EQ(read + counted, lines) << "a log of " << text.size() << " bytes, piece " << piece;
                EXPECT_EQ(reader.line_number(), lines);
                EXPECT_EQ(reader.position(), text.size());
                EXPECT_EQ(reader.next(&record, &problem), CandumpReader::Next::end);
            }
        }
    }
}

}  // namespace
