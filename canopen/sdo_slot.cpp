// The SDO exchange slot: one request and its answer at a time. The engine entry points
// (start, poll, answer) hold sdo_engine_guard; a tick's time-out step that finds the
// engine busy is owed and replayed when the last entry point leaves.
#include "canopen/sdo_slot.h"

#include "base/tick.h"
#include "base/waits.h"

// Load image: the slot and the engine are busy until the reset frees them.
sdo_exchange sdo_slot = {};
int16_t &sdo_slot_state = sdo_slot.status;
uint32_t &sdo_abort_code = sdo_slot.abort_code;
busy_guard sdo_slot_guard = 0;
uint8_t sdo_slot_busy = 0;
int32_t sdo_ticks_left = SDO_SLOT_FREE_TICKS;
busy_guard sdo_engine_guard = 0;
int16_t sdo_deferred_ticks = 0;
uint32_t sdo_timeout_us = 600000;

static void sdo_slot_free(void) {
    sdo_slot_state = SDO_OK;
    sdo_abort_code = 0;
    sdo_ticks_left = SDO_SLOT_FREE_TICKS;
    sdo_slot_busy = 0;
    sdo_slot_guard = -1;
}

// Every engine entry point ends here: time-out steps owed while it ran are replayed,
// in order, once no entry point holds the engine any more.
static void sdo_engine_exit(void) {
    guard_leave(&sdo_engine_guard);
    while (sdo_deferred_ticks > 0 && sdo_engine_guard == -1) {
        sdo_timeout_tick();
        --sdo_deferred_ticks;
    }
}

void sdo_slot_start(sdo_exchange *exchange) {
    exchange->status = SDO_IN_PROGRESS;
    exchange->abort_code = 0;
    guard_hold(&sdo_engine_guard);

    if (!guard_try(&sdo_slot_guard)) {
        guard_leave(&sdo_slot_guard);  // not ours: undo the try
        exchange->status = SDO_SLOT_BUSY;
    } else {
        // Taken before sending, so that an answer handled during the send is matched.
        sdo_slot_busy = 1;
        sdo_slot = *exchange;
        sdo_slot_state = SDO_IN_PROGRESS;
        if (sdo_send_request(&exchange->msg) != 0) {
            exchange->status = SDO_NOT_QUEUED;
            sdo_slot_free();
        }
    }
    sdo_engine_exit();
}

void sdo_slot_poll(sdo_exchange *exchange) {
    if (sdo_slot_guard == -1) {
        exchange->status = SDO_RESULT_DROPPED;
        return;
    }
    guard_hold(&sdo_engine_guard);
    if (sdo_slot_state != SDO_IN_PROGRESS) {
        *exchange = sdo_slot;
        sdo_slot_free();
    }
    sdo_engine_exit();
}

void sdo_on_answer(const can_frame *frame) {
    guard_hold(&sdo_engine_guard);  // answers are handled even inside another entry point
    if (sdo_slot_state == SDO_IN_PROGRESS) {
        sdo_msg answer;
        sdo_decode(frame->data, &answer);
        int16_t state;
        if (answer.cs == SDO_CS_ABORT) {
            sdo_abort_code = can_read_le32(answer.data);
            state = SDO_SERVER_ABORT;
        } else if (answer.cs == sdo_slot.answer_cs) {
            sdo_slot.msg = answer;
            state = SDO_OK;
        } else {
            sdo_send_abort(sdo_slot.msg.index, sdo_slot.msg.subindex, SDO_ABORT_BAD_COMMAND);
            state = SDO_BAD_COMMAND;
        }
        sdo_slot_state = state;
        sdo_ticks_left = SDO_COLLECT_TICKS;
    }
    sdo_engine_exit();
}

void sdo_timeout_tick(void) {
    if (!guard_try(&sdo_engine_guard)) {
        ++sdo_deferred_ticks;
        guard_leave(&sdo_engine_guard);
        return;
    }
    if (sdo_slot_guard != -1 && --sdo_ticks_left == 0) {
        if (sdo_slot_state == SDO_IN_PROGRESS) {
            sdo_send_abort(sdo_slot.msg.index, sdo_slot.msg.subindex, SDO_ABORT_TIMEOUT);
            sdo_ticks_left = SDO_COLLECT_TICKS;
            sdo_slot_state = SDO_TIMEOUT;
        } else {
            sdo_slot_free();  // finished but not collected within the collect window
        }
    }
    guard_leave(&sdo_engine_guard);
}

void sdo_run_exchange(sdo_exchange *exchange) {
    sdo_slot_start(exchange);
    if (exchange->status != SDO_IN_PROGRESS) return;
    sdo_ticks_left = ticks_for_us(sdo_timeout_us);

    // The bound matters only when the waits return at once (a wait further out runs the loop).
    const uint32_t rounds = (sdo_timeout_us / 1000u) * 2u + 2u;
    for (uint32_t round = 0; round < rounds; ++round) {
        wait_for_ticks(1);
        sdo_slot_poll(exchange);
        if (exchange->status != SDO_IN_PROGRESS) return;
    }
    exchange->status = SDO_ROUNDS_EXHAUSTED;
}
