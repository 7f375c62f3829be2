// Emergency consumer (CiA 301 EMCY): the selected node's emergency messages.
#ifndef TESK_CANOPEN_EMERGENCY_H
#define TESK_CANOPEN_EMERGENCY_H

#include "base/can_frame.h"

enum { RX_EMERGENCY = -49 };  // an emergency message of the selected node arrived

// Stores the error code and error register and reports RX_EMERGENCY.
void emergency_received(const can_frame *frame);

#endif
