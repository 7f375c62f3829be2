// The "Save as" dialog of the panes: asks for a file name and saves to it, showing a
// failure with its reason in a message box over the dialog.
#ifndef TESK_PLATFORM_LORVEX_SAVE_DIALOG_H
#define TESK_PLATFORM_LORVEX_SAVE_DIALOG_H

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace lorvex {

// `near` is any widget of the window the dialog belongs to; `save` writes the file and
// gives false with a one-line reason when it cannot.
void run_save_dialog(GtkWidget *near, const char *title, const char *suggested_name,
                     const std::function<bool(const std::string &path, std::string *error)> &save);

}  // namespace lorvex

#endif
