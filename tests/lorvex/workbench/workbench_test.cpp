// The workbench around the panes, in a host with the stub plug-in: a candump log opened
// into the history, the keys that are the bus view's, the right-click actions and the
// copied text, the time formats, and the bus view's filters kept in the session.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gdk/gdkkeysyms.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/lorvex/host/host.h"
#include "platform/lorvex/workbench/log_open.h"
#include "platform/lorvex/workbench/save_dialog.h"  // grouped()
#include "platform/lorvex/host/options.h"
#include "platform/lorvex/host/session.h"
#include "platform/lorvex/workbench/transmit_view.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "platform/lorvex/workbench/workspace.h"
#include "tests/lorvex/stub_host_test.h"

namespace {

class Workbench : public StubHostTest {
protected:
    void SetUp() override {
        StubHostTest::SetUp();
        options.bus = lorvex::BusKind::none;
        options.history_frames = 4;
    }
    void start() {
        StubHostTest::start();
        if (!host) return;
        gtk_widget_show(host->window());
        settle();
    }
    void settle() {
        for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
    }
    lorvex::Workspace &ws() { return *host->workspace(); }
    lorvex::BusView &view() { return ws().bus_view(); }
    // Open log... and the main loop run until the log is all read.
    bool open_log(const std::string &path) {
        if (!ws().open_log(path)) return false;
        return lorvex::iterate_until([&] { return !ws().reading_log(); }, 20000);
    }
    std::string cell(int row, int column) {
        GtkTreeIter iter;
        if (!gtk_tree_model_iter_nth_child(view().model(), &iter, nullptr, row)) return "(no row)";
        gchar *text = nullptr;
        gtk_tree_model_get(view().model(), &iter, column, &text, -1);
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }
    int rows() { return gtk_tree_model_iter_n_children(view().model(), nullptr); }
    void select(int row) {
        GtkTreeSelection *selection = gtk_tree_view_get_selection(view().tree());
        gtk_tree_selection_unselect_all(selection);
        GtkTreePath *path = gtk_tree_path_new_from_indices(row, -1);
        gtk_tree_selection_select_path(selection, path);
        gtk_tree_path_free(path);
    }
    bool key(guint keyval, GtkWidget *focus) {
        gtk_window_set_focus(GTK_WINDOW(host->window()), focus);
        GdkEventKey event = {};
        event.type = GDK_KEY_PRESS;
        event.keyval = keyval;
        return ws().handle_key(&event);
    }

};

const char kLog[] =
    "(1702900000.000000) can0 701#00 R\n"
    "(1702900000.100000) can0 000#0101 T\n"
    "this is no candump line\n"
    "(1702900000.250000) can0 181#0102030405060708 R\n"
    "(1702900001.250000) can0 705#05 R\n"
    "(1702900002.000000) can0 182#01 R\n";

TEST_F(Workbench, AnOpenedLogFillsTheHistoryFromItsStartAndSaysWhatWasKept) {
    start();
    write_file(tmp.file("bus.log"), kLog);
    ASSERT_TRUE(open_log(tmp.file("bus.log")));
    ASSERT_EQ(rows(), 4);  // a history of 4 frames: the first four of the log
    EXPECT_EQ(cell(0, 4), "Boot-up node 1");
    EXPECT_EQ(cell(1, 1), "Tx");  // the log's own direction mark
    EXPECT_EQ(cell(3, 2), "705");
    EXPECT_TRUE(host->monitor().rows().paused());

    std::string error;
    monitor::FrameHistory history(4);
    lorvex::LogReading reading;
    ASSERT_TRUE(reading.open(history, tmp.file("bus.log"), &error)) << error;
    while (!reading.read_slice(1000000)) {
    }
    const std::string summary = lorvex::log_open_summary(tmp.file("bus.log"), reading.result());
    EXPECT_EQ(summary.substr(0, summary.find(',')), "Opened bus.log: 4 frames");
    EXPECT_NE(summary.find("; the first 4 kept, 1 more line not read (the history's size: --history); 1 line passed "
                           "over (line 3: "),
              std::string::npos)
        << summary;

    // A file that is not there: one line, the rows as they were.
    EXPECT_FALSE(ws().open_log(tmp.file("missing.log")));
    EXPECT_EQ(rows(), 4);
    // The busy pointer of the reading is gone again either way.
    EXPECT_EQ(gdk_window_get_cursor(gtk_widget_get_window(host->window())), nullptr);
}

// The status bar's line while a log is read: the part of the file's bytes read, rounded
// down, the frames read so far, and the lines counted once the history is full.
TEST_F(Workbench, TheReadingLineSaysThePartOfTheFileReadAndTheFrames) {
    std::string log;  // lines of one length: the part of the bytes is the part of the lines
    for (int i = 0; i < 10000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "(1702900000.%06d) can0 181#%04X R\n", i, i);
        log += line;
    }
    write_file(tmp.file("steady.log"), log);
    monitor::FrameHistory history(5000);  // the later half is counted, not read
    lorvex::LogReading reading;
    std::string error;
    ASSERT_TRUE(reading.open(history, tmp.file("steady.log"), &error)) << error;
    EXPECT_EQ(lorvex::log_reading_text(reading), "Reading steady.log... 0 %");
    std::vector<uint64_t> seen;
    while (!reading.read_slice(0)) {  // a slice as short as the reading allows
        const uint64_t frames = reading.result().frames, counted = reading.result().not_read;
        ASSERT_LT(frames + counted, 10000u);
        ASSERT_TRUE(counted == 0 || frames == 5000) << "lines are counted only once the history is full";
        seen.push_back(frames + counted);
        EXPECT_EQ(lorvex::log_reading_text(reading),
                  "Reading steady.log... " + std::to_string((frames + counted) * 100 / 10000) + " %, " +
                      lorvex::grouped(frames) + " frames" +
                      (counted > 0 ? ", " + lorvex::grouped(counted) + " more lines counted" : ""));
    }
    EXPECT_GE(seen.size(), 1u) << "the reading took more than one slice";
    EXPECT_EQ(lorvex::log_reading_text(reading), "Reading steady.log... 100 %, 5,000 frames, 5,000 more lines counted");

    // An empty file has no part to tell.
    write_file(tmp.file("empty.log"), "");
    lorvex::LogReading empty;
    ASSERT_TRUE(empty.open(history, tmp.file("empty.log"), &error)) << error;
    EXPECT_EQ(lorvex::log_reading_text(empty), "Reading empty.log...");
}

TEST_F(Workbench, ALongLogIsReadInSlicesWithTheBusFramesOfMeanwhileAfterIt) {
    constexpr int kLines = 300000;  // a few tenths of a second of reading, many slices
    options.history_frames = kLines + 16;
    start();
    std::string log;
    log.reserve(size_t(kLines) * 40);
    for (int i = 0; i < kLines; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "(%d.%06d) can0 %03X#%02X R\n", 1702900000 + i / 1000, (i % 1000) * 1000,
                      0x181 + i % 4, i % 256);
        log += line;
    }
    write_file(tmp.file("long.log"), log);
    std::vector<can_frame> before(1);
    before[0].identifier = 0x710;
    before[0].length = 1;
    host->receive_batch(before);
    ASSERT_TRUE(lorvex::iterate_until([&] { return rows() == 1; }, 5000)) << "a row in the view before";

    // An earlier log still being read gives way to the new one.
    ASSERT_TRUE(ws().open_log(tmp.file("long.log")));
    ASSERT_TRUE(ws().open_log(tmp.file("long.log")));
    ASSERT_TRUE(ws().reading_log());
    GdkWindow *window = gtk_widget_get_window(host->window());
    EXPECT_NE(gdk_window_get_cursor(window), nullptr) << "the busy pointer while the log is read";
    EXPECT_EQ(host->status_text(), "Reading long.log... 0 %");
    EXPECT_EQ(rows(), 0) << "the rows of before go with the history the reading cleared";

    // The main loop goes on between the slices: a 1 ms timer fires meanwhile, and a
    // frame of the bus reaches the node table at once, the history after the log.
    int fired = 0;
    const guint timer = g_timeout_add(1, [](gpointer n) -> gboolean {
        ++*static_cast<int *>(n);
        return G_SOURCE_CONTINUE;
    }, &fired);
    std::vector<can_frame> heartbeat(1);
    heartbeat[0].identifier = 0x705;
    heartbeat[0].length = 1;
    heartbeat[0].data[0] = 0x05;
    host->receive_batch(heartbeat);
    EXPECT_NE(host->monitor().nodes().node(5).last_heard_us, 0) << "the bus's frame is taken while the log is read";
    ASSERT_TRUE(lorvex::iterate_until([&] { return !ws().reading_log(); }, 30000));
    g_source_remove(timer);
    EXPECT_GT(fired, 1) << "the loop ran between the slices";
    EXPECT_EQ(gdk_window_get_cursor(window), nullptr);
    EXPECT_EQ(host->status_text().rfind("Opened long.log: 300,000 frames", 0), 0u) << host->status_text();

    const monitor::FrameHistory &history = host->monitor().rows();
    ASSERT_EQ(history.shown_count(), size_t(kLines) + 1) << "the log once, and the bus's frame";
    EXPECT_EQ(history.shown(0).frame.identifier, 0x181u);
    EXPECT_EQ(history.shown(0).time_us, int64_t(1702900000) * 1000000);
    EXPECT_EQ(history.shown(kLines - 1).frame.identifier, 0x181u + (kLines - 1) % 4);
    EXPECT_EQ(history.shown(kLines).frame.identifier, 0x705u);
    EXPECT_TRUE(history.paused());
}

// A log that fills the history, with the bus going on: its frames of the reading go in
// behind the log and take the slots of its first frames, and those of the pause after
// it the next ones. The status bar gives the times of the log's frames still held, the
// paused view keeps its rows, and the saved log holds the frames the ring holds, in
// their order.
TEST_F(Workbench, TheBusOverwritingAnOpenedLogLeavesTheRowsHeldAndSaysSo) {
    options.history_frames = 8;
    start();
    std::string log;
    for (int n = 0; n < 8; ++n) {
        char line[64];
        std::snprintf(line, sizeof line, "(1702900000.%06d) can0 %03X#%02X R\n", n * 100000, 0x181 + n, n);
        log += line;
    }
    write_file(tmp.file("bus.log"), log);
    ASSERT_TRUE(ws().open_log(tmp.file("bus.log")));
    std::vector<can_frame> bus(3);
    for (size_t k = 0; k < bus.size(); ++k) {
        bus[k].identifier = 0x701 + uint32_t(k);
        bus[k].length = 1;
        bus[k].data[0] = 0x05;
    }
    host->receive_batch(bus);  // while the log is read: they wait, then follow it
    ASSERT_TRUE(lorvex::iterate_until([&] { return !ws().reading_log(); }, 20000));
    EXPECT_EQ(host->status_text().rfind("Opened bus.log: 8 frames, 5 of them held, " +
                                            lorvex::row_time_text(int64_t(1702900000300000)) + " to " +
                                            lorvex::row_time_text(int64_t(1702900000700000)) +
                                            ": the first 3 were overwritten by the bus's frames of meanwhile",
                                        0),
              0u)
        << host->status_text();
    ASSERT_EQ(rows(), 8);
    EXPECT_EQ(cell(0, 2), "184");
    EXPECT_EQ(cell(7, 2), "703");

    // Paused, the bus goes on: two more frames take the slots of the rows at the top.
    std::vector<can_frame> more(bus.begin(), bus.begin() + 2);
    host->receive_batch(more);
    view().refresh();
    settle();
    ASSERT_EQ(rows(), 8);
    EXPECT_EQ(cell(1, 4), monitor::FrameHistory::kOverwrittenText);
    EXPECT_EQ(cell(2, 2), "186");
    const std::string saved = tmp.file("saved.log");
    std::string error;
    ASSERT_TRUE(view().save_candump(saved, &error)) << error;
    const std::string text = read_file(saved);
    std::vector<std::string> ids;
    for (size_t at = 0; (at = text.find(") none ", at)) != std::string::npos; at += 7)
        ids.push_back(text.substr(at + 7, 3));
    EXPECT_EQ(ids, (std::vector<std::string>{"186", "187", "188", "701", "702", "703"})) << text;
}

TEST_F(Workbench, ALongOpenedLogShowsItsFirstFrameAtTheTopNotFollowing) {
    options.history_frames = 5000;
    start();
    gtk_window_resize(GTK_WINDOW(host->window()), 1000, 700);
    settle();
    std::string log;
    for (int i = 0; i < 3000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "(%d.%06d) can0 %03X#%02X R\n", 1702900000 + i / 1000, (i % 1000) * 1000,
                      0x181 + i % 4, i % 256);
        log += line;
    }
    write_file(tmp.file("long.log"), log);
    view().set_following(true);
    ASSERT_TRUE(open_log(tmp.file("long.log")));
    settle();
    EXPECT_FALSE(view().following());
    GtkTreePath *first = nullptr, *last = nullptr;
    ASSERT_TRUE(gtk_tree_view_get_visible_range(view().tree(), &first, &last));
    EXPECT_EQ(gtk_tree_path_get_indices(first)[0], 0);
    EXPECT_LT(gtk_tree_path_get_indices(last)[0], 2999);
    gtk_tree_path_free(first);
    gtk_tree_path_free(last);
    EXPECT_EQ(cell(0, 3), "00");
}

TEST_F(Workbench, TimeFormatsRowActionsAndCopiedText) {
    start();
    write_file(tmp.file("bus.log"), "(1702900000.000000) can0 701#00 R\n(1702900000.250000) can0 181#01 R\n"
                                    "(1702900001.000000) can0 182#02 R\n");
    ASSERT_TRUE(open_log(tmp.file("bus.log")));
    ASSERT_EQ(rows(), 3);
    view().set_time_format(lorvex::BusView::TimeFormat::relative);
    EXPECT_EQ(cell(2, 0), "1.000000");
    view().set_time_format(lorvex::BusView::TimeFormat::delta);
    EXPECT_EQ(cell(0, 0), "0.000000");
    EXPECT_EQ(cell(2, 0), "0.750000");

    select(1);
    EXPECT_EQ(view().selected_text(), "(1702900000.250000) none 181#01 R\tTPDO1 from node 1: 01\n");
    view().run_row_menu_action(3);  // hide identifier 181
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(cell(1, 2), "182");
    select(1);
    view().run_row_menu_action(1);  // only identifier 182 (the hidden one stays hidden)
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(cell(0, 2), "182");

    // The filter and the time format outlive the run.
    host->shutdown();
    host.reset();
    start();
    EXPECT_EQ(view().time_format(), lorvex::BusView::TimeFormat::delta);
    std::string ids;
    int node = 0, kind = 0, direction = 0, time_format = 0;
    view().store_state(&ids, &node, &kind, &direction, &time_format);
    EXPECT_EQ(ids, "181~7FF,182");
}

// The item of a menu shell whose label, mnemonic marks left out, is `label`.
GtkWidget *menu_item(GtkWidget *shell, const std::string &label) {
    GtkWidget *found = nullptr;
    GList *children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList *l = children; l != nullptr && found == nullptr; l = l->next) {
        if (!GTK_IS_MENU_ITEM(l->data) || GTK_IS_SEPARATOR_MENU_ITEM(l->data)) continue;
        const gchar *text = gtk_menu_item_get_label(GTK_MENU_ITEM(l->data));
        std::string plain;
        for (const char *p = text ? text : ""; *p; ++p)
            if (*p != '_') plain += *p;
        if (plain == label) found = GTK_WIDGET(l->data);
    }
    g_list_free(children);
    return found;
}

// View > Columns > `column`.
GtkWidget *column_item(GtkWidget *menu_bar, const std::string &column) {
    GtkWidget *view = menu_item(menu_bar, "View");
    if (view == nullptr) return nullptr;
    GtkWidget *columns = menu_item(gtk_menu_item_get_submenu(GTK_MENU_ITEM(view)), "Columns");
    if (columns == nullptr) return nullptr;
    return menu_item(gtk_menu_item_get_submenu(GTK_MENU_ITEM(columns)), column);
}

TEST_F(Workbench, TheViewMenuShowsAndHidesTheColumnsAndTheSessionKeepsThem) {
    start();
    using Column = lorvex::BusView::Column;
    const char *const titles[] = {"Time", "Dir", "ID", "Data", "Decoded"};
    for (const char *title : titles) {
        GtkWidget *item = column_item(ws().menu_bar(), title);
        ASSERT_NE(item, nullptr) << title;
        EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) << title;
    }
    // Unchecked in the menu: the column leaves the view.
    gtk_menu_item_activate(GTK_MENU_ITEM(column_item(ws().menu_bar(), "Time")));
    gtk_menu_item_activate(GTK_MENU_ITEM(column_item(ws().menu_bar(), "Data")));
    EXPECT_FALSE(gtk_tree_view_column_get_visible(view().tree_column(Column::time)));
    EXPECT_FALSE(gtk_tree_view_column_get_visible(view().tree_column(Column::data)));
    EXPECT_TRUE(gtk_tree_view_column_get_visible(view().tree_column(Column::identifier)));
    // Changed by the view (its headers' menu): the check items follow.
    view().set_column_shown(Column::direction, false);
    view().set_column_shown(Column::decoded, false);
    GtkWidget *id_item = column_item(ws().menu_bar(), "ID");
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(column_item(ws().menu_bar(), "Dir"))));
    // The last one shown cannot be unchecked.
    EXPECT_FALSE(gtk_widget_get_sensitive(id_item));
    gtk_menu_item_activate(GTK_MENU_ITEM(id_item));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(id_item)));
    EXPECT_TRUE(view().column_shown(Column::identifier));
    gtk_menu_item_activate(GTK_MENU_ITEM(column_item(ws().menu_bar(), "Decoded")));
    EXPECT_TRUE(gtk_widget_get_sensitive(id_item));

    // The next run shows the same columns.
    host->shutdown();
    host.reset();
    EXPECT_NE(read_file(options.session_path).find("\nbus_view_columns=identifier,decoded\n"), std::string::npos)
        << read_file(options.session_path);
    start();
    EXPECT_EQ(view().columns_text(), "identifier,decoded");
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(column_item(ws().menu_bar(), "Time"))));
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(column_item(ws().menu_bar(), "Decoded"))));
}

TEST_F(Workbench, ThePerIdentifierPageFromTheMenuAndTheSessionKeepsItAndItsOrder) {
    start();
    GtkWidget *item = menu_item(gtk_menu_item_get_submenu(GTK_MENU_ITEM(menu_item(ws().menu_bar(), "View"))),
                                "Rows per identifier");
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    const std::vector<GtkWidget *> buttons = lorvex::find_buttons(view().widget(), "Per identifier");
    ASSERT_EQ(buttons.size(), 1u) << "the switch in the bus view's bar";
    GtkWidget *button = buttons.front();
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    EXPECT_TRUE(view().per_identifier_shown());
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button)));
    // Frames reach the page with the workspace's refresh.
    can_frame pdo = {};
    pdo.identifier = 0x181;
    pdo.length = 1;
    host->monitor().on_frame(g_get_real_time(), monitor::Direction::received, pdo);
    ws().refresh();
    settle();
    ASSERT_EQ(gtk_tree_model_iter_n_children(ws().identifier_view().model(), nullptr), 1);
    ws().identifier_view().set_order(lorvex::IdentifierView::Order::rate);
    // Back to the trace from the bar: the menu follows.
    const std::vector<GtkWidget *> trace = lorvex::find_buttons(view().widget(), "Trace");
    ASSERT_EQ(trace.size(), 1u);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(trace.front()), TRUE);
    EXPECT_FALSE(view().per_identifier_shown());
    EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    view().show_per_identifier(true);

    host->shutdown();
    host.reset();
    EXPECT_EQ(lorvex::Session::peek_host_value(options.session_path, "bus_view_page"), "identifiers");
    EXPECT_EQ(lorvex::Session::peek_host_value(options.session_path, "bus_view_order"), "rate");
    start();
    EXPECT_TRUE(view().per_identifier_shown());
    EXPECT_EQ(ws().identifier_view().order(), lorvex::IdentifierView::Order::rate);
}

TEST_F(Workbench, ASessionWithoutColumnsOrWithBadOnesShowsThemAll) {
    struct Case {
        const char *file;
        bool warned;
    };
    const Case cases[] = {
        {"[lorvex]\nwindow_width=900\nbus_view_time=1\n", false},  // from before the columns were kept
        {"[lorvex]\nbus_view_columns=time,colour\n", true},
        {"[lorvex]\nbus_view_columns=\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        write_file(options.session_path, c.file);
        start();
        EXPECT_EQ(view().columns_text(), "time,direction,identifier,data,decoded");
        bool warned = false;
        for (const std::string &w : host->warnings()) warned = warned || w.find("bus view columns") != std::string::npos;
        EXPECT_EQ(warned, c.warned);
        host->shutdown();
        host.reset();
    }
}

// The session's lines of the run's warnings (stderr and the status bar).
std::vector<std::string> session_warnings(const lorvex::Host &host) {
    std::vector<std::string> lines;
    for (const std::string &w : host.warnings())
        if (w.rfind("session: ", 0) == 0) lines.push_back(w);
    return lines;
}

// A stored transmit list and identifier rules with entries that do not read: the
// others are kept, those left out are named, and the session written back still holds
// everything as it was stored.
TEST_F(Workbench, ASessionKeepsTheGoodTransmitEntriesAndRulesAndNamesTheBadOnes) {
    const std::string not_a_frame = " is not a frame as candump writes it (123#0102, 18FF1234#01, 123#R)";
    struct Case {
        const char *name;
        std::string list, ids;
        std::vector<std::string> warnings;
        std::string entries;  // the dialog's list
        std::string applied;  // the rules the bus view filters with
        std::string message;  // under the bus view's bar
        std::string written_list, written_ids;
    };
    const Case cases[] = {
        {"all read", "123#0102@100;701#05@0", "181 ~182", {}, "123#0102@100;701#05@0", "181,182~7FF", "",
         "123#0102@100;701#05@0", "181,182~7FF"},
        {"one bad of three",
         "123#0102@100;zz@5;701#05@0",
         "181,800,~182",
         {"session: bad identifier filter \"800\": beyond 7FF; left out of the bus view's filter",
          "session: bad transmit entry \"zz@5\": \"zz\"" + not_a_frame +
              "; left out of the transmit list, kept in the session"},
         "123#0102@100;701#05@0",
         "181,182~7FF",
         "bad identifier filter \"800\": beyond 7FF; left out, the other rules apply",
         "123#0102@100;701#05@0;zz@5",
         "181,800,~182"},
        {"none read",
         "a@1;b@2",
         "800 x",
         {"session: 2 bad identifier filters left out of the bus view's filter; the first: bad identifier filter "
          "\"800\": beyond 7FF",
          "session: 2 bad transmit entries left out of the transmit list, kept in the session; the first: bad "
          "transmit entry \"a@1\": \"a\"" + not_a_frame},
         "",
         "",
         "bad identifier filter \"800\": beyond 7FF and 1 more; left out, no rule applies",
         "a@1;b@2",
         "800 x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(options.session_path, "[lorvex]\ntransmit_list=" + c.list + "\nbus_view_ids=" + c.ids + "\n");
        start();
        EXPECT_EQ(session_warnings(*host), c.warnings);
        if (!c.warnings.empty()) {
            EXPECT_EQ(host->status_text(), c.warnings.back());
        }
        EXPECT_EQ(lorvex::format_transmit_list(ws().transmit()->entries()), c.entries);
        EXPECT_EQ(monitor::format_id_rules(host->monitor().rows().filter().ids), c.applied);
        EXPECT_EQ(view().id_rules_text(), c.ids);  // as stored
        EXPECT_EQ(view().message(), c.message);
        host->shutdown();
        host.reset();
        EXPECT_EQ(lorvex::Session::peek_host_value(options.session_path, "transmit_list"), c.written_list);
        EXPECT_EQ(lorvex::Session::peek_host_value(options.session_path, "bus_view_ids"), c.written_ids);
    }
}

// What the engineer changes in the run: an entry added goes before those left out,
// which stay; rules set replace the stored ones, the rule left out with them.
TEST_F(Workbench, ChangesInTheRunKeepTheLeftOutEntriesButReplaceTheRules) {
    write_file(options.session_path, "[lorvex]\ntransmit_list=123#0102@100;zz@5\nbus_view_ids=181,800\n");
    start();
    ASSERT_TRUE(ws().transmit()->add("124#AA", 0));
    ASSERT_TRUE(view().set_id_rules("181,183"));
    EXPECT_EQ(view().message(), "");
    host->shutdown();
    host.reset();
    EXPECT_EQ(lorvex::Session::peek_host_value(options.session_path, "transmit_list"), "123#0102@100;124#AA@0;zz@5");
    EXPECT_EQ(lorvex::Session::peek_host_value(options.session_path, "bus_view_ids"), "181,183");
}

TEST_F(Workbench, SpaceAndEndAreTheBusViewsOutsideThePanelAndTheEntries) {
    start();
    GtkWidget *tree = GTK_WIDGET(view().tree());
    EXPECT_TRUE(key(GDK_space, tree));
    EXPECT_TRUE(host->monitor().rows().paused());
    // End on a paused view that scrolled up: the bus again, and the newest rows in sight.
    view().set_following(false);
    EXPECT_TRUE(key(GDK_End, tree));
    EXPECT_TRUE(view().following());
    EXPECT_FALSE(host->monitor().rows().paused());
    EXPECT_EQ(view().counts_text().find("paused"), std::string::npos) << view().counts_text();
    // On a view that goes on, End only follows; Space pauses again.
    view().set_following(false);
    EXPECT_TRUE(key(GDK_End, tree));
    EXPECT_TRUE(view().following());
    EXPECT_FALSE(host->monitor().rows().paused());
    EXPECT_TRUE(key(GDK_space, tree));
    EXPECT_TRUE(host->monitor().rows().paused());
    // In the panel, Space presses its button; in an entry, it is a blank.
    GtkWidget *in_panel = lorvex::find_first_by_type(host->panel(), GTK_TYPE_BUTTON);
    if (in_panel == nullptr) in_panel = host->panel();
    EXPECT_FALSE(key(GDK_space, in_panel));
    GtkWidget *entry = lorvex::find_first_by_type(view().widget(), GTK_TYPE_ENTRY);
    EXPECT_FALSE(key(GDK_space, entry));
    EXPECT_FALSE(key(GDK_End, entry));
    EXPECT_TRUE(host->monitor().rows().paused());
}

}  // namespace

namespace {

// The panel's sideways scroll that brings a span of it (the bring-up controls) into
// sight: the least move, the left end first when the span is wider than the view,
// never past the panel's ends.
TEST(PanelScroll, BringsTheSpanIntoSightWithTheLeastMove) {
    struct Case {
        const char *name;
        int left, right, value, page, upper, expected;
    };
    const Case cases[] = {
        {"already in sight", 100, 300, 0, 1000, 1500, 0},
        {"right end past the view", 1230, 1500, 0, 1340, 1500, 160},
        {"left end before the view", 100, 300, 400, 1000, 1500, 100},
        {"wider than the view: its left end", 200, 1400, 0, 1000, 1500, 200},
        {"not past the panel's end", 1230, 1600, 0, 1340, 1500, 160},
        {"not before its start", -20, 300, 100, 1000, 1500, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lorvex::bring_up_scroll(c.left, c.right, c.value, c.page, c.upper), c.expected) << c.name;
    }
}

// Beside the panel where the screen has room for the whole panel and a column of
// panes; below it the panes keep their least height and the panel the rest.
TEST(PanelShare, PanesBesideOrBelowAndThePanelsHeight) {
    EXPECT_TRUE(lorvex::panes_beside(1920, 1497));
    EXPECT_FALSE(lorvex::panes_beside(1366, 1497));
    EXPECT_FALSE(lorvex::panes_beside(1600, 1497));
    EXPECT_TRUE(lorvex::panes_beside(1366, 800)) << "a narrow panel has the panes beside it";

    EXPECT_EQ(lorvex::default_panel_height(500, 18, 1000), 518) << "the whole panel and its scroll bar";
    const int share = lorvex::default_panel_height(914, 18, 640);
    EXPECT_LT(share, 640 / 2) << "the panes keep the bus view's rows";
    EXPECT_GE(share, 640 / 3);
    EXPECT_EQ(lorvex::default_panel_height(914, 18, 300), 100) << "a third of a small room";
}

TEST(FrameText, ReadsAndWritesFramesAsCandumpDoes) {
    const struct {
        const char *text;
        uint32_t id;
        uint8_t flags, length;
        const char *written;
    } good[] = {
        {"123#0102", 0x123, 0, 2, "123#0102"},
        {" 18FF1234#DEADBEEF ", 0x18FF1234, CAN_FLAG_EXTENDED, 4, "18FF1234#DEADBEEF"},
        {"701#R", 0x701, CAN_FLAG_REMOTE, 0, "701#R"},
        {"601#R8", 0x601, CAN_FLAG_REMOTE, 8, "601#R8"},
        {"000#", 0, 0, 0, "000#"},
    };
    for (const auto &c : good) {
        can_frame f;
        std::string error;
        ASSERT_TRUE(lorvex::parse_frame_text(c.text, &f, &error)) << c.text << ": " << error;
        EXPECT_EQ(f.identifier, c.id) << c.text;
        EXPECT_EQ(f.flags, c.flags) << c.text;
        EXPECT_EQ(f.length, c.length) << c.text;
        EXPECT_EQ(lorvex::format_frame_text(f), c.written);
    }
    const struct {
        const char *text, *error;
    } bad[] = {
        {"", "no frame given: type it as candump writes it, e.g. 123#0102 or 123#R"},
        {"123 #01", "\"123 #01\" is not a frame as candump writes it (123#0102, 18FF1234#01, 123#R)"},
        {"800#01", "\"800#01\" is not a frame as candump writes it (123#0102, 18FF1234#01, 123#R)"},
        {"20000004#0004000000000000", "\"20000004#0004000000000000\" is an error frame: a controller's, not one to send"},
    };
    for (const auto &c : bad) {
        can_frame f;
        std::string error;
        EXPECT_FALSE(lorvex::parse_frame_text(c.text, &f, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
}

// A stored transmit list: the entries that read are kept, each one that does not is
// named, and the list written back holds it as it was, after the others.
TEST(TransmitList, KeepsTheGoodEntriesAndTheBadOnesAsStored) {
    const char *const not_a_frame = " is not a frame as candump writes it (123#0102, 18FF1234#01, 123#R)";
    const struct Case {
        const char *stored;
        std::vector<unsigned> periods;  // of the entries kept
        std::vector<std::string> errors;
        const char *written;
    } cases[] = {
        {"123#0102@100;701#05@0", {100, 0}, {}, "123#0102@100;701#05@0"},
        {"123#0102@100;zz#01@5;701#05@0",
         {100, 0},
         {std::string("bad transmit entry \"zz#01@5\": \"zz#01\"") + not_a_frame},
         "123#0102@100;701#05@0;zz#01@5"},
        {"123#01@x", {}, {"bad transmit entry \"123#01@x\": expected FRAME@PERIOD_MS"}, "123#01@x"},
        {"124#02;  ;125#03@3600001;126#04@3600000",
         {3600000},
         {"bad transmit entry \"124#02\": expected FRAME@PERIOD_MS",
          "bad transmit entry \"125#03@3600001\": a period of at most 3600000 ms"},
         "126#04@3600000;124#02;125#03@3600001"},
        {"20000004#0004000000000000@10",
         {},
         {"bad transmit entry \"20000004#0004000000000000@10\": \"20000004#0004000000000000\" is an error frame: "
          "a controller's, not one to send"},
         "20000004#0004000000000000@10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        const lorvex::TransmitList list = lorvex::parse_transmit_list(c.stored);
        std::vector<unsigned> periods;
        for (const lorvex::TransmitEntry &e : list.entries) periods.push_back(e.period_ms);
        EXPECT_EQ(periods, c.periods);
        EXPECT_EQ(list.errors, c.errors);
        EXPECT_EQ(list.left_out.size(), c.errors.size());
        EXPECT_EQ(lorvex::format_transmit_list(list.entries, list.left_out), c.written);
    }
}

TEST_F(Workbench, FramesSentByHandGoOutMarkedSentAndPeriodicOnesUntilStopped) {
    options.bus = lorvex::BusKind::sim;
    options.history_frames = 100000;
    options.trace_path = tmp.file("trace.log");
    start();
    lorvex::TransmitView *transmit = ws().transmit();
    ASSERT_NE(transmit, nullptr);
    ASSERT_TRUE(transmit->send_once("123#0102")) << transmit->message();
    EXPECT_EQ(transmit->message(), "sent 123#0102");
    ASSERT_TRUE(transmit->add("124#AA", 20));
    // Periodic: several frames, never more than its period allows in the time it ran
    // (measured, since a loaded machine runs the loop late).
    const gint64 began = g_get_monotonic_time();
    ASSERT_TRUE(transmit->start(0));
    lorvex::iterate_main_loop_for(210);
    for (int i = 0; i < 500 && transmit->entries()[0].sent < 3; ++i) lorvex::iterate_main_loop_for(10);
    transmit->stop(0);
    const gint64 ran_ms = (g_get_monotonic_time() - began) / 1000;
    const uint64_t sent = transmit->entries()[0].sent;
    EXPECT_GE(sent, 3u);
    EXPECT_LE(sent, uint64_t(ran_ms / 20 + 2)) << "in " << ran_ms << " ms";
    lorvex::iterate_main_loop_for(100);
    EXPECT_EQ(transmit->entries()[0].sent, sent);  // stopped
    EXPECT_FALSE(transmit->add("xyz", 0));
    EXPECT_EQ(transmit->entries().size(), 1u);

    ws().refresh();
    // In the bus view as sent, and in the trace with T.
    int by_hand = 0;
    for (int i = 0; i < rows(); ++i) {
        if (cell(i, 2) == "123" || cell(i, 2) == "124") {
            EXPECT_EQ(cell(i, 1), "Tx");
            ++by_hand;
        }
    }
    EXPECT_EQ(uint64_t(by_hand), 1 + sent);
    host->shutdown();
    const std::string trace = read_file(tmp.file("trace.log"));
    EXPECT_NE(trace.find(" 123#0102 T\n"), std::string::npos);
    EXPECT_NE(trace.find(" 124#AA T\n"), std::string::npos);
    // The list is in the session for the next run.
    host.reset();
    start();
    ASSERT_EQ(ws().transmit()->entries().size(), 1u);
    EXPECT_FALSE(ws().transmit()->entries()[0].running);
    EXPECT_EQ(ws().transmit()->store_list(), "124#AA@20");
}

TEST_F(Workbench, AReplayRefusesFramesByHandWithItsReason) {
    write_file(tmp.file("replay.log"), kLog);
    std::string error;
    ASSERT_TRUE(lorvex::parse_bus("replay:" + tmp.file("replay.log"), &options, &error)) << error;
    start();
    EXPECT_FALSE(ws().transmit()->send_once("123#01"));
    EXPECT_EQ(ws().transmit()->message().rfind("not sent: 123#01: ", 0), 0u) << ws().transmit()->message();
}

}  // namespace

namespace {

TEST_F(Workbench, TheWindowOpensWhereItWasRunAfterRun) {
    start();
    gtk_window_move(GTK_WINDOW(host->window()), 40, 30);
    settle();
    lorvex::iterate_main_loop_for(50);
    host->shutdown();
    host.reset();
    start();
    lorvex::iterate_main_loop_for(50);
    int x = -1, y = -1;
    gtk_window_get_position(GTK_WINDOW(host->window()), &x, &y);
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 30);
    // Twice more: the place does not creep.
    for (int run = 0; run < 2; ++run) {
        host->shutdown();
        host.reset();
        start();
        lorvex::iterate_main_loop_for(50);
    }
    gtk_window_get_position(GTK_WINDOW(host->window()), &x, &y);
    EXPECT_EQ(y, 30);
    EXPECT_NE(read_file(options.session_path).find("window_maximized=false"), std::string::npos);
}

}  // namespace
