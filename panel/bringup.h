// Node bring-up in its Find and Initialize faces, the NMT selector, "Read all (SDO)"
// and the host's load/release lock around these long operations.
#ifndef TESK_PANEL_BRINGUP_H
#define TESK_PANEL_BRINGUP_H

#include <gtk/gtk.h>
#include <stdint.h>

// The device served: the vendor ID the node must report, and the model codes
// (upper half of the product code) accepted.
extern const uint32_t expected_vendor_id;
extern const uint16_t accepted_model_codes[3];

enum { IDENTITY_UNREADABLE = -1 };

void on_bringup_clicked(GtkWidget *widget, gpointer data);
void on_reset_clicked(GtkWidget *widget, gpointer data);
void on_nmt_changed(GtkWidget *widget, gpointer data);
void on_read_all_clicked(GtkWidget *widget, gpointer data);
void bring_up_node(void);
void update_bringup_face(void);
int16_t check_identity(void);
void reread_all(void);

#endif
