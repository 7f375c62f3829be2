/* A GTK+ 2 module for the start-up benchmark: loaded into any GTK program by
 * GTK_MODULES=/path/to/libtesk_first_draw.so, it writes the monotonic clock (seconds)
 * at three points of the start to the file named by TESK_FIRST_DRAW_LOG:
 *   init    the module is loaded (gtk_init)
 *   expose  the first expose event of a toplevel window is emitted
 *   drawn   the main loop is idle after that expose (the window has been painted)
 * The same measurement thus applies, unchanged, to lorvex and to an empty window. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>


static double t_init;
static double t_expose;
static guint expose_hook;

static double now_s(void) {
    return (double)g_get_monotonic_time() / 1e6;
}

static gboolean on_idle_after_expose(gpointer data) {
    (void)data;
    const char *path = getenv("TESK_FIRST_DRAW_LOG");
    FILE *f = path ? fopen(path, "w") : NULL;
    if (f != NULL) {
        fprintf(f, "init %.6f\nexpose %.6f\ndrawn %.6f\n", t_init, t_expose, now_s());
        fclose(f);
    }
    return FALSE;
}

static gboolean on_expose(GSignalInvocationHint *hint, guint n_params, const GValue *params, gpointer data) {
    (void)hint;
    (void)data;
    if (n_params < 1 || !GTK_IS_WINDOW(g_value_get_object(&params[0]))) return TRUE;
    t_expose = now_s();
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_idle_after_expose, NULL, NULL);
    expose_hook = 0;
    return FALSE; /* the hook removes itself */
}

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv);

G_MODULE_EXPORT void gtk_module_init(gint *argc, gchar ***argv) {
    (void)argc;
    (void)argv;
    t_init = now_s();
    g_type_class_ref(GTK_TYPE_WIDGET);
    expose_hook = g_signal_add_emission_hook(g_signal_lookup("expose-event", GTK_TYPE_WIDGET), 0, on_expose,
                                             NULL, NULL);
}
