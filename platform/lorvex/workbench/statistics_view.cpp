#include "platform/lorvex/workbench/statistics_view.h"

#include <cstdio>
#include <utility>

#include "platform/lorvex/workbench/bus_view_rows.h"
#include "platform/lorvex/workbench/list_cells.h"
#include "platform/lorvex/workbench/tool_window.h"

namespace lorvex {

namespace {

enum { kColId, kColCount, kColRate, kColPeriod, kColJitter, kColData, kColumns };
static_assert(kColumns == lorvex::StatisticsView::kCells, "a cell per column");
const char *const kTitles[kColumns] = {"ID", "Count", "Rate [1/s]", "Period [ms]", "Jitter [ms]", "Last data"};

std::string fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

StatisticsView::StatisticsView(monitor::BusStatistics &statistics, GtkWidget *parent)
    : statistics_(statistics) {
    window_ = tool_window_new("Bus statistics", parent, 640, 480);

    GtkWidget *box = gtk_vbox_new(FALSE, 4);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    summary_ = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(summary_), 0.0f, 0.5f);
    gtk_label_set_selectable(GTK_LABEL(summary_), TRUE);
    gtk_box_pack_start(GTK_BOX(box), summary_, FALSE, FALSE, 0);

    store_ = gtk_list_store_new(kColumns, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                                G_TYPE_STRING);
    GtkWidget *tree = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
    tree_ = tree;
    for (int c = 0; c < kColumns; ++c) {
        GtkCellRenderer *cell = gtk_cell_renderer_text_new();
        if (c == kColId || c == kColData) g_object_set(cell, "family", "Monospace", nullptr);
        if (c != kColId && c != kColData) g_object_set(cell, "xalign", 1.0f, nullptr);
        gtk_tree_view_append_column(GTK_TREE_VIEW(tree),
                                    gtk_tree_view_column_new_with_attributes(kTitles[c], cell, "text", c, nullptr));
    }
    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_container_add(GTK_CONTAINER(scroll), tree);
    gtk_box_pack_start(GTK_BOX(box), scroll, TRUE, TRUE, 0);
    // The figures as text, for a report or a spreadsheet: the summary, then the table
    // with its tab-separated columns.
    GtkWidget *copy = gtk_button_new_with_mnemonic("_Copy as text");
    g_signal_connect(copy, "clicked", G_CALLBACK(+[](GtkButton *, gpointer self) {
                         const std::string text = static_cast<StatisticsView *>(self)->copy_text();
                         gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
                     }),
                     this);
    GtkWidget *reset = gtk_button_new_with_mnemonic("_Reset");
    gtk_widget_set_tooltip_text(reset, "Start the counts, rates, periods and jitters afresh");
    g_signal_connect(reset, "clicked", G_CALLBACK(+[](GtkButton *, gpointer self) {
                         static_cast<StatisticsView *>(self)->reset();
                     }),
                     this);
    GtkWidget *copy_row = gtk_hbox_new(FALSE, 4);
    gtk_box_pack_start(GTK_BOX(copy_row), reset, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(copy_row), copy, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), copy_row, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    gtk_widget_show_all(box);
}

StatisticsView::~StatisticsView() {
    if (timer_ != 0) g_source_remove(timer_);
    g_signal_handlers_disconnect_matched(window_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(store_);
}

void StatisticsView::show() {
    refresh();
    gtk_window_present(GTK_WINDOW(window_));
    if (timer_ == 0) timer_ = g_timeout_add(kRefreshMs, &StatisticsView::on_timer, this);
}

bool StatisticsView::shown() const { return gtk_widget_get_visible(window_); }

std::string StatisticsView::summary_text() const {
    const monitor::BusStatistics &s = statistics_;
    const std::string source = s.bit_rate_source().empty() ? std::string() : s.bit_rate_source() + "; ";
    return "Bus load " + fixed(s.load_percent(), 1) + " % of " + std::to_string(s.bit_rate() / 1000) + " kbit/s (" +
           source + "each frame's own stuff bits counted)\n" + "Frames per second: " +
           fixed(s.frames_per_second_in(), 0) + " in, " + fixed(s.frames_per_second_out(), 0) + " out; " +
           "frames: " + std::to_string(s.frames_in()) + " in, " + std::to_string(s.frames_out()) + " out\n" +
           "Error frames: " + std::to_string(s.error_frames()) + "; lost frames: " + std::to_string(s.lost_frames()) +
           "\nPeriod and jitter: over the last " + std::to_string(monitor::BusStatistics::kPeriodWindow) +
           " frames of each identifier";
}

void StatisticsView::reset() {
    statistics_.clear();
    refresh();
}

std::string StatisticsView::copy_text() const {
    std::string text = summary_text() + "\n";
    for (int c = 0; c < kColumns; ++c) text += std::string(c ? "\t" : "") + kTitles[c];
    text += "\n";
    GtkTreeModel *model = GTK_TREE_MODEL(store_);
    GtkTreeIter iter;
    for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
        for (int c = 0; c < kColumns; ++c) {
            gchar *cell = nullptr;
            gtk_tree_model_get(model, &iter, c, &cell, -1);
            text += std::string(c ? "\t" : "") + (cell ? cell : "");
            g_free(cell);
        }
        text += "\n";
    }
    return text;
}

// The list is brought up to date in place: the identifiers come sorted (standard ones
// first), and so are the rows, so one walk over both finds for each identifier its row.
// A row keeps its place and its selection; only the cells whose text changed are set,
// in one signal per row; identifiers seen for the first time get a row at their place,
// and those no longer counted (the statistics were cleared) lose theirs.
void StatisticsView::refresh() {
    const std::string summary = summary_text();
    if (summary != summary_shown_) {
        gtk_label_set_text(GTK_LABEL(summary_), summary.c_str());
        summary_shown_ = summary;
    }
    const std::vector<monitor::IdStatistics> ids = statistics_.identifiers();
    std::vector<Row> next;
    next.reserve(ids.size());
    size_t r = 0;
    for (const monitor::IdStatistics &id : ids) {
        can_frame f = {};
        f.identifier = id.identifier;
        f.flags = id.extended ? CAN_FLAG_EXTENDED : 0;
        f.length = id.length;
        for (int i = 0; i < 8; ++i) f.data[i] = id.data[i];
        const std::string cells[kCells] = {row_identifier_text(f),
                                           std::to_string(id.count),
                                           fixed(id.rate, 1),
                                           id.count > 1 ? fixed(id.period_mean_us / 1000.0, 2) : std::string(),
                                           id.count > 2 ? fixed(id.period_jitter_us / 1000.0, 3) : std::string(),
                                           row_data_text(f)};
        const uint64_t key = (uint64_t(id.extended) << 32) | id.identifier;
        while (r < rows_.size() && rows_[r].key < key) gtk_list_store_remove(store_, &rows_[r++].iter);
        Row row;
        bool fresh = true;
        if (r < rows_.size() && rows_[r].key == key) {
            row = std::move(rows_[r++]);
            fresh = false;
        } else {
            row.key = key;
            if (r < rows_.size()) {
                gtk_list_store_insert_before(store_, &row.iter, &rows_[r].iter);
            } else {
                gtk_list_store_append(store_, &row.iter);
            }
        }
        set_changed_cells(store_, &row.iter, row.cells, cells, kCells, fresh);
        next.push_back(std::move(row));
    }
    while (r < rows_.size()) gtk_list_store_remove(store_, &rows_[r++].iter);
    rows_ = std::move(next);
}

gboolean StatisticsView::on_timer(gpointer self) {
    auto *view = static_cast<StatisticsView *>(self);
    if (!view->shown()) {
        view->timer_ = 0;
        return G_SOURCE_REMOVE;
    }
    view->refresh();
    return G_SOURCE_CONTINUE;
}

}  // namespace lorvex
