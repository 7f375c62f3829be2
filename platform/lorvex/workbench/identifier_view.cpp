#include "platform/lorvex/workbench/identifier_view.h"

#include <cstdio>
#include <unordered_map>
#include <utility>

#include "platform/lorvex/workbench/bus_view_rows.h"
#include "platform/lorvex/workbench/list_cells.h"
#include "platform/lorvex/workbench/plain_cell.h"

namespace lorvex {

namespace {

static_assert(IdentifierView::kColDataMarkup + 1 == IdentifierView::kCells, "a cell per list column");

// A changed byte: as cansniffer marks it, in a colour of its own and bold.
constexpr const char *kChangedOpen = "<span foreground=\"#C00000\" weight=\"bold\">";
constexpr const char *kChangedClose = "</span>";

std::string fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

std::string IdentifierView::data_markup(const can_frame &frame, uint8_t changed) {
    const unsigned length = frame.length > 8 ? 8 : frame.length;
    if (frame.flags & CAN_FLAG_REMOTE) return row_data_text(frame);  // plain words, nothing to escape
    std::string text;
    char byte[4];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", frame.data[i]);
        if (i) text += ' ';
        const bool mark = (changed >> i) & 1u;
        if (mark) text += kChangedOpen;
        text += byte;
        if (mark) text += kChangedClose;
    }
    return text;
}

IdentifierView::IdentifierView(const monitor::BusStatistics &statistics, const monitor::FrameHistory &rows,
                               const monitor::FrameDecoder &decoder)
    : statistics_(statistics), history_(rows), decoder_(decoder) {
    GType types[kCells];
    for (GType &t : types) t = G_TYPE_STRING;
    store_ = gtk_list_store_newv(kCells, types);
    tree_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    g_object_ref_sink(tree_);  // held while its pane may go first
    gtk_tree_view_set_rules_hint(GTK_TREE_VIEW(tree_), TRUE);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(tree_)), GTK_SELECTION_MULTIPLE);
    const struct {
        const char *title;
        int column;
        bool monospace, right;
    } columns[] = {
        {"ID", kColIdentifier, true, false},   {"Len", kColLength, false, true},
        {"Data", kColDataMarkup, true, false}, {"Count", kColCount, false, true},
        {"Rate [1/s]", kColRate, false, true}, {"Period [ms]", kColPeriod, false, true},
        {"Decoded", kColDecoded, false, false},
    };
    for (const auto &c : columns) {
        GtkTreeViewColumn *column = nullptr;
        if (c.column == kColDataMarkup) {
            // The data's changed bytes are marked up: pango's own text cell.
            GtkCellRenderer *cell = gtk_cell_renderer_text_new();
            g_object_set(cell, "family", "Monospace", nullptr);
            column = gtk_tree_view_column_new_with_attributes(c.title, cell, "markup", c.column, nullptr);
        } else {
            GtkCellRenderer *cell = plain_cell_new();
            if (c.monospace) g_object_set(cell, "family", "Monospace", nullptr);
            if (c.right) g_object_set(cell, "xalign", 1.0f, nullptr);
            column = gtk_tree_view_column_new_with_attributes(c.title, cell, "text", c.column, nullptr);
        }
        gtk_tree_view_column_set_resizable(column, TRUE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(tree_), column);
        if (c.column == kColIdentifier) id_column_ = column;
        if (c.column == kColRate) rate_column_ = column;
    }
    for (GtkTreeViewColumn *column : {id_column_, rate_column_}) {
        gtk_tree_view_column_set_clickable(column, TRUE);
        g_signal_connect(column, "clicked", G_CALLBACK(&IdentifierView::on_header_clicked), this);
    }
    gtk_widget_set_tooltip_text(tree_, "One row per identifier, its latest frame; changed bytes in red for a second. "
                                       "Click ID or Rate to sort by it");
    show_order();
    scroll_ = gtk_scrolled_window_new(nullptr, nullptr);
    g_object_ref_sink(scroll_);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll_), GTK_POLICY_AUTOMATIC, GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll_), GTK_SHADOW_IN);
    gtk_container_add(GTK_CONTAINER(scroll_), tree_);
    gtk_widget_show(tree_);
    // Shown again (the page switched to): the list follows the table at once.
    g_signal_connect(tree_, "map", G_CALLBACK(&IdentifierView::on_map), this);
}

IdentifierView::~IdentifierView() {
    // The headers' columns go with the tree view, which is destroyed here or was with
    // its pane: they are clicked no more.
    g_signal_handlers_disconnect_matched(tree_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(scroll_);
    g_object_unref(scroll_);
    g_object_unref(tree_);
    g_object_unref(store_);
}

void IdentifierView::refresh() {
    table_.update(statistics_.identifiers(), history_.filter(), clock_());
    if (gtk_widget_get_mapped(tree_)) sync_list();
}

void IdentifierView::set_order(Order order) {
    table_.set_order(order);
    show_order();
    if (gtk_widget_get_mapped(tree_)) sync_list();
}

void IdentifierView::show_order() {
    const bool by_rate = table_.order() == Order::rate;
    gtk_tree_view_column_set_sort_indicator(id_column_, !by_rate);
    gtk_tree_view_column_set_sort_indicator(rate_column_, by_rate);
    gtk_tree_view_column_set_sort_order(id_column_, GTK_SORT_ASCENDING);
    gtk_tree_view_column_set_sort_order(rate_column_, GTK_SORT_DESCENDING);
}

// The list follows the table in place: rows of identifiers no longer shown go, new ones
// are appended, then one reorder puts the rows in the table's order (the selection goes
// with its rows), and only the cells whose text changed are set.
void IdentifierView::sync_list() {
    ++list_updates_;
    const std::vector<monitor::IdentifierRow> &wanted = table_.rows();
    std::unordered_map<uint64_t, size_t> place;  // key -> place in the table
    place.reserve(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) place.emplace(wanted[i].key, i);
    std::vector<Row> kept;
    kept.reserve(wanted.size());
    std::vector<char> listed(wanted.size(), 0);
    for (Row &row : rows_) {
        const auto it = place.find(row.key);
        if (it == place.end()) {
            gtk_list_store_remove(store_, &row.iter);
        } else {
            listed[it->second] = 1;
            kept.push_back(std::move(row));
        }
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (listed[i]) continue;
        Row row;
        row.key = wanted[i].key;
        gtk_list_store_append(store_, &row.iter);
        kept.push_back(std::move(row));
    }
    // new_order[i]: the row now at place i in the list that goes to place i.
    std::vector<gint> new_order(kept.size());
    bool moved = false;
    {
        std::unordered_map<uint64_t, size_t> at;
        at.reserve(kept.size());
        for (size_t k = 0; k < kept.size(); ++k) at.emplace(kept[k].key, k);
        for (size_t i = 0; i < wanted.size(); ++i) {
            new_order[i] = gint(at[wanted[i].key]);
            moved = moved || new_order[i] != gint(i);
        }
    }
    rows_.clear();
    rows_.reserve(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) rows_.push_back(std::move(kept[size_t(new_order[i])]));
    if (moved) gtk_list_store_reorder(store_, new_order.data());

    monitor::DecodedFrame decoded;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const monitor::IdentifierRow &r = wanted[i];
        // Decoded alone, as after a reset of the decoder: an SDO segment is named
        // without its transfer.
        monitor::SdoTrack track;
        const monitor::Direction direction = r.directions == monitor::IdStatistics::kSent ? monitor::Direction::sent
                                                                                          : monitor::Direction::received;
        decoder_.decode_with(r.frame, direction, &track, &decoded);
        const std::string cells[kCells] = {row_identifier_text(r.frame),
                                           std::to_string(r.frame.length > 8 ? 8 : r.frame.length),
                                           row_data_text(r.frame),
                                           std::to_string(r.count),
                                           fixed(r.rate, 1),
                                           r.count > 1 ? fixed(r.period_ms, 1) : std::string(),
                                           decoded.text,
                                           data_markup(r.frame, r.changed)};
        Row &row = rows_[i];
        const bool fresh = row.cells[kColIdentifier].empty();
        set_changed_cells(store_, &row.iter, row.cells, cells, kCells, fresh);
    }
}

void IdentifierView::on_map(GtkWidget *, gpointer self) { static_cast<IdentifierView *>(self)->sync_list(); }

void IdentifierView::on_header_clicked(GtkTreeViewColumn *column, gpointer data) {
    auto *self = static_cast<IdentifierView *>(data);
    self->set_order(column == self->rate_column_ ? Order::rate : Order::identifier);
}

}  // namespace lorvex
