// Receive dispatch: the host's batches of received frames are cleaned up and routed by
// identifier into the device state or to the SDO exchange slot.
#ifndef TESK_CANOPEN_RX_DISPATCH_H
#define TESK_CANOPEN_RX_DISPATCH_H

#include "base/can_frame.h"

enum {
    RX_PDO_TOO_SHORT = -29,  // a TPDO of the selected node came with too few bytes
    RX_EMERGENCY = -49,      // an emergency message of the selected node arrived
};

void receive_frames(can_frame *frames, int count);
void dispatch_frame(can_frame *frame);

#endif
