// Live values: what TPDOs and the read-out store in device_state is written into the
// read-only entries on the refresh, gated by the new-data flags. Also the output
// controls that follow the output state of TPDO4, the lock of the command widgets
// during long operations, and the panel reset.
#include "panel/live_display.h"

#include "model/device_state.h"
#include "panel/build.h"
#include "panel/status_list.h"

enum {
    VALUE_TEXT_SIZE = 32,
    DAC_TEXT_SIZE = 8,
};

// Output state of the HV output, TPDO4 byte 7.
enum { OUTPUT_OFF = 0, OUTPUT_ON = 1, OUTPUT_STOPPED = 2 };

static void set_int_text(GtkWidget *entry, int value) {
    char text[VALUE_TEXT_SIZE];
    g_snprintf(text, sizeof text, "%-1i", value);
    set_text(entry, text);
}

static void set_sensitive(GtkWidget *widget, gboolean sensitive) {
    if (widget == nullptr) return;
    gtk_widget_set_sensitive(widget, sensitive);
}

void show_channel_values(void) {
    device_state.new_channel_data = DATA_SHOWN;
    for (int i = 0; i < PANEL_ROWS; ++i) {
        const uint8_t d = device_state.row_dac[i];
        if (!channel_valid(d)) continue;
        const channel_entry *entry = channel_entry_of(d);
        char text[VALUE_TEXT_SIZE];
        if (entry->source == CHANNEL_RAW) {
            g_snprintf(text, sizeof text, "%-1i", entry->raw);
        } else if (entry->source == CHANNEL_VALUE) {
            g_snprintf(text, sizeof text, "%-8.4f", (double)entry->value);
        } else {
            continue;
        }
        set_text(measured_entries[i], text);
    }
    // Second pass, so that two rows showing the same DAC both got the value.
    for (int i = 0; i < PANEL_ROWS; ++i) {
        const uint8_t d = device_state.row_dac[i];
        if (channel_valid(d)) channel_entry_of(d)->source = CHANNEL_NOTHING_NEW;
    }
}

void show_temperatures(void) {
    device_state.new_tpdo3 = DATA_SHOWN;
    set_int_text(temperature_entries[0], device_state.tpdo3_word0);
    set_int_text(temperature_entries[1], device_state.tpdo3_word1);
}

void show_voltages(void) {
    device_state.new_tpdo4 = DATA_SHOWN;
    set_int_text(vref_entry, device_state.tpdo4_word);
    set_int_text(vpow_entry, device_state.tpdo4_byte6);
    set_int_text(vpp_entry, device_state.tpdo4_dword);
    if (device_state.tpdo4_byte7 != device_state.shown_output_state) {
        device_state.shown_output_state = device_state.tpdo4_byte7;
        update_output_controls();
    }
}

void show_row_dacs(void) {
    for (int i = 0; i < PANEL_ROWS; ++i) {
        if (dac_number_entries[i] == nullptr) continue;  // rows not built yet
        char text[DAC_TEXT_SIZE];
        g_snprintf(text, sizeof text, "%-1i", device_state.row_dac[i]);
        set_text(dac_number_entries[i], text);
    }
}

void update_output_controls(void) {
    set_sensitive(output_off_button, TRUE);
    set_sensitive(vpp_spin, FALSE);
    set_sensitive(vpp_set_button, FALSE);
    set_sensitive(output_on_button, FALSE);
    switch (device_state.tpdo4_byte7) {
    case OUTPUT_OFF:
        set_sensitive(output_on_button, TRUE);
        set_icon(output_icon, ICON_CHANGED);
        break;
    case OUTPUT_ON:
        set_sensitive(vpp_spin, TRUE);
        set_sensitive(vpp_set_button, TRUE);
        set_icon(output_icon, "gtk-yes");
        break;
    case OUTPUT_STOPPED:
        set_icon(output_icon, "gtk-stop");
        break;
    default:
        break;
    }
}

void lock_controls(void) {
    GtkWidget *const commands[] = {
        bringup_button, nmt_combo,         read_all_button,  rate_spin,         rate_button,
        tpdo_button,    values_combo,      group_combo,      first_dac_spin,    vpp_spin,
        vpp_set_button, output_on_button,  output_off_button, temperature_entries[0],
        temperature_entries[1], vref_entry, vpow_entry,      vpp_entry,
    };
    for (GtkWidget *widget : commands) set_sensitive(widget, FALSE);
    for (int i = 0; i < PANEL_ROWS; ++i) {
        set_sensitive(dac_number_entries[i], FALSE);
        set_sensitive(setpoint_spins[i], FALSE);
        set_sensitive(row_set_buttons[i], FALSE);
    }
}

void unlock_controls(void) {
    if (device_state.device_verified != 1) {
        // Not verified: the command widgets stay as the lock left them. The panel reset
        // inside the operation re-enabled the output buttons, so lock again first.
        lock_controls();
        set_sensitive(bringup_button, TRUE);
        return;
    }
    set_sensitive(bringup_button, TRUE);
    GtkWidget *const commands[] = {
        nmt_combo,    read_all_button, tpdo_button,            rate_spin,
        rate_button,  values_combo,    group_combo,            temperature_entries[0],
        temperature_entries[1], vref_entry, vpow_entry,        vpp_entry,
    };
    for (GtkWidget *widget : commands) set_sensitive(widget, TRUE);
    update_output_controls();
    if (group_combo != nullptr && gtk_combo_box_get_active(GTK_COMBO_BOX(group_combo)) == 0) {
        set_sensitive(first_dac_spin, TRUE);
    }
    for (int i = 0; i < PANEL_ROWS; ++i) {
        set_sensitive(dac_number_entries[i], TRUE);
        set_sensitive(setpoint_spins[i], TRUE);
        set_sensitive(row_set_buttons[i], TRUE);
    }
}

static void clear_channel_table(void) {
    for (int c = 1; c <= CHANNELS; ++c) {
        channel_entry *entry = channel_entry_of(c);
        entry->raw = 0;
        entry->value = 0.0f;
        entry->source = CHANNEL_NOTHING_NEW;
    }
}

// A display that waits for new data forgets what it waited with; a blocked one stays
// blocked until the next read-out.
static void forget_pending(uint8_t *flag) {
    if (*flag != DATA_BLOCKED) *flag = DATA_SHOWN;
}

// Nothing that was received before may look like a reading of the node now: the stored
// values go back to 0, their entries to the placeholders they have before any data
// came, and the output controls to the state before the node reported one. The flags
// of the live values are the caller's: they decide when the next TPDOs show again.
// Only widget properties are written (no handler runs, no main-loop turn), so the
// order of the writes is not seen in the panel.
static void clear_live_values(void) {
    clear_channel_table();
    device_state.tpdo3_word0 = 0;
    device_state.tpdo3_word1 = 0;
    device_state.tpdo4_word = 0;
    device_state.tpdo4_dword = 0;
    device_state.tpdo4_byte6 = 0;
    device_state.tpdo4_byte7 = 0;
    device_state.shown_output_state = 0;

    set_text(vref_entry, nd_text);
    set_text(vpow_entry, nd_text);
    set_text(vpp_entry, nd_text);
    for (GtkWidget *entry : temperature_entries) set_text(entry, no_data_text);
    for (GtkWidget *entry : measured_entries) set_text(entry, no_data_text);
    update_output_controls();
}

// The setpoint rows' icons to what they show before a read-out. A row cleared by a
// new DAC number gets the same icon (panel/readout.cpp).
static void clear_row_icons(void) {
    for (GtkWidget *icon : row_icons) set_icon(icon, ICON_CHANGED);
}

void show_node_events(void) {
    const uint8_t events = device_state.node_events;
    device_state.node_events = 0;
    if (events == 0) return;

    if (events & NODE_EVENT_REBOOTED) {
        // The node reset itself: which device now answers at this node-id is not known
        // until it is checked again. The heartbeat watchdog goes on as before: the
        // boot-up has reloaded it, each further heartbeat does the same, and a node that
        // falls silent after its reset is shown lost like any other.
        device_state.device_verified = 0;
    }

    // The next TPDOs show again as they arrive.
    forget_pending(&device_state.new_channel_data);
    forget_pending(&device_state.new_tpdo3);
    forget_pending(&device_state.new_tpdo4);
    clear_live_values();

    // The setpoints of the rows and Vpp stay as the user last saw them, to be sent
    // again, but no icon may claim any more that the node holds them: a node that
    // reset itself has its defaults again, and a lost one may have done the same.
    clear_row_icons();
    set_icon(vpp_icon, ICON_CHANGED);

    // No longer checked: only what an unchecked node allows stays usable. A handler
    // that holds the lock sets the controls itself when it ends.
    if ((events & NODE_EVENT_REBOOTED) && device_state.host_lock_depth == 0) unlock_controls();
}

void reset_panel(void) {
    device_state.refresh_countdown = -1;
    device_state.device_verified = 0;
    device_state.tx_status = 0;

    // Nothing shows until the next read-out unblocks the live values.
    device_state.new_channel_data = DATA_BLOCKED;
    device_state.new_tpdo3 = DATA_BLOCKED;
    device_state.new_tpdo4 = DATA_BLOCKED;
    clear_live_values();

    GtkWidget *const values[] = {vref_entry, vpow_entry, vpp_entry, temperature_entries[0], temperature_entries[1]};
    for (GtkWidget *entry : values) set_sensitive(entry, FALSE);
    set_icon(rate_icon, ICON_CHANGED);

    for (uint8_t &dac : device_state.row_dac) dac = 0;
    clear_row_icons();
    show_row_dacs();

    device_state.emcy_code = 0;
    device_state.emcy_error_register = 0;
    device_state.node_status = 0;
    device_state.rx_status = 0;
    device_state.last_result = 0;
    device_state.last_sdo_error.result = 0;

    device_state.nmt_state = NMT_STATE_LOST;
    device_state.shown_nmt_state = NMT_STATE_UNKNOWN;
    device_state.node_events = 0;  // the panel starts over: nothing of before is shown

    clear_status_rows((1u << STATUS_ROWS) - 1u);
    device_state.refresh_countdown = 1;
}
