#include "platform/lorvex/node_list_view.h"

#include <cstdio>

#include "platform/inspect/frame_decoder.h"
#include "platform/lorvex/plot_data.h"
#include "platform/lorvex/widget_find.h"

namespace lorvex {

namespace {

enum Column { kColNode, kColState, kColHeard, kColKind, kColFrames, kColEmergency, kColumnCount };

}  // namespace

std::string node_state_text(uint8_t nmt_state) {
    if (nmt_state == inspect::kNoNmtState) return "-";
    if (const char *name = inspect::nmt_state_name(nmt_state)) return name;
    char text[24];
    std::snprintf(text, sizeof text, "state 0x%02X", nmt_state);
    return text;
}

std::string ago_text(int64_t then_us, int64_t now_us) {
    const int64_t d = now_us > then_us ? now_us - then_us : 0;
    char text[32];
    if (d < 10000000) {
        std::snprintf(text, sizeof text, "%.1f s ago", double(d) / 1e6);
    } else if (d < 120000000) {
        std::snprintf(text, sizeof text, "%lld s ago", static_cast<long long>(d / 1000000));
    } else if (d < 2LL * 3600 * 1000000) {
        std::snprintf(text, sizeof text, "%lld min ago", static_cast<long long>(d / 60000000));
    } else {
        std::snprintf(text, sizeof text, "%lld h ago", static_cast<long long>(d / 3600000000LL));
    }
    return text;
}

std::string emergency_text(const inspect::NodeInfo &node) {
    if (!node.has_emergency) return std::string();
    char text[160];
    if (node.emergency_code == 0) {
        std::snprintf(text, sizeof text, "0x0000 error reset / no error; reg 0x%02X at %s", node.error_register,
                      clock_label(node.emergency_us).c_str());
    } else {
        std::snprintf(text, sizeof text, "0x%04X %s; reg 0x%02X at %s", node.emergency_code,
                      inspect::emergency_class(node.emergency_code), node.error_register,
                      clock_label(node.emergency_us).c_str());
    }
    return text;
}

NodeListView::NodeListView(const inspect::NodeTable &nodes) : nodes_(nodes) {
    store_ = gtk_list_store_new(kColumnCount, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                G_TYPE_STRING, G_TYPE_STRING);
    GtkWidget *tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    struct {
        const char *title;
        int column;
    } const columns[] = {{"Node", kColNode},       {"NMT state", kColState}, {"Last heard", kColHeard},
                         {"Heard from", kColKind}, {"Frames", kColFrames},   {"Last emergency", kColEmergency}};
    for (const auto &c : columns) {
        GtkCellRenderer *cell = gtk_cell_renderer_text_new();
        GtkTreeViewColumn *column = gtk_tree_view_column_new_with_attributes(c.title, cell, "text", c.column, nullptr);
        gtk_tree_view_column_set_resizable(column, TRUE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(tree), column);
    }
    gtk_widget_set_tooltip_text(tree, "Double-click a node to choose it in the panel's \"CAN node\"");
    g_signal_connect(tree, "row-activated", G_CALLBACK(&NodeListView::on_row_activated), this);

    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroll), tree);
    box_ = scroll;
    g_object_ref_sink(box_);
    gtk_widget_show_all(box_);
}

NodeListView::~NodeListView() {
    disconnect_handlers(box_, this);
    gtk_widget_destroy(box_);
    g_object_unref(box_);
    g_object_unref(store_);
}

void NodeListView::refresh(int64_t now_us) {
    const std::vector<uint8_t> heard = nodes_.heard();
    if (heard != shown_) {
        gtk_list_store_clear(store_);
        for (uint8_t id : heard) {
            GtkTreeIter iter;
            gtk_list_store_append(store_, &iter);
            gtk_list_store_set(store_, &iter, kColNode, int(id), -1);
        }
        shown_ = heard;
    }
    GtkTreeIter iter;
    gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store_), &iter);
    for (uint8_t id : shown_) {
        if (!more) break;
        const inspect::NodeInfo &n = nodes_.node(id);
        gtk_list_store_set(store_, &iter, kColState, node_state_text(n.nmt_state).c_str(), kColHeard,
                           ago_text(n.last_heard_us, now_us).c_str(), kColKind, inspect::frame_kind_name(n.last_kind),
                           kColFrames, std::to_string(n.frames).c_str(), kColEmergency, emergency_text(n).c_str(), -1);
        more = gtk_tree_model_iter_next(GTK_TREE_MODEL(store_), &iter);
    }
}

void NodeListView::on_row_activated(GtkTreeView *tree, GtkTreePath *path, GtkTreeViewColumn *, gpointer self) {
    auto *view = static_cast<NodeListView *>(self);
    GtkTreeIter iter;
    if (view->node_spin_ == nullptr || !gtk_tree_model_get_iter(gtk_tree_view_get_model(tree), &iter, path)) return;
    int node = 0;
    gtk_tree_model_get(gtk_tree_view_get_model(tree), &iter, kColNode, &node, -1);
    if (node >= 1 && node <= 127 && gtk_widget_is_sensitive(view->node_spin_)) {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(view->node_spin_), node);
    }
}

}  // namespace lorvex
