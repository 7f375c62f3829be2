// The panes come a frame after the panel: the host shows the window with the panel,
// and builds the bus view, the node list and the plot in the idle after the window's
// first paint. Frames that arrive before lose nothing, the session's pane state reaches
// the panes when they are built, and a run that ends before keeps that state.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/lorvex/host/host.h"
#include "platform/lorvex/host/options.h"
#include "platform/lorvex/host/session.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "platform/lorvex/workbench/workspace.h"
#include "tests/lorvex/stub_host_test.h"

namespace {

class PanesLater : public StubHostTest {
protected:
    void SetUp() override {
        StubHostTest::SetUp();
        options.bus = lorvex::BusKind::none;
    }
    // Until the window has been painted and the idle after it has built the panes.
    void wait_for_panes() {
        ASSERT_TRUE(lorvex::iterate_until([&] { return ws().panes_built(); }, 5000)) << "no panes after the paint";
    }
    void write_session(const std::vector<std::pair<std::string, std::string>> &values) {
        lorvex::Session session(options.session_path, "test");
        for (const auto &v : values) session.set_host_value(v.first, v.second);
        std::string error;
        ASSERT_TRUE(session.save(&error)) << error;
    }
    std::string stored(const std::string &key) { return lorvex::Session::peek_host_value(options.session_path, key); }
    lorvex::Workspace &ws() { return *host->workspace(); }
    // The identifiers of the bus view's rows, as the view shows them.
    std::vector<std::string> shown_identifiers() {
        std::vector<std::string> ids;
        lorvex::BusView &view = ws().bus_view();
        GtkTreeModel *model = view.model();
        GtkTreeIter iter;
        for (bool ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
            gchar *text = nullptr;
            gtk_tree_model_get(model, &iter, 2, &text, -1);  // the ID column
            ids.push_back(text ? text : "");
            g_free(text);
        }
        return ids;
    }
    static std::vector<can_frame> frames(std::initializer_list<uint32_t> identifiers) {
        std::vector<can_frame> out;
        for (uint32_t id : identifiers) {
            can_frame f{};
            f.identifier = id;
            f.length = 1;
            out.push_back(f);
        }
        return out;
    }

};

}  // namespace

// Frames that arrive while only the panel is shown: still waiting in the history, or
// already published by a refresh of the window's timer that came before the panes.
TEST_F(PanesLater, TheBusViewBuiltAfterThePaintShowsTheFramesThatCameBefore) {
    struct Case {
        const char *name;
        bool refreshed_before;
    };
    for (const Case &c : {Case{"waiting in the history", false}, Case{"published before the view", true}}) {
        SCOPED_TRACE(c.name);
        std::remove(options.session_path.c_str());
        start();
        ASSERT_FALSE(ws().panes_built()) << "the panes are built with the panel";
        std::vector<can_frame> before = frames({0x701, 0x181, 0x702});
        host->receive_batch(before);
        if (c.refreshed_before) ws().refresh();
        wait_for_panes();
        ws().refresh();
        EXPECT_EQ(shown_identifiers(), (std::vector<std::string>{"701", "181", "702"}));
        std::vector<can_frame> after = frames({0x281});
        host->receive_batch(after);
        ws().refresh();
        EXPECT_EQ(shown_identifiers(), (std::vector<std::string>{"701", "181", "702", "281"}));
        EXPECT_TRUE(ws().bus_view().following()) << "the newest row is in sight";
        const std::vector<GtkWidget *> follow = lorvex::find_buttons(host->window(), "Follow");
        ASSERT_EQ(follow.size(), 1u);
        EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(follow[0])));
        EXPECT_EQ(ws().bus_view().counts_text(), "4 of 4 rows, 4 frames");
        host->shutdown();
        host.reset();
    }
}

// The session's pane state goes into panes built after the start, and a run that ends
// before they were built writes it back unchanged.
TEST_F(PanesLater, TheSessionsPaneStateReachesLatePanesAndSurvivesARunWithoutThem) {
    const std::vector<std::pair<std::string, std::string>> state = {
        {"bus_pane", "400"},        {"side_pane", "90"},          {"bus_view_ids", "700-7FF"},
        {"bus_view_node", "5"},     {"bus_view_kind", "2"},       {"bus_view_direction", "1"},
        {"bus_view_time", "1"},     {"plot_channels", "3;0;64;7"},
    };
    write_session(state);

    // Ended before the first paint: nothing of the panes was built, all of it stays.
    start();
    ASSERT_FALSE(ws().panes_built());
    host->shutdown();
    for (const auto &v : state) EXPECT_EQ(stored(v.first), v.second) << v.first;
    host.reset();

    // Built after the paint: the view has the session's filters and time format, the
    // plot its channels, the dividers their places.
    start();
    wait_for_panes();
    EXPECT_EQ(ws().bus_view().time_format(), lorvex::BusView::TimeFormat::relative);
    EXPECT_EQ(ws().plot().channel(0), 3);
    EXPECT_EQ(ws().plot().channel(2), 64);
    EXPECT_EQ(ws().plot().channel(3), 7);
    host->shutdown();
    for (const auto &v : state) EXPECT_EQ(stored(v.first), v.second) << v.first;
}

// A time format chosen in the View menu before the bus view exists is the one it shows.
TEST_F(PanesLater, ATimeFormatChosenBeforeTheBusViewIsTheOneItShows) {
    start();
    ASSERT_FALSE(ws().panes_built());
    ws().set_time_format(lorvex::BusView::TimeFormat::delta);
    wait_for_panes();
    EXPECT_EQ(ws().bus_view().time_format(), lorvex::BusView::TimeFormat::delta);
}
