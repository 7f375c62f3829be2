// The dialogs that wait for an answer in a main loop of their own (gtk_dialog_run: the
// file choosers, the error and help boxes): the end of the run (SIGTERM, the window
// closed) ends them too, so that the host's own loop, which waits below them, can
// save the session and end; and none starts once the end was asked for.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_DIALOG_RUN_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_DIALOG_RUN_H

#include <gtk/gtk.h>

namespace lorvex {

// gtk_dialog_run(dialog): its response, or GTK_RESPONSE_DELETE_EVENT at once after
// end_dialogs().
int run_dialog(GtkWidget *dialog);

// Every modal dialog shown (also GTK's own, e.g. a chooser's "Replace?") answers
// GTK_RESPONSE_DELETE_EVENT, as if its window were closed: the loops of gtk_dialog_run
// return, and run_dialog() runs no other. Safe to call again.
void end_dialogs();
// Dialogs run again (a new host in the same process).
void allow_dialogs();
bool dialogs_ended();

}  // namespace lorvex

#endif
