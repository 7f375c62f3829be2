// Construction of the GTK+ 2 panel and the handles of every widget that the panel's
// procedures read or change.
#ifndef TESK_PANEL_BUILD_H
#define TESK_PANEL_BUILD_H

#include <gtk/gtk.h>
#include <stdint.h>

#include "model/device_state.h"

// Every stock image is created and set at this size.
#define PANEL_ICON_SIZE GTK_ICON_SIZE_SMALL_TOOLBAR

// Stock ids that mark where a widget group stands.
#define ICON_CHANGED "gtk-cdrom"      // changed in the panel since the last exchange
#define ICON_SENT "gtk-go-forward"    // written and accepted, or PDO queued
#define ICON_READ "gtk-apply"         // read back, the panel shows the node's value
#define ICON_FAILED "gtk-cancel"      // last read or write failed

// Node and command row
extern GtkWidget *read_all_button;
extern GtkWidget *tpdo_button;
extern GtkWidget *temperature_entries[2];
extern GtkWidget *reset_button;
extern GtkWidget *node_id_spin;
extern GtkWidget *bringup_button;
extern GtkWidget *bringup_icon;
extern GtkWidget *nmt_combo;
extern GtkWidget *clear_errors_button;
// Voltage row
extern GtkWidget *vref_entry;
extern GtkWidget *vpow_entry;
extern GtkWidget *vpp_entry;
extern GtkWidget *vpp_spin;
extern GtkWidget *vpp_icon;
extern GtkWidget *vpp_set_button;
extern GtkWidget *output_on_button;
extern GtkWidget *output_off_button;
extern GtkWidget *output_icon;
// TPDO and group row
extern GtkWidget *values_combo;
extern GtkWidget *rate_spin;
extern GtkWidget *rate_button;
extern GtkWidget *rate_icon;
extern GtkWidget *group_combo;
extern GtkWidget *first_dac_spin;
// DAC rows
extern GtkWidget *dac_number_entries[PANEL_ROWS];
extern GtkWidget *measured_entries[PANEL_ROWS];
extern GtkWidget *setpoint_spins[PANEL_ROWS];
extern GtkWidget *row_icons[PANEL_ROWS];
extern GtkWidget *row_set_buttons[PANEL_ROWS];
// Status list: column 0 the message, column 1 the background colour name
extern GtkListStore *status_store;

// Entry i holds i; the address of entry i is the user data of row i's handlers.
extern uint8_t row_index[PANEL_ROWS];
extern gulong values_handler_id;
extern gulong group_handler_id;

// Placeholders for value fields that have no value; lxpg_init stores them first.
extern const char *no_data_text;  // "No data"
extern const char *nd_text;       // "N/D"

// Builds the widget tree and returns the top frame, not yet shown.
GtkWidget *build_panel(void);

// Sets a stock image of the panel to the given stock id.
void set_icon(GtkWidget *image, const char *stock_id);
// Sets the text of an entry of the panel (no entry: nothing; no text: empty).
void set_text(GtkWidget *entry, const char *text);

#endif
