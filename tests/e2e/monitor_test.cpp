// The host's panes around the real panel, against the simulated module: the node hint
// when the wrong node-id is selected, the bus view and node list of a bring-up, the
// recording, and the window's layout kept in the session.
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The decoded texts of the rows the bus view shows.
std::vector<std::string> shown_texts(lorvex::Host &host) {
    std::vector<std::string> texts;
    monitor::DecodedFrame decoded;
    for (size_t i = 0; i < host.monitor().rows().shown_count(); ++i) {
        host.monitor().decode_shown(i, &decoded);
        texts.push_back(decoded.text);
    }
    return texts;
}

bool any_starts_with(const std::vector<std::string> &texts, const std::string &prefix) {
    for (const std::string &t : texts) {
        if (t.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

class E2eMonitor : public E2eTest {
public:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
        options.eds_path = TESK_EDS_PATH;
    }
    // The string of every node-list cell of column `column`, in row order.
    std::vector<std::string> node_column(int column) {
        std::vector<std::string> cells;
        GtkTreeModel *model = host->workspace()->node_list().model();
        GtkTreeIter iter;
        for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
            if (column == 0) {
                int node = 0;
                gtk_tree_model_get(model, &iter, 0, &node, -1);
                cells.push_back(std::to_string(node));
            } else {
                gchar *text = nullptr;
                gtk_tree_model_get(model, &iter, column, &text, -1);
                cells.push_back(text ? text : "");
                g_free(text);
            }
        }
        return cells;
    }
};

TEST_F(E2eMonitor, WithTheWrongNodeSelectedTheStatusBarNamesTheNodeOnTheBus) {
    options.sim_node = 5;
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(lorvex::find_node_spin(host->panel()), w.node_id_spin);
    ASSERT_EQ(spin_value(w.node_id_spin), 1);
    // Nothing was asked of node 1 yet: it is only silent. Node 5 sent its boot-up and,
    // with its heartbeat off, nothing more.
    EXPECT_TRUE(wait_for([&] { return host->status_text() == "node 1 is silent; node 5 is on the bus"; }, 8000))
        << host->status_text();
    EXPECT_TRUE(wait_for(
        [&] {
            host->workspace()->refresh();
            return node_column(1) == std::vector<std::string>{"silent"};
        },
        5000))
        << "node 5's state: " << node_column(1).at(0);
    press(w.bringup);  // returns when the bring-up has given up on node 1
    const std::string hint = "no answer from node 1; node 5 is on the bus";
    EXPECT_TRUE(wait_for([&] { return host->status_text() == hint; }, 8000)) << host->status_text();

    // What the engineer sees in the panes: the unanswered requests and node 5's boot-up.
    host->workspace()->refresh();
    const std::vector<std::string> texts = shown_texts(*host);
    EXPECT_TRUE(any_starts_with(texts, "Boot-up node 5"));
    EXPECT_TRUE(any_starts_with(texts, "SDO node 1 request: initiate upload 0x1000 sub 0 Device type"));
    EXPECT_EQ(node_column(0), std::vector<std::string>{"5"});

    // A double-click on node 5 in the node list chooses it in the panel, which ends the hint.
    GtkWidget *tree = lorvex::find_first_by_type(host->workspace()->node_list().widget(), GTK_TYPE_TREE_VIEW);
    ASSERT_NE(tree, nullptr);
    GtkTreePath *first = gtk_tree_path_new_first();
    gtk_tree_view_row_activated(GTK_TREE_VIEW(tree), first, gtk_tree_view_get_column(GTK_TREE_VIEW(tree), 0));
    gtk_tree_path_free(first);
    EXPECT_EQ(spin_value(w.node_id_spin), 5);
    EXPECT_TRUE(wait_for([&] { return host->workspace()->hint().empty(); }, 2000)) << host->workspace()->hint();
}

TEST_F(E2eMonitor, ABringUpShowsInTheNodeListAndTheRecordingHoldsTheNodesPdos) {
    options.record_path = tmp.file("run.csv");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(host->workspace()->record_toggle())));
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // The recorder writes every 100 ms, in whole lines.
    ASSERT_TRUE(wait_for([&] { return lines_of(options.record_path).size() >= 9; }, 5000));
    host->workspace()->refresh();
    EXPECT_EQ(node_column(0), std::vector<std::string>{"1"});
    EXPECT_EQ(node_column(1), std::vector<std::string>{"Operational"});
    EXPECT_FALSE(host->monitor().plot().vpp().empty());
    EXPECT_TRUE(host->workspace()->hint().empty());

    // Stopping with the toggle closes the file in whole lines.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(host->workspace()->record_toggle()), FALSE);
    EXPECT_FALSE(host->monitor().recording());
    const std::vector<std::string> lines = lines_of(options.record_path);
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0].compare(0, 26, "time [s],local time,PDO,Ch"), 0) << lines[0];
    int tpdo4 = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].back(), '\r') << "line " << i << " is not whole: " << lines[i];
        if (lines[i].find(",TPDO4,") != std::string::npos) ++tpdo4;
    }
    EXPECT_GT(tpdo4, 0);
    host->shutdown();
}

TEST_F(E2eMonitor, TheWindowsLayoutIsKeptInTheHostsOwnSessionGroup) {
    {
        std::ofstream session(options.session_path);
        session << "[Tesk Engineering]\nps_nodesel=1\n\n[lorvex]\nwindow_width=1000\nwindow_height=650\n"
                   "panel_pane=333\nbus_pane=512\nside_pane=99\npanes_shown=false\nplot_channels=3;0;0;64\n";
    }
    ASSERT_NO_FATAL_FAILURE(start());
    int width = 0, height = 0;
    gtk_window_get_default_size(GTK_WINDOW(host->window()), &width, &height);
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 650);
    EXPECT_FALSE(host->workspace()->panes_shown());
    EXPECT_EQ(host->workspace()->plot().channel(0), 3);
    EXPECT_EQ(host->workspace()->plot().channel(3), 64);

    host->workspace()->set_panes_shown(true);
    host->workspace()->plot().set_channel(1, 7);
    host->shutdown();

    GKeyFile *file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_file(file, options.session_path.c_str(), G_KEY_FILE_NONE, nullptr));
    auto value = [&](const char *group, const char *key) {
        gchar *v = g_key_file_get_string(file, group, key, nullptr);
        std::string s = v ? v : "(none)";
        g_free(v);
        return s;
    };
    EXPECT_EQ(value("lorvex", "panel_pane"), "333");
    EXPECT_EQ(value("lorvex", "bus_pane"), "512");
    EXPECT_EQ(value("lorvex", "panes_shown"), "true");
    EXPECT_EQ(value("lorvex", "plot_channels"), "3;7;0;64");
    EXPECT_EQ(value("Tesk Engineering", "ps_nodesel"), "1");
    EXPECT_EQ(value("Tesk Engineering", "panel_pane"), "(none)") << "the plug-in's group holds only its keys";
    g_key_file_free(file);
}

TEST_F(E2eMonitor, AFullBusOfForeignTrafficStaysInTheViewsBoundsAndTheNodeStaysUp) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // Two seconds of a full bus: 18,018 PDOs of other nodes, in batches as a channel
    // delivers them, between the refreshes of the window.
    std::vector<can_frame> batch(90);
    int sent = 0;
    for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < batch.size(); ++i) {
            can_frame &f = batch[i];
            std::memset(&f, 0, sizeof f);
            f.identifier = 0x180 + 0x100 * uint32_t(i % 4) + 10 + uint32_t(i % 20);
            f.length = 8;
            f.data[0] = uint8_t(sent++);
        }
        host->receive_batch(batch);
        if (round % 25 == 0) host->workspace()->refresh();
        lorvex::iterate_main_loop_for(10);
    }
    host->workspace()->refresh();
    const monitor::FrameHistory &rows = host->monitor().rows();
    EXPECT_EQ(rows.kept_count(), rows.frames_total());  // the history keeps every frame
    GtkTreeModel *model = host->workspace()->bus_view().model();
    const int count = gtk_tree_model_iter_n_children(model, nullptr);
    EXPECT_EQ(count, int(rows.shown_count()));
    // The view's last row is the newest frame: the last foreign one, or one of the
    // module's own that came after it.
    GtkTreeIter last;
    ASSERT_TRUE(gtk_tree_model_iter_nth_child(model, &last, nullptr, count - 1));
    gchar *data = nullptr;
    gtk_tree_model_get(model, &last, 3, &data, -1);
    const monitor::HistoryRow newest = rows.shown(rows.shown_count() - 1);
    char expected[4];
    std::snprintf(expected, sizeof expected, "%02X", newest.frame.data[0]);
    EXPECT_EQ(std::string(data ? data : "").substr(0, 2), expected);
    g_free(data);
    EXPECT_EQ(node_column(0).size(), 21u);  // the module and twenty others
    EXPECT_TRUE(wait_for_status(0, {"NMT state:   Operational", "LightGreen"}, kHeartbeatMs));
}

}  // namespace
}  // namespace e2e
