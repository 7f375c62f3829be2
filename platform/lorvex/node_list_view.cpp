/*
 * Shows the monitor's node table as a GTK list, one row per node-id heard, and turns times, states
 * and emergencies into the cell texts. The constructor builds the store, the view and its scrolled
 * window; after that refresh does the work, driven by the caller's clock. It returns early unless
 * the table's version has moved or the earliest due time has come, and otherwise compares new
 * texts with those remembered in shown_ and writes just the differences. The entries of shown_ and
 * the rows of the store stand in the same order, which both the cell updates and the rebuild
 * depend on. Activating a row goes the other way, from the list to the spin button.
 */
#include "platform/lorvex/node_list_view.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/monitor/frame_decoder.h"
#include "platform/lorvex/plot_data.h"
#include "platform/lorvex/widget_find.h"

namespace lorvex {

namespace {

// The order has to match the type list given to gtk_list_store_new: kColNode is the integer
// column, the others are strings. kColumnCount stays last, as it gives the number of columns.
enum Column { kColNode, kColState, kColHeard, kColKind, kColFrames, kColEmergency, kColumnCount };

}  // namespace

const char *const kSilentText = "silent";

// The "no state yet" value is tested before the name lookup, so it shows as a dash and not as a
// hexadecimal number. A state without a name keeps its number, so 0x55 gives "state 0x55".
std::string node_state_text(uint8_t nmt_state) {
    if (nmt_state == monitor::kNoNmtState) return "-";
    if (const char *name = cia301_nmt_state_name(nmt_state)) return name;
    char text[24];
    std::snprintf(text, sizeof text, "state 0x%02X", nmt_state);
    return text;
}

namespace {

constexpr int64_t kSecondUs = 1000000;
constexpr int64_t kMinuteUs = 60 * kSecondUs;
constexpr int64_t kHourUs = 60 * kMinuteUs;

// The step of the "last heard" text at an age of d: seconds up to two minutes, then
// minutes up to two hours, then hours.
int64_t ago_step(int64_t d) { return d < 120 * kSecondUs ? kSecondUs : d < 2 * kHourUs ? kMinuteUs : kHourUs; }

}  // namespace

// An age of 119 s gives "119 s ago" and 120 s gives "2 min ago"; 7199 s gives "119 min ago" and
// 7200 s gives "2 h ago". A time later than now_us counts as age zero. The limits here must stay
// equal to those in ago_step, or ago_text_due would announce the wrong moment.
std::string ago_text(int64_t then_us, int64_t now_us) {
    const int64_t d = now_us > then_us ? now_us - then_us : 0;
    char text[32];
    if (d < kSecondUs) {
        return "< 1 s ago";
    } else if (d < 120 * kSecondUs) {
        std::snprintf(text, sizeof text, "%lld s ago", static_cast<long long>(d / kSecondUs));
    } else if (d < 2 * kHourUs) {
        std::snprintf(text, sizeof text, "%lld min ago", static_cast<long long>(d / kMinuteUs));
    } else {
        std::snprintf(text, sizeof text, "%lld h ago", static_cast<long long>(d / kHourUs));
    }
    return text;
}

// Rounds the age down to whole steps and adds one. With then_us at 10 s and now_us at 22.5 s the
// age is 12.5 s and the step 1 s, so the result is 10 + 13 = 23 s, when "12 s ago" becomes "13 s
// ago". The changes of unit at 120 s and 2 h are whole multiples of the smaller step, so they are
// not skipped.
int64_t ago_text_due(int64_t then_us, int64_t now_us) {
    const int64_t d = now_us > then_us ? now_us - then_us : 0;
    const int64_t step = ago_step(d);
    return then_us + (d / step + 1) * step;
}

// Code 0 is worded apart from the others because it reports that an error has gone, yet it still
// counts as an emergency received and shows its register and time. A text longer than the buffer
// is cut by snprintf.
std::string emergency_text(const monitor::NodeInfo &node) {
    if (!node.has_emergency) return std::string();
    char text[160];
    if (node.emergency_code == 0) {
        std::snprintf(text, sizeof text, "0x0000 error reset / no error; reg 0x%02X at %s", node.error_register,
                      clock_label(node.emergency_us).c_str());
    } else {
        std::snprintf(text, sizeof text, "0x%04X %s; reg 0x%02X at %s", node.emergency_code,
                      cia301_emergency_class(node.emergency_code), node.error_register,
                      clock_label(node.emergency_us).c_str());
    }
    return text;
}

// Keeps a reference to the table, which therefore has to outlive the view.
NodeListView::NodeListView(const monitor::NodeTable &nodes) : nodes_(nodes) {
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
    // The handler gets this as a bare pointer, which is why the destructor disconnects it.
    g_signal_connect(tree, "row-activated", G_CALLBACK(&NodeListView::on_row_activated), this);

    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroll), tree);
    box_ = scroll;
    // Turns the floating reference of the new widget into one owned here, so box_ stays valid
    // until the destructor even if a container holding it is destroyed first.
    g_object_ref_sink(box_);
    gtk_widget_show_all(box_);
}

NodeListView::~NodeListView() {
    // Handlers go first, so that nothing calls back into this object while the widgets are torn
    // down. The two unrefs then give back the references the constructor took on the box and the
    // store.
    disconnect_handlers(box_, this);
    gtk_widget_destroy(box_);
    g_object_unref(box_);
    g_object_unref(store_);
}

void NodeListView::refresh(int64_t now_us) {
    // version_ starts at UINT64_MAX and due_us_ at 0, so the first call gets through. Time alone
    // can also require work, since ages grow and nodes fall silent without a new frame.
    if (nodes_.version() == version_ && now_us < due_us_) return;
    version_ = nodes_.version();
    size_t heard = 0;
    bool same_nodes = true;
    for (uint8_t id = 1; id <= 127; ++id) {
        if (!nodes_.node(id).heard) continue;
        // Both loops go through the ids in ascending order, so position and id can be compared
        // directly. With 3 and 7 shown and 3, 5, 7 heard, the second position holds 7 instead of 5
        // and the rows are rebuilt. If only 3 is heard, each comparison succeeds and the differing
        // count shows the change.
        same_nodes = same_nodes && heard < shown_.size() && shown_[heard].id == id;
        ++heard;
    }
    if (!same_nodes || heard != shown_.size()) {
        gtk_list_store_clear(store_);
        shown_.clear();
        for (uint8_t id = 1; id <= 127; ++id) {
            if (!nodes_.node(id).heard) continue;
            GtkTreeIter iter;
            gtk_list_store_append(store_, &iter);
            // The id is written once here; the remaining cells are filled below, because the new
            // entry's remembered texts are empty.
            gtk_list_store_set(store_, &iter, kColNode, int(id), -1);
            shown_.emplace_back();
            shown_.back().id = id;
        }
    }
    // Store column for each index of Shown::texts; the texts array below has to follow the same
    // order.
    static const int kColumns[5] = {kColState, kColHeard, kColKind, kColFrames, kColEmergency};
    // Each row lowers this to its own next change. With no rows it stays at the maximum, and only
    // a new table version brings the next update.
    due_us_ = INT64_MAX;
    GtkTreeIter iter;
    gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store_), &iter);
    for (Shown &row : shown_) {
        if (!more) break;
        const monitor::NodeInfo &n = nodes_.node(row.id);
        due_us_ = std::min(due_us_, ago_text_due(n.last_heard_us, now_us));
        // A node not heard for long is shown silent, not with its last state as if current.
        const int64_t silent_us = nodes_.silent_from(row.id);
        const bool silent = now_us >= silent_us;
        // Falling silent changes the state cell at a moment that need not match a step of the age
        // text, so it needs its own due time. Once the node is silent that moment is past and
        // would make each later call do the full work.
        if (!silent) due_us_ = std::min(due_us_, silent_us);
        const std::string texts[5] = {silent ? std::string(kSilentText) : node_state_text(n.nmt_state),
                                      ago_text(n.last_heard_us, now_us),
                                      monitor::frame_kind_name(n.last_kind), std::to_string(n.frames),
                                      emergency_text(n)};
        for (int c = 0; c < 5; ++c) {
            if (texts[c] == row.texts[c]) continue;
            row.texts[c] = texts[c];
            gtk_list_store_set(store_, &iter, kColumns[c], texts[c].c_str(), -1);
            ++cells_set_;
        }
        more = gtk_tree_model_iter_next(GTK_TREE_MODEL(store_), &iter);
    }
}

void NodeListView::on_row_activated(GtkTreeView *tree, GtkTreePath *path, GtkTreeViewColumn *, gpointer self) {
    auto *view = static_cast<NodeListView *>(self);
    GtkTreeIter iter;
    // The path may no longer lead to a row, and without a spin button there is nothing to set.
    if (view->node_spin_ == nullptr || !gtk_tree_model_get_iter(gtk_tree_view_get_model(tree), &iter, path)) return;
    int node = 0;
    gtk_tree_model_get(gtk_tree_view_get_model(tree), &iter, kColNode, &node, -1);
    // A spin button that is insensitive, itself or through a parent, is left alone, as the user
    // could not change it by hand either.
    if (node >= 1 && node <= 127 && gtk_widget_is_sensitive(view->node_spin_)) {
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(view->node_spin_), node);
    }
}

}  // namespace lorvex
