// The statistics window's list brought up to date in place: a row stays the same row
// (its selection and a reference to it survive an update), only rows whose texts
// changed are signalled, identifiers seen for the first time get a row at their place
// in the order, and identifiers no longer counted lose theirs.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/lorvex/workbench/statistics_view.h"
#include "tests/fixtures/test_frames.h"

namespace {

using monitor::Direction;
using tesk_test::frame;

class StatisticsViewTest : public testing::Test {
protected:
    void SetUp() override { view = std::make_unique<lorvex::StatisticsView>(statistics, nullptr); }
    // The identifier column, row by row.
    std::vector<std::string> ids() const {
        std::vector<std::string> result;
        GtkTreeIter iter;
        for (bool ok = gtk_tree_model_get_iter_first(view->model(), &iter); ok;
             ok = gtk_tree_model_iter_next(view->model(), &iter)) {
            gchar *text = nullptr;
            gtk_tree_model_get(view->model(), &iter, 0, &text, -1);
            result.push_back(text ? text : "");
            g_free(text);
        }
        return result;
    }
    std::string cell(GtkTreeRowReference *row, int column) const {
        GtkTreePath *path = gtk_tree_row_reference_get_path(row);
        if (path == nullptr) return "(gone)";
        GtkTreeIter iter;
        gtk_tree_model_get_iter(view->model(), &iter, path);
        gtk_tree_path_free(path);
        gchar *text = nullptr;
        gtk_tree_model_get(view->model(), &iter, column, &text, -1);
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }
    void frames(uint32_t id, int count, int64_t from_us, uint8_t flags = 0) {
        for (int i = 0; i < count; ++i)
            statistics.on_frame(frame(id, {uint8_t(i)}, flags), Direction::received, from_us + i * 10000);
    }

    monitor::BusStatistics statistics;
    std::unique_ptr<lorvex::StatisticsView> view;
};

TEST_F(StatisticsViewTest, RowsKeepTheirIdentityAndNewIdentifiersTakeTheirPlace) {
    statistics.sample(0);
    frames(0x181, 5, 0);
    frames(0x701, 3, 0);
    statistics.sample(300000);
    view->refresh();
    ASSERT_EQ(ids(), (std::vector<std::string>{"181", "701"}));

    // The engineer selects 701; a reference follows its row.
    GtkTreeSelection *selection = gtk_tree_view_get_selection(view->tree());
    GtkTreePath *path = gtk_tree_path_new_from_indices(1, -1);
    gtk_tree_selection_select_path(selection, path);
    GtkTreeRowReference *row_701 = gtk_tree_row_reference_new(view->model(), path);
    gtk_tree_path_free(path);
    EXPECT_EQ(cell(row_701, 1), "3");

    int inserted = 0, deleted = 0, changed = 0;
    g_signal_connect_swapped(view->model(), "row-inserted", G_CALLBACK(+[](int *n) { ++*n; }), &inserted);
    g_signal_connect_swapped(view->model(), "row-deleted", G_CALLBACK(+[](int *n) { ++*n; }), &deleted);
    g_signal_connect_swapped(view->model(), "row-changed", G_CALLBACK(+[](int *n) { ++*n; }), &changed);

    // Nothing new: no row is touched.
    view->refresh();
    EXPECT_EQ(inserted + deleted + changed, 0);

    // More of 701, and identifiers that sort before, between and after the others.
    frames(0x701, 2, 400000);
    frames(0x080, 1, 400000);
    frames(0x200, 1, 400000);
    frames(0x18FF1234, 1, 400000, CAN_FLAG_EXTENDED);
    view->refresh();
    EXPECT_EQ(ids(), (std::vector<std::string>{"080", "181", "200", "701", "18FF1234"}));
    EXPECT_EQ(inserted, 3);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(cell(row_701, 0), "701");
    EXPECT_EQ(cell(row_701, 1), "5");
    EXPECT_EQ(cell(row_701, 5), "01");  // the last data
    ASSERT_EQ(gtk_tree_selection_count_selected_rows(selection), 1);
    GList *selected = gtk_tree_selection_get_selected_rows(selection, nullptr);
    GtkTreePath *now = gtk_tree_row_reference_get_path(row_701);
    EXPECT_EQ(gtk_tree_path_compare(static_cast<GtkTreePath *>(selected->data), now), 0);
    gtk_tree_path_free(now);
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));

    // One signal per row whose texts changed: 701 (count, data) and not 181.
    changed = 0;
    frames(0x701, 1, 500000);
    view->refresh();
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(cell(row_701, 1), "6");

    // The statistics cleared: the rows go, the selection with them.
    statistics.clear();
    view->refresh();
    EXPECT_TRUE(ids().empty());
    EXPECT_FALSE(gtk_tree_row_reference_valid(row_701));
    gtk_tree_row_reference_free(row_701);
}

// The summary names the bit rate and where it comes from; "Reset" empties the list and
// starts the figures afresh.
TEST_F(StatisticsViewTest, ResetStartsAfreshAndTheSummaryNamesTheBitRate) {
    statistics.set_bit_rate(500000, "the bit rate of can0");
    statistics.sample(0);
    frames(0x181, 5, 0);
    view->refresh();
    EXPECT_EQ(ids().size(), 1u);
    EXPECT_EQ(view->summary_text().rfind("Bus load 0.0 % of 500 kbit/s (the bit rate of can0; ", 0), 0u)
        << view->summary_text();
    view->reset();
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(statistics.frames_in(), 0u);
    EXPECT_NE(view->summary_text().find("of 500 kbit/s (the bit rate of can0"), std::string::npos);
}

}  // namespace
