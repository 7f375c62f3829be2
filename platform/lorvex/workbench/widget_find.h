// Finding widgets in a GTK+ 2 widget tree: by the text of a button and by type. Used
// by --click and by tests that drive a panel the way a user would.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_WIDGET_FIND_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_WIDGET_FIND_H

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace lorvex {

// `text` without spaces, tabs and line breaks.
std::string strip_blanks(const std::string &text);

// The text of every GtkLabel inside `widget` (the widget itself included), joined in
// tree order; for a button with a stock image and a label, the label's text.
std::string label_text(GtkWidget *widget);

// Every widget of `type` (or a subtype) in the tree under `root`, root included, in
// depth-first order. Only public children are searched (gtk_container_foreach).
std::vector<GtkWidget *> find_by_type(GtkWidget *root, GType type);
GtkWidget *find_first_by_type(GtkWidget *root, GType type);

// Every GtkButton (toggle and check buttons included) whose label text, blanks
// stripped, equals `text` with blanks stripped.
std::vector<GtkWidget *> find_buttons(GtkWidget *root, const std::string &text);

// Disconnects every signal handler of the widgets under `root` (root included) whose
// data is `data`: before a pane's owner goes away, so that no handler runs for it
// while GTK destroys the widgets.
void disconnect_handlers(GtkWidget *root, gpointer data);

enum class ClickResult { clicked, not_found, insensitive };

// Clicks the first matching button that is visible and sensitive (gtk_button_clicked,
// so its "clicked" handlers run before this returns). When there is a match but none
// can be clicked, says insensitive and clicks nothing.
ClickResult click_button(GtkWidget *root, const std::string &text);

}  // namespace lorvex

#endif
