// Heartbeat consumer: reception of heartbeat and boot-up messages, the watchdog's
// reload and its count-down on the tick.
#include "canopen/heartbeat.h"

#include "model/device_state.h"

void heartbeat_received(const can_frame *frame) {
    device_state.nmt_state = frame->data[0] & 0x7F;  // bit 7 is the toggle of node guarding
    if (device_state.heartbeat_period_ms != 0) {
        device_state.heartbeat_ticks = heartbeat_reload_ticks(device_state.heartbeat_period_ms);
    }
}

void heartbeat_watch(uint16_t period_ms) {
    device_state.heartbeat_ticks = heartbeat_reload_ticks(period_ms);
    device_state.heartbeat_period_ms = period_ms;
}

void heartbeat_unwatch(void) {
    device_state.heartbeat_ticks = -1;
    device_state.heartbeat_period_ms = 0;
}

void heartbeat_watchdog_tick(void) {
    if (device_state.heartbeat_period_ms == 0 || device_state.heartbeat_ticks == 0) return;
    if (--device_state.heartbeat_ticks == 0) device_state.nmt_state = NMT_STATE_LOST;
}
