// The transmit queue. A frame is copied into a free slot and the queue is flushed at
// once, so it normally leaves before tx_enqueue returns; it stays queued only while
// the queue is held further out on the stack (an enqueue from inside lx_send_frame),
// and then leaves with the next flush that gets the queue, the next tick at the latest.
#include "canopen/tx_queue.h"

#include <string.h>

#include "base/host_imports.h"
#include "base/tick.h"
#include "base/waits.h"
#include "model/device_state.h"

tx_slot tx_queue[TX_SLOTS];
busy_guard tx_guard = 0;  // busy until the reset frees it

// Frames in 0x101..0x180 may use slot 0 only; every other frame uses slots 1 to 7.
static bool uses_slot_zero(uint32_t identifier) { return identifier >= 0x101 && identifier <= 0x180; }

static int16_t tx_fail(void) {
    device_state.tx_status = TX_FAILED;
    return TX_FAILED;
}

int16_t tx_enqueue(const can_frame *frame) {
    const int first = uses_slot_zero(frame->identifier) ? 0 : 1;
    const int last = uses_slot_zero(frame->identifier) ? 0 : TX_SLOTS - 1;

    for (int attempt = 0; attempt < TX_ATTEMPTS; ++attempt) {
        // Released (no timer any more): the host is done with the plug-in and gets no
        // frame from it; the attempts end at once, as their waits would.
        if (!tick_running()) break;
        guard_hold(&tx_guard);
        for (int i = first; i <= last; ++i) {
            tx_slot &slot = tx_queue[i];
            if (!guard_try(&slot.guard)) {
                guard_leave(&slot.guard);
                continue;
            }
            slot.state = TX_SLOT_FILLING;
            memcpy(&slot.frame, frame, sizeof slot.frame);
            slot.state = TX_SLOT_READY;
            guard_leave(&tx_guard);
            tx_flush();
            return 0;  // the slot's guard stays taken until the flush hands the frame over
        }
        guard_leave(&tx_guard);
        // Held further out: we run inside a flush (the host called back from within
        // lx_send_frame), and waiting would never free a slot.
        if (tx_guard != -1) return tx_fail();
        tx_flush();
        wait_for_ticks(1);
    }
    return tx_fail();
}

void tx_flush(void) {
    if (guard_try(&tx_guard)) {
        for (tx_slot &slot : tx_queue) {
            if (slot.state != TX_SLOT_READY) continue;
            if (lx_send_frame(&slot.frame) <= 0) device_state.tx_status = TX_FAILED;
            slot.state = TX_SLOT_FREE;  // a refused frame is not tried again
            slot.guard = -1;
        }
    }
    guard_leave(&tx_guard);
}
