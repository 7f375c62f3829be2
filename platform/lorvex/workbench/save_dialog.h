// The "Save as" dialogs of the window ("Record", "Save log...", "Save as PNG..."): they
// open in a folder, the last one a dialog saved to in this run, else the current
// directory, with a file name proposed, so that Save works at once. After a save the
// status bar says what was written where ("Saved 12,862 frames to ~/bus.log"); a
// failure shows with its reason in a message box over the dialog.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_SAVE_DIALOG_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_SAVE_DIALOG_H

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

namespace lorvex {

// A save dialog over the window of `near` (any widget of it), in the folder that
// save_folder() names, proposing `suggested_name`, asking before it overwrites.
GtkWidget *new_save_dialog(GtkWidget *near, const char *title, const char *suggested_name);
// An open dialog over the window of `near`, in the same folder.
GtkWidget *new_open_dialog(GtkWidget *near, const char *title);
// Runs either: the chosen path, or "" when cancelled. The path's folder becomes the one the
// next dialog opens in.
std::string run_save_chooser(GtkWidget *dialog);

// The folder the next dialog opens in.
std::string save_folder();

// `path` for the status bar: the home directory as "~".
std::string display_path(const std::string &path);

// A count with its thousands grouped: "12,862".
std::string grouped(uint64_t n);

// Pushes `text` on the status bar of the window of `near`, in the context of saves.
void show_saved(GtkWidget *near, const std::string &text);

// What a save dialog asks before it writes: the one-line reason why `path` may not be
// written now (one of the running host's own files), or "". The host sets it; unset,
// every path may be tried.
using SavePathCheck = std::function<std::string(const std::string &path)>;
void set_save_path_check(SavePathCheck check);

// The whole dialog: asks for a file name and calls `save` with it; `save` writes the
// file and gives false with a one-line reason when it cannot. After a save the status
// bar says "Saved " + what() + " to " + the path (what: e.g. "12,862 frames"; called
// right after `save`).
void run_save_dialog(GtkWidget *near, const char *title, const char *suggested_name,
                     const std::function<bool(const std::string &path, std::string *error)> &save,
                     const std::function<std::string()> &what);

}  // namespace lorvex

#endif
