// The bus view's pane: its model over the row ring as the tree view sees it after each
// refresh (in place, or by a reload for thousands of rows), the ring's oldest rows
// leaving the front while the engineer reads further up, the filter and pause controls,
// the cell texts, and the candump export.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gdk/gdkkeysyms.h>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ferro/candump.h"
#include "platform/lorvex/workbench/bus_view.h"
#include "platform/lorvex/workbench/bus_view_rows.h"
#include "platform/lorvex/workbench/plain_cell.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_frames.h"

namespace {

using monitor::Direction;

using tesk_test::frame;

// A pane in a shown window, over a ring of `capacity` rows, and a decoder without EDS.
class BusViewTest : public testing::Test {
protected:
    explicit BusViewTest(size_t capacity = 100) : rows(capacity) {}
    void SetUp() override {
        view = std::make_unique<lorvex::BusView>(rows, decoder, "can0");
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 400);
        gtk_container_add(GTK_CONTAINER(window), view->widget());
        gtk_widget_show(window);
        settle();
    }
    void TearDown() override {
        gtk_widget_destroy(window);
        view.reset();
    }
    void settle() {
        for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    }
    // Frame n: identifier 0x180 + node (node n % 4 + 1), its number in the first two bytes.
    void add(int from, int count, Direction direction = Direction::received) {
        for (int n = from; n < from + count; ++n) {
            can_frame f = frame(0x180 + uint32_t(n % 4 + 1), {uint8_t(n & 0xFF), uint8_t(n >> 8), 0, 0, 0, 0, 0, 0});
            rows.add(int64_t(n) * 1000, direction, f);
        }
    }
    int model_rows() const { return gtk_tree_model_iter_n_children(view->model(), nullptr); }
    std::string cell(int row, int column) const {
        GtkTreeIter iter;
        if (!gtk_tree_model_iter_nth_child(view->model(), &iter, nullptr, row)) return "(no row)";
        gchar *text = nullptr;
        gtk_tree_model_get(view->model(), &iter, column, &text, -1);
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }
    // The frame number that row `row` shows, read back from its data column.
    int frame_number(int row) const {
        const std::string data = cell(row, 3);
        if (data.size() < 5) return -1;
        return int(std::stoul(data.substr(0, 2), nullptr, 16) | std::stoul(data.substr(3, 2), nullptr, 16) << 8);
    }

    monitor::FrameHistory rows;
    monitor::FrameDecoder decoder;
    std::unique_ptr<lorvex::BusView> view;
    GtkWidget *window = nullptr;
};

TEST_F(BusViewTest, RowsArriveOnlyWithARefreshAndInOrder) {
    add(0, 10);
    settle();
    EXPECT_EQ(model_rows(), 0);  // nothing until the timer's refresh
    view->refresh();
    settle();
    EXPECT_EQ(view->last_update(), 1);
    ASSERT_EQ(model_rows(), 10);
    for (int r = 0; r < 10; ++r) EXPECT_EQ(frame_number(r), r);
    EXPECT_EQ(cell(0, 1), "Rx");
    EXPECT_EQ(cell(0, 2), "181");
    EXPECT_EQ(cell(0, 4).compare(0, 17, "TPDO1 from node 1"), 0) << cell(0, 4);
}

TEST_F(BusViewTest, AFullRingMovesItsRowsUpInPlaceWithoutAStructuralSignal) {
    add(0, 100);
    view->refresh();
    settle();
    add(100, 30);
    int structural = 0, changed = 0;
    g_signal_connect_swapped(view->model(), "row-deleted", G_CALLBACK(+[](int *n) { ++*n; }), &structural);
    g_signal_connect_swapped(view->model(), "row-inserted", G_CALLBACK(+[](int *n) { ++*n; }), &structural);
    g_signal_connect_swapped(view->model(), "row-changed", G_CALLBACK(+[](int *n) { ++*n; }), &changed);
    view->refresh();
    settle();
    EXPECT_EQ(view->last_update(), 1);
    EXPECT_EQ(structural, 0);
    EXPECT_GT(changed, 0);   // the rows in sight
    EXPECT_LT(changed, 100); // and only those
    ASSERT_EQ(model_rows(), 100);
    EXPECT_EQ(frame_number(0), 30);
    EXPECT_EQ(frame_number(99), 129);
}

TEST_F(BusViewTest, ScrolledUpTheFramesInSightStayAndTheSelectionGoesWithItsFrame) {
    add(0, 100);
    view->refresh();
    settle();
    GtkAdjustment *adj = gtk_tree_view_get_vadjustment(view->tree());
    ASSERT_GT(gtk_adjustment_get_upper(adj), gtk_adjustment_get_page_size(adj) * 2) << "the window is too tall";
    gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj) / 2);
    settle();
    auto top_frame = [&] {
        GtkTreePath *first = nullptr, *last = nullptr;
        if (!gtk_tree_view_get_visible_range(view->tree(), &first, &last)) return -1;
        const int n = frame_number(gtk_tree_path_get_indices(first)[0]);
        gtk_tree_path_free(first);
        gtk_tree_path_free(last);
        return n;
    };
    const int top = top_frame();
    ASSERT_GT(top, 20);
    GtkTreePath *chosen = gtk_tree_path_new_from_indices(top + 2, -1);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(view->tree()), chosen);
    gtk_tree_path_free(chosen);

    add(100, 10);
    view->refresh();
    settle();
    EXPECT_EQ(top_frame(), top);
    GtkTreeModel *model = nullptr;
    GList *selected = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view->tree()), &model);
    ASSERT_EQ(g_list_length(selected), 1u);
    EXPECT_EQ(frame_number(gtk_tree_path_get_indices(static_cast<GtkTreePath *>(selected->data))[0]), top + 2);
    for (GList *l = selected; l; l = l->next) gtk_tree_path_free(static_cast<GtkTreePath *>(l->data));
    g_list_free(selected);
}

class BigBusViewTest : public BusViewTest {
protected:
    BigBusViewTest() : BusViewTest(10000) {}
};

// A history longer than the view's window: the model holds a window of it, which
// follows the newest rows, moves when the engineer scrolls past its top, and goes to
// where a search found its row.
class LongHistoryTest : public BusViewTest {
protected:
    LongHistoryTest() : BusViewTest(3 * lorvex::BusView::kWindowRows) {}
};

TEST_F(LongHistoryTest, TheModelIsAWindowThatFollowsScrollsAndFinds) {
    const int total = int(3 * lorvex::BusView::kWindowRows);
    const int window = int(lorvex::BusView::kWindowRows);
    add(0, total);
    view->refresh();
    settle();
    ASSERT_EQ(model_rows(), window);
    EXPECT_EQ(frame_number(window - 1), (total - 1) & 0xFFFF);  // the newest row last
    // Scrolled to the window's top: the window moves up by half, the row stays in sight.
    GtkAdjustment *adj =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(gtk_widget_get_parent(GTK_WIDGET(view->tree()))));
    gtk_adjustment_set_value(adj, gtk_adjustment_get_value(adj) / 2);  // up a little: not following
    settle();
    ASSERT_FALSE(view->following());
    gtk_adjustment_set_value(adj, 0);
    settle();
    GtkTreePath *first = nullptr, *last = nullptr;
    ASSERT_TRUE(gtk_tree_view_get_visible_range(view->tree(), &first, &last));
    const int top = frame_number(gtk_tree_path_get_indices(first)[0]);
    const int bottom = frame_number(gtk_tree_path_get_indices(last)[0]);
    EXPECT_LE(top, (total - window) & 0xFFFF);
    EXPECT_GE(bottom, (total - window) & 0xFFFF);
    EXPECT_GT(gtk_adjustment_get_value(adj), 0.0);  // rows above it again
    gtk_tree_path_free(first);
    gtk_tree_path_free(last);
    // A search reaches the oldest row, far outside the window.
    view->set_filter(-1, monitor::HistoryFilter().kinds);
    ASSERT_TRUE(view->find("TPDO1 from node 1", true));  // frames 0, 4, 8 ...: the first is frame 0
    GList *selected = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view->tree()), nullptr);
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(frame_number(gtk_tree_path_get_indices(static_cast<GtkTreePath *>(selected->data))[0]), 0);
    g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    EXPECT_EQ(model_rows(), window);
}

TEST_F(BigBusViewTest, AFullBusBetweenTwoRefreshesReloadsTheModelOnce) {
    // A quarter of a second at 9,009 frames per second, then more than the ring holds.
    add(0, 2252);
    view->refresh();
    EXPECT_EQ(view->last_update(), 2);
    EXPECT_EQ(model_rows(), 2252);
    add(2252, 12000);
    view->refresh();
    settle();
    EXPECT_EQ(view->last_update(), 2);
    ASSERT_EQ(model_rows(), 10000);
    EXPECT_EQ(frame_number(0), (14252 - 10000) & 0xFFFF);
    EXPECT_EQ(frame_number(9999), 14251 & 0xFFFF);
    EXPECT_EQ(view->counts_text(), "10,000 of 10,000 rows, 14,252 frames");
}

TEST_F(BusViewTest, TheFilterShowsOneNodeOrOneKindAndWideningShowsTheRowsAgain) {
    add(0, 20);
    view->refresh();
    view->set_filter(2, monitor::HistoryFilter().kinds);
    settle();
    ASSERT_EQ(model_rows(), 5);
    for (int r = 0; r < 5; ++r) EXPECT_EQ(cell(r, 2), "182");
    view->set_filter(-1, monitor::HistoryFilter::bit(monitor::FrameKind::sdo));
    EXPECT_EQ(model_rows(), 0);
    view->set_filter(-1, monitor::HistoryFilter().kinds);
    EXPECT_EQ(model_rows(), 20);

    size_t count = 0;
    const lorvex::KindChoice *choices = lorvex::kind_choices(&count);
    ASSERT_GE(count, 3u);
    EXPECT_EQ(choices[0].kinds, monitor::HistoryFilter().kinds);
    EXPECT_FALSE(choices[1].kinds & monitor::HistoryFilter::bit(monitor::FrameKind::pdo));
}

// A controller error frame as a row: its identifier as candump writes it, its text the
// controller's state, the colour of a frame gone wrong; copied with the error flag; a
// kind of the kind filter of its own. Its row menu offers the copy alone.
TEST_F(BusViewTest, ErrorFramesShowAsTheControllersAndCopyAsCandumpWritesThem) {
    add(0, 1);
    rows.add(1000, Direction::received, frame(0x044, {0, 0x10, 0, 0, 0, 0, 0, 0}), true);
    add(2, 1);
    view->refresh();
    settle();
    ASSERT_EQ(model_rows(), 3);
    EXPECT_EQ(cell(1, 2), "20000044");
    EXPECT_EQ(cell(1, 3), "00 10 00 00 00 00 00 00");
    EXPECT_EQ(cell(1, 4), "Error frame: controller problem: RX error passive; bus-off");
    EXPECT_EQ(cell(1, 5), "#B00000");
    EXPECT_EQ(cell(0, 5), "");

    GtkTreeSelection *selection = gtk_tree_view_get_selection(view->tree());
    GtkTreePath *path = gtk_tree_path_new_from_indices(1, -1);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_path_free(path);
    EXPECT_EQ(view->selected_text(), "(0.001000) can0 20000044#0010000000000000 R\t"
                                     "Error frame: controller problem: RX error passive; bus-off\n");
    const std::string ids_before = monitor::format_id_rules(rows.filter().ids);
    view->run_row_menu_action(3);  // "Hide identifier": not for an error frame
    EXPECT_EQ(monitor::format_id_rules(rows.filter().ids), ids_before);

    size_t count = 0;
    const lorvex::KindChoice *choices = lorvex::kind_choices(&count);
    const lorvex::KindChoice &last = choices[count - 1];
    EXPECT_STREQ(last.label, "Error frames");
    view->set_filter(-1, last.kinds);
    settle();
    ASSERT_EQ(model_rows(), 1);
    EXPECT_EQ(cell(0, 2), "20000044");
    EXPECT_TRUE(choices[0].kinds & monitor::HistoryFilter::bit(monitor::FrameKind::error_frame));
}

TEST_F(BusViewTest, PauseKeepsTheShownRowsAndClearEmptiesThem) {
    add(0, 5);
    view->refresh();
    view->set_paused(true);
    add(5, 5);
    view->refresh();
    EXPECT_EQ(model_rows(), 5);
    EXPECT_NE(view->counts_text().find("paused"), std::string::npos);
    view->set_paused(false);
    add(10, 1);
    view->refresh();
    // The frames went on into the history meanwhile: resuming shows them.
    ASSERT_EQ(model_rows(), 11);
    EXPECT_EQ(frame_number(5), 5);
    EXPECT_EQ(frame_number(10), 10);
    view->clear();
    EXPECT_EQ(model_rows(), 0);
    // The pause button is the same state as set_paused.
    GtkWidget *pause = lorvex::find_buttons(view->widget(), "Pause").at(0);
    gtk_button_clicked(GTK_BUTTON(pause));
    EXPECT_TRUE(rows.paused());
}

// Paused on a full ring while the bus goes on: the rows stay in their places, those the
// ring overwrote read as such (never as the newer frames in their slots), and the
// counts say how many; copying, saving and searching see only the rows still held.
TEST_F(BusViewTest, APausedViewNamesTheRowsTheRingOverwroteAndUsesOnlyTheOthers) {
    add(0, 100);
    view->refresh();
    settle();
    const std::string text_of_5 = cell(5, 4);
    const std::string text_of_40 = cell(40, 4);
    view->set_paused(true);
    add(100, 30);  // frames 100..129 take the slots of frames 0..29
    view->refresh();
    settle();
    ASSERT_EQ(model_rows(), 100);
    EXPECT_EQ(cell(29, 4), monitor::FrameHistory::kOverwrittenText);
    EXPECT_EQ(cell(29, 3), "") << "no frame's data";
    EXPECT_EQ(cell(29, 2), "");
    for (int r = 30; r < 100; ++r) ASSERT_EQ(frame_number(r), r);
    EXPECT_NE(view->counts_text().find("70 of 70 rows, 130 frames; paused, the oldest 30 overwritten"),
              std::string::npos)
        << view->counts_text();

    GtkTreeSelection *selection = gtk_tree_view_get_selection(view->tree());
    GtkTreePath *from = gtk_tree_path_new_from_indices(28, -1), *to = gtk_tree_path_new_from_indices(31, -1);
    gtk_tree_selection_select_range(selection, from, to);
    gtk_tree_path_free(from);
    gtk_tree_path_free(to);
    const std::string copied = view->selected_text();
    EXPECT_EQ(copied.rfind("(0.030000) can0 183#1E00000000000000 R\t", 0), 0u) << copied;
    EXPECT_NE(copied.find("\n(0.031000) can0 184#1F00000000000000 R\t"), std::string::npos) << copied;
    EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 2) << copied;

    TempDir tmp;
    std::string error;
    ASSERT_TRUE(view->save_candump(tmp.file("paused.log"), &error)) << error;
    std::ifstream in(tmp.file("paused.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 70u);
    for (int n = 30; n < 100; ++n) {
        char want[64];
        std::snprintf(want, sizeof want, "(0.%06d) can0 %03X#%02X00000000000000 R", n * 1000, 0x180 + n % 4 + 1, n);
        ASSERT_EQ(lines[size_t(n - 30)], want);
    }

    EXPECT_FALSE(view->find(text_of_5, true)) << "an overwritten row is not found";
    EXPECT_FALSE(view->find(monitor::FrameHistory::kOverwrittenText, true));
    ASSERT_TRUE(view->find(text_of_40, false));
    EXPECT_EQ(frame_number(40), 40);

    // Resumed: the overwritten rows go, the frames of the pause follow.
    view->set_paused(false);
    view->refresh();
    settle();
    ASSERT_EQ(model_rows(), 100);
    EXPECT_EQ(frame_number(0), 30);
    EXPECT_EQ(frame_number(99), 129);
    EXPECT_EQ(view->counts_text().find("overwritten"), std::string::npos) << view->counts_text();
}

// Following is a state of its own: a resize keeps it, scrolling up or selecting stops
// it, the Follow toggle resumes it; the counts fit a narrow pane.
TEST_F(BusViewTest, FollowingSurvivesAResizeStopsOnScrollingUpOrSelectingAndResumes) {
    GtkAdjustment *adj =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(gtk_widget_get_parent(GTK_WIDGET(view->tree()))));
    const auto at_end = [&] {
        return testing::AssertionResult(gtk_adjustment_get_value(adj) + gtk_adjustment_get_page_size(adj) >=
                                        gtk_adjustment_get_upper(adj) - 1)
               << "value " << gtk_adjustment_get_value(adj) << " page " << gtk_adjustment_get_page_size(adj)
               << " upper " << gtk_adjustment_get_upper(adj);
    };
    add(0, 80);
    view->refresh();
    settle();
    ASSERT_TRUE(view->following());
    EXPECT_TRUE(at_end());
    // The pane made smaller, then frames: the newest row stays in sight.
    gtk_window_resize(GTK_WINDOW(window), 900, 250);
    settle();
    add(80, 10);
    view->refresh();
    settle();
    EXPECT_TRUE(view->following());
    EXPECT_TRUE(at_end());
    // Scrolled up: following stops, the rows in sight stay.
    gtk_adjustment_set_value(adj, 0);
    settle();
    EXPECT_FALSE(view->following());
    GtkWidget *follow = lorvex::find_buttons(view->widget(), "Follow").at(0);
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(follow)));
    add(90, 5);
    view->refresh();
    settle();
    EXPECT_EQ(gtk_adjustment_get_value(adj), 0.0);
    // The toggle resumes it.
    gtk_button_clicked(GTK_BUTTON(follow));
    settle();
    EXPECT_TRUE(view->following());
    EXPECT_TRUE(at_end());
    // Selecting a row stops it.
    GtkTreePath *path = gtk_tree_path_new_from_indices(3, -1);
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(view->tree()), path);
    gtk_tree_path_free(path);
    EXPECT_FALSE(view->following());
}

// The rows area as drawn now, read back from an offscreen snapshot of the tree view.
std::vector<guchar> snapshot(GtkWidget *tree, int *width, int *height) {
    GdkPixmap *pixmap = gtk_widget_get_snapshot(tree, nullptr);
    if (pixmap == nullptr) return {};
    gdk_drawable_get_size(pixmap, width, height);
    GdkPixbuf *pixbuf = gdk_pixbuf_get_from_drawable(nullptr, pixmap, nullptr, 0, 0, 0, 0, *width, *height);
    g_object_unref(pixmap);
    if (pixbuf == nullptr) return {};
    std::vector<guchar> pixels;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int row_bytes = *width * gdk_pixbuf_get_n_channels(pixbuf);
    const guchar *data = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < *height; ++y) pixels.insert(pixels.end(), data + y * stride, data + y * stride + row_bytes);
    g_object_unref(pixbuf);
    return pixels;
}

// The view draws its rows itself, in one pass; they look as GTK's tree view draws them
// cell by cell: the ruled rows, the texts and their colours (sent, emergency,
// malformed), a selected row, the focus line of the cursor row, a scrolled view.
TEST_F(BusViewTest, RowsDrawnInOnePassLookAsTheTreeViewDrawsThem) {
    add(0, 3);
    add(3, 2, Direction::sent);
    rows.add(5000, Direction::received, frame(0x081, {0x10, 0x81, 0x11, 0, 0, 0, 0, 0}));  // emergency
    rows.add(6000, Direction::received, frame(0x701, {}));  // a heartbeat without its byte
    rows.add(7000, Direction::received, frame(0x18FF1234, {1, 2, 3}, CAN_FLAG_EXTENDED));
    add(8, 40);
    view->refresh();
    settle();
    GtkWidget *tree = GTK_WIDGET(view->tree());
    GtkTreeSelection *selection = gtk_tree_view_get_selection(view->tree());
    const auto compare = [&](const char *what) {
        int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
        view->set_own_row_drawing(true);
        const uint64_t draws = view->own_row_draws();
        const std::vector<guchar> own = snapshot(tree, &w1, &h1);
        EXPECT_GT(view->own_row_draws(), draws) << what;
        view->set_own_row_drawing(false);
        const std::vector<guchar> gtk = snapshot(tree, &w2, &h2);
        view->set_own_row_drawing(true);
        ASSERT_FALSE(own.empty()) << what;
        ASSERT_EQ(w1, w2) << what;
        ASSERT_EQ(h1, h2) << what;
        size_t differ = 0, first = own.size();
        for (size_t i = 0; i < own.size(); ++i) {
            if (own[i] != gtk[i]) {
                ++differ;
                first = std::min(first, i);
            }
        }
        EXPECT_EQ(differ, 0u) << what << ": first at pixel row " << (first / 3) / size_t(w1) << ", column "
                              << (first / 3) % size_t(w1);
    };
    // Scrolled to the top: the rows of every colour in sight.
    view->set_following(false);
    GtkTreePath *top = gtk_tree_path_new_from_indices(0, -1);
    gtk_tree_view_scroll_to_cell(view->tree(), top, nullptr, TRUE, 0, 0);
    settle();
    compare("top");
    gtk_tree_path_free(top);
    GtkTreePath *second = gtk_tree_path_new_from_indices(3, -1);
    gtk_tree_selection_select_path(selection, second);
    settle();
    compare("a sent row selected");
    // The window as the window manager would focus it (Xvfb has none).
    GdkEvent *focus = gdk_event_new(GDK_FOCUS_CHANGE);
    focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    focus->focus_change.in = TRUE;
    gtk_widget_send_focus_change(window, focus);
    gdk_event_free(focus);
    gtk_widget_grab_focus(tree);
    gtk_tree_view_set_cursor(view->tree(), second, nullptr, FALSE);
    settle();
    ASSERT_TRUE(gtk_widget_has_focus(tree));
    compare("focused, with the cursor on the selected row");
    gtk_tree_path_free(second);
    // Scrolled by a part of a row, down the view.
    GtkAdjustment *adj =
        gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(gtk_widget_get_parent(GTK_WIDGET(view->tree()))));
    gtk_adjustment_set_value(adj, gtk_adjustment_get_value(adj) + 37);
    settle();
    compare("scrolled");
}

// The plain cell's size is what it draws: its text's ink ends within the width it asks
// for, near its end, and that width is what pango gives the same text in the same font
// (ASCII from the glyph table, other characters through cairo's own text path).
TEST(PlainCell, AsksForTheWidthItDrawsAndPangoGives) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget *tree = gtk_tree_view_new();
    gtk_container_add(GTK_CONTAINER(window), tree);
    gtk_widget_realize(tree);
    const struct {
        const char *text;
        bool monospace;
    } cases[] = {
        {"Operational", false},
        {"17:32:10.123", false},
        {"0x3380 voltage: output voltage; reg 0x05 at 17:32:10", false},
        {"18FF1234", true},
        {"40 18 10 01 00 00 00 00", true},
        {"Temp. 25 \xC2\xB0""C", false},  // not in the glyph table
    };
    for (const auto &c : cases) {
        GtkCellRenderer *cell = lorvex::plain_cell_new();
        g_object_ref_sink(cell);
        if (c.monospace) g_object_set(cell, "family", "Monospace", nullptr);
        g_object_set(cell, "text", c.text, "foreground", "#000000", nullptr);
        gint width = 0, height = 0;
        gtk_cell_renderer_get_size(cell, tree, nullptr, nullptr, nullptr, &width, &height);
        const int text_width = lorvex::plain_cell_text_width(cell, tree, c.text);
        gint xpad = 0, ypad = 0;
        gtk_cell_renderer_get_padding(cell, &xpad, &ypad);
        EXPECT_EQ(width, text_width + 2 * xpad) << c.text;
        // Pango's width of the text in the cell's font.
        PangoLayout *layout = gtk_widget_create_pango_layout(tree, c.text);
        if (c.monospace) {
            PangoFontDescription *font = pango_font_description_copy(gtk_widget_get_style(tree)->font_desc);
            pango_font_description_set_family(font, "Monospace");
            pango_layout_set_font_description(layout, font);
            pango_font_description_free(font);
        }
        int pango_width = 0, pango_height = 0;
        pango_layout_get_pixel_size(layout, &pango_width, &pango_height);
        g_object_unref(layout);
        EXPECT_NEAR(text_width, pango_width, 2 + pango_width / 50) << c.text;
        EXPECT_EQ(height, pango_height + 2 * ypad) << c.text;
        // Drawn on white: the ink ends inside the asked width, at most a few pixels short.
        const int w = width + 40, h = height + 10;
        GdkPixmap *pixmap = gdk_pixmap_new(gtk_widget_get_window(tree), w, h, -1);
        cairo_t *cr = gdk_cairo_create(pixmap);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_destroy(cr);
        GdkRectangle area = {0, 0, width, height};
        GdkRectangle wide = {0, 0, w, h};  // the cell may draw past its width: it must not
        gtk_cell_renderer_render(cell, pixmap, tree, &area, &wide, &wide, GtkCellRendererState(0));
        GdkPixbuf *pixbuf = gdk_pixbuf_get_from_drawable(nullptr, pixmap, nullptr, 0, 0, 0, 0, w, h);
        int right = -1;
        const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
        const guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const guchar *p = pixels + y * stride + x * channels;
                if (p[0] < 160 && p[1] < 160 && p[2] < 160) right = std::max(right, x);
            }
        }
        g_object_unref(pixbuf);
        g_object_unref(pixmap);
        EXPECT_LT(right, xpad + text_width + 1) << c.text;
        EXPECT_GE(right, xpad + text_width - 4) << c.text;
        g_object_unref(cell);
    }
    gtk_widget_destroy(window);
}

TEST_F(BusViewTest, TheCountsFitEveryPaneWidth) {
    add(0, 100);
    view->refresh();
    for (int width : {900, 300, 120, 60}) {
        gtk_widget_set_size_request(view->widget(), width, -1);
        gtk_window_resize(GTK_WINDOW(window), 1, 400);
        settle();
        GtkWidget *counts = nullptr;
        // The counts: the label alone on its line (inside the boxes of that line),
        // below the two bars.
        GList *children = gtk_container_get_children(GTK_CONTAINER(view->widget()));
        GList *line = g_list_nth(children, 2);
        ASSERT_NE(line, nullptr);
        GtkWidget *inner = GTK_WIDGET(line->data);
        while (counts == nullptr && GTK_IS_CONTAINER(inner)) {
            GList *inside = gtk_container_get_children(GTK_CONTAINER(inner));
            inner = inside != nullptr && inside->next == nullptr ? GTK_WIDGET(inside->data) : nullptr;
            if (inner != nullptr && GTK_IS_LABEL(inner)) counts = inner;
            g_list_free(inside);
        }
        g_list_free(children);
        ASSERT_NE(counts, nullptr) << width;
        const std::string text = gtk_label_get_text(GTK_LABEL(counts));
        PangoLayout *layout = gtk_widget_create_pango_layout(counts, text.c_str());
        int text_width = 0;
        pango_layout_get_pixel_size(layout, &text_width, nullptr);
        g_object_unref(layout);
        GtkAllocation a;
        gtk_widget_get_allocation(counts, &a);
        EXPECT_LE(text_width, a.width) << width << ": " << text;
        EXPECT_EQ(text.rfind("100", 0), 0u) << text;  // the shown rows, at least
        if (width == 900) {
            EXPECT_EQ(text, "100 of 100 rows, 100 frames");
        }
    }
}

TEST_F(BusViewTest, SavesTheShownRowsAsACandumpLogAndNamesAFileItCannotWrite) {
    add(0, 4);
    add(4, 1, Direction::sent);
    view->refresh();
    view->set_filter(1, monitor::HistoryFilter().kinds);  // frames 0 and 4
    TempDir tmp;
    std::string error;
    ASSERT_TRUE(view->save_candump(tmp.file("shown.log"), &error)) << error;
    std::ifstream in(tmp.file("shown.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "(0.000000) can0 181#0000000000000000 R");
    EXPECT_EQ(lines[1], "(0.004000) can0 181#0400000000000000 T");
    EXPECT_FALSE(view->save_candump("/nonexistent/dir/x.log", &error));
    EXPECT_NE(error.find("/nonexistent/dir/x.log"), std::string::npos);
}

// Copied rows are two columns parted by a tab: a candump line that the log reader takes
// back as the same frame, direction and time, and the row's decoded text.
TEST_F(BusViewTest, CopiedRowsAreACandumpLineAndTheDecodedTextAfterATab) {
    const struct {
        int64_t time_us;
        Direction direction;
        can_frame frame;
        const char *line;
    } cases[] = {
        {1702900000123456, Direction::received, frame(0x701, {0x00}), "(1702900000.123456) can0 701#00 R"},
        {1702900000200000, Direction::sent, frame(0x605, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}),
         "(1702900000.200000) can0 605#4018100100000000 T"},
        {1702900001000001, Direction::received, frame(0x18FF1234, {0xDE, 0xAD}, CAN_FLAG_EXTENDED),
         "(1702900001.000001) can0 18FF1234#DEAD R"},
        {1702900002000000, Direction::received, frame(0x181, {}, CAN_FLAG_REMOTE, 8), "(1702900002.000000) can0 181#R8 R"},
        {1702900003000000, Direction::received, frame(0x000, {}), "(1702900003.000000) can0 000# R"},
    };
    for (const auto &c : cases) rows.add(c.time_us, c.direction, c.frame);
    view->refresh();
    settle();
    EXPECT_EQ(view->selected_text(), "");
    EXPECT_FALSE(view->copy_selected());
    gtk_tree_selection_select_all(gtk_tree_view_get_selection(view->tree()));

    const std::string text = view->selected_text();
    std::vector<std::string> lines;
    for (size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1) lines.push_back(text.substr(a, b - a));
    ASSERT_EQ(lines.size(), std::size(cases)) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto &c = cases[i];
        const size_t tab = lines[i].find('\t');
        ASSERT_NE(tab, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].find('\t', tab + 1), std::string::npos) << "one tab, two columns: " << lines[i];
        const std::string line = lines[i].substr(0, tab);
        EXPECT_EQ(line, c.line);
        ferro::LogRecord record;
        std::string reason;
        ASSERT_EQ(ferro::parse_candump_line(line, &record, &reason), ferro::LineKind::frame) << line << ": " << reason;
        EXPECT_EQ(record.time_us, c.time_us) << line;
        EXPECT_EQ(record.direction,
                  c.direction == Direction::sent ? ferro::Direction::transmitted : ferro::Direction::received)
            << line;
        EXPECT_EQ(record.frame.identifier, c.frame.identifier) << line;
        EXPECT_EQ(record.frame.flags, c.frame.flags) << line;
        EXPECT_EQ(record.frame.length, c.frame.length) << line;
        EXPECT_EQ(std::memcmp(record.frame.data, c.frame.data, c.frame.length), 0) << line;
        // The decoded column as the view shows it.
        EXPECT_EQ(lines[i].substr(tab + 1), cell(int(i), 4)) << line;
        EXPECT_FALSE(lines[i].substr(tab + 1).empty()) << line;
    }
    EXPECT_TRUE(view->copy_selected());
    gchar *copied = gtk_clipboard_wait_for_text(gtk_widget_get_clipboard(GTK_WIDGET(view->tree()), GDK_SELECTION_CLIPBOARD));
    EXPECT_EQ(copied ? std::string(copied) : std::string(), text);
    g_free(copied);
}

TEST(BusViewCells, IdentifierAndDataAsCandumpWritesThem) {
    EXPECT_EQ(lorvex::row_identifier_text(frame(0x601, {})), "601");
    EXPECT_EQ(lorvex::row_identifier_text(frame(0x18FF1234, {}, CAN_FLAG_EXTENDED)), "18FF1234");
    EXPECT_EQ(lorvex::row_data_text(frame(0x601, {0x40, 0x18, 0x10, 0x01})), "40 18 10 01");
    EXPECT_EQ(lorvex::row_data_text(frame(0x701, {0, 0}, CAN_FLAG_REMOTE)), "remote, length 2");
    EXPECT_EQ(lorvex::row_time_text(1797600000123456).substr(8), ".123");
}

// ---- the search in slices ----
//
// 20,000 frames, each with its number in its first two data bytes: "LL HH 00" in the
// decoded text names one frame. Slices of at most 1,000 rows make a search of the whole
// history take twenty of them, whatever the machine's speed.
class SearchTest : public BusViewTest {
protected:
    static constexpr int kFrames = 20000;
    static_assert(kFrames <= lorvex::BusView::kWindowRows, "model row n shows frame n");
    SearchTest() : BusViewTest(kFrames) {}
    void SetUp() override {
        BusViewTest::SetUp();
        add(0, kFrames);
        view->refresh();
        settle();
        view->set_search_slice_rows(1000);
    }
    static std::string needle(int n) {
        char text[16];
        std::snprintf(text, sizeof text, "%02X %02X 00", n & 0xFF, (n >> 8) & 0xFF);
        return text;
    }
    // Lets the main loop run the search's slices until it has run `slices` of them or
    // ended; false if it is still running after that. Bounded by time rather than by a
    // count of iterations, which a loaded machine can use up before a slice is due.
    bool run_until(uint64_t slices) {
        const gint64 give_up = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (view->searching() && view->search_slices() < slices && g_get_monotonic_time() < give_up) {
            gtk_main_iteration_do(FALSE);
        }
        return !view->searching();
    }
    bool run_to_end() { return run_until(UINT64_MAX); }
    // The frame number of the selected row; -1 for none.
    int selected_frame() {
        GList *selected = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view->tree()), nullptr);
        if (selected == nullptr) return -1;
        const int n = frame_number(gtk_tree_path_get_indices(static_cast<GtkTreePath *>(selected->data))[0]);
        g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
        return n;
    }
    void select_frame(int n) {
        GtkTreeSelection *selection = gtk_tree_view_get_selection(view->tree());
        gtk_tree_selection_unselect_all(selection);
        ASSERT_LT(n, model_rows());
        ASSERT_EQ(frame_number(n), n);
        GtkTreePath *path = gtk_tree_path_new_from_indices(n, -1);
        gtk_tree_selection_select_path(selection, path);
        gtk_tree_path_free(path);
    }
    GdkCursor *pointer() { return gdk_window_get_cursor(gtk_widget_get_window(window)); }
};

TEST_F(SearchTest, FindsTheRightRowNextAndPreviousInSlicesWhileTheMainLoopGoesOn) {
    ASSERT_NE(cell(kFrames - 1, 4).find(needle(kFrames - 1)), std::string::npos) << cell(kFrames - 1, 4);
    struct Case {
        const char *what;
        int selected;  // -1: none
        std::string text;
        bool forward;
        int expected;
        uint64_t min_slices;
        const char *note;
    };
    const Case cases[] = {
        {"next from no selection, far down", -1, needle(15000), true, 15000, 15, ""},
        {"previous from no selection, far up", -1, needle(3000), false, 3000, 17, ""},
        {"next from a row below it: on from the top", 16000, needle(15000), true, 15000, 19,
         "search went on from the top"},
        {"previous from a row above it: on from the bottom", 2000, needle(3000), false, 3000, 19,
         "search went on from the bottom"},
        {"next of many: the row after the selection", 100, "from node 2", true, 101, 1, ""},
        {"previous of many: the row before the selection", 100, "from node 2", false, 97, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.selected >= 0) {
            select_frame(c.selected);
        } else {
            gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view->tree()));
        }
        // A timer as the panel's tick, every millisecond.
        int ticks = 0;
        const guint tick = g_timeout_add(1, +[](gpointer n) -> gboolean {
            ++*static_cast<int *>(n);
            return G_SOURCE_CONTINUE;
        }, &ticks);
        const gint64 began = g_get_monotonic_time();
        view->start_search(c.text, c.forward);
        ASSERT_TRUE(view->searching());
        EXPECT_NE(pointer(), nullptr);  // the busy pointer
        if (c.min_slices > 1) {
            ASSERT_FALSE(run_until(3));
            EXPECT_EQ(view->message().rfind("Searching...", 0), 0u) << view->message();
        }
        ASSERT_TRUE(run_to_end());
        g_source_remove(tick);
        // The timer went on between the slices (a search that ends in its first slice
        // leaves the main loop no turn between two).
        if (view->search_slices() > 1 && g_get_monotonic_time() - began >= 5000) {
            EXPECT_GT(ticks, 0);
        }
        EXPECT_TRUE(view->search_found());
        EXPECT_GE(view->search_slices(), c.min_slices);
        EXPECT_EQ(selected_frame(), c.expected);
        EXPECT_EQ(view->message(), c.note);
        EXPECT_EQ(pointer(), nullptr);
    }
    // The synchronous form finds the same row.
    gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view->tree()));
    EXPECT_TRUE(view->find(needle(15000), true));
    EXPECT_EQ(selected_frame(), 15000);
    EXPECT_FALSE(view->find("no such text", true));
    EXPECT_EQ(view->message(), "no shown row contains \"no such text\"");
    ASSERT_TRUE(view->find(needle(15000), true));
    EXPECT_FALSE(view->find("", true));  // nothing to search for: no hit of the search before
    EXPECT_EQ(view->message(), "type the text to search for");
    EXPECT_EQ(selected_frame(), 15000);
}

TEST_F(SearchTest, EscapeStopsASearchAndANewSearchReplacesTheRunningOne) {
    view->start_search(needle(15000), true);
    ASSERT_FALSE(run_until(3));
    // Escape in the search entry, as the engineer presses it: into the window's queue
    // of events while the search runs, handled between two of its slices.
    view->focus_search();
    GdkEvent *event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.keyval = GDK_Escape;
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_put(event);
    gdk_event_free(event);
    ASSERT_TRUE(run_to_end());
    EXPECT_FALSE(view->search_found());
    EXPECT_EQ(view->message(), "search stopped");
    EXPECT_EQ(pointer(), nullptr);
    const uint64_t slices = view->search_slices();
    settle();
    EXPECT_EQ(view->search_slices(), slices);  // no slice after the stop
    EXPECT_EQ(selected_frame(), -1);

    // A second search while the first runs: only the second one's row is selected.
    view->start_search(needle(15000), true);
    ASSERT_FALSE(run_until(3));
    view->start_search(needle(7000), true);
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(selected_frame(), 7000);
    settle();
    EXPECT_EQ(selected_frame(), 7000);
}

TEST_F(SearchTest, ClearingTheRowsStopsTheSearchAndAHistoryClearedUnderItStartsItAgain) {
    view->start_search(needle(15000), true);
    ASSERT_FALSE(run_until(3));
    view->clear();
    EXPECT_FALSE(view->searching());
    EXPECT_EQ(view->message(), "search stopped: the rows were cleared");
    EXPECT_EQ(model_rows(), 0);
    EXPECT_EQ(pointer(), nullptr);

    // Cleared behind the view's back (a log opened into the history), and other frames
    // put in: the search starts again on them.
    add(0, kFrames);
    view->refresh();
    view->start_search(needle(12000), true);
    ASSERT_FALSE(run_until(3));
    rows.clear();
    add(40000, 5000);
    view->refresh();
    ASSERT_TRUE(run_to_end());
    EXPECT_FALSE(view->search_found());
    view->start_search(needle(44000), false);
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(selected_frame(), 44000);
}

TEST_F(SearchTest, AFilterChangedDuringTheSearchSearchesTheRowsItShows) {
    // Frame 15000 is of node 1 (n % 4 + 1). The last case widens the filter once the
    // search has gone past the frame's place: it is searched for again from the start.
    struct Case {
        int node_before, node_after;
        uint64_t slices_before;
        bool found;
    };
    for (const Case &c : {Case{-1, 1, 3, true}, Case{-1, 2, 3, false}, Case{2, -1, 4, true}}) {
        SCOPED_TRACE(std::to_string(c.node_before) + " to " + std::to_string(c.node_after));
        view->set_filter(c.node_before, monitor::HistoryFilter().kinds);
        gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view->tree()));
        view->start_search(needle(15000), true);
        ASSERT_FALSE(run_until(c.slices_before));
        view->set_filter(c.node_after, monitor::HistoryFilter().kinds);
        ASSERT_TRUE(run_to_end());
        EXPECT_EQ(view->search_found(), c.found);
        EXPECT_EQ(selected_frame(), c.found ? 15000 : -1);
    }
}

TEST_F(SearchTest, RowsThatLeaveTheRingDuringTheSearchAreNeverRead) {
    // Forward to a row that stays: found where it is now. Backward to a row that left:
    // the search goes on from the newest rows and finds none.
    struct Case {
        int wanted;
        bool forward;
        bool found;
    };
    for (const Case &c : {Case{19000, true, true}, Case{5000, false, false}}) {
        SCOPED_TRACE(c.wanted);
        view->clear();
        add(0, kFrames);
        view->refresh();
        view->start_search(needle(c.wanted), c.forward);
        ASSERT_FALSE(run_until(3));
        add(kFrames, 10000);  // frames 0 to 9,999 leave the ring
        view->refresh();
        ASSERT_TRUE(run_to_end());
        EXPECT_EQ(view->search_found(), c.found);
        EXPECT_EQ(selected_frame(), c.found ? c.wanted : -1);
    }
}

// ---- the columns ----

TEST_F(BusViewTest, HiddenColumnsLeaveTheTreeViewAndOneAlwaysStays) {
    add(0, 3);
    view->refresh();
    settle();
    using Column = lorvex::BusView::Column;
    // The x of the identifier's cells.
    const auto id_x = [&] {
        GdkRectangle area;
        GtkTreePath *path = gtk_tree_path_new_from_indices(0, -1);
        gtk_tree_view_get_cell_area(view->tree(), path, view->tree_column(Column::identifier), &area);
        gtk_tree_path_free(path);
        return area.x;
    };
    const int shown_x = id_x();
    ASSERT_GT(shown_x, 0);
    ASSERT_TRUE(view->set_column_shown(Column::time, false));
    settle();
    EXPECT_FALSE(gtk_tree_view_column_get_visible(view->tree_column(Column::time)));
    EXPECT_LT(id_x(), shown_x);
    EXPECT_EQ(view->columns_text(), "direction,identifier,data,decoded");
    ASSERT_TRUE(view->set_column_shown(Column::time, true));
    settle();
    EXPECT_EQ(id_x(), shown_x);

    int changes = 0;
    view->set_on_columns_changed([&] { ++changes; });
    for (Column c : {Column::time, Column::direction, Column::data, Column::decoded})
        ASSERT_TRUE(view->set_column_shown(c, false));
    EXPECT_EQ(changes, 4);
    EXPECT_FALSE(view->set_column_shown(Column::identifier, false));
    EXPECT_TRUE(view->column_shown(Column::identifier));
    EXPECT_EQ(view->message(), "one column stays shown");
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(view->columns_text(), "identifier");
    view->set_on_columns_changed(nullptr);
}

TEST_F(BusViewTest, ARightClickOnAHeaderOffersTheColumns) {
    using Column = lorvex::BusView::Column;
    GtkWidget *header = gtk_widget_get_ancestor(gtk_tree_view_column_get_widget(view->tree_column(Column::data)),
                                                GTK_TYPE_BUTTON);
    ASSERT_NE(header, nullptr);
    GdkEvent *event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(header)));
    event->button.button = 3;
    event->button.time = GDK_CURRENT_TIME;
    gtk_widget_event(header, event);
    gdk_event_free(event);
    settle();
    // The menu that popped up: a check item per column, all checked.
    GtkWidget *menu = nullptr;
    GList *toplevels = gtk_window_list_toplevels();
    for (GList *l = toplevels; l != nullptr; l = l->next) {
        GtkWidget *child = gtk_bin_get_child(GTK_BIN(l->data));
        if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) menu = child;
    }
    g_list_free(toplevels);
    ASSERT_NE(menu, nullptr);
    std::vector<GtkWidget *> items = lorvex::find_by_type(menu, GTK_TYPE_CHECK_MENU_ITEM);
    ASSERT_EQ(items.size(), size_t(lorvex::BusView::kColumns));
    for (GtkWidget *item : items) EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    EXPECT_EQ(lorvex::label_text(items[3]), "Data");
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), items[3], TRUE);
    settle();
    EXPECT_FALSE(view->column_shown(Column::data));
    EXPECT_EQ(view->columns_text(), "time,direction,identifier,decoded");
}

TEST_F(BusViewTest, StoredColumnsAreReadBackAndABadTextShowsThemAll) {
    struct Case {
        const char *stored;
        bool good;
        const char *shown;
    };
    const Case cases[] = {
        {"", true, "time,direction,identifier,data,decoded"},  // a session from before
        {"identifier,decoded", true, "identifier,decoded"},
        {" data , time ", true, "time,data"},
        {"decoded,decoded", true, "decoded"},
        {"time,colour", false, "time,direction,identifier,data,decoded"},
        {",", false, "time,direction,identifier,data,decoded"},
        {"Time", false, "time,direction,identifier,data,decoded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        view->restore_columns("data");  // something else first
        std::string error;
        EXPECT_EQ(view->restore_columns(c.stored, &error), c.good);
        EXPECT_EQ(view->columns_text(), c.shown);
        if (!c.good) {
            EXPECT_EQ(error.rfind(std::string("bus view columns \"") + c.stored + "\": ", 0), 0u) << error;
            EXPECT_NE(error.find("all shown"), std::string::npos) << error;
        }
    }
}

}  // namespace
