// The frame decoder's working parts, shared by its files (frame_decoder.cpp: the
// dispatch by function code and the services without state; frame_decoder_sdo.cpp:
// the SDO protocol): the text builder and the frame being decoded. Not for users of
// the decoder; they include frame_decoder.h.
#ifndef TESK_PLATFORM_MONITOR_FRAME_DECODING_H
#define TESK_PLATFORM_MONITOR_FRAME_DECODING_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/can_frame.h"
#include "platform/monitor/frame_decoder.h"

namespace monitor {

// Appends formatted text to a DecodedFrame's fixed buffer; a text that does not fit
// is cut and ends in "...".
class TextOut {
public:
    explicit TextOut(char *buffer) : buffer_(buffer) { buffer_[0] = '\0'; }
    __attribute__((format(printf, 2, 3))) void add(const char *format, ...) {
        if (full_) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer_ + length_, kDecodedTextSize - length_, format, args);
        va_end(args);
        if (n < 0) return;
        if (length_ + size_t(n) >= kDecodedTextSize) {
            full_ = true;
            length_ = kDecodedTextSize - 1;
            std::memcpy(buffer_ + kDecodedTextSize - 4, "...", 4);
            return;
        }
        length_ += size_t(n);
    }
    // "01 02 0A": the bytes in hex, one blank apart.
    void bytes(const uint8_t *data, size_t n) {
        for (size_t i = 0; i < n; ++i) add(i ? " %02X" : "%02X", data[i]);
    }

private:
    char *buffer_;
    size_t length_ = 0;
    bool full_ = false;
};

// One standard frame being decoded into *d, with what every service reads of it.
struct Decoding {
    Decoding(const can_frame &frame, Direction dir, DecodedFrame *decoded)
        : f(frame),
          length(frame.length > 8 ? 8 : frame.length),
          remote((frame.flags & CAN_FLAG_REMOTE) != 0),
          direction(dir),
          id(frame.identifier & CAN_ID_MASK),
          node(uint8_t(id & COB_NODE_MASK)),
          out(decoded->text),
          d(decoded) {}

    // Marks the frame malformed and says why: "...: malformed, needs 2 bytes".
    void malformed(const char *what) {
        d->malformed = true;
        out.add(": malformed, %s", what);
    }
    // Messages only a node itself sends; from this host they are worth a remark.
    void remark_if_sent() {
        if (direction == Direction::sent) out.add(" [sent by this host]");
    }

    const can_frame &f;
    const uint8_t length;  // data bytes, at most 8
    const bool remote;
    const Direction direction;
    const uint32_t id;     // the 11-bit identifier
    const uint8_t node;    // its low 7 bits: the node-id where the function code has one
    TextOut out;
    DecodedFrame *const d;
};

inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace monitor

#endif
