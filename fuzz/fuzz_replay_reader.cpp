// Fuzz target: the candump log reader of the replay. The input is the log file.
//
// Checks:
//  - every record is a frame the host may deliver: length 0 to 8, identifier within 11
//    bits (29 with CAN_FLAG_EXTENDED), no data bytes past the length, none in a remote
//    frame, no other flag bit;
//  - every problem names its line, and line numbers only grow;
//  - a record written back as a candump line reads back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ferro/replay.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz_replay_reader: %s: %s\n", what, detail.c_str());
    std::abort();
}

std::string write_line(const ferro::LogRecord &r) {
    char text[96];
    std::snprintf(text, sizeof text, "(%lld.%06lld) %s ", static_cast<long long>(r.time_us / 1000000),
                  static_cast<long long>(r.time_us % 1000000), r.interface.c_str());
    std::string line = text;
    const bool extended = r.frame.flags & CAN_FLAG_EXTENDED;
    std::snprintf(text, sizeof text, extended ? "%08X#" : "%03X#", r.frame.identifier);
    line += text;
    if (r.frame.flags & CAN_FLAG_REMOTE) {
        line += "R";
        if (r.frame.length) line += static_cast<char>('0' + r.frame.length);
    } else {
        for (unsigned i = 0; i < r.frame.length; ++i) {
            std::snprintf(text, sizeof text, "%02X", r.frame.data[i]);
            line += text;
        }
    }
    if (r.direction == ferro::Direction::transmitted) line += " T";
    if (r.direction == ferro::Direction::received) line += " R";
    return line;
}

void check_record(const ferro::LogRecord &r) {
    const can_frame &f = r.frame;
    if (f.length > 8) fail("length above 8", write_line(r));
    if (f.flags & ~(CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED)) fail("unknown flag", write_line(r));
    const uint32_t limit = (f.flags & CAN_FLAG_EXTENDED) ? 0x1FFFFFFFu : 0x7FFu;
    if (f.identifier > limit) fail("identifier out of range", write_line(r));
    for (unsigned i = (f.flags & CAN_FLAG_REMOTE) ? 0 : f.length; i < 8; ++i) {
        if (f.data[i] != 0) fail("data byte past the length", write_line(r));
    }
    if (r.interface.empty() || r.interface.size() > 15) fail("interface name", r.interface);

    ferro::LogRecord again;
    std::string reason;
    const std::string line = write_line(r);
    if (ferro::parse_candump_line(line, &again, &reason) != ferro::LineKind::frame) fail("rewritten line refused", line);
    if (again.time_us != r.time_us || again.interface != r.interface || again.direction != r.direction ||
        std::memcmp(&again.frame, &r.frame, sizeof r.frame) != 0) {
        fail("rewritten line reads differently", line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string copy(reinterpret_cast<const char *>(data), size);
    FILE *stream = fmemopen(copy.empty() ? nullptr : &copy[0], copy.size(), "r");
    if (stream == nullptr) return 0;
    ferro::CandumpReader reader;
    reader.adopt(stream);
    size_t last_line = 0;
    for (;;) {
        ferro::LogRecord record;
        std::string problem;
        const ferro::CandumpReader::Next next = reader.next(&record, &problem);
        if (next == ferro::CandumpReader::Next::end) break;
        if (reader.line_number() <= last_line) fail("line numbers do not grow", problem);
        last_line = reader.line_number();
        if (next == ferro::CandumpReader::Next::record) {
            check_record(record);
        } else if (problem.compare(0, 5 + std::to_string(last_line).size() + 2,
                                   "line " + std::to_string(last_line) + ": ") != 0) {
            fail("problem without its line number", problem);
        }
    }
    return 0;
}
