// The bus view's per-identifier page: one row per identifier seen (11- and 29-bit
// apart) with its latest data, the bytes that changed a moment ago in bold red, its
// count, rate, mean period and the decoded text of its latest frame, as cansniffer
// shows a bus. Clicking the "ID" or the "Rate" header sorts by identifier or by rate,
// highest first. The bus view's filter (the frame history's) decides which
// identifiers are rows.
//
// Cost. The rows are those of monitor::IdentifierTable over the bus statistics, which
// count every frame anyway; refresh() runs from the workspace's timer and reads them
// (at most 2048 + 256 identifiers). The list is brought up to date only while the page
// is on screen, in place: a row stays the same row (and selected) when the order moves
// it, and only the cells whose text changed are set. The page shown again, the list
// follows at once.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_IDENTIFIER_VIEW_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_IDENTIFIER_VIEW_H

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/monitor/bus_statistics.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_history.h"
#include "platform/monitor/identifier_table.h"

namespace lorvex {

class IdentifierView {
public:
    // The list's text columns, in their order; kColDataMarkup holds the data with the
    // changed bytes marked up, which the data column shows.
    enum Col { kColIdentifier, kColLength, kColData, kColCount, kColRate, kColPeriod, kColDecoded, kColDataMarkup };
    static constexpr int kCells = 8;
    using Order = monitor::IdentifierTable::Order;

    // rows: the bus view's history, whose filter applies; decoder: the bus's, for the
    // decoded texts.
    IdentifierView(const monitor::BusStatistics &statistics, const monitor::FrameHistory &rows,
                   const monitor::FrameDecoder &decoder);
    ~IdentifierView();
    IdentifierView(const IdentifierView &) = delete;
    IdentifierView &operator=(const IdentifierView &) = delete;

    GtkWidget *widget() const { return scroll_; }
    GtkTreeView *tree() const { return GTK_TREE_VIEW(tree_); }
    GtkTreeModel *model() const { return GTK_TREE_MODEL(store_); }

    // From the workspace's timer: the table from the statistics, and the list while the
    // page is on screen.
    void refresh();
    void set_order(Order order);
    Order order() const { return table_.order(); }
    const monitor::IdentifierTable &table() const { return table_; }
    // How often the list was brought up to date, for tests.
    uint64_t list_updates() const { return list_updates_; }
    // The clock of the changed bytes' moment (µs, monotonic), for tests.
    void set_clock(int64_t (*clock)()) { clock_ = clock; }

    // "40 <span ...>18</span> 10": the data with the bytes of `changed` (bit i: byte i)
    // marked up; a remote request as row_data_text() writes it.
    static std::string data_markup(const can_frame &frame, uint8_t changed);

private:
    void sync_list();
    void show_order();
    static void on_map(GtkWidget *, gpointer self);
    static void on_header_clicked(GtkTreeViewColumn *column, gpointer self);

    const monitor::BusStatistics &statistics_;
    const monitor::FrameHistory &history_;
    const monitor::FrameDecoder &decoder_;
    monitor::IdentifierTable table_;
    GtkWidget *scroll_ = nullptr;
    GtkWidget *tree_ = nullptr;
    GtkListStore *store_ = nullptr;
    GtkTreeViewColumn *id_column_ = nullptr;
    GtkTreeViewColumn *rate_column_ = nullptr;
    // The list's rows in its order, with what their cells show.
    struct Row {
        uint64_t key = 0;
        GtkTreeIter iter = {};
        std::string cells[kCells];
    };
    std::vector<Row> rows_;
    uint64_t list_updates_ = 0;
    int64_t (*clock_)() = g_get_monotonic_time;
};

}  // namespace lorvex

#endif
