// The panes around the panel when nothing happens: a refresh with no new frame and no
// text due to change sets no label and no cell and queues no redraw of the chart; the
// "last heard" text moves in whole steps; the hint knows when it can change by time
// alone; a hidden bus view keeps no rows while the node table goes on.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/monitor/bus_monitor.h"
#include "platform/lorvex/workbench/bus_view.h"
#include "platform/lorvex/workbench/node_list_view.h"
#include "platform/lorvex/workbench/plot_view.h"
#include "tests/fixtures/test_frames.h"

namespace {

constexpr int64_t kS = 1000000;
constexpr int64_t kT0 = 1700000000 * kS;  // a time of day on the epoch scale

using tesk_test::frame;

// Handles what is pending, after a round trip to the X server each time, so that an
// expose the server has still to send (a loaded machine) is counted where it belongs.
void settle() {
    for (int round = 0; round < 3; ++round) {
        gdk_display_sync(gdk_display_get_default());
        for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    }
}

// A widget in a shown window of the given size. The tests count what is painted, so the
// window lies off the screen, at a place of its own: on the X server that the tests
// share, another test's window mapped over it (they all open at the corner) would make
// the server send exposes of its own. GTK paints what the widgets invalidate there all
// the same.
struct Shown {
    GtkWidget *window;
    Shown(GtkWidget *child, int width, int height) {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        const int place = int(getpid() % 900);
        gtk_window_move(GTK_WINDOW(window), -2000 - (place % 30) * 1000, -2000 - (place / 30) * 1000);
        gtk_container_add(GTK_CONTAINER(window), child);
        gtk_widget_show(window);
        settle();
    }
    ~Shown() { gtk_widget_destroy(window); }
};

TEST(AgoText, StepsInWholeSecondsMinutesAndHoursAndKnowsItsNextChange) {
    const struct {
        int64_t age_us;
        const char *text;
        int64_t due_after_us;  // from the time heard
    } cases[] = {
        {0, "< 1 s ago", 1 * kS},
        {999999, "< 1 s ago", 1 * kS},
        {1 * kS, "1 s ago", 2 * kS},
        {59 * kS + 500000, "59 s ago", 60 * kS},
        {119 * kS + 999999, "119 s ago", 120 * kS},
        {120 * kS, "2 min ago", 180 * kS},
        {7199 * kS, "119 min ago", 7200 * kS},
        {7200 * kS, "2 h ago", 3 * 3600 * kS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(lorvex::ago_text(kT0, kT0 + c.age_us), c.text) << c.age_us;
        const int64_t due = lorvex::ago_text_due(kT0, kT0 + c.age_us);
        EXPECT_EQ(due, kT0 + c.due_after_us) << c.age_us;
        // Up to the due time the text stays; at it, it changes.
        EXPECT_EQ(lorvex::ago_text(kT0, due - 1), c.text) << c.age_us;
        EXPECT_NE(lorvex::ago_text(kT0, due), c.text) << c.age_us;
    }
}

TEST(NodeListIdle, SetsOnlyTheCellsWhoseTextChanged) {
    monitor::NodeTable table(kT0);
    lorvex::NodeListView list(table);
    Shown shown(list.widget(), 600, 200);
    table.observe(frame(0x705, {0x05}), monitor::Direction::received, kT0);  // heartbeat, operational

    list.refresh(kT0 + 100000);
    const uint64_t first = list.cells_set();
    EXPECT_EQ(first, 4u);  // state, last heard, heard from, frames; no emergency
    list.refresh(kT0 + 600000);  // nothing heard, "< 1 s ago" still
    EXPECT_EQ(list.cells_set(), first);
    list.refresh(kT0 + 1 * kS + 1);  // "1 s ago": that cell only
    EXPECT_EQ(list.cells_set(), first + 1);
    // Heard again: "< 1 s ago" and the frame count; state and kind stay.
    table.observe(frame(0x705, {0x05}), monitor::Direction::received, kT0 + 1200000);
    list.refresh(kT0 + 1300000);
    EXPECT_EQ(list.cells_set(), first + 3);
    list.refresh(kT0 + 1400000);
    EXPECT_EQ(list.cells_set(), first + 3);
}

// The state column of the first row (column 1 of the list's model).
std::string first_state(lorvex::NodeListView &list) {
    GtkTreeIter iter;
    if (!gtk_tree_model_get_iter_first(list.model(), &iter)) return "(no row)";
    gchar *text = nullptr;
    gtk_tree_model_get(list.model(), &iter, 1, &text, -1);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// The frame count column of the first row (column 4 of the list's model).
std::string first_frames(lorvex::NodeListView &list) {
    GtkTreeIter iter;
    if (!gtk_tree_model_get_iter_first(list.model(), &iter)) return "(no row)";
    gchar *text = nullptr;
    gtk_tree_model_get(list.model(), &iter, 4, &text, -1);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

TEST(NodeListIdle, AFrameCountThatChangesAtEveryRefreshIsSetOnceASecondAndEndsOnTheLastCount) {
    monitor::NodeTable table(kT0);
    lorvex::NodeListView list(table);
    Shown shown(list.widget(), 600, 200);
    const int64_t step = 250000;  // the refresh period
    int frames = 0;
    const auto hear = [&](int64_t t) {
        table.observe(frame(0x181, {1, 2}), monitor::Direction::received, t);
        ++frames;
    };
    hear(kT0);
    list.refresh(kT0 + 1);
    EXPECT_EQ(first_frames(list), "1");
    const uint64_t cells = list.cells_set();
    // Heard before every refresh for a second: the count stays until a second passed.
    int64_t t = kT0 + 1;
    for (int i = 1; i < 4; ++i) {
        hear(t + step - 1000);
        list.refresh(t += step);
        EXPECT_EQ(first_frames(list), "1") << i;
    }
    EXPECT_EQ(list.cells_set(), cells);
    hear(t + step - 1000);
    list.refresh(t += step);  // a second after the count was set
    EXPECT_EQ(first_frames(list), std::to_string(frames));
    EXPECT_EQ(list.cells_set(), cells + 1);
    // One more frame, then nothing: the list shows it within a second, by the time
    // alone, and nothing more after.
    hear(t + 1000);
    list.refresh(t + 2000);
    EXPECT_EQ(first_frames(list), std::to_string(frames - 1));
    list.refresh(t + kS - 1);
    EXPECT_EQ(first_frames(list), std::to_string(frames - 1));
    list.refresh(t + kS);
    EXPECT_EQ(first_frames(list), std::to_string(frames));
    const uint64_t settled = list.cells_set();
    list.refresh(t + kS + 500);  // still "< 1 s ago"
    EXPECT_EQ(list.cells_set(), settled);
}

TEST(NodeListView, ANodeNotHeardForThreeHeartbeatPeriodsShowsSilentUntilHeardAgain) {
    monitor::NodeTable table(kT0);
    lorvex::NodeListView list(table);
    Shown shown(list.widget(), 600, 200);
    table.observe(frame(0x705, {0x05}), monitor::Direction::received, kT0);
    table.observe(frame(0x705, {0x05}), monitor::Direction::received, kT0 + 1 * kS);  // a 1 s period
    list.refresh(kT0 + 1 * kS);
    EXPECT_EQ(first_state(list), "Operational");
    list.refresh(kT0 + 4 * kS - 1);
    EXPECT_EQ(first_state(list), "Operational");
    list.refresh(kT0 + 4 * kS);  // nothing heard; the view knows this moment is due
    EXPECT_EQ(first_state(list), lorvex::kSilentText);
    EXPECT_EQ(first_state(list), "silent");
    table.observe(frame(0x705, {0x7F}), monitor::Direction::received, kT0 + 9 * kS);
    list.refresh(kT0 + 9 * kS);
    EXPECT_EQ(first_state(list), "Pre-operational");

    // Boot-up only, heartbeat off: silent after 3 s.
    table.observe(frame(0x705, {0x00}), monitor::Direction::received, kT0 + 20 * kS);
    list.refresh(kT0 + 22 * kS);
    EXPECT_NE(first_state(list), "silent");
    list.refresh(kT0 + 23 * kS);
    EXPECT_EQ(first_state(list), "silent");
}

TEST(BusViewIdle, TheCountsLabelIsSetOnlyWhenACountChanged) {
    monitor::FrameHistory rows(100);
    monitor::FrameDecoder decoder(nullptr);
    lorvex::BusView view(rows, decoder, "can0");
    Shown shown(view.widget(), 900, 300);
    const uint64_t at_start = view.counts_updates();
    view.refresh();
    view.refresh();
    EXPECT_EQ(view.counts_updates(), at_start);

    const can_frame f = frame(0x181, {1, 2, 3, 4});
    rows.add(kT0, monitor::Direction::received, f);
    view.refresh();
    EXPECT_EQ(view.counts_updates(), at_start + 1);
    EXPECT_EQ(view.counts_text(), "1 of 1 rows, 1 frames");
    view.refresh();
    EXPECT_EQ(view.counts_updates(), at_start + 1);
    view.set_paused(true);
    EXPECT_EQ(view.counts_updates(), at_start + 2);
}

int64_t fake_now_us = 0;
int64_t fake_clock() { return fake_now_us; }

TEST(BusViewIdle, CountsThatChangeAtEveryRefreshAreSetOnceASecondAndEndOnTheLatest) {
    monitor::FrameHistory rows(1000);
    monitor::FrameDecoder decoder(nullptr);
    lorvex::BusView view(rows, decoder, "can0");
    fake_now_us = 5 * kS;
    view.set_clock(fake_clock);
    Shown shown(view.widget(), 900, 300);
    const can_frame f = frame(0x181, {1, 2, 3, 4});
    const auto refresh = [&](int frames) {
        for (int i = 0; i < frames; ++i) rows.add(kT0, monitor::Direction::received, f);
        view.refresh();
        fake_now_us += 250000;
    };
    const uint64_t at_start = view.counts_updates();
    refresh(15);
    EXPECT_EQ(view.counts_updates(), at_start + 1);
    EXPECT_EQ(view.counts_text(), "15 of 15 rows, 15 frames");
    refresh(15);
    refresh(15);
    refresh(15);
    EXPECT_EQ(view.counts_updates(), at_start + 1);  // three refreshes within the second
    refresh(15);  // a second after the last set
    EXPECT_EQ(view.counts_updates(), at_start + 2);
    EXPECT_EQ(view.counts_text(), "75 of 75 rows, 75 frames");
    // The rows stop: the latest counts come with the first refresh after the second.
    refresh(3);
    refresh(0);
    refresh(0);
    EXPECT_EQ(view.counts_updates(), at_start + 2);
    EXPECT_EQ(view.counts_text(), "78 of 78 rows, 78 frames");  // what the label will show
    refresh(0);
    EXPECT_EQ(view.counts_updates(), at_start + 3);
    refresh(0);
    EXPECT_EQ(view.counts_updates(), at_start + 3);
    // What the engineer does shows at once.
    refresh(2);
    view.set_paused(true);
    EXPECT_EQ(view.counts_updates(), at_start + 4);
    EXPECT_EQ(view.counts_text(), "80 of 80 rows, 80 frames; paused");
}

// Following, each refresh that brings rows repaints the rows in sight once: the scroll to
// the newest row paints them, and no column is painted again after it.
TEST(BusViewIdle, ARefreshWithNewRowsPaintsTheRowsOnce) {
    monitor::FrameHistory rows(1000);
    monitor::FrameDecoder decoder(nullptr);
    lorvex::BusView view(rows, decoder, "can0");
    Shown shown(view.widget(), 900, 300);
    int64_t t = kT0;
    const auto add_rows = [&] {
        for (int i = 0; i < 15; ++i) rows.add(t += 16000, monitor::Direction::received, frame(0x181, {uint8_t(i)}));
    };
    add_rows();  // the first rows of an empty view
    view.refresh();
    settle();
    struct Count {
        GdkWindow *bin;
        int exposes;
    } count = {gtk_tree_view_get_bin_window(view.tree()), 0};
    ASSERT_NE(count.bin, nullptr);
    g_signal_connect(view.tree(), "expose-event", G_CALLBACK(+[](GtkWidget *, GdkEventExpose *e, gpointer data) {
                         auto *c = static_cast<Count *>(data);
                         if (e->window == c->bin) ++c->exposes;
                         return FALSE;
                     }), &count);
    for (int refresh = 1; refresh <= 5; ++refresh) {
        add_rows();
        view.refresh();
        settle();
        EXPECT_EQ(count.exposes, refresh) << "after refresh " << refresh;
    }
    view.refresh();  // nothing new: nothing painted
    settle();
    EXPECT_EQ(count.exposes, 5);
}

// Following a long history, the scroll bar's slider stays at the end at its least
// length: new rows do not draw the scroll bar again.
TEST(BusViewIdle, NewRowsAtTheEndOfALongHistoryLeaveTheScrollBarAlone) {
    monitor::FrameHistory rows(10000);
    monitor::FrameDecoder decoder(nullptr);
    lorvex::BusView view(rows, decoder, "can0");
    Shown shown(view.widget(), 900, 300);
    int64_t t = kT0;
    const auto add_rows = [&](int count) {
        for (int i = 0; i < count; ++i) rows.add(t += 16000, monitor::Direction::received, frame(0x181, {uint8_t(i)}));
    };
    add_rows(900);  // dozens of pages: the slider at its least length
    view.refresh();
    settle();
    GtkWidget *scroll = gtk_widget_get_parent(GTK_WIDGET(view.tree()));
    ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(scroll));
    GtkWidget *bar = gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scroll));
    int exposes = 0;
    g_signal_connect(bar, "expose-event", G_CALLBACK(+[](GtkWidget *, GdkEventExpose *, gpointer data) {
                         ++*static_cast<int *>(data);
                         return FALSE;
                     }), &exposes);
    GtkAdjustment *adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
    for (int refresh = 1; refresh <= 4; ++refresh) {
        add_rows(15);
        view.refresh();
        settle();
        EXPECT_EQ(gtk_adjustment_get_value(adj), gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj));
    }
    EXPECT_TRUE(view.following());
    EXPECT_EQ(exposes, 0);
}

TEST(PlotViewIdle, RedrawsOnlyForNewDataOrAWindowThatMovedAPixel) {
    lorvex::PlotData data;
    lorvex::PlotView plot(data);
    Shown shown(plot.widget(), 400, 200);
    ASSERT_TRUE(gtk_widget_is_drawable(plot.area()));
    settle();  // drawn once, whole
    GtkAllocation a;
    gtk_widget_get_allocation(plot.area(), &a);
    const int plot_width = a.width - 82;  // less the axis labels and the margin
    ASSERT_GT(plot_width, 10);
    const int64_t pixel_us = data.span_us() / plot_width;
    const int64_t now = g_get_real_time();
    ASSERT_FALSE(plot.outdated(now));
    const uint64_t redraws = plot.redraws();
    plot.tick(now + pixel_us / 3);
    plot.tick(now + pixel_us * 2 / 3);
    EXPECT_EQ(plot.redraws(), redraws);
    // The window moved by a pixel.
    EXPECT_TRUE(plot.outdated(now + pixel_us * 11 / 10));
    plot.tick(now + pixel_us * 11 / 10);
    EXPECT_EQ(plot.redraws(), redraws + 1);
    settle();
    // A channel chosen: the chart lags behind until the redraw that the choice queues.
    plot.set_channel(0, 3);
    EXPECT_TRUE(plot.outdated(g_get_real_time()));
    settle();
    EXPECT_FALSE(plot.outdated(g_get_real_time()));
}

TEST(BusMonitorHidden, KeepsEveryFrameInTheHistoryAndHearsTheNodes) {
    // The panes hidden or not, the history keeps the frames themselves (nothing is
    // decoded on the way in), so that they are there when the view is shown again.
    monitor::BusMonitor bus(nullptr, 100, kT0);
    bus.on_frame(frame(0x705, {0x7F}), monitor::Direction::received, kT0 + 1);
    bus.on_frame(frame(0x185, {1, 2}), monitor::Direction::received, kT0 + 2);
    bus.tick(kT0 + 3);
    EXPECT_EQ(bus.rows().shown_count(), 2u);
    EXPECT_EQ(bus.nodes().node(5).frames, 2u);
    EXPECT_EQ(bus.nodes().node(5).nmt_state, 0x7F);
    EXPECT_EQ(bus.statistics().frames_in(), 2u);
}

TEST(SilenceHintDue, IsTheEndOfTheSelectedNodesQuietTimeWhileItLasts) {
    monitor::NodeTable table(kT0);
    const int64_t quiet = monitor::NodeTable::kDefaultQuietUs;
    EXPECT_EQ(table.silence_hint_due(1, kT0), kT0 + quiet);
    table.observe(frame(0x701, {0x05}), monitor::Direction::received, kT0 + 1 * kS);
    table.observe(frame(0x705, {0x05}), monitor::Direction::received, kT0 + 1 * kS);
    EXPECT_EQ(table.silence_hint_due(1, kT0 + 2 * kS), kT0 + 1 * kS + quiet);
    EXPECT_EQ(table.silence_hint(1, kT0 + 1 * kS + quiet - 1), "");
    // Once the quiet time is over only a frame changes the hint.
    EXPECT_EQ(table.silence_hint_due(1, kT0 + 1 * kS + quiet), INT64_MAX);
    EXPECT_EQ(table.silence_hint(1, kT0 + 1 * kS + quiet), "node 1 is silent; node 5 is on the bus");
    const uint64_t version = table.version();
    table.observe(frame(0x601, {0x40, 0x00, 0x10, 0x00}), monitor::Direction::received, kT0 + 5 * kS);
    EXPECT_EQ(table.version(), version);  // an SDO request says nothing about a node
    table.observe(frame(0x581, {0x43, 0x00, 0x10, 0x00}), monitor::Direction::received, kT0 + 5 * kS);
    EXPECT_GT(table.version(), version);
}

}  // namespace
