// Receive dispatch: the host's batches of received frames are cleaned up and routed by
// identifier to the emergency, PDO and heartbeat consumers or to the SDO exchange slot.
#ifndef TESK_CANOPEN_RX_DISPATCH_H
#define TESK_CANOPEN_RX_DISPATCH_H

#include "base/can_frame.h"
#include "canopen/emergency.h"  // RX_EMERGENCY
#include "canopen/pdo.h"        // RX_PDO_TOO_SHORT

void receive_frames(can_frame *frames, int count);
void dispatch_frame(can_frame *frame);

#endif
