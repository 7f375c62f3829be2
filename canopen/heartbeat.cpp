// Heartbeat consumer: reception of heartbeat and boot-up messages, the watchdog's
// reload and its count-down on the tick.
#include "canopen/heartbeat.h"

#include "canopen/pdo.h"
#include "model/device_state.h"

void heartbeat_received(const can_frame *frame) {
    // Heartbeat and boot-up carry the state in their one data byte. A frame without it
    // says nothing about the node: it is reported as a frame too short, and neither the
    // state (a boot-up wait would take a 0 left in the record for a boot-up) nor the
    // watchdog learns from it.
    if (frame->length < 1) {
        device_state.rx_status = RX_FRAME_TOO_SHORT;
        return;
    }
    device_state.nmt_state = frame->data[0] & NMT_STATE_MASK;  // bit 7 is the toggle of node guarding
    // A boot-up of a node the panel holds is a reset the panel did not ask for: every
    // reset of its own clears the hold first and waits for this message.
    if (device_state.nmt_state == NMT_STATE_BOOTUP && device_state.device_verified == 1) {
        device_state.node_events |= NODE_EVENT_REBOOTED;
    }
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
    if (--device_state.heartbeat_ticks == 0) {
        device_state.nmt_state = NMT_STATE_LOST;
        device_state.node_events |= NODE_EVENT_LOST;
    }
}
