// Emergency consumer: error code (bytes 0 and 1, little-endian) and error register
// (byte 2) of the selected node's emergency message go into the device state.
#include "canopen/emergency.h"

#include <string.h>

#include "canopen/pdo.h"
#include "model/device_state.h"

static const uint8_t EMCY_CODE_LENGTH = 2;  // the error code: the least an emergency carries
static const uint8_t EMCY_LENGTH = 8;       // error code, error register, manufacturer bytes

void emergency_received(const can_frame *frame) {
    // CiA 301 emergencies have 8 bytes, but the module may send shorter ones; those are
    // taken as long as they carry the error code. Bytes a frame does not carry count
    // as 0, never as what an earlier frame left in the record.
    if (frame->length < EMCY_CODE_LENGTH) {
        device_state.rx_status = RX_FRAME_TOO_SHORT;
        return;
    }
    uint8_t bytes[EMCY_LENGTH] = {0};
    memcpy(bytes, frame->data, frame->length < EMCY_LENGTH ? frame->length : EMCY_LENGTH);
    device_state.rx_status = RX_EMERGENCY;
    device_state.emcy_code = (uint16_t)(bytes[0] | (bytes[1] << 8));
    device_state.emcy_error_register = bytes[2];
}
