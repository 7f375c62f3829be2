// The candump log line: its writer and its reader, and the reader of a whole log.
#include "platform/ferro/candump.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_open.h"
#include "base/hex.h"
#include "base/time_text.h"

namespace ferro {

void append_candump_frame(std::string *out, const can_frame &frame, bool error_frame) {
    char text[16];
    int n;
    if (error_frame) {
        n = std::snprintf(text, sizeof text, "%08X#", kCandumpErrorFlag | (frame.identifier & 0x1FFFFFFFu));
    } else if (frame.flags & CAN_FLAG_EXTENDED) {
        n = std::snprintf(text, sizeof text, "%08X#", frame.identifier & 0x1FFFFFFFu);
    } else {
        n = std::snprintf(text, sizeof text, "%03X#", frame.identifier & 0x7FFu);
    }
    out->append(text, static_cast<size_t>(n));
    const unsigned length = frame.length > 8 ? 8 : frame.length;
    if (!error_frame && (frame.flags & CAN_FLAG_REMOTE)) {
        *out += 'R';
        if (length > 0) *out += static_cast<char>('0' + length);
    } else {
        static const char kHex[] = "0123456789ABCDEF";
        for (unsigned i = 0; i < length; ++i) {
            *out += kHex[frame.data[i] >> 4];
            *out += kHex[frame.data[i] & 0x0F];
        }
    }
}

std::string format_candump_line(int64_t time_us, const std::string &interface, const can_frame &frame,
                                Direction direction, bool error_frame) {
    char text[SECONDS_TEXT_SIZE + 3];
    text[0] = '(';
    size_t n = 1 + seconds_text(text + 1, time_us);
    text[n++] = ')';
    text[n++] = ' ';
    std::string line;
    line.reserve(n + interface.size() + 30);
    line.append(text, n);
    line += interface;
    line += ' ';
    append_candump_frame(&line, frame, error_frame);
    if (direction == Direction::transmitted) line += " T";
    if (direction == Direction::received) line += " R";
    return line;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "(SECONDS.FRACTION)" at the start of the line; *pos moves past it.
bool parse_stamp(std::string_view line, size_t *pos, int64_t *time_us) {
    size_t i = *pos;
    if (i >= line.size() || line[i] != '(') return false;
    ++i;
    int64_t seconds = 0;
    size_t digits = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        if (++digits > 12) return false;
        seconds = seconds * 10 + (line[i++] - '0');
    }
    if (digits == 0 || i >= line.size() || line[i] != '.') return false;
    ++i;
    int64_t micros = 0;
    size_t fraction = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        if (++fraction > 9) return false;
        if (fraction <= 6) micros = micros * 10 + (line[i] - '0');
        ++i;
    }
    if (fraction == 0 || i >= line.size() || line[i] != ')') return false;
    for (; fraction < 6; ++fraction) micros *= 10;
    *time_us = seconds * 1000000 + micros;
    *pos = i + 1;
    return true;
}

}  // namespace

FrameKind parse_candump_frame(std::string_view token, can_frame *out, std::string *reason) {
    const size_t hash = token.find('#');
    if (hash == std::string_view::npos) {
        *reason = "frame '" + std::string(token.substr(0, 40)) + "' is not ID#DATA";
        return FrameKind::malformed;
    }
    const std::string_view id_text = token.substr(0, hash);
    if (id_text.size() != 3 && id_text.size() != 8) {
        *reason = "identifier '" + std::string(id_text.substr(0, 40)) + "' is not 3 or 8 hex digits";
        return FrameKind::malformed;
    }
    uint32_t id = 0;
    if (!hex_parse_u32(id_text.data(), id_text.size(), 8, &id)) {
        *reason = "identifier '" + std::string(id_text) + "' is not 3 or 8 hex digits";
        return FrameKind::malformed;
    }
    can_frame frame;
    std::memset(&frame, 0, sizeof frame);
    bool error_frame = false;
    if (id_text.size() == 8) {
        if (id & kCandumpErrorFlag) {
            error_frame = true;
            id &= ~kCandumpErrorFlag;
        } else {
            frame.flags |= CAN_FLAG_EXTENDED;
        }
        if (id > 0x1FFFFFFFu) {
            *reason = "identifier " + std::string(id_text) + " is above 29 bits";
            return FrameKind::malformed;
        }
    } else if (id > 0x7FFu) {
        *reason = "identifier " + std::string(id_text) + " is above 11 bits (a 29-bit one has 8 digits)";
        return FrameKind::malformed;
    }
    frame.identifier = id;

    const std::string_view data = token.substr(hash + 1);
    if (!error_frame && !data.empty() && data[0] == '#') return FrameKind::fd_frame;
    if (!error_frame && !data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        if (data.size() > 2 || (data.size() == 2 && (data[1] < '0' || data[1] > '8'))) {
            *reason = "remote frame '" + std::string(token.substr(0, 40)) + "' is not ID#R or ID#R and a length 0 to 8";
            return FrameKind::malformed;
        }
        frame.flags |= CAN_FLAG_REMOTE;
        frame.length = data.size() == 2 ? static_cast<uint8_t>(data[1] - '0') : 0;
    } else {
        // Pairs of hex digits, optionally separated by dots as candump -n writes them.
        size_t k = 0;
        while (k < data.size()) {
            if (data[k] == '.') {
                ++k;
                continue;
            }
            if (k + 1 >= data.size() || frame.length >= 8 || !hex_parse_byte(&data[k], &frame.data[frame.length])) {
                *reason = "data '" + std::string(data.substr(0, 40)) + "' is not 0 to 8 bytes of 2 hex digits";
                return FrameKind::malformed;
            }
            ++frame.length;
            k += 2;
        }
    }
    *out = frame;
    return error_frame ? FrameKind::error_frame : FrameKind::frame;
}

LineKind parse_candump_line(std::string_view line, LogRecord *out, std::string *reason) {
    while (!line.empty() && (line.back() == '\r' || is_blank(line.back()))) line.remove_suffix(1);
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) return LineKind::blank;

    int64_t time_us = 0;
    if (!parse_stamp(line, &i, &time_us)) {
        *reason = "no time stamp '(SECONDS.MICROSECONDS)' at the start";
        return LineKind::malformed;
    }
    if (i >= line.size() || !is_blank(line[i])) {
        *reason = "no interface name after the time stamp";
        return LineKind::malformed;
    }
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t name_start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    const std::string_view interface = line.substr(name_start, i - name_start);
    bool printable = !interface.empty() && interface.size() <= 15;
    for (unsigned char c : interface) printable = printable && c > ' ' && c < 0x7F;
    if (!printable) {
        *reason = "no interface name of 1 to 15 printable characters after the time stamp";
        return LineKind::malformed;
    }
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t frame_start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    const std::string_view token = line.substr(frame_start, i - frame_start);
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::string_view mark = line.substr(i);
    if (token.empty()) {
        *reason = "no frame after the interface name";
        return LineKind::malformed;
    }
    Direction direction = Direction::unmarked;
    if (mark == "T") {
        direction = Direction::transmitted;
    } else if (mark == "R") {
        direction = Direction::received;
    } else if (!mark.empty()) {
        *reason = "unexpected text after the frame (only a direction mark T or R may follow)";
        return LineKind::malformed;
    }

    // The record is written only for a frame or an error frame; its interface name
    // keeps its string's room from line to line.
    can_frame frame;
    const FrameKind kind = parse_candump_frame(token, &frame, reason);
    if (kind == FrameKind::frame || kind == FrameKind::error_frame) {
        out->time_us = time_us;
        out->interface.assign(interface.data(), interface.size());
        out->frame = frame;
        out->error_frame = kind == FrameKind::error_frame;
        out->direction = direction;
    }
    switch (kind) {
    case FrameKind::frame:
        return LineKind::frame;
    case FrameKind::error_frame:
        return LineKind::error_frame;
    case FrameKind::fd_frame:
        *reason = "CAN FD frame, not played";
        return LineKind::skipped;
    case FrameKind::malformed:
        break;
    }
    return LineKind::malformed;
}

CandumpReader::~CandumpReader() {
    if (file_) std::fclose(file_);
}

bool CandumpReader::open(const std::string &path, std::string *error) {
    // Only a regular file is a log: a FIFO, a device or a directory is refused, without
    // blocking, before a byte is read.
    const char *problem = nullptr;
    const int fd = file_open_regular(path.c_str(), nullptr, &problem);
    if (fd < 0) {
        if (error) *error = "cannot open replay log " + path + ": " + problem;
        return false;
    }
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        const int code = errno;
        ::close(fd);
        if (error) *error = "cannot open replay log " + path + ": " + std::strerror(code);
        return false;
    }
    adopt(f);
    return true;
}

void CandumpReader::adopt(FILE *stream) {
    if (file_) std::fclose(file_);
    file_ = stream;
    line_ = 0;
    size_ = 0;
    at_ = end_ = 0;
    block_offset_ = 0;
    at_eof_ = false;
    if (stream == nullptr) return;
    // The blocks are read with fread straight into block_: the stream's own buffer
    // would only be one copy more.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    if (!block_) block_.reset(new char[kBlockSize]);
    const off_t at = ftello(stream);
    if (at > 0) block_offset_ = uint64_t(at);
    struct stat st;
    const int fd = fileno(stream);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size_ = uint64_t(st.st_size);
}

uint64_t CandumpReader::position() const { return file_ ? block_offset_ + at_ : 0; }

bool CandumpReader::fill() {
    if (at_eof_) return false;
    if (at_ > 0) {
        // The start of a line that goes on in the next block moves to the front.
        std::memmove(block_.get(), block_.get() + at_, end_ - at_);
        block_offset_ += at_;
        end_ -= at_;
        at_ = 0;
    }
    const size_t got = std::fread(block_.get() + end_, 1, kBlockSize - end_, file_);
    if (got == 0) {
        at_eof_ = true;  // the end, or a read error: what was read is all there is
        return false;
    }
    end_ += got;
    return true;
}

bool CandumpReader::next_line(std::string_view *line, bool *too_long) {
    if (!file_) return false;
    size_t scanned = at_;  // up to here the kept part has no line end
    for (;;) {
        const char *start = block_.get() + at_;
        const void *found = std::memchr(block_.get() + scanned, '\n', end_ - scanned);
        if (found != nullptr) {
            const size_t length = size_t(static_cast<const char *>(found) - start);
            *too_long = length > kMaxLineLength;
            *line = *too_long ? std::string_view() : std::string_view(start, length);
            at_ += length + 1;
            ++line_;
            return true;
        }
        if (end_ - at_ > kMaxLineLength) {
            // Too long: the rest of the line is read and dropped, up to its end.
            at_ = end_;
            for (;;) {
                if (!fill()) break;
                const void *end = std::memchr(block_.get(), '\n', end_);
                if (end != nullptr) {
                    at_ = size_t(static_cast<const char *>(end) - block_.get()) + 1;
                    break;
                }
                at_ = end_;
            }
            *too_long = true;
            *line = std::string_view();
            ++line_;
            return true;
        }
        scanned = end_ - at_;  // where the search goes on: fill() moves the kept part to the front
        if (!fill()) {
            if (end_ == at_) return false;
            // The last line, without a line end.
            *too_long = false;
            *line = std::string_view(block_.get() + at_, end_ - at_);
            at_ = end_;
            ++line_;
            return true;
        }
    }
}

uint64_t CandumpReader::count_rest(uint64_t max_bytes, bool *done) {
    *done = file_ == nullptr;
    if (!file_) return 0;
    const size_t first_line = line_;
    const uint64_t from = position();
    for (;;) {
        // The whole lines in the block: their line ends counted, no more.
        const char *p = block_.get() + at_;
        const char *const end = block_.get() + end_;
        while (const void *found = std::memchr(p, '\n', size_t(end - p))) {
            ++line_;
            p = static_cast<const char *>(found) + 1;
        }
        at_ = size_t(p - block_.get());
        if (max_bytes != 0 && position() - from >= max_bytes) break;
        if (end_ - at_ > kMaxLineLength) {
            // A line longer than a block holds: passed over as next() passes it over.
            std::string_view line;
            bool too_long = false;
            next_line(&line, &too_long);
            continue;
        }
        if (!fill()) {
            if (end_ > at_) ++line_;  // the last line, without a line end
            at_ = end_;
            *done = true;
            break;
        }
    }
    return line_ - first_line;
}

CandumpReader::Next CandumpReader::next(LogRecord *out, std::string *problem) {
    std::string_view line;
    bool too_long = false;
    while (next_line(&line, &too_long)) {
        std::string reason;
        LineKind kind = too_long ? LineKind::malformed : parse_candump_line(line, out, &reason);
        if (too_long) reason = "longer than " + std::to_string(kMaxLineLength) + " characters";
        if (kind == LineKind::frame || kind == LineKind::error_frame) return Next::record;
        if (kind == LineKind::blank) continue;
        *problem = "line " + std::to_string(line_) + ": " + reason;
        return Next::problem;
    }
    return Next::end;
}

}  // namespace ferro
