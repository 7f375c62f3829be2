// The bus view's per-identifier page in a window: switching between it and the trace
// keeps both, the bus view's filter decides its rows, the changed bytes are marked for
// a moment, and a click on a header sorts while the selected row stays selected.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/lorvex/workbench/bus_view.h"
#include "platform/lorvex/workbench/identifier_view.h"
#include "tests/fixtures/test_frames.h"

namespace {

using monitor::Direction;
using tesk_test::frame;

// The page's time of day for these cases. test_clock is a plain function and can carry no state of
// its own, so the time is kept here; a case moves it by hand, and SetUp puts it back to 1000000 so
// that no step carries over into the next case.
int64_t g_clock_us = 0;
int64_t test_clock() { return g_clock_us; }

// A bus view with its per-identifier page in a shown window; frames go into the
// history and the statistics, as the monitor puts them.
class IdentifierViewTest : public testing::Test {
protected:
    void SetUp() override {
        g_clock_us = 1000000;
        // Both views are built over the same history and decoder, the page over the statistics as
        // well. They show what is added to these later, so the fixture owns them and keeps them
        // longer than the views.
        bus = std::make_unique<lorvex::BusView>(rows, decoder, "can0");
        page = std::make_unique<lorvex::IdentifierView>(stats, rows, decoder);
        page->set_clock(&test_clock);
        bus->set_identifier_view(page.get());
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 400);
        gtk_container_add(GTK_CONTAINER(window), bus->widget());
        gtk_widget_show(window);
        settle();
    }
    void TearDown() override {
        // The window goes first and takes the widgets inside it along while both view objects
        // still exist. The page and the bus view follow in the reverse order of their making.
        gtk_widget_destroy(window);
        page.reset();
        bus.reset();
    }
    // Runs what GTK has pending, such as mapping, layout and redraws. The bound of 200 keeps an
    // event source that rearms itself from hanging the case, and FALSE keeps an iteration from
    // waiting for new events.
    void settle() {
        for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    }
    // Each frame is 1000 us later than the one before, the first at 1000. This bus time is
    // separate from g_clock_us, so sending frames does not age the marks on changed bytes. Call
    // refresh() before looking for the frame in a view.
    void send(const can_frame &f, Direction direction = Direction::received) {
        time_us += 1000;
        rows.add(time_us, direction, f);
        stats.on_frame(f, direction, time_us);
    }
    // A refresh of both, as the workspace's timer makes it.
    void refresh() {
        bus->refresh();
        page->refresh();
        settle();
    }
    int page_rows() const { return gtk_tree_model_iter_n_children(page->model(), nullptr); }
    // The column must hold text. A row that does not exist reads as "(no row)", so a wrong row
    // count shows up as a failed comparison. The model hands out a copy of the text, hence the
    // g_free.
    std::string page_cell(int row, int column) const {
        GtkTreeIter iter;
        if (!gtk_tree_model_iter_nth_child(page->model(), &iter, nullptr, row)) return "(no row)";
        gchar *text = nullptr;
        gtk_tree_model_get(page->model(), &iter, column, &text, -1);
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }
    // In the order of the rows, with a space between two: three rows may give "181 182 183", no
    // rows give an empty string.
    std::string page_identifiers() const {
        std::string ids;
        for (int r = 0; r < page_rows(); ++r) ids += (r ? " " : "") + page_cell(r, lorvex::IdentifierView::kColIdentifier);
        return ids;
    }
    // Whether a widget is on screen: it and every widget above it shown, in a mapped
    // window (a hidden parent with a window of its own leaves its children mapped).
    static bool on_screen(GtkWidget *widget) {
        // Being visible is asked of each widget on the way up, being mapped only of the topmost
        // one. A null widget ends the loop at once and counts as not on screen.
        for (GtkWidget *w = widget; w != nullptr; w = gtk_widget_get_parent(w)) {
            if (!gtk_widget_get_visible(w)) return false;
            if (gtk_widget_get_parent(w) == nullptr) return gtk_widget_get_mapped(w);
        }
        return false;
    }
    // The selected rows of a tree view, by their place.
    static std::vector<int> selected(GtkTreeView *tree) {
        // The lists are flat, so the first index of a path is the row's place. The paths belong to
        // the caller and are freed together with the list.
        std::vector<int> places;
        GList *list = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(tree), nullptr);
        for (GList *l = list; l != nullptr; l = l->next) {
            places.push_back(gtk_tree_path_get_indices(static_cast<GtkTreePath *>(l->data))[0]);
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
        return places;
    }
    static void select(GtkTreeView *tree, int row) {
        GtkTreePath *path = gtk_tree_path_new_from_indices(row, -1);
        // In a list that allows several selected rows, selecting a path adds to the selection;
        // clearing it first leaves this row alone selected.
        gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(tree));
        gtk_tree_selection_select_path(gtk_tree_view_get_selection(tree), path);
        gtk_tree_path_free(path);
    }
    // Null when no column has the title. Only the list is freed, since the columns still belong to
    // the tree view.
    GtkTreeViewColumn *page_column(const char *title) const {
        GList *columns = gtk_tree_view_get_columns(page->tree());
        GtkTreeViewColumn *found = nullptr;
        for (GList *l = columns; l != nullptr; l = l->next) {
            auto *column = static_cast<GtkTreeViewColumn *>(l->data);
            if (std::string(gtk_tree_view_column_get_title(column)) == title) found = column;
        }
        g_list_free(columns);
        return found;
    }

    // The three sources are declared before the views and so are destroyed after them. A size of
    // 1000 is far above the 63 frames of the longest case, so the places of rows stay put.
    monitor::FrameHistory rows{1000};
    monitor::FrameDecoder decoder;
    monitor::BusStatistics stats;
    int64_t time_us = 0;
    std::unique_ptr<lorvex::BusView> bus;
    std::unique_ptr<lorvex::IdentifierView> page;
    GtkWidget *window = nullptr;
};

TEST_F(IdentifierViewTest, SwitchingBetweenTheTraceAndThePageKeepsBoth) {
    // n % 3 spreads the 60 frames evenly over 0x181, 0x182 and 0x183: the trace has a row for each
    // frame, the page three rows with a count of 20 each.
    for (int n = 0; n < 60; ++n) send(frame(0x181 + uint32_t(n % 3), {uint8_t(n)}));
    refresh();
    const int trace_rows = gtk_tree_model_iter_n_children(bus->model(), nullptr);
    ASSERT_EQ(trace_rows, 60);
    // Not following and a selected row 7 are the trace's state that has to survive the switches
    // below.
    bus->set_following(false);
    select(bus->tree(), 7);
    EXPECT_FALSE(on_screen(page->widget())) << "the trace is the first page";
    // refresh() did call the page's refresh; off screen that call leaves the list alone.
    EXPECT_EQ(page->list_updates(), 0u) << "the page off screen is not brought up to date";

    bus->show_per_identifier(true);
    settle();
    EXPECT_TRUE(on_screen(page->widget()));
    EXPECT_FALSE(on_screen(GTK_WIDGET(bus->tree())));
    // No refresh() lies between the switch and this check, so showing the page must itself fill
    // the list.
    EXPECT_EQ(page_identifiers(), "181 182 183") << "the list follows at once when shown";
    EXPECT_EQ(page_cell(2, lorvex::IdentifierView::kColCount), "20");
    select(page->tree(), 1);
    // Frames go on while the page is shown: the trace takes them too.
    for (int n = 60; n < 63; ++n) send(frame(0x181 + uint32_t(n % 3), {uint8_t(n)}));
    // The three frames 60 to 62 add one to each identifier, 20 + 1 = 21, and make 63 rows in the
    // trace, which is hidden at this point.
    refresh();
    EXPECT_EQ(page_cell(0, lorvex::IdentifierView::kColCount), "21");

    bus->show_per_identifier(false);
    settle();
    EXPECT_TRUE(on_screen(GTK_WIDGET(bus->tree())));
    EXPECT_FALSE(on_screen(page->widget()));
    EXPECT_EQ(gtk_tree_model_iter_n_children(bus->model(), nullptr), 63);
    EXPECT_EQ(selected(bus->tree()), std::vector<int>{7}) << "the trace's selection kept";
    EXPECT_FALSE(bus->following()) << "and its not following";
    bus->show_per_identifier(true);
    settle();
    EXPECT_EQ(selected(page->tree()), std::vector<int>{1}) << "the page's selection kept";
}

TEST_F(IdentifierViewTest, TheBusViewsFilterDecidesTheRows) {
    // The data's second byte, the node of this CANopen start command, is 0 and addresses all
    // nodes. That is why 000 stays in the list under the filter for node 2 below.
    send(frame(0x000, {0x01, 0x00}), Direction::sent);
    send(frame(0x181, {0x01}));
    send(frame(0x282, {0x02}));
    send(frame(0x702, {0x05}));
    send(frame(0x18FF0001, {0x01}, CAN_FLAG_EXTENDED));
    bus->show_per_identifier(true);
    refresh();
    EXPECT_EQ(page_identifiers(), "000 181 282 702 18FF0001");
    // Node -1 means no filter by node, and a leading ~ excludes an identifier. Rules and node must
    // both let a row through: with "200-7FF" and node 2, 000 passes the node but not the range,
    // leaving 282 and 702. The last case lifts both and must bring back all five rows.
    const struct {
        const char *rules;
        int node;
        const char *shown;
    } cases[] = {
        {"181,18FF0001", -1, "181 18FF0001"},
        {"~181", -1, "000 282 702 18FF0001"},
        {"", 2, "000 282 702"},
        {"200-7FF", 2, "282 702"},
        {"", -1, "000 181 282 702 18FF0001"},
    };
    for (const auto &c : cases) {
        std::string error;
        ASSERT_TRUE(bus->set_id_rules(c.rules, &error)) << error;
        // The kinds stay at a new filter's default, so only rules and node vary. The rules set
        // just before must outlast this call, or the case with both would show 000 again.
        bus->set_filter(c.node, monitor::HistoryFilter().kinds);
        refresh();
        EXPECT_EQ(page_identifiers(), c.shown) << c.rules << " node " << c.node;
        EXPECT_EQ(uint64_t(gtk_tree_model_iter_n_children(bus->model(), nullptr)), rows.shown_count())
            << "the trace under the same filter";
    }
}

TEST_F(IdentifierViewTest, ChangedBytesAreMarkedForAMomentAndTheDecodedTextShown) {
    bus->show_per_identifier(true);
    send(frame(0x702, {0x05}));
    send(frame(0x281, {0x11, 0x22, 0x33}));
    refresh();
    using V = lorvex::IdentifierView;
    // Row 0 is 0x281 although 0x702 was sent first: the page starts out sorted by identifier.
    EXPECT_EQ(page_cell(0, V::kColData), "11 22 33");
    EXPECT_EQ(page_cell(0, V::kColDataMarkup), "11 22 33") << "nothing changed yet";
    EXPECT_EQ(page_cell(1, V::kColDecoded), "Heartbeat node 2: Operational");
    EXPECT_EQ(page_cell(0, V::kColLength), "3");
    send(frame(0x281, {0x11, 0x2F, 0x33}));
    // The mark is timed by the page's clock. Of the three bytes only the second differs, 0x22
    // against 0x2F, so it alone is wrapped in a span.
    g_clock_us += 250000;
    refresh();
    EXPECT_EQ(page_cell(0, V::kColDataMarkup), "11 <span foreground=\"#C00000\" weight=\"bold\">2F</span> 33");
    EXPECT_EQ(page_cell(1, V::kColDataMarkup), "05") << "the heartbeat did not change";
    // No frame is sent in between: the mark has to end by the passing of kMarkUs alone.
    g_clock_us += monitor::IdentifierTable::kMarkUs;
    refresh();
    EXPECT_EQ(page_cell(0, V::kColDataMarkup), "11 2F 33") << "the moment is over";
    // The markup reads as pango markup: the text without it is the data.
    gchar *plain = nullptr;
    // The mask 0x03 has the bits of both bytes set, so both are marked here. Text that pango
    // cannot parse would fail the call.
    ASSERT_TRUE(pango_parse_markup(V::data_markup(frame(0x281, {0x11, 0x2F}), 0x03).c_str(), -1, 0, nullptr, &plain,
                                   nullptr, nullptr));
    EXPECT_STREQ(plain, "11 2F");
    g_free(plain);
}

TEST_F(IdentifierViewTest, AClickOnAHeaderSortsAndTheSelectedRowStaysSelected) {
    stats.sample(0);
    // Frames in the second: 0x181 once, 0x182 three times, 0x183 twice.
    for (int n = 0; n < 3; ++n) {
        // The rounds send three, two and one frames. The samples around them are one second apart,
        // so the counts 1, 3 and 2 are also the rates per second.
        if (n == 0) send(frame(0x181, {0x01}));
        send(frame(0x182, {0x01}));
        if (n < 2) send(frame(0x183, {0x01}));
    }
    stats.sample(1000000);
    bus->show_per_identifier(true);
    refresh();
    ASSERT_EQ(page_identifiers(), "181 182 183");
    select(page->tree(), 0);  // 0x181
    // This emits the column's clicked signal, as a press on the header would. Sorting by rate puts
    // the highest first: 3, 2, 1.
    gtk_tree_view_column_clicked(page_column("Rate [1/s]"));
    settle();
    EXPECT_EQ(page->order(), lorvex::IdentifierView::Order::rate);
    EXPECT_EQ(page_identifiers(), "182 183 181");
    EXPECT_EQ(page_cell(0, lorvex::IdentifierView::kColRate), "3.0");
    // The selection goes with the identifier, not with the place: 0x181 moves from row 0 to row 2
    // and takes it along.
    EXPECT_EQ(selected(page->tree()), std::vector<int>{2}) << "0x181 still selected, now last";
    EXPECT_TRUE(gtk_tree_view_column_get_sort_indicator(page_column("Rate [1/s]")));
    EXPECT_FALSE(gtk_tree_view_column_get_sort_indicator(page_column("ID")));
    gtk_tree_view_column_clicked(page_column("ID"));
    settle();
    EXPECT_EQ(page_identifiers(), "181 182 183");
    EXPECT_EQ(selected(page->tree()), std::vector<int>{0});
    // The statistics cleared: the rows go.
    stats.clear();
    // Only the statistics were cleared and the history still has its frames, so the page's rows
    // come from the statistics.
    refresh();
    EXPECT_EQ(page_rows(), 0);
}

}  // namespace
