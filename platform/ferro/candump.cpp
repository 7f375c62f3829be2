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
bool parse_stamp(const std::string &line, size_t *pos, int64_t *time_us) {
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

FrameKind parse_candump_frame(const std::string &token, can_frame *out, std::string *reason) {
    const size_t hash = token.find('#');
    if (hash == std::string::npos) {
        *reason = "frame '" + token.substr(0, 40) + "' is not ID#DATA";
        return FrameKind::malformed;
    }
    const std::string id_text = token.substr(0, hash);
    if (id_text.size() != 3 && id_text.size() != 8) {
        *reason = "identifier '" + id_text.substr(0, 40) + "' is not 3 or 8 hex digits";
        return FrameKind::malformed;
    }
    uint32_t id = 0;
    if (!hex_parse_u32(id_text.data(), id_text.size(), 8, &id)) {
        *reason = "identifier '" + id_text + "' is not 3 or 8 hex digits";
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
            *reason = "identifier " + id_text + " is above 29 bits";
            return FrameKind::malformed;
        }
    } else if (id > 0x7FFu) {
        *reason = "identifier " + id_text + " is above 11 bits (a 29-bit one has 8 digits)";
        return FrameKind::malformed;
    }
    frame.identifier = id;

    const std::string data = token.substr(hash + 1);
    if (!error_frame && !data.empty() && data[0] == '#') return FrameKind::fd_frame;
    if (!error_frame && !data.empty() && (data[0] == 'R' || data[0] == 'r')) {
        if (data.size() > 2 || (data.size() == 2 && (data[1] < '0' || data[1] > '8'))) {
            *reason = "remote frame '" + token.substr(0, 40) + "' is not ID#R or ID#R and a length 0 to 8";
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
                *reason = "data '" + data.substr(0, 40) + "' is not 0 to 8 bytes of 2 hex digits";
                return FrameKind::malformed;
            }
            ++frame.length;
            k += 2;
        }
    }
    *out = frame;
    return error_frame ? FrameKind::error_frame : FrameKind::frame;
}

LineKind parse_candump_line(const std::string &text, LogRecord *out, std::string *reason) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\r' || is_blank(line.back()))) line.pop_back();
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) return LineKind::blank;

    LogRecord record;
    if (!parse_stamp(line, &i, &record.time_us)) {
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
    record.interface = line.substr(name_start, i - name_start);
    bool printable = !record.interface.empty() && record.interface.size() <= 15;
    for (unsigned char c : record.interface) printable = printable && c > ' ' && c < 0x7F;
    if (!printable) {
        *reason = "no interface name of 1 to 15 printable characters after the time stamp";
        return LineKind::malformed;
    }
    while (i < line.size() && is_blank(line[i])) ++i;
    const size_t frame_start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    const std::string token = line.substr(frame_start, i - frame_start);
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::string mark = line.substr(i);
    if (token.empty()) {
        *reason = "no frame after the interface name";
        return LineKind::malformed;
    }
    if (mark == "T") {
        record.direction = Direction::transmitted;
    } else if (mark == "R") {
        record.direction = Direction::received;
    } else if (!mark.empty()) {
        *reason = "unexpected text after the frame (only a direction mark T or R may follow)";
        return LineKind::malformed;
    }

    switch (parse_candump_frame(token, &record.frame, reason)) {
    case FrameKind::frame:
        *out = record;
        return LineKind::frame;
    case FrameKind::error_frame:
        record.error_frame = true;
        *out = record;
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
    struct stat st;
    const int fd = stream != nullptr ? fileno(stream) : -1;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size_ = uint64_t(st.st_size);
}

uint64_t CandumpReader::position() const {
    if (!file_) return 0;
    const off_t at = ftello(file_);
    return at < 0 ? 0 : uint64_t(at);
}

CandumpReader::Next CandumpReader::next(LogRecord *out, std::string *problem) {
    if (!file_) return Next::end;
    for (;;) {
        std::string line;
        bool too_long = false;
        bool got_any = false;
        int c;
        while ((c = std::fgetc(file_)) != EOF) {
            got_any = true;
            if (c == '\n') break;
            if (line.size() < kMaxLineLength) {
                line += static_cast<char>(c);
            } else {
                too_long = true;  // the rest of the line is read and dropped
            }
        }
        if (!got_any) return Next::end;
        ++line_;
        std::string reason;
        LineKind kind = too_long ? LineKind::malformed : parse_candump_line(line, out, &reason);
        if (too_long) reason = "longer than " + std::to_string(kMaxLineLength) + " characters";
        if (kind == LineKind::frame || kind == LineKind::error_frame) return Next::record;
        if (kind == LineKind::blank) continue;
        *problem = "line " + std::to_string(line_) + ": " + reason;
        return Next::problem;
    }
}

}  // namespace ferro
