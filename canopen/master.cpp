// Reset and tick step of the CANopen services.
#include "canopen/master.h"

#include "canopen/heartbeat.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "canopen/tx_queue.h"

// Rewrites the shared queue and SDO state between setting tx_guard or sdo_engine_guard to 0 and
// back to -1; the tick then advances that state.
void canopen_reset(void) {
    tx_guard = 0;
    for (tx_slot &slot : tx_queue) {
        slot.state = TX_SLOT_FREE;
        slot.guard = -1;
    }
    tx_guard = -1;

    // With the invalid bit set, requests return SDO_CHANNEL_INVALID until derive_sdo_cob_ids runs.
    sdo_tx_cob_id = (int32_t)COB_ID_INVALID;
    sdo_rx_cob_id = (int32_t)COB_ID_INVALID;
    sdo_engine_guard = 0;
    sdo_deferred_ticks = 0;
    sdo_slot_state = 0;
    sdo_abort_code = 0;
    sdo_ticks_left = SDO_SLOT_FREE_TICKS;
    sdo_slot_busy = 0;
    sdo_slot_guard = -1;
    // 600 ms, which is 30 ticks of 20 ms.
    sdo_timeout_us = 600000;
    sdo_engine_guard = -1;
}

void canopen_tick(void) {
    sdo_timeout_tick();
    tx_flush();
    heartbeat_watchdog_tick();
}
