// The node list with the host's monitor: a crate of simulated modules that send no
// boot-up and no heartbeat is found by "Scan", the panel's node listed without being
// asked, and a found module shows as answering, not silent; each module shows its identity, that the
// module's EDS applies to it and, with "Values", its key values from its TPDOs; another
// device (a different vendor) shows as such and gets no values; a refresh with nothing
// new sets no cell.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "platform/lorvex/workbench/monitor.h"
#include "platform/lorvex/workbench/node_list_view.h"
#include "sim/hv_module.h"

namespace {

struct Crate {
    lorvex::Monitor monitor{TESK_MODULE_EDS, g_get_real_time(), nullptr};
    std::map<uint8_t, std::unique_ptr<sim::HvModule>> modules;
    unsigned sent = 0;
    std::vector<uint32_t> sent_ids;

    void add(uint8_t id, uint32_t vendor) {
        sim::ModuleConfig c;
        c.node_id = id;
        c.vendor_id = vendor;
        c.serial = 0x100u + id;
        auto m = std::make_unique<sim::HvModule>(c);
        m->faults().no_bootup = true;
        m->power_on();
        modules[id] = std::move(m);
    }
    // A frame of this host: to the monitor and every module.
    bool send(const can_frame &f) {
        ++sent;
        sent_ids.push_back(f.identifier);
        monitor.on_frame(g_get_real_time(), monitor::Direction::sent, f);
        for (auto &m : modules) m.second->receive(f);
        return true;
    }
    void advance(uint32_t ms) {
        for (auto &m : modules) {
            m.second->advance(ms);
            for (const can_frame &f : m.second->take_transmitted())
                monitor.on_frame(g_get_real_time(), monitor::Direction::received, f);
        }
    }
};

// The text that the column titled `title` shows for node `node` (as its renderer gets
// it), or "(no row)".
std::string cell(lorvex::NodeListView &list, int node, const char *title) {
    GtkWidget *tree = nullptr;
    std::vector<GtkWidget *> stack{list.widget()};
    while (!stack.empty() && tree == nullptr) {
        GtkWidget *w = stack.back();
        stack.pop_back();
        if (GTK_IS_TREE_VIEW(w)) tree = w;
        else if (GTK_IS_CONTAINER(w)) {
            GList *children = gtk_container_get_children(GTK_CONTAINER(w));
            for (GList *l = children; l; l = l->next) stack.push_back(GTK_WIDGET(l->data));
            g_list_free(children);
        }
    }
    if (tree == nullptr) return "(no tree)";
    int model_column = -1;
    for (int i = 0; GtkTreeViewColumn *c = gtk_tree_view_get_column(GTK_TREE_VIEW(tree), i); ++i) {
        if (std::string(gtk_tree_view_column_get_title(c)) == title) model_column = i;
    }
    if (model_column < 0) return "(no column)";
    GtkTreeViewColumn *column = gtk_tree_view_get_column(GTK_TREE_VIEW(tree), model_column);
    GtkTreeModel *model = list.model();
    GtkTreeIter iter;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok; ok = gtk_tree_model_iter_next(model, &iter)) {
        int id = 0;
        gtk_tree_model_get(model, &iter, 0, &id, -1);
        if (id != node) continue;
        GList *cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
        gtk_tree_view_column_cell_set_cell_data(column, model, &iter, FALSE, FALSE);
        gchar *text = nullptr;
        g_object_get(G_OBJECT(cells->data), "text", &text, nullptr);
        g_list_free(cells);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }
    return "(no row)";
}

TEST(NodeListModules, ScanFindsSilentModulesAndTheListShowsIdentityEdsAndValues) {
    Crate crate;
    ASSERT_TRUE(crate.monitor.has_eds());
    for (uint8_t id : {1, 2, 3, 4}) crate.add(id, 0x000005E7);  // node 1: the panel's
    crate.add(10, 0x0000ABCD);  // same object dictionary, another vendor: not the module
    crate.advance(100);
    lorvex::NodeListView list(crate.monitor.nodes(), &crate.monitor);
    bool busy = false;
    list.set_scan_link([&](const can_frame &f) { return crate.send(f); }, [&] { return busy; });
    list.refresh(g_get_real_time());
    EXPECT_EQ(gtk_tree_model_iter_n_children(list.model(), nullptr), 0) << "silent nodes are not heard";

    list.start_scan();
    const int64_t end = g_get_monotonic_time() + 5000000;
    while (crate.monitor.scan().running() && g_get_monotonic_time() < end) {
        crate.advance(2);
        g_usleep(2000);
        list.scan_step();
    }
    ASSERT_FALSE(crate.monitor.scan().running());
    list.refresh(g_get_real_time());
    EXPECT_EQ(list.scan_text(), "Scan: 4 nodes answer SDO, 122 do not; node 1, the panel's, not asked");
    EXPECT_EQ(std::count(crate.sent_ids.begin(), crate.sent_ids.end(), 0x601u), 0) << "the panel's channel is its own";
    EXPECT_EQ(cell(list, 1, "Scan"), "panel's node, not asked");
    EXPECT_EQ(cell(list, 1, "NMT state"), "-");
    EXPECT_EQ(cell(list, 1, "Last heard"), "-");

    // The panel's bring-up reads the identity of its node: the list takes the answers.
    const uint8_t read_device_type[8] = {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
    can_frame read{};
    read.identifier = 0x601;
    read.length = 8;
    for (int i = 0; i < 8; ++i) read.data[i] = read_device_type[i];
    crate.send(read);
    crate.advance(2);
    list.refresh(g_get_real_time());
    EXPECT_EQ(cell(list, 1, "Scan"), "answers (panel's node)");
    EXPECT_EQ(list.scan_text(), "Scan: 5 nodes answer SDO, 122 do not");

    // Long after the scan, a module that answered it and sends no heartbeat is not silent.
    list.refresh(g_get_real_time() + 60 * G_USEC_PER_SEC);
    for (int id : {1, 2, 3, 4, 10}) EXPECT_EQ(cell(list, id, "NMT state"), lorvex::kAnsweringText) << id;
    for (int id : {2, 3, 4}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(cell(list, id, "Vendor-ID"), "0x000005E7");
        EXPECT_EQ(cell(list, id, "Product"), "0x06400003");
        EXPECT_EQ(cell(list, id, "Revision"), "0x00010004");
        char serial[16];
        std::snprintf(serial, sizeof serial, "0x%08X", 0x100 + id);
        EXPECT_EQ(cell(list, id, "Serial"), serial);
        EXPECT_EQ(cell(list, id, "Module EDS"), "applies");
        EXPECT_EQ(cell(list, id, "Scan"), "answers");
    }
    EXPECT_EQ(cell(list, 10, "Vendor-ID"), "0x0000ABCD");
    EXPECT_EQ(cell(list, 10, "Module EDS"), "other device");

    // Another master starts every node and switches their TPDOs on.
    can_frame start{};
    start.length = 2;
    start.data[0] = 0x01;
    crate.send(start);
    for (uint8_t id : {2, 3, 4, 10}) {
        can_frame on{};
        on.identifier = 0x600u + id;
        on.length = 8;
        const uint8_t bytes[8] = {0x2F, 0x23, 0x64, 0x00, 0x01, 0, 0, 0};
        for (int i = 0; i < 8; ++i) on.data[i] = bytes[i];
        crate.send(on);
    }
    crate.advance(1500);
    list.set_values_shown(true);
    list.refresh(g_get_real_time());
    for (int id : {2, 3, 4}) {
        SCOPED_TRACE(id);
        const std::string vref = cell(list, id, "Vref");
        EXPECT_NE(vref.find(" mV"), std::string::npos) << vref;
        EXPECT_EQ(cell(list, id, "Vpow"), "24 V");
        EXPECT_EQ(cell(list, id, "Output"), "0");
        EXPECT_NE(cell(list, id, "Temp. 1").find("degC"), std::string::npos);
    }
    EXPECT_EQ(cell(list, 10, "Vref"), "") << "the module's EDS does not describe node 10";

    // Nothing new: no cell set.
    const uint64_t cells = list.cells_set();
    list.refresh(g_get_real_time());
    EXPECT_EQ(list.cells_set(), cells);
}

}  // namespace
