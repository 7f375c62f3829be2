#include "platform/lorvex/workbench/widget_find.h"

#include <functional>

namespace lorvex {

namespace {

void walk(GtkWidget *widget, const std::function<void(GtkWidget *)> &visit);

struct WalkData {
    const std::function<void(GtkWidget *)> *visit;
};

void walk_child(GtkWidget *child, gpointer data) {
    walk(child, *static_cast<WalkData *>(data)->visit);
}

void walk(GtkWidget *widget, const std::function<void(GtkWidget *)> &visit) {
    visit(widget);
    if (GTK_IS_CONTAINER(widget)) {
        WalkData data{&visit};
        gtk_container_foreach(GTK_CONTAINER(widget), walk_child, &data);
    }
}

}  // namespace

std::string strip_blanks(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

std::string label_text(GtkWidget *widget) {
    std::string text;
    walk(widget, [&](GtkWidget *w) {
        if (GTK_IS_LABEL(w)) text += gtk_label_get_text(GTK_LABEL(w));
    });
    return text;
}

std::vector<GtkWidget *> find_by_type(GtkWidget *root, GType type) {
    std::vector<GtkWidget *> found;
    if (root == nullptr) return found;
    walk(root, [&](GtkWidget *w) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) found.push_back(w);
    });
    return found;
}

GtkWidget *find_first_by_type(GtkWidget *root, GType type) {
    std::vector<GtkWidget *> found = find_by_type(root, type);
    return found.empty() ? nullptr : found.front();
}

std::vector<GtkWidget *> find_buttons(GtkWidget *root, const std::string &text) {
    const std::string wanted = strip_blanks(text);
    std::vector<GtkWidget *> found;
    for (GtkWidget *button : find_by_type(root, GTK_TYPE_BUTTON)) {
        if (strip_blanks(label_text(button)) == wanted) found.push_back(button);
    }
    return found;
}

ClickResult click_button(GtkWidget *root, const std::string &text) {
    std::vector<GtkWidget *> found = find_buttons(root, text);
    if (found.empty()) return ClickResult::not_found;
    for (GtkWidget *button : found) {
        // A hidden face of a button, or one inside a hidden box, is not clickable.
        bool shown = true;
        for (GtkWidget *w = button; w != nullptr; w = gtk_widget_get_parent(w)) {
            shown = shown && gtk_widget_get_visible(w);
        }
        if (shown && gtk_widget_is_sensitive(button)) {
            gtk_button_clicked(GTK_BUTTON(button));
            return ClickResult::clicked;
        }
    }
    return ClickResult::insensitive;
}

void disconnect_handlers(GtkWidget *root, gpointer data) {
    for (GtkWidget *w : find_by_type(root, GTK_TYPE_WIDGET)) {
        g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
    }
}

}  // namespace lorvex
