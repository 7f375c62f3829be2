// The bus statistics window (Bus > Statistics): the bus load with how it is counted,
// frames per second in and out, error and lost frames, and a table of the identifiers
// seen (count, rate, period mean and jitter over its last frames, last data), and
// "Reset", which starts the figures afresh. While it is shown it is
// brought up to date twice a second, in place: a row stays the same row (and selected)
// from one update to the next, and only the cells whose text changed are set; hidden,
// it costs nothing.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_STATISTICS_VIEW_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_STATISTICS_VIEW_H

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/monitor/bus_statistics.h"

namespace lorvex {

class StatisticsView {
public:
    static constexpr unsigned kRefreshMs = 500;
    static constexpr int kCells = 6;  // identifier, count, rate, period, jitter, data

    StatisticsView(monitor::BusStatistics &statistics, GtkWidget *parent);
    ~StatisticsView();
    StatisticsView(const StatisticsView &) = delete;
    StatisticsView &operator=(const StatisticsView &) = delete;

    void show();
    bool shown() const;
    void refresh();
    GtkWidget *window() const { return window_; }
    // "Bus load 54.2 % of 500 kbit/s (the bit rate of can0; each frame's own stuff bits
    // counted) ...",
    // what the summary line shows.
    std::string summary_text() const;
    GtkTreeModel *model() const { return GTK_TREE_MODEL(store_); }
    GtkTreeView *tree() const { return GTK_TREE_VIEW(tree_); }
    // What "Copy as text" puts on the clipboard: the summary, then the table's title
    // line and rows, tab-separated.
    std::string copy_text() const;
    // What "Reset" does: the statistics cleared (the bit rate kept), the list emptied.
    void reset();

private:
    static gboolean on_timer(gpointer self);

    monitor::BusStatistics &statistics_;
    GtkWidget *window_ = nullptr;
    GtkWidget *summary_ = nullptr;
    GtkWidget *tree_ = nullptr;
    GtkListStore *store_ = nullptr;
    unsigned timer_ = 0;
    // The list's rows in order, by identifier (bit 32: extended), with what their cells show.
    struct Row {
        uint64_t key = 0;
        GtkTreeIter iter = {};
        std::string cells[kCells];
    };
    std::vector<Row> rows_;
    std::string summary_shown_;
};

}  // namespace lorvex

#endif
