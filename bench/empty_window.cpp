// The floor of the idle benchmark: an empty GTK+ 2 window with a 20 ms timer that does
// nothing, the least a panel with a 20 ms tick can cost. SIGTERM closes it.
//   tesk_empty_window [--entries N | --label]
// --entries N: a reference instead, the least a panel costs that shows N changing
// values: N read-only entries of 10 characters, each given a new number on every sixth
// tick (every 120 ms, the panel's refresh), as the panel's measured values change at
// 200 TPDOs per second.
// --label: the empty window with one line of text, for the start-up figures: what any
// window that shows text pays once (fontconfig, Pango's font map, the first glyphs).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxEntries = 64;
GtkWidget *g_entries[kMaxEntries];
int g_entry_count = 0;
int g_ticks = 0;
bool g_label = false;

gboolean on_timer(gpointer) {
    if (g_entry_count > 0 && ++g_ticks % 6 == 0) {
        for (int i = 0; i < g_entry_count; ++i) {
            char text[32];
            g_snprintf(text, sizeof text, "%-1i", 8000 + (g_ticks / 6 + i * 7) % 50);
            gtk_entry_set_text(GTK_ENTRY(g_entries[i]), text);
        }
    }
    return G_SOURCE_CONTINUE;
}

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
    if (argc == 3 && std::strcmp(argv[1], "--entries") == 0) {
        g_entry_count = std::atoi(argv[2]);
        if (g_entry_count < 1 || g_entry_count > kMaxEntries) {
            std::fprintf(stderr, "tesk_empty_window: --entries takes 1 to %d\n", kMaxEntries);
            return 2;
        }
    } else if (argc == 2 && std::strcmp(argv[1], "--label") == 0) {
        g_label = true;
    } else if (argc != 1) {
        std::fprintf(stderr, "tesk_empty_window: usage: tesk_empty_window [--entries N | --label]\n");
        return 2;
    }
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "empty");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (g_label) gtk_container_add(GTK_CONTAINER(window), gtk_label_new("NMT state:   Operational"));
    if (g_entry_count > 0) {
        GtkWidget *box = gtk_vbox_new(FALSE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        for (int i = 0; i < g_entry_count; ++i) {
            g_entries[i] = gtk_entry_new();
            gtk_editable_set_editable(GTK_EDITABLE(g_entries[i]), FALSE);
            gtk_entry_set_width_chars(GTK_ENTRY(g_entries[i]), 10);
            gtk_box_pack_start(GTK_BOX(box), g_entries[i], FALSE, TRUE, 0);
        }
    }
    gtk_widget_show_all(window);
    g_timeout_add_full(100, 20, on_timer, nullptr, nullptr);
    g_unix_signal_add(SIGTERM, on_terminate, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    gtk_main();
    return 0;
}
