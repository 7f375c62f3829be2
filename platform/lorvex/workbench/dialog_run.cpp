#include "platform/lorvex/workbench/dialog_run.h"

namespace lorvex {

namespace {

bool g_ended = false;

}  // namespace

int run_dialog(GtkWidget *dialog) {
    if (g_ended) return GTK_RESPONSE_DELETE_EVENT;
    return gtk_dialog_run(GTK_DIALOG(dialog));
}

void end_dialogs() {
    g_ended = true;
    // gtk_dialog_run makes its dialog modal; the tool windows (the transmit list, the
    // statistics, the bus dialog) are not, and go with the main window. An answer may
    // destroy other windows: the list is held while it is walked.
    GList *windows = gtk_window_list_toplevels();
    for (GList *l = windows; l != nullptr; l = l->next) g_object_ref(l->data);
    for (GList *l = windows; l != nullptr; l = l->next) {
        GtkWidget *w = GTK_WIDGET(l->data);
        if (GTK_IS_DIALOG(w) && gtk_window_get_modal(GTK_WINDOW(w)) && gtk_widget_get_visible(w)) {
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_DELETE_EVENT);
        }
    }
    g_list_free_full(windows, g_object_unref);
}

void allow_dialogs() { g_ended = false; }

bool dialogs_ended() { return g_ended; }

}  // namespace lorvex
