// The 20-byte CAN frame record shared by the plug-in, the host and the adapter library.
#ifndef TESK_BASE_CAN_FRAME_H
#define TESK_BASE_CAN_FRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Little-endian layout, fixed by the binary contract with the host:
// identifier at 0, data at 4, length at 12, flags at 14, 20 bytes in all.
typedef struct can_frame {
    uint32_t identifier;  // COB-ID; received frames keep only the low 11 bits
    uint8_t data[8];      // data bytes 0 to 7
    uint8_t length;       // number of valid data bytes, 0 to 8
    uint8_t unused13;
    uint8_t flags;        // set by the host on received frames, 0 in frames we build
    uint8_t unused15[5];
} can_frame;

// Flags the host sets on received frames. A frame with either is not processed.
enum {
    CAN_FLAG_REMOTE = 0x01,    // remote transmission request
    CAN_FLAG_EXTENDED = 0x04,  // 29-bit identifier
};

// A 32-bit value stored least significant byte first, as CANopen keeps every value.
static inline uint32_t can_read_le32(const uint8_t *bytes) {
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
           ((uint32_t)bytes[3] << 24);
}

#ifdef __cplusplus
}
static_assert(sizeof(can_frame) == 20, "can_frame is 20 bytes");
static_assert(offsetof(can_frame, identifier) == 0, "identifier at offset 0");
static_assert(offsetof(can_frame, data) == 4, "data at offset 4");
static_assert(offsetof(can_frame, length) == 12, "length at offset 12");
static_assert(offsetof(can_frame, flags) == 14, "flags at offset 14");
#endif

#endif
