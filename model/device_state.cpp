// The device state and its reset.
#include "model/device_state.h"

// The load image: every field 0, except the heartbeat count, which is off.
static constexpr device_state_record load_image() {
    device_state_record state{};
    state.heartbeat_ticks = -1;
    return state;
}

device_state_record device_state = load_image();

void device_state_reset(void) {
    device_state.selected_node_id = 1;

    device_state.tx_status = 0;
    device_state.last_result = 0;
    device_state.rx_status = 0;
    device_state.last_sdo_error.index = 0;
    device_state.last_sdo_error.subindex = 0;
    device_state.last_sdo_error.result = 0;
    device_state.last_sdo_error.abort_code = 0;

    device_state.nmt_state = NMT_STATE_UNKNOWN;
}
