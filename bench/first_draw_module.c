/* A GTK+ 2 module for the start-up benchmark: loaded into any GTK program by
 * GTK_MODULES=/path/to/libtesk_first_draw.so, it writes the monotonic clock (seconds)
 * at these points of the start to the file named by TESK_FIRST_DRAW_LOG:
 *   init     the module is loaded (gtk_init)
 *   expose   the first expose event of a toplevel window is emitted
 *   drawn    the main loop is idle after that expose (the window has been painted)
 *   settled  the main loop is idle after the last expose of any widget that followed
 *            within kQuietMs of the one before (a window whose parts come a frame or
 *            two later: the whole window painted); the file is written kQuietMs after
 *            it, so later repaints (a clock, a timer's refresh) do not count
 * Beside each of the first three, the process's CPU time (cpu_init, cpu_expose,
 * cpu_drawn: user and system, all threads), so that the start's work can be told from
 * its waits for the X server.
 * The same measurement thus applies, unchanged, to lorvex and to an empty window. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kQuietMs = 100, kCheckMs = 10 };

static double t_init;
static double t_expose;
static double t_drawn;
static double t_last_drawn;
static double cpu_init;
static double cpu_expose;
static double cpu_drawn;
static gboolean first_seen;
static gboolean drawn_seen;
static gboolean written;
static gboolean idle_pending;

static double now_s(void) {
    return (double)g_get_monotonic_time() / 1e6;
}

static double cpu_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void write_log(void) {
    const char *path = getenv("TESK_FIRST_DRAW_LOG");
    FILE *f = path ? fopen(path, "w") : NULL;
    if (f != NULL) {
        fprintf(f, "init %.6f\nexpose %.6f\ndrawn %.6f\nsettled %.6f\n", t_init, t_expose, t_drawn, t_last_drawn);
        fprintf(f, "cpu_init %.6f\ncpu_expose %.6f\ncpu_drawn %.6f\n", cpu_init, cpu_expose, cpu_drawn);
        fclose(f);
    }
}

static gboolean on_quiet_check(gpointer data) {
    (void)data;
    if (idle_pending || now_s() - t_last_drawn < kQuietMs / 1000.0) return TRUE;
    written = TRUE;
    write_log();
    return FALSE;
}

static gboolean on_idle_after_expose(gpointer data) {
    (void)data;
    idle_pending = FALSE;
    t_last_drawn = now_s();
    if (!drawn_seen) {
        drawn_seen = TRUE;
        t_drawn = t_last_drawn;
        cpu_drawn = cpu_s();
        g_timeout_add(kCheckMs, on_quiet_check, NULL);
    }
    return FALSE;
}

static gboolean on_expose(GSignalInvocationHint *hint, guint n_params, const GValue *params, gpointer data) {
    (void)hint;
    (void)data;
    if (written) return FALSE; /* the hook removes itself */
    if (n_params < 1) return TRUE;
    if (!first_seen) {
        if (!GTK_IS_WINDOW(g_value_get_object(&params[0]))) return TRUE;
        first_seen = TRUE;
        t_expose = now_s();
        cpu_expose = cpu_s();
    } else if (drawn_seen && now_s() - t_last_drawn >= kQuietMs / 1000.0) {
        return TRUE; /* after the quiet time: not part of the start */
    }
    if (!idle_pending) {
        idle_pending = TRUE;
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_idle_after_expose, NULL, NULL);
    }
    return TRUE;
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv);

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv) {
    (void)argc;
    (void)argv;
    t_init = now_s();
    cpu_init = cpu_s();
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("expose-event", GTK_TYPE_WIDGET), 0, on_expose, NULL, NULL);
}
