// The window around the real panel on the two screens it is made for, each on an X
// server of the test's own, with the simulated module on the bus. On 1920x1080 (also
// maximised) the panes go beside the whole panel: its four status rows, its bring-up
// controls and twenty rows of the bus view and more are in sight without a scroll or
// a drag, with the node list below the bus view. On 1366x768 the panes go below the
// panel: the panel's view shows the CAN node spin button, Find and Reset (scrolled
// sideways to them), its status list fits the view whole when scrolled down, and the
// bus view shows eight rows. The panes come a frame after the panel and take the same
// places, and the dividers the engineer moves are the ones of the next start.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/lorvex/host/host.h"
#include "platform/lorvex/host/session.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "platform/lorvex/workbench/workspace.h"
#include "tests/fixtures/own_x_server.h"
#include "tests/fixtures/temp_dir.h"

namespace {

struct Screen {
    int width;
    int height;
    bool maximise;
};

std::string screen_name(const testing::TestParamInfo<Screen> &info) {
    return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
           (info.param.maximise ? "Maximised" : "");
}

// A rectangle in the window's coordinates.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
};

Box clip(const Box &a, const Box &b) {
    Box c;
    c.x = std::max(a.x, b.x);
    c.y = std::max(a.y, b.y);
    c.width = std::max(0, std::min(a.right(), b.right()) - c.x);
    c.height = std::max(0, std::min(a.bottom(), b.bottom()) - c.y);
    return c;
}

// Where `widget`'s rectangle (x, y, width, height in its own coordinates) is in the
// window, cut to what its viewports and the window show of it.
Box in_sight(GtkWidget *widget, int x, int y, int width, int height) {
    GtkWidget *window = gtk_widget_get_toplevel(widget);
    Box box;
    if (!gtk_widget_translate_coordinates(widget, window, x, y, &box.x, &box.y)) return box;
    box.width = width;
    box.height = height;
    for (GtkWidget *w = gtk_widget_get_parent(widget); w != nullptr; w = gtk_widget_get_parent(w)) {
        if (!GTK_IS_VIEWPORT(w) && w != window) continue;
        GtkAllocation a;
        gtk_widget_get_allocation(w, &a);
        Box shown;
        if (w != window && !gtk_widget_translate_coordinates(w, window, 0, 0, &shown.x, &shown.y)) return Box{};
        shown.width = a.width;
        shown.height = a.height;
        box = clip(box, shown);
    }
    return box;
}

Box widget_in_sight(GtkWidget *widget) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return in_sight(widget, 0, 0, a.width, a.height);
}

// How many rows of the tree's first row's height its rows area shows in the window;
// -1 while the tree has no row.
int rows_in_sight(GtkTreeView *tree) {
    GtkTreeModel *model = gtk_tree_view_get_model(tree);
    if (model == nullptr || gtk_tree_model_iter_n_children(model, nullptr) == 0) return -1;
    GtkTreePath *first = gtk_tree_path_new_first();
    GdkRectangle row;
    gtk_tree_view_get_background_area(tree, first, nullptr, &row);
    gtk_tree_path_free(first);
    if (row.height <= 0) return -1;
    GdkRectangle shown;
    gtk_tree_view_get_visible_rect(tree, &shown);
    int x = 0, y = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(tree, 0, 0, &x, &y);
    return in_sight(GTK_WIDGET(tree), x, y, shown.width, shown.height).height / row.height;
}

class WindowLayout : public testing::TestWithParam<Screen> {
protected:
    void SetUp() override {
        const std::string screen =
            std::to_string(GetParam().width) + "x" + std::to_string(GetParam().height) + "x24";
        server_ = std::make_unique<OwnXServer>(screen);
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        display_ = gdk_display_open(server_->display().c_str());
        ASSERT_NE(display_, nullptr);
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
        ASSERT_NO_FATAL_FAILURE(start());
    }

    void start() {
        lorvex::Options options;
        options.plugin_path = TESK_PLUGIN_PATH;
        options.eds_path = TESK_EDS_PATH;
        options.session_path = tmp.file("session.ini");
        options.bus = lorvex::BusKind::sim;  // rows in the bus view and a node in the list
        std::string problem;
        host = lorvex::Host::start(options, &problem);
        ASSERT_NE(host, nullptr) << problem;
        ASSERT_TRUE(lorvex::iterate_until([&] { return gtk_widget_get_mapped(host->window()); }, 5000));
        if (GetParam().maximise) {
            // No window manager on the server: a maximised window is one as large as the
            // screen less the desktop's panels.
            gtk_window_resize(GTK_WINDOW(host->window()), GetParam().width, GetParam().height - 56);
        }
        settle();
        tree = lorvex::find_first_by_type(host->panel(), GTK_TYPE_TREE_VIEW);
        ASSERT_NE(tree, nullptr);
        panel_scroll = gtk_widget_get_parent(gtk_widget_get_parent(host->panel()));
        ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(panel_scroll));
        ASSERT_TRUE(host->workspace()->panes_built()) << "no panes after the first paint";
        ASSERT_TRUE(lorvex::iterate_until([&] { return rows_in_sight(bus_tree()) >= 0 && rows_in_sight(node_tree()) >= 0; },
                                          5000))
            << "no frames from the simulated module";
    }

    void stop() {
        if (host) host->shutdown();
        host.reset();
    }

    void TearDown() override {
        stop();
        server_.reset();
    }

    // Until the sizes stop changing.
    void settle() {
        GtkAllocation last = {};
        for (int i = 0; i < 50; ++i) {
            lorvex::iterate_main_loop_for(50);
            GtkAllocation now;
            gtk_widget_get_allocation(host->window(), &now);
            if (i > 4 && now.width == last.width && now.height == last.height) break;
            last = now;
        }
        gdk_display_sync(display_);
        lorvex::iterate_main_loop_for(100);
    }

    GtkTreeView *bus_tree() const { return host->workspace()->bus_view().tree(); }
    GtkTreeView *node_tree() const {
        return GTK_TREE_VIEW(lorvex::find_first_by_type(host->workspace()->node_list().widget(), GTK_TYPE_TREE_VIEW));
    }

    // The dividers, from the panes up: the bus view's, the panel's.
    GtkPaned *bus_divider() const {
        return GTK_PANED(gtk_widget_get_parent(host->workspace()->bus_view().widget()));
    }
    GtkPaned *panel_divider() const { return GTK_PANED(gtk_widget_get_parent(panel_scroll)); }

    // The status list's top and bottom in the panel's coordinates.
    void status_in_panel(int *top, int *bottom) const {
        GtkWidget *list = gtk_widget_get_parent(tree);  // its scrolled window
        GtkAllocation a;
        gtk_widget_get_allocation(list, &a);
        int x = 0;
        ASSERT_TRUE(gtk_widget_translate_coordinates(list, host->panel(), 0, 0, &x, top));
        *bottom = *top + a.height;
    }

    GtkAdjustment *panel_vertical() const {
        return gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(panel_scroll));
    }
    GtkAdjustment *panel_sideways() const {
        return gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(panel_scroll));
    }

    TempDir tmp;
    std::unique_ptr<OwnXServer> server_;
    GdkDisplay *display_ = nullptr;
    std::unique_ptr<lorvex::Host> host;
    GtkWidget *tree = nullptr;
    GtkWidget *panel_scroll = nullptr;
};

TEST_P(WindowLayout, TheFourStatusRowsAreInSight) {
    const Screen screen = GetParam();
    GtkAllocation window;
    gtk_widget_get_allocation(host->window(), &window);
    EXPECT_LE(window.width, screen.width);
    EXPECT_LE(window.height, screen.height);

    // The list shows its four rows whole, with no scroll bar of its own.
    GtkWidget *list = gtk_widget_get_parent(tree);
    EXPECT_FALSE(gtk_widget_get_visible(gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(list))));
    GdkRectangle shown;
    gtk_tree_view_get_visible_rect(GTK_TREE_VIEW(tree), &shown);
    GtkTreePath *last = gtk_tree_path_new_from_indices(3, -1);
    GdkRectangle row;
    gtk_tree_view_get_background_area(GTK_TREE_VIEW(tree), last, nullptr, &row);
    gtk_tree_path_free(last);
    int row_top = 0, row_bottom = 0;
    gtk_tree_view_convert_bin_window_to_tree_coords(GTK_TREE_VIEW(tree), 0, row.y, nullptr, &row_top);
    row_bottom = row_top + row.height;
    EXPECT_GT(row.height, 8);
    EXPECT_EQ(shown.y, 0);
    EXPECT_LE(row_bottom, shown.height) << "the fourth row is cut off";

    int top = 0, bottom = 0;
    status_in_panel(&top, &bottom);
    GtkAdjustment *v = panel_vertical();
    const double page = gtk_adjustment_get_page_size(v);
    const double upper = gtk_adjustment_get_upper(v);
    // The panes, built after the window's first paint, in their places and following
    // the newest rows as a bus view built with the window does.
    EXPECT_TRUE(host->workspace()->bus_view().following()) << "the bus view took its first layout for a scroll";

    // The bring-up controls are in the window and in the panel's view as it opens.
    const std::vector<GtkWidget *> controls = lorvex::find_bring_up_controls(host->panel());
    ASSERT_EQ(controls.size(), 3u) << "CAN node, Find and Reset";
    for (GtkWidget *control : controls) {
        GtkAllocation a;
        gtk_widget_get_allocation(control, &a);
        const Box shown = widget_in_sight(control);
        EXPECT_EQ(shown.width, a.width) << lorvex::label_text(control) << " is cut off at the side";
        EXPECT_EQ(shown.height, a.height) << lorvex::label_text(control) << " is cut off";
        EXPECT_LE(shown.right(), window.width);
    }

    const int bus_rows = rows_in_sight(bus_tree());
    const int node_rows = rows_in_sight(node_tree());
    if (screen.width >= 1920) {
        // All of the panel in sight, unscrolled, and the panes beside it.
        EXPECT_LE(upper, page) << "the panel needs scrolling";
        EXPECT_LE(gtk_adjustment_get_upper(panel_sideways()), gtk_adjustment_get_page_size(panel_sideways()))
            << "the panel needs scrolling sideways";
        EXPECT_LE(bottom, int(page));
        EXPECT_GE(bus_rows, 20) << "rows of the bus view in sight";
        EXPECT_GE(node_rows, 3) << "rows of the node list in sight";
        EXPECT_GE(widget_in_sight(host->workspace()->plot().widget()).height, 100) << "the plot";
    } else {
        // Scrolled down, the panel's view shows the whole status list; the bus view
        // and the node list below the panel.
        EXPECT_LE(bottom - top, int(page)) << "the list is taller than what the panel shows";
        EXPECT_GE(bus_rows, 8) << "rows of the bus view in sight";
        EXPECT_GE(node_rows, 2) << "rows of the node list in sight";
        gtk_adjustment_set_value(v, upper - page);
        lorvex::iterate_main_loop_for(50);
        const Box list = widget_in_sight(gtk_widget_get_parent(tree));
        EXPECT_EQ(list.height, bottom - top) << "the status list, scrolled to";
    }
}

// A session used on both screens: the dividers of both arrangements (the panes beside
// the panel, or below it).
class KeptDividers : public WindowLayout {
protected:
    void SetUp() override {
        GKeyFile *file = g_key_file_new();
        for (const auto &[key, value] : kStored) g_key_file_set_string(file, "lorvex", key, value);
        ASSERT_TRUE(g_key_file_save_to_file(file, tmp.file("session.ini").c_str(), nullptr));
        g_key_file_free(file);
        WindowLayout::SetUp();
    }
    static constexpr std::pair<const char *, const char *> kStored[] = {
        {"panel_pane", "250"}, {"bus_pane", "300"}, {"beside_panel_pane", "1000"}, {"beside_bus_pane", "350"}};
};

// The session's dividers of the arrangement in use win over the defaults; those the
// engineer moves are stored for the next start, and the other arrangement's stay in
// the session for the other screen.
TEST_P(KeptDividers, TheSessionsDividersWinAndTheMovedOnesAreKept) {
    const bool beside = GetParam().width >= 1920;
    EXPECT_EQ(gtk_paned_get_position(panel_divider()), beside ? 1000 : 250);
    EXPECT_EQ(gtk_paned_get_position(bus_divider()), beside ? 350 : 300);

    gtk_paned_set_position(panel_divider(), beside ? 1100 : 280);
    gtk_paned_set_position(bus_divider(), beside ? 400 : 500);
    settle();
    stop();
    auto stored = [&](const char *key) {
        return lorvex::Session::peek_host_value(tmp.file("session.ini"), key);
    };
    EXPECT_EQ(stored(beside ? "beside_panel_pane" : "panel_pane"), beside ? "1100" : "280");
    EXPECT_EQ(stored(beside ? "beside_bus_pane" : "bus_pane"), beside ? "400" : "500");
    EXPECT_EQ(stored(beside ? "panel_pane" : "beside_panel_pane"), beside ? "250" : "1000");
    EXPECT_EQ(stored(beside ? "bus_pane" : "beside_bus_pane"), beside ? "300" : "350");
}

INSTANTIATE_TEST_SUITE_P(Screens, KeptDividers,
                         testing::Values(Screen{1920, 1080, false}, Screen{1366, 768, false}), screen_name);

INSTANTIATE_TEST_SUITE_P(Screens, WindowLayout,
                         testing::Values(Screen{1920, 1080, false}, Screen{1920, 1080, true},
                                         Screen{1366, 768, false}),
                         screen_name);

}  // namespace
