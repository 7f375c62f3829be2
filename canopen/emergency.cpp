// Emergency consumer: error code (bytes 0 and 1, little-endian) and error register
// (byte 2) of the selected node's emergency message go into the device state.
#include "canopen/emergency.h"

#include "model/device_state.h"

void emergency_received(const can_frame *frame) {
    device_state.rx_status = RX_EMERGENCY;
    device_state.emcy_code = (uint16_t)(frame->data[0] | (frame->data[1] << 8));
    device_state.emcy_error_register = frame->data[2];
}
