// The window around the real panel on the two screens it is made for, each on an X
// server of the test's own: on 1920x1080 (the window as large as the screen, as
// maximised) the whole panel with its four status rows shows without scrolling and the
// panes take the rest; on 1366x768 the panel scrolls, its status list shows its four
// rows without a scroll bar of its own, and one page step reaches it. The panes come a
// frame after the panel and take the same places.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/lorvex/host/host.h"
#include "platform/lorvex/workbench/widget_find.h"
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

        lorvex::Options options;
        options.plugin_path = TESK_PLUGIN_PATH;
        options.eds_path = TESK_EDS_PATH;
        options.session_path = tmp.file("session.ini");
        options.bus = lorvex::BusKind::none;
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
    }

    void TearDown() override {
        if (host) host->shutdown();
        host.reset();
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
    ASSERT_TRUE(host->workspace()->panes_built()) << "no panes after the first paint";
    EXPECT_TRUE(host->workspace()->bus_view().following()) << "the bus view took its first layout for a scroll";
    GtkAllocation panes;
    gtk_widget_get_allocation(host->workspace()->bus_view().widget(), &panes);
    if (screen.height >= 1080) {
        // All of the panel in sight, unscrolled; the panes below it.
        EXPECT_LE(upper, page) << "the panel needs scrolling";
        EXPECT_LE(bottom, int(page));
        EXPECT_LE(page - upper, 4) << "the panes take what the panel does not need";
        EXPECT_GE(panes.height, 60) << "the bus view keeps its bar and a row";
    } else {
        // One page step from the top shows the whole status list.
        EXPECT_LE(bottom - top, int(page)) << "the list is taller than what the panel shows";
        EXPECT_LE(upper - page, gtk_adjustment_get_page_increment(v)) << "more than one scroll to the list";
        EXPECT_GE(panes.height, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowLayout,
                         testing::Values(Screen{1920, 1080, false}, Screen{1920, 1080, true},
                                         Screen{1366, 768, false}),
                         screen_name);

}  // namespace
