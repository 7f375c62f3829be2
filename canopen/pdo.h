// Process data objects of the HV module: the four transmit PDOs it sends, decoded
// into the device state, and the two receive PDOs the panel sends to it.
#ifndef TESK_CANOPEN_PDO_H
#define TESK_CANOPEN_PDO_H

#include <stdint.h>

#include "base/can_frame.h"

// A frame of the selected node came with too few bytes: a TPDO shorter than its
// mapping, a heartbeat without its state byte, an emergency without its error code.
// The frame is dropped; the status list shows the code as "Invalid received PDO length".
enum { RX_PDO_TOO_SHORT = -29, RX_FRAME_TOO_SHORT = RX_PDO_TOO_SHORT };

// TPDO 1 to 4 of the selected node: decoded when long enough, otherwise only reported.
void tpdo_received(int number, const can_frame *frame);

// RPDO1: the HV output on (1) or off (0), one byte.
void rpdo_send_output(uint8_t on);
// RPDO2: the Vpp setpoint in mV, signed 32-bit little-endian.
void rpdo_send_vpp(int32_t millivolts);

#endif
