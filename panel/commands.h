// Setpoints and mode commands: SDO writes and receive PDOs from the panel's controls,
// and the node set-up after the identity check.
#ifndef TESK_PANEL_COMMANDS_H
#define TESK_PANEL_COMMANDS_H

#include <gtk/gtk.h>

void on_tpdo_clicked(GtkWidget *widget, gpointer data);
void on_values_changed(GtkWidget *widget, gpointer data);
void on_group_changed(GtkWidget *widget, gpointer data);
void on_dac_base_changed(GtkWidget *widget, gpointer data);
void on_rate_changed(GtkWidget *widget, gpointer data);
void on_rate_clicked(GtkWidget *widget, gpointer data);
void on_vpp_changed(GtkWidget *widget, gpointer data);
void on_vpp_set_clicked(GtkWidget *widget, gpointer data);
void on_output_on_clicked(GtkWidget *widget, gpointer data);
void on_output_off_clicked(GtkWidget *widget, gpointer data);
void on_setpoint_changed(GtkWidget *widget, gpointer data);
void on_setpoint_set_clicked(GtkWidget *widget, gpointer data);
void setup_node(void);

#endif
