// msg_zero, the one function that the plug-in takes from the adapter library, and the
// check every channel makes on a frame before it goes on the bus.
#include <cstdio>
#include <cstring>

#include "platform/ferro/ferro.h"

extern "C" void msg_zero(can_frame *frame) {
    if (frame) std::memset(frame, 0, sizeof *frame);
}

namespace ferro {

bool check_outgoing_frame(const can_frame &frame, std::string *error) {
    char text[96];
    if (frame.length > 8) {
        std::snprintf(text, sizeof text, "frame length %u is more than 8", frame.length);
        if (error) *error = text;
        return false;
    }
    const bool extended = (frame.flags & CAN_FLAG_EXTENDED) != 0;
    const uint32_t limit = extended ? 0x1FFFFFFFu : 0x7FFu;
    if (frame.identifier > limit) {
        std::snprintf(text, sizeof text, "identifier 0x%X does not fit in %s", frame.identifier,
                      extended ? "29 bits" : "11 bits");
        if (error) *error = text;
        return false;
    }
    return true;
}

}  // namespace ferro
