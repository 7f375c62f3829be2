/*
 * Runs a modal file chooser and passes the chosen path through a name check and then the caller's
 * save function; either failure ends in one error box, after which the chooser closes too.
 */
#include "platform/lorvex/save_dialog.h"

#include "platform/lorvex/output_paths.h"

namespace lorvex {

void run_save_dialog(GtkWidget *near, const char *title, const char *suggested_name,
                     const std::function<bool(const std::string &path, std::string *error)> &save) {
    // For a widget that is in no window this gives the widget itself, hence the window test below.
    GtkWidget *top = gtk_widget_get_toplevel(near);
    GtkWidget *dialog = gtk_file_chooser_dialog_new(title, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                                    GTK_FILE_CHOOSER_ACTION_SAVE, GTK_STOCK_CANCEL,
                                                    GTK_RESPONSE_CANCEL, GTK_STOCK_SAVE, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name);
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        gchar *path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        std::string error;
        // An empty string from the check means no problem; only then does save run, filling the
        // same error on failure.
        if (path != nullptr && (!(error = save_path_problem(path)).empty() || !save(path, &error))) {
            GtkWidget *message = gtk_message_dialog_new(GTK_WINDOW(dialog), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                        GTK_BUTTONS_CLOSE, "%s", error.c_str());
            gtk_dialog_run(GTK_DIALOG(message));
            gtk_widget_destroy(message);
        }
        g_free(path);
    }
    gtk_widget_destroy(dialog);
}

}  // namespace lorvex
