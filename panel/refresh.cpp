// The panel's refresh. The receive dispatch and the services only store what came and
// raise flags in device_state; every sixth tick (120 ms) the refresh shows it: the node's
// events and the new TPDO values in the live entries, then the status rows. It sits above
// both the status list and the live values, which know nothing of each other's showing.
#include "panel/refresh.h"

#include "model/device_state.h"
#include "panel/live_display.h"
#include "panel/status_list.h"

enum {
    REFRESH_DIVIDER_RELOAD = 5,  // act on every sixth tick, every 120 ms
};

void refresh_panel(void) {
    if (device_state.refresh_countdown != 0) {
        --device_state.refresh_countdown;
        return;
    }
    device_state.refresh_countdown = REFRESH_DIVIDER_RELOAD;

    if (device_state.node_events != 0) show_node_events();
    if (device_state.new_channel_data == DATA_NEW) show_channel_values();
    if (device_state.new_tpdo3 == DATA_NEW) show_temperatures();
    if (device_state.new_tpdo4 == DATA_NEW) show_voltages();

    if (device_state.rx_status != 0) show_rx_status();

    if (device_state.node_status != 0) {
        show_node_status();
    } else if (device_state.nmt_state != device_state.shown_nmt_state) {
        show_nmt_state();
    }

    if (device_state.tx_status != 0) {
        show_tx_status();
    } else if (device_state.last_sdo_error.result != 0) {
        show_sdo_error();
    }
}
