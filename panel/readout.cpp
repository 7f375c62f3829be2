// Parameter read-out over SDO: the live values also sent in TPDO3/TPDO4, the TPDO
// configuration, the Vpp setpoint, the output control, the DAC group and, for the 16
// DAC rows, each row's DAC number, setpoint and measured value. Each widget group gets
// a stock icon telling whether the node answered.
#include "panel/readout.h"

#include <gtk/gtk.h>

#include "canopen/object_access.h"
#include "model/device_state.h"
#include "model/module_objects.h"
#include "panel/build.h"
#include "panel/live_display.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "SDO data are read straight into little-endian fields"
#endif

// Selects a combo entry read from the node without writing it straight back.
static void select_blocked(GtkWidget *combo, gulong handler_id, int entry) {
    g_signal_handler_block(combo, handler_id);
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), entry);
    g_signal_handler_unblock(combo, handler_id);
}

// A row that changes its DAC starts over: no measured value, setpoint 0, changed.
static void clear_row(int row) {
    set_text(measured_entries[row], no_data_text);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(setpoint_spins[row]), 0);
    set_icon(row_icons[row], ICON_CHANGED);
}

// Values narrower than 32 bits pass through a zeroed scratch word and are then narrowed to their
// signed field: the bytes FE FF arrive as 0xFFFE and are stored as -2.
static void read_live_values(void) {
    uint32_t scratch = 0;
    read_object(OD_SUPPLY_VOLTAGES, 1, &scratch, 2);
    device_state.tpdo4_word = (int16_t)(scratch & 0xFFFFu);
    // Cleared again so that the low byte of the first voltage can't pass for the second value if
    // the read stores nothing.
    scratch = 0;
    read_object(OD_SUPPLY_VOLTAGES, 2, &scratch, 1);
    device_state.tpdo4_byte6 = (int8_t)(scratch & 0xFFu);
    read_object(OD_ANALOGUE_INPUT_32, 4, &device_state.tpdo4_dword, 4);
    read_object(OD_ANALOGUE_INPUT_32, 1, &device_state.tpdo3_word0, 4);
    read_object(OD_ANALOGUE_INPUT_32, 2, &device_state.tpdo3_word1, 4);
}

// The TPDO configuration, Vpp setpoint, output control and group; false ends the read-out.
static bool read_settings(void) {
    // The first failed read marks its own icon and ends the function, so widgets further down keep
    // the contents and icons they had.
    uint8_t mode = 0;
    // The mode number doubles as the combo entry, which is why a value above VALUE_MODE_MAX counts
    // as a failed read.
    if (read_object(OD_VALUE_MODE, 0, &mode, 1) != 0 || mode > VALUE_MODE_MAX) {
        set_icon(rate_icon, ICON_FAILED);
        return false;
    }
    // Must be done before read_measured_values, which takes its choice between calibrated and raw
    // objects from this combo.
    select_blocked(values_combo, values_handler_id, mode);
    set_icon(rate_icon, ICON_READ);

    uint16_t rate = 0;
    if (read_object(OD_TPDO_RATE, 0, &rate, 2) != 0) {
        set_icon(rate_icon, ICON_FAILED);
        return false;
    }
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(rate_spin), rate);
    set_icon(rate_icon, ICON_READ);

    int32_t vpp_setpoint = 0;
    if (read_object(OD_ANALOGUE_OUTPUT_32, 1, &vpp_setpoint, 4) != 0) {
        set_icon(vpp_icon, ICON_FAILED);
        return false;
    }
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(vpp_spin), vpp_setpoint);
    set_icon(vpp_icon, ICON_READ);

    uint8_t output_control = 0;
    // The value isn't used further here; the read only decides which icon the output control gets.
    if (read_object(OD_OUTPUT_CONTROL, 0, &output_control, 1) != 0) {
        set_icon(output_icon, ICON_FAILED);
        return false;
    }
    set_icon(output_icon, ICON_READ);

    uint8_t group = 0;
    // The range check keeps an unknown group from being turned into an object index.
    if (read_object(OD_DAC_GROUP, 0, &group, 1) != 0 || group > GROUP_MAX) return false;
    select_blocked(group_combo, group_handler_id, group);
    // Group 0 means consecutive DACs counted from first_dac_spin. rows_from_base doesn't read
    // setpoints, so that call follows here, while rows_from_group makes it itself.
    if (group == 0) {
        rows_from_base();
        read_row_setpoints();
    } else {
        rows_from_group(group);
    }
    return true;
}

// Uses the DAC numbers left in row_dac by read_settings as subindexes, and records in source which
// of the two fields, value or raw, was requested.
static void read_measured_values(void) {
    const bool calibrated =
        gtk_combo_box_get_active(GTK_COMBO_BOX(values_combo)) == VALUE_MODE_CALIBRATED;
    for (int i = 0; i < PANEL_ROWS; ++i) {
        const uint8_t d = device_state.row_dac[i];
        if (!channel_valid(d)) continue;
        channel_entry *entry = channel_entry_of(d);
        if (calibrated) {
            read_object(OD_CALIBRATED_VALUE, d, &entry->value, 4);
            entry->source = CHANNEL_VALUE;
        } else {
            read_object(OD_RAW_VALUE, d, &entry->raw, 4);
            entry->source = CHANNEL_RAW;
        }
    }
}

// Old readings are blanked first so that none outlives a failed read-out. Settings come before
// measured values because they fix both the row DACs and the value mode.
void read_all(void) {
    GtkWidget *const voltages[] = {vref_entry, vpow_entry, vpp_entry};
    for (GtkWidget *entry : voltages) set_text(entry, nd_text);
    set_text(temperature_entries[0], no_data_text);
    set_text(temperature_entries[1], no_data_text);

    read_live_values();
    if (!read_settings()) return;
    read_measured_values();
}

// Numbers the rows upwards from the base: with base 32, row 0 gets DAC 32 and row 5 gets DAC 37.
// The base entry stays editable only in this mode.
void rows_from_base(void) {
    const int base = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(first_dac_spin));
    for (int i = 0; i < PANEL_ROWS; ++i) {
        device_state.row_dac[i] = (uint8_t)(base + i);
        clear_row(i);
    }
    show_row_dacs();
    gtk_widget_set_sensitive(first_dac_spin, TRUE);
}

void rows_from_group(uint8_t group) {
    if (group < 1 || group > GROUP_MAX) return;
    // Each group's list object directly follows the group object, so group 3 is at OD_DAC_GROUP +
    // 3. Row 0 is read from subindex 1, because subindex 0 of a CANopen array holds its entry
    // count.
    const uint16_t list_index = (uint16_t)(OD_DAC_GROUP + group);
    for (int i = 0; i < PANEL_ROWS; ++i) {
        // A failed read ends the loop, leaving this row and those below it uncleared.
        if (read_object(list_index, (uint8_t)(i + 1), &device_state.row_dac[i], 1) != 0) break;
        clear_row(i);
    }
    show_row_dacs();
    read_row_setpoints();
    gtk_widget_set_sensitive(first_dac_spin, FALSE);
}

// Setpoints are addressed by DAC number, not by row. The first failure stops the pass, and later
// rows keep the icon they have, ICON_CHANGED if clear_row has just run.
void read_row_setpoints(void) {
    for (int i = 0; i < PANEL_ROWS; ++i) {
        const uint8_t d = device_state.row_dac[i];
        if (!channel_valid(d)) continue;
        uint16_t setpoint = 0;
        if (read_object(OD_SETPOINT, d, &setpoint, 2) != 0) {
            set_icon(row_icons[i], ICON_FAILED);
            return;
        }
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(setpoint_spins[i]), setpoint);
        set_icon(row_icons[i], ICON_READ);
    }
}
