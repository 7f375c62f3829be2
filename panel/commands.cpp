// Commands from the panel to a node that is up: SDO writes of the TPDO enable, value
// mode, TPDO rate, DAC group and channel setpoints; receive PDOs for the output switch
// (RPDO1) and the Vpp setpoint (RPDO2); and the node set-up after the identity check.
#include "panel/commands.h"

#include "base/cia301.h"
#include "canopen/heartbeat.h"
#include "canopen/object_access.h"
#include "canopen/pdo.h"
#include "model/device_state.h"
#include "model/module_objects.h"
#include "panel/build.h"
#include "panel/live_display.h"
#include "panel/readout.h"

enum {
    PRODUCER_HEARTBEAT_MS = 1000,
    HEARTBEAT_WATCHDOG_MS = 1200,  // allowed between two heartbeats of the node
};

static void show_tpdo_label(void) {
    gtk_button_set_label(GTK_BUTTON(tpdo_button),
                         device_state.tpdo_enabled == 0 ? "Enable TPDO " : "Disable TPDO");
}

static void write_u8(uint16_t index, uint8_t subindex, uint8_t value) {
    write_object(index, subindex, &value, 1);
}

static void write_u16(uint16_t index, uint8_t subindex, uint16_t value) {
    const uint8_t bytes[2] = {(uint8_t)(value & 0xFF), (uint8_t)(value >> 8)};
    write_object(index, subindex, bytes, 2);
}

// PDO commands go out in any case; a node not known to be operational is reported.
static void check_operational(void) {
    if (device_state.nmt_state != NMT_STATE_OPERATIONAL) device_state.node_status = NODE_NOT_OPERATIONAL;
}

static uint8_t row_of(gpointer data) { return *static_cast<const uint8_t *>(data); }

void on_tpdo_clicked(GtkWidget *, gpointer) {
    device_state.tpdo_enabled = device_state.tpdo_enabled == 0 ? 1 : 0;
    write_u8(OD_GLOBAL_INTERRUPT_ENABLE, 0, device_state.tpdo_enabled);
    show_tpdo_label();
}

void on_values_changed(GtkWidget *widget, gpointer) {
    uint8_t mode = (uint8_t)gtk_combo_box_get_active(GTK_COMBO_BOX(widget));
    if (mode > VALUE_MODE_MAX) mode = 0;
    write_u8(OD_VALUE_MODE, 0, mode);
}

void on_group_changed(GtkWidget *widget, gpointer) {
    const uint8_t group = (uint8_t)gtk_combo_box_get_active(GTK_COMBO_BOX(widget));
    if (group > GROUP_MAX) return;
    write_u8(OD_DAC_GROUP, 0, group);
    if (device_state.last_result != 0) {
        show_row_dacs();
        return;
    }
    if (group == 0) {
        rows_from_base();
    } else {
        rows_from_group(group);
    }
    show_row_dacs();
}

void on_dac_base_changed(GtkWidget *, gpointer) {
    if (gtk_combo_box_get_active(GTK_COMBO_BOX(group_combo)) != 0) return;
    rows_from_base();
    show_row_dacs();
}

void on_rate_changed(GtkWidget *, gpointer) { set_icon(rate_icon, ICON_CHANGED); }

void on_vpp_changed(GtkWidget *, gpointer) { set_icon(vpp_icon, ICON_CHANGED); }

void on_setpoint_changed(GtkWidget *, gpointer data) {
    const uint8_t row = row_of(data);
    if (row < PANEL_ROWS) set_icon(row_icons[row], ICON_CHANGED);
}

void on_rate_clicked(GtkWidget *, gpointer) {
    const uint16_t rate =
        (uint16_t)(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(rate_spin)) & 0xFFFF);
    write_u16(OD_TPDO_RATE, 0, rate);
    set_icon(rate_icon, device_state.last_result == 0 ? ICON_SENT : ICON_FAILED);
}

void on_setpoint_set_clicked(GtkWidget *, gpointer data) {
    const uint8_t row = row_of(data);
    if (row >= PANEL_ROWS) return;
    const double shown = gtk_spin_button_get_value(GTK_SPIN_BUTTON(setpoint_spins[row]));
    const uint16_t setpoint = (uint16_t)((int)shown & 0xFFFF);
    write_u16(OD_SETPOINT, device_state.row_dac[row], setpoint);
    set_icon(row_icons[row], device_state.last_result == 0 ? ICON_SENT : ICON_FAILED);
}

void on_vpp_set_clicked(GtkWidget *, gpointer) {
    const int32_t vpp = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(vpp_spin));
    check_operational();
    rpdo_send_vpp(vpp);
    set_icon(vpp_icon, ICON_SENT);
}

void on_output_on_clicked(GtkWidget *, gpointer) {
    check_operational();
    rpdo_send_output(1);
}

void on_output_off_clicked(GtkWidget *, gpointer) {
    check_operational();
    rpdo_send_output(0);
}

void setup_node(void) {
    write_u16(CIA301_OBJ_PRODUCER_HEARTBEAT_TIME, 0, PRODUCER_HEARTBEAT_MS);
    // The watchdog waits for heartbeats only when the node took its heartbeat time. A
    // node that refused it (or did not answer) sends none at that rate, and an armed
    // watchdog would call a running node lost; the failed write is in the status list.
    if (device_state.last_result == 0) {
        heartbeat_watch(HEARTBEAT_WATCHDOG_MS);
    } else {
        heartbeat_unwatch();
    }
    device_state.tpdo_enabled = 1;
    write_u8(OD_GLOBAL_INTERRUPT_ENABLE, 0, 1);
    show_tpdo_label();
}
