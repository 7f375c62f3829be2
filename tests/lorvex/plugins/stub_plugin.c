/* A small plug-in for the host tests. It honours the contract and makes the host's
   side visible: every call it gets is appended to the file named by $STUB_PLUGIN_LOG,
   one line each, and its buttons call the host functions.

   Built three times: complete; with -DSTUB_NO_INIT (no lxpg_init export); with
   -DSTUB_VERSION=0x00000200 (an older interface). */
#include <gtk/gtk.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plugin/host_api.h"

#ifndef STUB_VERSION
#define STUB_VERSION 0x00000300
#endif

static GtkWidget *node_spin;
static int selected_node = 1;

static void log_line(const char *format, ...) {
    const char *path = getenv("STUB_PLUGIN_LOG");
    if (path == NULL || path[0] == '\0') return;
    FILE *f = fopen(path, "a");
    if (f == NULL) return;
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fputc('\n', f);
    fclose(f);
}

static void noop(void) {}

/* $STUB_LOAD_DELAY_MS and $STUB_INIT_DELAY_MS: a slow load (while the host's dlopen
   runs) and a slow lxpg_init, each logged first, for the tests of signals that come
   while the host starts. */
static void delay_from(const char *variable) {
    const char *text = getenv(variable);
    if (text != NULL && text[0] != '\0') g_usleep((gulong)atol(text) * 1000);
}

__attribute__((constructor)) static void on_load(void) {
    if (getenv("STUB_LOAD_DELAY_MS") == NULL) return;
    log_line("loading");
    delay_from("STUB_LOAD_DELAY_MS");
}

/* "rx N" for the batch, then one "frame ID FLAGS DATA" line per frame. */
static void on_frames(can_frame *frames, int count) {
    log_line("rx %d", count);
    for (int i = 0; i < count; ++i) {
        char data[17] = "";
        for (int b = 0; b < frames[i].length && b < 8; ++b) sprintf(data + 2 * b, "%02X", frames[i].data[b]);
        log_line("frame %03X %u %s", frames[i].identifier, frames[i].flags, data);
    }
}

LXPG_EXPORT lxp_func lxp_ops[4] = {noop, (lxp_func)on_frames, noop, noop};
LXPG_EXPORT const char __lxpg_name[] = "Stub Panel";
LXPG_EXPORT const char __lxpg_author[] = "Host test";
LXPG_EXPORT const char __lxpg_description[] = "Plug-in for the host tests";
LXPG_EXPORT const uint32_t __lxpg_version = STUB_VERSION;

#ifndef STUB_NO_INIT
static void send_frame(uint32_t id, uint8_t length, const uint8_t *data) {
    can_frame frame;
    memset(&frame, 0xAA, sizeof frame);
    msg_zero(&frame);
    frame.identifier = id;
    frame.length = length;
    memcpy(frame.data, data, length > 8 ? 8 : length);
    int result = lx_send_frame(&frame);
    log_line("sent %03X %d", id, result);
}

/* NMT "reset node" (0x81) for the node in the spin button. */
static void on_reset_clicked(GtkButton *b, gpointer d) {
    (void)b;
    (void)d;
    uint8_t data[2] = {0x81, (uint8_t)gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_spin))};
    send_frame(0x000, 2, data);
}

static void on_bad_clicked(GtkButton *b, gpointer d) {
    (void)b;
    (void)d;
    uint8_t data[8] = {0};
    send_frame(0x123, 9, data);
}

static void on_busy_clicked(GtkButton *b, gpointer d) {
    (void)b;
    (void)d;
    lxpg_loadrelease_disable();
    log_line("busy");
}

static void on_done_clicked(GtkButton *b, gpointer d) {
    (void)b;
    (void)d;
    log_line("done");
    lxpg_loadrelease_enable();
}

static void on_save_clicked(GtkButton *b, gpointer d) {
    (void)b;
    (void)d;
    lxpg_autosave();
    log_line("autosaved");
}

static GtkWidget *add_button(GtkWidget *box, const char *label, GCallback handler) {
    GtkWidget *button = gtk_button_new_with_label(label);
    gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
    if (handler != NULL) g_signal_connect(button, "clicked", handler, NULL);
    return button;
}

LXPG_EXPORT GtkWidget *lxpg_init(void) {
    log_line("init");
    delay_from("STUB_INIT_DELAY_MS");
    GtkWidget *box = gtk_vbox_new(FALSE, 2);
    node_spin = gtk_spin_button_new_with_range(1, 127, 1);
    gtk_box_pack_start(GTK_BOX(box), node_spin, FALSE, FALSE, 0);

    /* A button with a stock image beside its label, as panels have them. */
    GtkWidget *reset = gtk_button_new();
    GtkWidget *row = gtk_hbox_new(FALSE, 4);
    gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_stock(GTK_STOCK_REFRESH, GTK_ICON_SIZE_BUTTON),
                       FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), gtk_label_new("Reset  node"), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(reset), row);
    gtk_box_pack_start(GTK_BOX(box), reset, FALSE, FALSE, 0);
    g_signal_connect(reset, "clicked", G_CALLBACK(on_reset_clicked), NULL);

    add_button(box, "Send bad", G_CALLBACK(on_bad_clicked));
    add_button(box, "Busy", G_CALLBACK(on_busy_clicked));
    add_button(box, "Done", G_CALLBACK(on_done_clicked));
    add_button(box, "Save", G_CALLBACK(on_save_clicked));
    gtk_widget_set_sensitive(add_button(box, "Locked", NULL), FALSE);
    GtkWidget *hidden = add_button(box, "Hidden", NULL);

    gtk_widget_show_all(box);
    gtk_widget_hide(hidden); /* the host must not show it again */
    return box;
}
#endif

LXPG_EXPORT int lxpg_release(void) {
    log_line("release");
    return 1;
}

LXPG_EXPORT int lxpg_load_session(int phase, const char *key, void *record) {
    if (phase == 1) {
        int value = 1;
        lxpg_keyval_get_int(record, &value);
        log_line("load 1 %s %d", key, value);
        if (strcmp(key, "ps_nodesel") == 0) selected_node = value & 0xFF;
    } else {
        log_line("load %d", phase);
        if (phase == 2) gtk_spin_button_set_value(GTK_SPIN_BUTTON(node_spin), selected_node);
    }
    return 0;
}

LXPG_EXPORT int lxpg_save_session(void *handle) {
    char text[256];
    g_snprintf(text, sizeof text, "%d", gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(node_spin)));
    lxpg_save_key(handle, "ps_nodesel", text);
    log_line("save %s", text);
    return 0;
}
