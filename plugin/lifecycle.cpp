// Start and stop of the plug-in, the body of its 20 ms tick, and the node-id kept in
// the host's session under "ps_nodesel".
#include "plugin/lifecycle.h"

#include <gtk/gtk.h>
#include <string.h>

#include "canopen/master.h"
#include "model/device_state.h"
#include "panel/bringup.h"
#include "panel/build.h"
#include "panel/live_display.h"
#include "panel/refresh.h"
#include "plugin/host_api.h"

static const char session_key_node[] = "ps_nodesel";

void reset_plugin_state(void) {
    device_state.node_id = 0;
    tick_guard = -1024;  // a tick arriving during the reset does nothing
    device_state_reset();
    canopen_reset();
    tick_start(plugin_tick);
}

void plugin_tick(void) {
    if (guard_try(&tick_guard)) {
        canopen_tick();
        refresh_panel();
    }
    guard_leave(&tick_guard);
}

extern "C" {

LXPG_EXPORT GtkWidget *lxpg_init(void) {
    no_data_text = "No data";
    nd_text = "N/D";
    device_state.host_lock_depth = 0;

    reset_plugin_state();

    GtkWidget *panel_frame = build_panel();

    reset_panel();
    device_state.nmt_state = NMT_STATE_UNKNOWN;

    lock_controls();
    gtk_widget_set_sensitive(clear_errors_button, TRUE);
    gtk_widget_set_sensitive(bringup_button, TRUE);
    gtk_widget_set_sensitive(reset_button, TRUE);
    update_bringup_face();

    gtk_widget_show_all(panel_frame);
    return panel_frame;
}

LXPG_EXPORT int lxpg_release(void) { return tick_stop(); }

LXPG_EXPORT int lxpg_load_session(int phase, const char *key, void *record) {
    if (phase == 1) {
        int value = 1;  // a value the host does not write leaves 1
        lxpg_keyval_get_int(record, &value);
        if (key != NULL && strcmp(key, session_key_node) == 0) {
            device_state.selected_node_id = (uint8_t)(value & 0xFF);
        }
    } else if (phase == 2) {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(node_id_spin), device_state.selected_node_id);
    }
    return 0;
}

LXPG_EXPORT int lxpg_save_session(void *handle) {
    char text[256];
    g_snprintf(text, sizeof text, "%d", device_state.selected_node_id);
    lxpg_save_key(handle, session_key_node, text);
    return 0;
}

}  // extern "C"
