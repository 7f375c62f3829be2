// A box that keeps the new layouts and the redraws of what it holds to itself.
//
// A widget whose text or rows change asks for a new layout (gtk_widget_queue_resize),
// and GTK+ 2 lays out everything from the nearest resize container above it, the
// window at the top. The search for that container starts above the widget's own
// parent: a container in GTK_RESIZE_QUEUE mode stops the layouts of its grandchildren
// and below, not those of its direct children. This box, in that mode, is placed one
// level above the container of the widget that changes: the changes of the rows and
// counts four times a second then lay out that part of a pane, not the whole window.
// Only for contents whose request does not depend on what changes inside (a scrolled
// window, a label with a fixed request): the box's own request is not passed up.
//
// A widget without a window of its own (a label, a scroll bar) is redrawn as part of
// the nearest window above it: for the panes, the window of the whole lower part, so
// that each new count or moved scroll bar slider had GTK go through every widget of
// the panes to find what to draw. The box has its own window (an event box): what
// changes inside is drawn from there.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_LAYOUT_BOUNDARY_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_LAYOUT_BOUNDARY_H

#include <gtk/gtk.h>

namespace lorvex {

// A new box with its own window in GTK_RESIZE_QUEUE mode holding `child`, which fills it.
inline GtkWidget *layout_boundary(GtkWidget *child) {
    GtkWidget *box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), child);
    gtk_container_set_resize_mode(GTK_CONTAINER(box), GTK_RESIZE_QUEUE);
    return box;
}

}  // namespace lorvex

#endif
