// The transmit queue: every frame the plug-in sends is copied into one of 8 slots and
// flushed to the host's lx_send_frame, at once and again on every tick.
#ifndef TESK_CANOPEN_TX_QUEUE_H
#define TESK_CANOPEN_TX_QUEUE_H

#include <stdint.h>

#include "base/can_frame.h"
#include "base/guard.h"

enum {
    TX_SLOTS = 8,
    TX_ATTEMPTS = 32,          // rounds of flush and one-tick wait before a frame is dropped
    TX_SLOT_FREE = 0,
    TX_SLOT_FILLING = 1,
    TX_SLOT_READY = 255,
    TX_FAILED = -50,           // frame not queued, or refused by the host
};

typedef struct tx_slot {
    busy_guard guard;   // -1 while free; taken from claim until the flush has handed the frame over
    uint8_t state;      // TX_SLOT_FREE, TX_SLOT_FILLING or TX_SLOT_READY
    can_frame frame;
} tx_slot;

extern tx_slot tx_queue[TX_SLOTS];
extern busy_guard tx_guard;  // over the whole queue: the flush tries it, the enqueue holds it

// Copies the frame into a free slot and flushes; 0 when queued, -50 (and tx_status) when not.
int16_t tx_enqueue(const can_frame *frame);
// Hands every ready slot to the host, in slot order.
void tx_flush(void);

#endif
