// The CANopen master as a whole: the reset of its services' state, and their step on
// each tick of 20 ms.
#ifndef TESK_CANOPEN_MASTER_H
#define TESK_CANOPEN_MASTER_H

// The transmit queue emptied and the SDO client back to its start: no channel, no
// exchange in the slot, the default time-out.
void canopen_reset(void);

// The services' step of the tick, in order: SDO time-out, transmit queue flush,
// heartbeat watchdog.
void canopen_tick(void);

#endif
