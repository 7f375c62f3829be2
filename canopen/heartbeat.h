// Heartbeat consumer (CiA 301 NMT error control): the selected node's heartbeat and
// boot-up messages set its NMT state and reload the watchdog; the watchdog counts down
// on every tick and marks the node lost when it runs out.
#ifndef TESK_CANOPEN_HEARTBEAT_H
#define TESK_CANOPEN_HEARTBEAT_H

#include <stdint.h>

#include "base/can_frame.h"

// One watchdog period in ticks of 20 ms, plus one.
static inline int32_t heartbeat_reload_ticks(uint16_t period_ms) {
    return (int32_t)((uint32_t)period_ms * 1000u / 20000u + 1u);
}

// A heartbeat or boot-up message of the selected node.
void heartbeat_received(const can_frame *frame);
// Arms the watchdog: a heartbeat is expected at least every period_ms.
void heartbeat_watch(uint16_t period_ms);
// Turns the watchdog off.
void heartbeat_unwatch(void);
// The watchdog step of the tick.
void heartbeat_watchdog_tick(void);

#endif
