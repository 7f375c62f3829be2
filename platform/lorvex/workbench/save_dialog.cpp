#include "platform/lorvex/workbench/save_dialog.h"

#include "platform/lorvex/workbench/dialog_run.h"
#include "platform/lorvex/workbench/widget_find.h"

namespace lorvex {

namespace {

std::string g_last_folder;  // where the last save of this run went

}  // namespace

std::string save_folder() {
    if (!g_last_folder.empty() && g_file_test(g_last_folder.c_str(), G_FILE_TEST_IS_DIR)) return g_last_folder;
    gchar *cwd = g_get_current_dir();
    std::string folder = cwd;
    g_free(cwd);
    return folder;
}

namespace {

// A file chooser over the window of `near`, in the folder that save_folder() names.
GtkWidget *new_chooser(GtkWidget *near, const char *title, GtkFileChooserAction action, const char *accept) {
    // The chooser keeps GTK's list of recently used files in the user's data folder
    // (~/.local/share); where that folder is missing, every dialog would print a GTK
    // warning about recently-used.xbel on the terminal.
    g_mkdir_with_parents(g_get_user_data_dir(), 0700);
    // It keeps its own settings in ~/.config/gtk-2.0 when it closes; GTK+ 2 makes that
    // folder itself where it is missing, but then loses the folder's name (a leak the
    // first time a user's chooser closes), so it is made here first.
    gchar *settings = g_build_filename(g_get_user_config_dir(), "gtk-2.0", nullptr);
    g_mkdir_with_parents(settings, 0700);
    g_free(settings);
    GtkWidget *top = near != nullptr ? gtk_widget_get_toplevel(near) : nullptr;
    GtkWidget *dialog = gtk_file_chooser_dialog_new(title, top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                                    action, GTK_STOCK_CANCEL, GTK_RESPONSE_CANCEL, accept,
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // Without a folder GTK+ 2 opens on "Recently Used", where Save only asks for one.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), save_folder().c_str());
    return dialog;
}

}  // namespace

GtkWidget *new_save_dialog(GtkWidget *near, const char *title, const char *suggested_name) {
    GtkWidget *dialog = new_chooser(near, title, GTK_FILE_CHOOSER_ACTION_SAVE, GTK_STOCK_SAVE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), suggested_name);
    return dialog;
}

GtkWidget *new_open_dialog(GtkWidget *near, const char *title) {
    return new_chooser(near, title, GTK_FILE_CHOOSER_ACTION_OPEN, GTK_STOCK_OPEN);
}

std::string run_save_chooser(GtkWidget *dialog) {
    std::string path;
    if (run_dialog(dialog) == GTK_RESPONSE_ACCEPT) {
        gchar *chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (chosen != nullptr) {
            path = chosen;
            gchar *folder = g_path_get_dirname(chosen);
            g_last_folder = folder;
            g_free(folder);
        }
        g_free(chosen);
    }
    return path;
}

std::string display_path(const std::string &path) {
    const char *env_home = g_getenv("HOME");
    std::string home = env_home != nullptr && env_home[0] == '/' ? env_home : g_get_home_dir();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home.size() > 1 && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
        path[home.size()] == '/') {
        return "~" + path.substr(home.size());
    }
    return path;
}

std::string grouped(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

void show_saved(GtkWidget *near, const std::string &text) {
    GtkWidget *top = near != nullptr ? gtk_widget_get_toplevel(near) : nullptr;
    GtkWidget *bar = top != nullptr ? find_first_by_type(top, GTK_TYPE_STATUSBAR) : nullptr;
    if (bar == nullptr) return;
    const guint context = gtk_statusbar_get_context_id(GTK_STATUSBAR(bar), "saved");
    gtk_statusbar_pop(GTK_STATUSBAR(bar), context);
    gtk_statusbar_push(GTK_STATUSBAR(bar), context, text.c_str());
}

namespace {
SavePathCheck save_path_check;
}  // namespace

void set_save_path_check(SavePathCheck check) { save_path_check = std::move(check); }

void run_save_dialog(GtkWidget *near, const char *title, const char *suggested_name,
                     const std::function<bool(const std::string &path, std::string *error)> &save,
                     const std::function<std::string()> &what) {
    GtkWidget *dialog = new_save_dialog(near, title, suggested_name);
    // The dialog stays up while the file is written, so that a failure shows over it.
    const std::string path = run_save_chooser(dialog);
    if (!path.empty()) {
        std::string error;
        if (save_path_check) error = save_path_check(path);
        if (error.empty() && save(path, &error)) {
            show_saved(near, "Saved " + what() + " to " + display_path(path));
        } else {
            GtkWidget *message = gtk_message_dialog_new(GTK_WINDOW(dialog), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                        GTK_BUTTONS_CLOSE, "%s", error.c_str());
            run_dialog(message);
            gtk_widget_destroy(message);
        }
    }
    gtk_widget_destroy(dialog);
}

}  // namespace lorvex
