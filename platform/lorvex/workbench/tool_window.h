// A tool window of the workbench (the bus statistics, "Send frames"): a top-level
// window over the main one that closes as a dialog does, on Escape and on its close
// button, by hiding: it is kept, with what it holds, for the next time.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_TOOL_WINDOW_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_TOOL_WINDOW_H

#include <gtk/gtk.h>

namespace lorvex {

// A new tool window titled `title`, `width` x `height` at first, centred over `parent`
// (none: where the window manager puts it), not shown. The caller holds its one
// reference and destroys it.
GtkWidget *tool_window_new(const char *title, GtkWidget *parent, int width, int height);

}  // namespace lorvex

#endif
