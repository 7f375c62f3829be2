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
// is cut and ends in "...". The formats are printf's, and the conversions the decoder
// uses (%s, %c, %u, %d, %X with a width and zero padding, the z and ll sizes) are
// written here by hand: a search of the history formats millions of rows, and
// vsnprintf costs several times more than the text it writes. Any other conversion
// goes to vsnprintf. A TextOut without a buffer writes nothing: the decoder then only
// follows the SDO transfers (muted()).
class TextOut {
public:
    explicit TextOut(char *buffer) : buffer_(buffer), full_(buffer == nullptr) {
        if (buffer_) buffer_[0] = '\0';
    }
    __attribute__((format(printf, 2, 3))) void add(const char *format, ...);
    // "01 02 0A": the bytes in hex, one blank apart.
    void bytes(const uint8_t *data, size_t n);
    // Nothing more is written: no buffer, or the text is full.
    bool muted() const { return full_; }

private:
    // Appends n characters, without the terminating NUL: add() and bytes() end the
    // text when they are done.
    void put(const char *text, size_t n);
    void terminate() {
        if (buffer_) buffer_[length_] = '\0';
    }
    void add_slow(const char *format, va_list args);

    char *buffer_;
    size_t length_ = 0;
    bool full_;
};

// One standard frame being decoded into *d, with what every service reads of it.
struct Decoding {
    // text false: nothing is written to decoded->text (the SDO transfer is followed).
    Decoding(const can_frame &frame, Direction dir, DecodedFrame *decoded, bool text = true)
        : f(frame),
          length(frame.length > 8 ? 8 : frame.length),
          remote((frame.flags & CAN_FLAG_REMOTE) != 0),
          direction(dir),
          id(frame.identifier & CAN_ID_MASK),
          node(uint8_t(id & COB_NODE_MASK)),
          out(text ? decoded->text : nullptr),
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
