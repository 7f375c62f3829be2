// The SDO exchange slot: one request and its answer at a time, with the time-out,
// the collect window and the aborts for silent or wrong answers.
#ifndef TESK_CANOPEN_SDO_SLOT_H
#define TESK_CANOPEN_SDO_SLOT_H

#include <stdint.h>

#include "base/can_frame.h"
#include "canopen/sdo_codec.h"
#include "base/guard.h"

// Results of an exchange.
enum {
    SDO_IN_PROGRESS = 1,
    SDO_OK = 0,
    SDO_SLOT_BUSY = -10,        // the slot holds another exchange; nothing sent
    SDO_RESULT_DROPPED = -11,   // the slot was freed before the result was collected
    SDO_TIMEOUT = -12,          // no answer in time; abort 0x05040000 sent
    SDO_ROUNDS_EXHAUSTED = -13,
    SDO_BAD_COMMAND = -14,      // unexpected command specifier; abort 0x05040001 sent
    SDO_NOT_QUEUED = -15,       // request frame not queued
    SDO_SERVER_ABORT = -20,     // the server aborted; code in abort_code
};

enum {
    SDO_SLOT_FREE_TICKS = 31,  // sdo_ticks_left whenever the slot is freed
    SDO_COLLECT_TICKS = 21,    // a finished exchange must be collected within this window
};

typedef struct sdo_exchange {
    uint8_t answer_cs;    // command specifier the awaited answer must carry
    int16_t status;       // 1 in progress, 0 answered, negative result code on failure
    uint32_t abort_code;  // server's abort code when status is -20
    sdo_msg msg;          // the request; replaced by the decoded answer when status becomes 0
} sdo_exchange;

extern sdo_exchange sdo_slot;         // copy of the exchange in progress
extern int16_t &sdo_slot_state;       // sdo_slot.status
extern uint32_t &sdo_abort_code;      // sdo_slot.abort_code
extern busy_guard sdo_slot_guard;     // taken while an exchange occupies the slot
extern uint8_t sdo_slot_busy;         // 1 while an exchange occupies the slot
extern int32_t sdo_ticks_left;        // countdown, counted only while the slot is taken
extern busy_guard sdo_engine_guard;   // held by the engine entry points, tried by the time-out step
extern int16_t sdo_deferred_ticks;    // time-out steps owed while the engine was busy
extern uint32_t sdo_timeout_us;       // time-out of one exchange

void sdo_run_exchange(sdo_exchange *exchange);
void sdo_slot_start(sdo_exchange *exchange);
void sdo_slot_poll(sdo_exchange *exchange);
void sdo_on_answer(const can_frame *frame);
void sdo_timeout_tick(void);

#endif
