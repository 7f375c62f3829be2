/*
 * Converts between the text messages of the socketcand protocol and can_frame values. Received
 * bytes go through Framer::feed, which cuts out what stands between '<' and '>'; split_message
 * breaks that into tokens, and parse_frame or parse_send checks them and fills a frame. The other
 * way, append_frame_message and format_send write a complete message, brackets included. The
 * parsers build a local frame and copy it out only after the last check, so a failure leaves *out
 * untouched. Only the Framer keeps state between calls.
 */
#include "platform/ferro/socketcand_codec.h"

#include <cstdio>
#include <cstring>

#include "base/hex.h"
#include "base/time_text.h"

namespace ferro {
namespace socketcand {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// 1 to max_digits hex digits.
bool parse_hex(const std::string &text, size_t max_digits, uint32_t *value) {
    return hex_parse_u32(text.data(), text.size(), max_digits, value);
}

// The digit count, not the value, selects the format: "123" is a standard frame and "00000123" an
// extended one with the same number. Four to seven digits pass as standard if the value fits 11
// bits. The flag is OR-ed in, so the caller must hand over a zeroed frame.
bool parse_identifier(const std::string &text, can_frame *frame, std::string *error) {
    uint32_t id = 0;
    if (!parse_hex(text, 8, &id)) {
        *error = "identifier '" + printable(text) + "' is not 1 to 8 hex digits";
        return false;
    }
    if (text.size() == 8) {
        if (id > 0x1FFFFFFFu) {
            *error = "identifier " + text + " is above 29 bits";
            return false;
        }
        frame->flags |= CAN_FLAG_EXTENDED;
    } else if (id > 0x7FFu) {
        *error = "identifier " + text + " is above 11 bits (a 29-bit one has 8 digits)";
        return false;
    }
    frame->identifier = id;
    return true;
}

}  // namespace

// A message may be split over several calls, since partial_ and inside_ survive between them. An
// error sticks: later calls return it without reading until reset(). Messages completed before the
// bad byte stay in *messages.
Framer::Status Framer::feed(const char *data, size_t size, std::vector<std::string> *messages) {
    if (status_ != Status::ok) return status_;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (!inside_) {
            if (c == '<') {
                inside_ = true;
                partial_.clear();
            } else if (!is_blank(c)) {
                context_ = printable(std::string(1, c));
                return status_ = Status::garbage;
            }
            continue;
        }
        if (c == '>') {
            inside_ = false;
            size_t begin = 0;
            size_t end = partial_.size();
            while (begin < end && is_blank(partial_[begin])) ++begin;
            while (end > begin && is_blank(partial_[end - 1])) --end;
            // "< hi >" arrives here as " hi " and is stored as "hi". "<>" still yields a message,
            // an empty one.
            messages->push_back(partial_.substr(begin, end - begin));
            partial_.clear();
        } else if (c == '<') {
            context_ = "<" + printable(partial_) + "<";
            return status_ = Status::garbage;
        } else if (partial_.size() >= kMaxMessageLength) {
            // The limit counts blanks too and is tested before appending, so exactly
            // kMaxMessageLength characters still pass if '>' follows. It keeps partial_ from
            // growing without end when no '>' comes.
            context_ = "<" + printable(partial_);
            return status_ = Status::too_long;
        } else {
            partial_ += c;
        }
    }
    return Status::ok;
}

// Also drops a half-received message, which would otherwise be joined to the first bytes of the
// next stream.
void Framer::reset() {
    partial_.clear();
    inside_ = false;
    status_ = Status::ok;
    context_.clear();
}

std::vector<std::string> split_message(const std::string &message) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < message.size()) {
        while (i < message.size() && is_blank(message[i])) ++i;
        size_t start = i;
        while (i < message.size() && !is_blank(message[i])) ++i;
        // Trailing blanks end the loop with i equal to start; without the test they would add an
        // empty token.
        if (i > start) tokens.push_back(message.substr(start, i - start));
    }
    return tokens;
}

void append_frame_message(std::string *out, const can_frame &frame, int64_t time_us) {
    static const char digits[] = "0123456789ABCDEF";
    // "< frame " 8, identifier 8, blank, seconds text, blank, 16 data digits, " >".
    char text[8 + 8 + 1 + SECONDS_TEXT_SIZE + 1 + 16 + 2];
    char *p = text;
    std::memcpy(p, "< frame ", 8);
    p += 8;
    const bool extended = frame.flags & CAN_FLAG_EXTENDED;
    const uint32_t id = extended ? frame.identifier & 0x1FFFFFFFu : frame.identifier & 0x7FFu;
    // Starting at 28 gives 8 digits, at 8 gives 3: 0x123 is written as 1, 2, 3. parse_identifier
    // relies on this width to tell the formats apart.
    for (int shift = extended ? 28 : 8; shift >= 0; shift -= 4) *p++ = digits[(id >> shift) & 0xF];
    *p++ = ' ';
    // A clock before the epoch has no seconds in this message: clients read them unsigned.
    p += seconds_text(p, time_us < 0 ? 0 : time_us);
    *p++ = ' ';
    // Both the 16 digits reserved in text and the reads from data depend on this cap.
    const unsigned length = frame.length > 8 ? 8 : frame.length;
    for (unsigned i = 0; i < length; ++i) {
        *p++ = digits[frame.data[i] >> 4];
        *p++ = digits[frame.data[i] & 0x0F];
    }
    *p++ = ' ';
    *p++ = '>';
    out->append(text, static_cast<size_t>(p - text));
}

std::string format_send(const can_frame &frame) {
    char text[32];
    const bool extended = frame.flags & CAN_FLAG_EXTENDED;
    const unsigned length = frame.length > 8 ? 8 : frame.length;
    // At most 17 characters, so nothing is cut and n is the true length of the text.
    int n = std::snprintf(text, sizeof text, extended ? "< send %08X %u" : "< send %03X %u",
                          extended ? frame.identifier & 0x1FFFFFFFu : frame.identifier & 0x7FFu, length);
    std::string out(text, static_cast<size_t>(n));
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, " %02X", frame.data[i]);
        out += text;
    }
    out += " >";
    return out;
}

bool parse_frame(const std::vector<std::string> &tokens, can_frame *out, int64_t *time_us,
                 std::string *error) {
    if (tokens.size() < 3 || tokens.size() > 4 || tokens[0] != "frame") {
        *error = "a frame message has an identifier, a time stamp and the data";
        return false;
    }
    can_frame frame;
    std::memset(&frame, 0, sizeof frame);
    if (!parse_identifier(tokens[1], &frame, error)) return false;

    // SECONDS.MICROSECONDS, both decimal; the fraction may be shorter than 6 digits.
    const std::string &stamp = tokens[2];
    const size_t dot = stamp.find('.');
    // Twelve digits of seconds at most keep the later multiplication by 1000000 within int64_t.
    if (dot == std::string::npos || dot == 0 || dot > 12 || stamp.size() - dot - 1 > 6 ||
        stamp.size() == dot + 1) {
        *error = "time stamp '" + printable(stamp) + "' is not SECONDS.MICROSECONDS";
        return false;
    }
    int64_t seconds = 0;
    int64_t micros = 0;
    for (size_t i = 0; i < stamp.size(); ++i) {
        if (i == dot) continue;
        const char c = stamp[i];
        if (c < '0' || c > '9') {
            *error = "time stamp '" + printable(stamp) + "' is not SECONDS.MICROSECONDS";
            return false;
        }
        if (i < dot) seconds = seconds * 10 + (c - '0');
        else micros = micros * 10 + (c - '0');
    }
    // Scales a short fraction: "1.5" has micros 5, which becomes 500000, so the result is 1500000.
    for (size_t digits = stamp.size() - dot - 1; digits < 6; ++digits) micros *= 10;

    // A frame without data splits into three tokens, as the blanks before '>' vanish; it gets
    // length 0.
    const std::string data = tokens.size() == 4 ? tokens[3] : std::string();
    if (data.size() % 2 != 0 || data.size() > 16) {
        *error = "data '" + printable(data) + "' is not 0 to 8 bytes of 2 hex digits";
        return false;
    }
    for (size_t i = 0; i < data.size(); i += 2) {
        // frame.length starts at zero and serves as the write index while i moves two digits at a
        // time.
        if (!hex_parse_byte(&data[i], &frame.data[frame.length])) {
            *error = "data '" + printable(data) + "' is not 0 to 8 bytes of 2 hex digits";
            return false;
        }
        ++frame.length;
    }
    *out = frame;
    if (time_us) *time_us = seconds * 1000000 + micros;
    return true;
}

bool parse_send(const std::vector<std::string> &tokens, can_frame *out, std::string *error) {
    if (tokens.size() < 3 || tokens[0] != "send") {
        *error = "a send message has an identifier, a length and the data bytes";
        return false;
    }
    can_frame frame;
    std::memset(&frame, 0, sizeof frame);
    if (!parse_identifier(tokens[1], &frame, error)) return false;
    const std::string &len = tokens[2];
    if (len.size() != 1 || len[0] < '0' || len[0] > '8') {
        *error = "length '" + printable(len) + "' is not 0 to 8";
        return false;
    }
    const unsigned length = static_cast<unsigned>(len[0] - '0');
    // The count must match exactly: "send 123 2 11 22" has 3 + 2 tokens. Here the bytes are
    // separate tokens, unlike the joined digits in parse_frame.
    if (tokens.size() != 3 + length) {
        *error = "length " + len + " with " + std::to_string(tokens.size() - 3) + " data bytes";
        return false;
    }
    for (unsigned i = 0; i < length; ++i) {
        uint32_t byte = 0;
        if (!parse_hex(tokens[3 + i], 2, &byte)) {
            *error = "data byte '" + printable(tokens[3 + i]) + "' is not 1 or 2 hex digits";
            return false;
        }
        frame.data[i] = static_cast<uint8_t>(byte);
    }
    frame.length = static_cast<uint8_t>(length);
    *out = frame;
    return true;
}

// Makes received text fit for a one-line error: bytes outside printable ASCII become '?', and
// anything past 60 characters is replaced by "...".
std::string printable(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= 60) {
            out += "...";
            break;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u >= 0x7F) ? '?' : c;
    }
    return out;
}

}  // namespace socketcand
}  // namespace ferro
