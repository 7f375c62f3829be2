// The bus switched at run time from the Bus menu, in a host with the stub plug-in: the
// plug-in keeps running and frames flow from the new bus; a bus that cannot be opened,
// or a switch while the plug-in holds release, keeps the old bus and says why; the
// session keeps the bus for the next start; the dialog lists a bus that a tesk-sim
// child announces.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/child.h"
#include "tests/fixtures/free_port.h"
#include "platform/lorvex/workbench/bus_dialog.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/host/options.h"
#include "platform/lorvex/host/session.h"
#include "platform/lorvex/workbench/widget_find.h"
#include "platform/lorvex/workbench/workspace.h"
#include "tests/lorvex/stub_host_test.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class BusSwitch : public StubHostTest {
protected:
    void SetUp() override {
        StubHostTest::SetUp();
        options.trace_path = tmp.file("trace.log");
        options.history_frames = 1000;
    }
    void start() {
        StubHostTest::start();
        if (host) gtk_widget_show(host->window());
    }
    // The simulated module sends at least its boot-up after a reset of the node.
    bool frames_arrive() {
        const uint64_t before = host->frames_delivered();
        lorvex::click_button(host->panel(), "Reset  node");
        return lorvex::iterate_until([&] { return host->frames_delivered() > before; }, 3000);
    }
    std::string bus_menu_line() {
        const char *label = gtk_menu_item_get_label(GTK_MENU_ITEM(host->workspace()->bus_name_item()));
        return label ? label : "(none)";
    }

};

TEST_F(BusSwitch, FromSimToNoneAndBackKeepsThePluginAndTheTrace) {
    start();
    ASSERT_TRUE(frames_arrive());
    EXPECT_EQ(host->bus_option(), "sim:1");

    std::string error;
    ASSERT_TRUE(host->switch_bus("none", &error)) << error;
    EXPECT_EQ(host->channel(), nullptr);
    EXPECT_EQ(host->sim(), nullptr);
    EXPECT_EQ(host->status_text(), "No bus: frames from the plug-in are refused");
    EXPECT_EQ(bus_menu_line(), "Bus: none");
    EXPECT_FALSE(frames_arrive()) << "no frame comes from no bus";

    ASSERT_TRUE(host->switch_bus("sim:5", &error)) << error;
    ASSERT_NE(host->sim(), nullptr);
    EXPECT_EQ(host->status_text(), "Bus: simulated HV module, node-id 5 (sim0)");
    EXPECT_EQ(bus_menu_line(), "Bus: sim0");
    ASSERT_TRUE(frames_arrive());
    // The new module's boot-up reached the plug-in, and the trace went on across both
    // switches in one file.
    EXPECT_NE(read_file(plugin_log()).find("frame 705 0 00"), std::string::npos);
    host->flush_trace();
    const std::string trace = read_file(tmp.file("trace.log"));
    EXPECT_GE(count(trace, "sim0 701#00 R"), 1u) << trace;
    EXPECT_GE(count(trace, "sim0 705#00 R"), 1u) << trace;
    EXPECT_TRUE(host->workspace()->connect_again());
    EXPECT_NE(host->sim(), nullptr);
}

// The node list is of the bus in use: after a switch only the new bus's nodes are in
// it, and the statistics keep their bit rate's source.
TEST_F(BusSwitch, AfterASwitchTheNodeListHoldsOnlyTheNewBussNodes) {
    options.bit_rate = 250000;
    start();
    ASSERT_TRUE(frames_arrive());
    lorvex::NodeListView &list = host->workspace()->node_list();
    const auto listed = [&] {
        list.refresh(g_get_real_time());
        std::vector<int> ids;
        GtkTreeIter iter;
        for (gboolean ok = gtk_tree_model_get_iter_first(list.model(), &iter); ok;
             ok = gtk_tree_model_iter_next(list.model(), &iter)) {
            int id = 0;
            gtk_tree_model_get(list.model(), &iter, 0, &id, -1);
            ids.push_back(id);
        }
        return ids;
    };
    EXPECT_EQ(listed(), std::vector<int>{1});
    EXPECT_EQ(host->monitor().statistics().bit_rate(), 250000u);

    std::string error;
    ASSERT_TRUE(host->switch_bus("sim:5", &error)) << error;
    EXPECT_TRUE(listed().empty()) << "node 1 was on the old bus";
    EXPECT_FALSE(host->monitor().identities().node(1).has_device_type);
    ASSERT_TRUE(frames_arrive());
    EXPECT_EQ(listed(), std::vector<int>{5});
    EXPECT_EQ(host->monitor().statistics().bit_rate(), 250000u);
    EXPECT_EQ(host->monitor().statistics().bit_rate_source(), "the bit rate --bitrate gives");
}

TEST_F(BusSwitch, ABusThatCannotBeOpenedKeepsTheOldOne) {
    start();
    ferro::Channel *before = host->channel();
    const struct {
        const char *bus;
        const char *reason;
    } cases[] = {
        {"socketcan:nosuchcan9", "bus socketcan:nosuchcan9 cannot be opened: "},
        {"replay:" "/nonexistent/log.txt", "cannot be opened: "},
        {"socketcand:127.0.0.1:1/can0", "cannot be opened: "},
        {"sim:200", "invalid node-id in --bus 'sim:200'"},
        {"canbus", "invalid --bus 'canbus'"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(host->switch_bus(c.bus, &error)) << c.bus;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.bus << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(host->channel(), before) << c.bus;
    }
    EXPECT_EQ(host->bus_option(), "sim:1");
    EXPECT_TRUE(frames_arrive());

    // From the dialog: the reason stays in it, and so does the dialog.
    lorvex::BusDialog *dialog = host->workspace()->bus_dialog();
    ASSERT_NE(dialog, nullptr);
    host->workspace()->show_bus_dialog();
    EXPECT_EQ(dialog->text(), "sim:1");
    dialog->set_text("socketcan:nosuchcan9");
    EXPECT_FALSE(dialog->accept());
    EXPECT_TRUE(dialog->shown());
    EXPECT_NE(dialog->message().find("the bus in use is kept"), std::string::npos) << dialog->message();
    dialog->hide();

    // While the plug-in holds release for a long operation the bus stays.
    ASSERT_EQ(lorvex::click_button(host->panel(), "Busy"), lorvex::ClickResult::clicked);
    std::string error;
    EXPECT_FALSE(host->switch_bus("none", &error));
    EXPECT_NE(error.find("long operation"), std::string::npos) << error;
    EXPECT_EQ(host->channel(), before);
    ASSERT_EQ(lorvex::click_button(host->panel(), "Done"), lorvex::ClickResult::clicked);
    EXPECT_TRUE(host->switch_bus("none", &error)) << error;
}

TEST_F(BusSwitch, TheSessionKeepsTheBusUnlessTheCommandLineNamesOne) {
    start();
    std::string error;
    ASSERT_TRUE(host->switch_bus("sim:9", &error)) << error;
    host->shutdown();
    host.reset();
    EXPECT_NE(read_file(options.session_path).find("bus=sim:9"), std::string::npos);

    start();  // no --bus: the session's
    EXPECT_EQ(host->bus_option(), "sim:9");
    ASSERT_NE(host->sim(), nullptr);
    host->shutdown();
    host.reset();

    options.bus = lorvex::BusKind::none;  // --bus none wins and is kept
    options.bus_given = true;
    start();
    EXPECT_EQ(host->bus_option(), "none");
    host->shutdown();
    host.reset();
    EXPECT_NE(read_file(options.session_path).find("bus=none"), std::string::npos);

    // A kept bus that is gone: the default, with a warning.
    std::ofstream(options.session_path) << "[lorvex]\nbus=socketcan:nosuchcan9\n";
    options.bus = lorvex::BusKind::sim;
    options.bus_given = false;
    start();
    EXPECT_EQ(host->bus_option(), "sim:1");
    ASSERT_FALSE(host->warnings().empty());
    EXPECT_NE(host->warnings().front().find("the session's bus socketcan:nosuchcan9 cannot be opened"),
              std::string::npos)
        << host->warnings().front();
}

// A stored bus that cannot be opened: the run falls back to the simulated module, and
// the session still holds the stored bus after it, unless a bus was chosen in the run.
TEST_F(BusSwitch, AStoredBusThatCannotBeOpenedStaysInTheSessionUnlessAnotherIsChosen) {
    const std::string stored = "socketcand:127.0.0.1:" + std::to_string(free_tcp_port()) + "/can0";
    struct Case {
        const char *name;
        void (*in_the_run)(lorvex::Workspace &);
        std::string written;
    };
    const Case cases[] = {
        {"nothing chosen", [](lorvex::Workspace &) {}, stored},
        {"Connect again (the simulated module)", [](lorvex::Workspace &ws) { EXPECT_TRUE(ws.connect_again()); },
         stored},
        {"Choose bus... sim:5",
         [](lorvex::Workspace &ws) {
             ws.show_bus_dialog();
             ws.bus_dialog()->set_text("sim:5");
             EXPECT_TRUE(ws.bus_dialog()->accept()) << ws.bus_dialog()->message();
         },
         "sim:5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(options.session_path) << "[lorvex]\nbus=" << stored << "\n";
        start();
        EXPECT_EQ(host->bus_option(), "sim:1");
        ASSERT_NE(host->sim(), nullptr);
        ASSERT_FALSE(host->warnings().empty());
        EXPECT_EQ(host->warnings().front().rfind("the session's bus " + stored + " cannot be opened: ", 0), 0u)
            << host->warnings().front();
        c.in_the_run(*host->workspace());
        host->shutdown();
        host.reset();
        EXPECT_EQ(lorvex::Session::peek_host_value(options.session_path, "bus"), c.written);
    }
    // The next start tries the stored bus again.
    std::ofstream(options.session_path) << "[lorvex]\nbus=" << stored << "\n";
    start();
    host->shutdown();
    host.reset();
    start();
    ASSERT_FALSE(host->warnings().empty());
    EXPECT_NE(host->warnings().front().find(stored), std::string::npos) << host->warnings().front();
}

TEST_F(BusSwitch, TheDialogListsABusAnnouncedAndSwitchesToIt) {
    options.bus = lorvex::BusKind::none;
    options.bus_given = true;
    options.beacon_port = free_udp_port();
    start();
    SimChild sim;
    ASSERT_TRUE(sim.start(0, {"--beacon-port", std::to_string(options.beacon_port), "--bus-name", "crate4"}));
    const std::string announced = "socketcand:127.0.0.1:" + std::to_string(sim.port()) + "/crate4";

    host->workspace()->show_bus_dialog();
    lorvex::BusDialog *dialog = host->workspace()->bus_dialog();
    ASSERT_TRUE(dialog->shown());
    EXPECT_EQ(dialog->text(), "none");
    // tesk-sim announces its bus every two seconds.
    ASSERT_TRUE(lorvex::iterate_until([&] { return !dialog->listed().empty(); }, 5000)) << dialog->message();
    EXPECT_EQ(dialog->listed().front(), announced);

    dialog->set_text(announced);
    ASSERT_TRUE(dialog->accept()) << dialog->message();
    EXPECT_FALSE(dialog->shown());
    EXPECT_EQ(host->bus_option(), announced);
    EXPECT_NE(host->status_text().find("crate4"), std::string::npos) << host->status_text();
    // The menu and the rows name the bus by its server and name: tesk-sim calls its
    // buses alike.
    const std::string where = "127.0.0.1:" + std::to_string(sim.port()) + "/crate4";
    EXPECT_EQ(host->bus_name(), where);
    EXPECT_EQ(bus_menu_line(), "Bus: " + where);
    EXPECT_TRUE(frames_arrive());
    host.reset();
    EXPECT_NE(read_file(options.session_path).find("bus=" + announced), std::string::npos);
    sim.stop();
}

}  // namespace
