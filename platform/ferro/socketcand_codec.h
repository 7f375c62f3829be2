// The socketcand protocol's messages, without sockets: framing a TCP byte stream on
// the '<' and '>' brackets, reading and writing the raw-mode frame messages.
//   server to client:  < frame 123 1700000000.123456 11223344 >
//   client to server:  < send 123 4 11 22 33 44 >
// Identifiers are 3 hex digits for 11 bits, 8 for 29 bits. Used by the client channel
// (socketcand.h) and by the simulated module's socketcand server.
#ifndef TESK_PLATFORM_FERRO_SOCKETCAND_CODEC_H
#define TESK_PLATFORM_FERRO_SOCKETCAND_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/can_frame.h"

namespace ferro {
namespace socketcand {

// The longest message taken between the brackets; a frame message with 8 bytes of
// data and a 29-bit identifier is under 60 characters.
constexpr size_t kMaxMessageLength = 256;

// Cuts a byte stream into messages. What lies between the brackets is handed out
// trimmed; blanks and line ends between messages are allowed, anything else is not.
class Framer {
public:
    enum class Status {
        ok,
        garbage,   // a byte outside the brackets that is not white space, or '<' inside one
        too_long,  // more than kMaxMessageLength bytes without a '>'
    };
    // Appends `size` bytes. Each complete message is appended to *messages. After an
    // error the framer stays broken (the stream has lost its framing): reset() it.
    Status feed(const char *data, size_t size, std::vector<std::string> *messages);
    void reset();
    // The offending byte or the start of the over-long message, for the error line.
    const std::string &error_context() const { return context_; }

private:
    std::string partial_;
    bool inside_ = false;
    Status status_ = Status::ok;
    std::string context_;
};

// A message split at its blanks: "frame 123 1.5 AB" gives {"frame", "123", "1.5", "AB"}.
std::vector<std::string> split_message(const std::string &message);

// Appends "< frame ID SECONDS.MICROSECONDS DATA >" to *out: the identifier within 11
// bits in 3 hex digits (29 bits in 8 with CAN_FLAG_EXTENDED), the time in microseconds
// since the epoch as seconds_text writes it, a time before the epoch as 0.000000, at
// most 8 data bytes. The one writer of the frame message: a server calls it for every
// frame it relays, so it makes no format call and no allocation of its own beyond
// what *out needs to grow.
void append_frame_message(std::string *out, const can_frame &frame, int64_t time_us);

// "< send ID LEN B0 ... >". Remote frames cannot be carried: the caller refuses them.
std::string format_send(const can_frame &frame);

// Reads the tokens of a frame message (tokens[0] == "frame") into *out: 8 identifier
// digits give CAN_FLAG_EXTENDED. False with the reason if anything is off.
bool parse_frame(const std::vector<std::string> &tokens, can_frame *out, int64_t *time_us,
                 std::string *error);
// Reads the tokens of a send message (tokens[0] == "send"), as the daemon does: LEN is
// decimal 0 to 8, followed by exactly LEN bytes of 1 or 2 hex digits.
bool parse_send(const std::vector<std::string> &tokens, can_frame *out, std::string *error);

// A message for an error line: at most 60 characters, control bytes shown as '?'.
std::string printable(const std::string &text);

}  // namespace socketcand
}  // namespace ferro

#endif
