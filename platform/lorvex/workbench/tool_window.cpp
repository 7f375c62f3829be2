#include "platform/lorvex/workbench/tool_window.h"

#include <gdk/gdkkeysyms.h>

namespace lorvex {

namespace {

gboolean on_delete(GtkWidget *window, GdkEvent *, gpointer) {
    gtk_widget_hide(window);
    return TRUE;
}

gboolean on_key(GtkWidget *window, GdkEventKey *event, gpointer) {
    if (event->keyval != GDK_Escape) return FALSE;
    gtk_widget_hide(window);
    return TRUE;
}

}  // namespace

GtkWidget *tool_window_new(const char *title, GtkWidget *parent, int width, int height) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window);
    gtk_window_set_title(GTK_WINDOW(window), title);
    if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(parent));
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    // Over the main window, wherever that is, not in a corner of the screen.
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER_ON_PARENT);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    return window;
}

}  // namespace lorvex
