#include "panel/device_state.h"

// The load image: every field 0, except the heartbeat count, which is off.
static constexpr device_state_record load_image() {
    device_state_record state{};
    state.heartbeat_ticks = -1;
    return state;
}

device_state_record device_state = load_image();

void heartbeat_watchdog_tick(void) {
    if (device_state.heartbeat_period_ms == 0 || device_state.heartbeat_ticks == 0) return;
    if (--device_state.heartbeat_ticks == 0) device_state.nmt_state = NMT_STATE_LOST;
}
