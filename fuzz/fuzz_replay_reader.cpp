// Fuzz target: the candump line reader and the log reader of the replay. The input is
// the log file.
//
// Checks:
//  - every record the log reader gives is a frame the host may deliver: length 0 to 8,
//    identifier within 11 bits (29 with CAN_FLAG_EXTENDED), no data bytes past the
//    length, none in a remote frame, no other flag bit; an error frame has no flags and
//    its error class within the 29 bits below the error flag;
//  - every problem names its line, and line numbers only grow;
//  - the lines counted without reading them (count_rest, in pieces) are the lines the
//    reader numbered;
//  - every frame or error frame the line reader reads, written back by the candump line
//    writer, reads back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ferro/candump.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz_replay_reader: %s: %s\n", what, detail.c_str());
    std::abort();
}

std::string write_line(const ferro::LogRecord &r) {
    return ferro::format_candump_line(r.time_us, r.interface, r.frame, r.direction, r.error_frame);
}

void check_round_trip(const ferro::LogRecord &r) {
    ferro::LogRecord again;
    std::string reason;
    const std::string line = write_line(r);
    const ferro::LineKind expected = r.error_frame ? ferro::LineKind::error_frame : ferro::LineKind::frame;
    if (ferro::parse_candump_line(line, &again, &reason) != expected) fail("rewritten line refused", line);
    if (again.time_us != r.time_us || again.interface != r.interface || again.direction != r.direction ||
        again.error_frame != r.error_frame || std::memcmp(&again.frame, &r.frame, sizeof r.frame) != 0) {
        fail("rewritten line reads differently", line);
    }
}

void check_record(const ferro::LogRecord &r) {
    const can_frame &f = r.frame;
    if (f.length > 8) fail("length above 8", write_line(r));
    if (f.flags & ~(CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED)) fail("unknown flag", write_line(r));
    if (r.error_frame && f.flags != 0) fail("error frame with flags", write_line(r));
    const uint32_t limit = (r.error_frame || (f.flags & CAN_FLAG_EXTENDED)) ? 0x1FFFFFFFu : 0x7FFu;
    if (f.identifier > limit) fail("identifier out of range", write_line(r));
    for (unsigned i = (f.flags & CAN_FLAG_REMOTE) ? 0 : f.length; i < 8; ++i) {
        if (f.data[i] != 0) fail("data byte past the length", write_line(r));
    }
    if (r.interface.empty() || r.interface.size() > 15) fail("interface name", r.interface);
    check_round_trip(r);
}

// Each line of the input through the line reader alone, error frames included.
void check_lines(const std::string &log) {
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        if (end - start <= ferro::CandumpReader::kMaxLineLength) {
            ferro::LogRecord record;
            std::string reason;
            const ferro::LineKind kind = ferro::parse_candump_line(log.substr(start, end - start), &record, &reason);
            if (kind == ferro::LineKind::frame || kind == ferro::LineKind::error_frame) check_round_trip(record);
            if ((kind == ferro::LineKind::skipped || kind == ferro::LineKind::malformed) && reason.empty()) {
                fail("line refused without a reason", log.substr(start, end - start));
            }
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string copy(reinterpret_cast<const char *>(data), size);
    check_lines(copy);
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
    FILE *again = fmemopen(copy.empty() ? nullptr : &copy[0], copy.size(), "r");
    if (again == nullptr) return 0;
    ferro::CandumpReader counter;
    counter.adopt(again);
    bool done = false;
    const uint64_t piece = size % 64 + 1;  // a few bytes at a time, so that calls end inside the input
    for (size_t calls = 0; !done; ++calls) {
        if (calls > size + 1) fail("the count does not go on", std::to_string(counter.line_number()));
        counter.count_rest(piece, &done);
    }
    if (counter.line_number() != reader.line_number()) {
        fail("lines counted differ from lines read",
             std::to_string(counter.line_number()) + " against " + std::to_string(reader.line_number()));
    }
    return 0;
}
