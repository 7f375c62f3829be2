// The candump log format, as candump -l and can-utils' log tools write and read it, one
// frame a line:
//   (1702900000.123456) can0 601#4018100100000000 T
//   (1702900000.125001) can0 12345678#DEAD R
//   (1702900000.130000) can0 123#R
//   (1702900000.140000) can0 20000004#0004000000000000 R
// "(SECONDS.MICROSECONDS) INTERFACE ID#DATA", then a direction mark: T for a frame this
// side sent, R for one received (older logs have none). Standard identifiers have 3
// hex digits, extended ones 8; a remote frame is "ID#R", with its length after the R
// when it is not 0; a controller error frame has 8 digits with the error flag
// 0x20000000 (CAN_ERR_FLAG) over its error class, and its 8 data bytes.
//
// One writer and one reader of a line: the trace of lorvex, the bus view's saved log
// and the replay all go through them; the reader of the frame field is the
// send-by-hand dialog's too.
#ifndef TESK_PLATFORM_FERRO_CANDUMP_H
#define TESK_PLATFORM_FERRO_CANDUMP_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/can_frame.h"

namespace ferro {

// CAN_ERR_FLAG: the identifier bit that makes a line an error frame.
constexpr uint32_t kCandumpErrorFlag = 0x20000000u;

enum class Direction { unmarked, transmitted, received };

struct LogRecord {
    int64_t time_us = 0;    // the time stamp, microseconds since the epoch
    std::string interface;  // e.g. can0
    // An ordinary frame; for an error frame the identifier is the error class (the
    // bits below the error flag), the flags are 0 and the data are the controller's.
    can_frame frame{};
    bool error_frame = false;
    Direction direction = Direction::unmarked;
};

// One line, without the line end. The frame's identifier is written within 11 bits
// (29 with CAN_FLAG_EXTENDED), at most 8 data bytes; with error_frame the identifier is
// the error class, written with the error flag. Direction::unmarked writes no mark.
std::string format_candump_line(int64_t time_us, const std::string &interface, const can_frame &frame,
                                Direction direction, bool error_frame = false);

// The frame field of a line alone ("601#4018100100000000", "080#R1"), appended to *out:
// what the line writer writes after the interface, and what the send-by-hand dialog
// shows of a frame; parse_candump_frame reads it back.
void append_candump_frame(std::string *out, const can_frame &frame, bool error_frame = false);

enum class FrameKind {
    frame,        // a data or remote frame, CAN_FLAG_EXTENDED and CAN_FLAG_REMOTE as written
    error_frame,  // a controller error frame: the identifier is its error class, no flags
    fd_frame,     // "ID##FLAGS DATA", a CAN FD frame: read no further
    malformed,    // *reason says what is wrong
};

// The frame field of a line: "ID#DATA" (the data bytes may be parted by dots, as
// candump -n writes them), "ID#R", or "ID#R" with a length digit 0 to 8 ("123#R8").
// Kept apart from the line reader, as can-utils keeps its frame parser apart from its
// log reader: the line reader and the send-by-hand dialog both read a frame with it.
// The token holds the frame alone, no blanks around it or in it; *out is written only
// for a frame or an error frame.
FrameKind parse_candump_frame(std::string_view token, can_frame *out, std::string *reason);

enum class LineKind {
    frame,        // *out holds the record
    error_frame,  // *out holds the record of a controller error frame (error_frame set)
    blank,        // empty or white space only
    skipped,      // a well-formed line that is not played (CAN FD): *reason says why
    malformed,    // *reason says what is wrong
};

// One line of a candump log, without its line end (a trailing '\r' is taken). The line
// may stand in a block of the file: nothing of it is copied but the interface name.
LineKind parse_candump_line(std::string_view line, LogRecord *out, std::string *reason);

// Reads a log in blocks of kBlockSize and gives it line by line out of the block, never
// keeping more than kMaxLineLength bytes of a line.
class CandumpReader {
public:
    static constexpr size_t kMaxLineLength = 512;
    static constexpr size_t kBlockSize = size_t(1) << 18;

    CandumpReader() = default;
    ~CandumpReader();
    CandumpReader(const CandumpReader &) = delete;
    CandumpReader &operator=(const CandumpReader &) = delete;

    bool open(const std::string &path, std::string *error);
    // Takes over an open stream (closed with the reader), e.g. fmemopen() in tests.
    void adopt(FILE *stream);

    enum class Next { record, problem, end };
    // The next frame line (a controller error frame is one too, with error_frame set),
    // or a line that is not played with "line N: reason" in *problem, or the end of the
    // log. Blank lines are passed over.
    Next next(LogRecord *out, std::string *problem);
    // The next line as it stands in the block (without its '\n', valid up to the next
    // call), blank lines included; false at the end of the log. *too_long: the line was
    // longer than kMaxLineLength; it is read to its end and dropped, *line is empty.
    bool next_line(std::string_view *line, bool *too_long);
    // Passes over the rest of the log, counting its lines without reading them (their
    // line ends, found with memchr): the number of lines passed over, line_number()
    // goes on by as many. A call passes over whole lines, at least max_bytes (0: to the
    // end) and on to the end of the block it stands in; *done says whether the end of the
    // log was reached. next() may go on after it.
    uint64_t count_rest(uint64_t max_bytes, bool *done);
    size_t line_number() const { return line_; }
    // How far the log is read, and its size when it was taken (0 for a stream that is
    // not a regular file), in bytes: the progress of a long reading.
    uint64_t position() const;
    uint64_t size() const { return size_; }

private:
    // Reads on into the block after what is kept of it from at_; false at the end.
    bool fill();

    FILE *file_ = nullptr;
    uint64_t size_ = 0;
    size_t line_ = 0;
    std::unique_ptr<char[]> block_;  // kBlockSize bytes, taken at the first adopt()
    size_t at_ = 0, end_ = 0;    // the part of block_ not yet given out
    uint64_t block_offset_ = 0;  // the file's offset of block_[0]
    bool at_eof_ = false;
};

}  // namespace ferro

#endif
