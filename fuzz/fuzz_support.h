// Shared pieces of the fuzz targets that start the plug-in's protocol state: the input
// cursor and check of fuzz_input.h, and what must hold between the plug-in's calls.
#ifndef TESK_FUZZ_FUZZ_SUPPORT_H
#define TESK_FUZZ_FUZZ_SUPPORT_H

#include "canopen/sdo_slot.h"
#include "canopen/tx_queue.h"
#include "fuzz/fuzz_input.h"
#include "base/tick.h"
#include "base/waits.h"

namespace tesk_fuzz {

// Nothing in the plug-in holds a guard or a queue slot: what must hold whenever no
// handler, wait or host call of the plug-in is on the stack.
inline void check_guards_free() {
    TESK_FUZZ_CHECK(tx_guard == -1, tx_guard);
    for (const tx_slot &slot : tx_queue) {
        TESK_FUZZ_CHECK(slot.guard == -1, slot.guard);
        TESK_FUZZ_CHECK(slot.state == TX_SLOT_FREE, slot.state);
    }
    TESK_FUZZ_CHECK(sdo_engine_guard == -1, sdo_engine_guard);
    TESK_FUZZ_CHECK(sdo_deferred_ticks == 0, sdo_deferred_ticks);
    TESK_FUZZ_CHECK(tick_guard == -1, tick_guard);
    TESK_FUZZ_CHECK(wait_guard == -1, wait_guard);
}

// The SDO slot is either free with its idle values, or taken with a state it can have.
inline void check_slot_consistent() {
    TESK_FUZZ_CHECK(sdo_slot_guard == -1 || sdo_slot_guard == 0, sdo_slot_guard);
    TESK_FUZZ_CHECK(sdo_slot_busy == (sdo_slot_guard == 0 ? 1 : 0), sdo_slot_busy);
    if (sdo_slot_guard == -1) {
        TESK_FUZZ_CHECK(sdo_slot_state == SDO_OK, sdo_slot_state);
        TESK_FUZZ_CHECK(sdo_abort_code == 0, sdo_abort_code);
        TESK_FUZZ_CHECK(sdo_ticks_left == SDO_SLOT_FREE_TICKS, sdo_ticks_left);
        return;
    }
    const int16_t s = sdo_slot_state;
    TESK_FUZZ_CHECK(s == SDO_IN_PROGRESS || s == SDO_OK || s == SDO_TIMEOUT || s == SDO_BAD_COMMAND ||
                        s == SDO_SERVER_ABORT,
                    s);
    if (s != SDO_IN_PROGRESS) {
        TESK_FUZZ_CHECK(sdo_ticks_left >= 1 && sdo_ticks_left <= SDO_COLLECT_TICKS, sdo_ticks_left);
    }
    if (s != SDO_SERVER_ABORT) TESK_FUZZ_CHECK(sdo_abort_code == 0, sdo_abort_code);
}

}  // namespace tesk_fuzz

#endif
