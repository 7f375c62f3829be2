// The floor of the idle benchmark: an empty GTK+ 2 window with a 20 ms timer that does
// nothing, the least a panel with a 20 ms tick can cost. SIGTERM closes it.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>

namespace {

gboolean on_timer(gpointer) { return G_SOURCE_CONTINUE; }

gboolean on_terminate(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char **argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "tesk_empty_window: cannot open a display: run it under xvfb-run -a\n");
        return 1;
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "empty");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show(window);
    g_timeout_add_full(100, 20, on_timer, nullptr, nullptr);
    g_unix_signal_add(SIGTERM, on_terminate, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
