// The four-row status list: the panel's only place for messages.
#ifndef TESK_PANEL_STATUS_LIST_H
#define TESK_PANEL_STATUS_LIST_H

#include <gtk/gtk.h>
#include <stdint.h>

enum {
    STATUS_ROW_NODE = 0,
    STATUS_ROW_RECEIVE = 1,
    STATUS_ROW_TRANSMIT = 2,
    STATUS_ROW_IDENTITY = 3,
    // The row count, not a row; it sizes the arrays of shown texts.
    STATUS_ROWS = 4,
};

void show_node_status(void);
void show_nmt_state(void);
void show_rx_status(void);
void show_tx_status(void);
void show_sdo_error(void);
void clear_status_rows(uint16_t mask);
void on_clear_errors_clicked(GtkWidget *widget, gpointer data);

#endif
