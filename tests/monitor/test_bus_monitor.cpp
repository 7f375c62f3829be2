// The monitor as the host drives it, with the simulated module on the bus: the rows,
// the node list, the recording and the hint must tell the same story as the traffic.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor_fixtures.h"
#include "platform/monitor/bus_monitor.h"
#include "sim/hv_module.h"

namespace {

using monitor::BusMonitor;
using monitor::Direction;
using monitor_test::frame;
using monitor_test::module_eds;

constexpr int64_t kStart = 1702900000000000;

// The module at node 5 and the monitor on the same bus; time in ms from kStart.
struct Bench {
    Bench() : module(config()), monitor(&module_eds(), 10000, kStart) {
        module.power_on();
        run(40);
    }
    static sim::ModuleConfig config() {
        sim::ModuleConfig c;
        c.node_id = 5;
        return c;
    }
    int64_t now() const { return kStart + int64_t(module.now_ms()) * 1000; }
    void collect() {
        for (const can_frame &f : module.take_transmitted()) {
            monitor.on_frame(f, Direction::received, now());
            if ((f.identifier & 0x780) >= 0x180 && (f.identifier & 0x780) <= 0x480 && (f.identifier & 0x7F) == 5)
                ++tpdos;
        }
    }
    void send(const can_frame &f) {
        monitor.on_frame(f, Direction::sent, now());
        module.receive(f);
        collect();
    }
    void run(uint32_t ms) {
        for (uint32_t i = 0; i < ms; ++i) {
            module.advance(1);
            collect();
            if (module.now_ms() % 250 == 0) monitor.tick(now());
        }
    }
    sim::HvModule module;
    BusMonitor monitor;
    int tpdos = 0;
};

std::string temp_path(const char *name) {
    static gchar *dir = g_dir_make_tmp("tesk-monitor-XXXXXX", nullptr);
    return std::string(dir) + "/" + name;
}

TEST(BusMonitor, RowsNodesRecordingAndHintFollowTheTraffic) {
    Bench bench;
    const std::string path = temp_path("run.csv");
    bench.monitor.set_selected_node(1);  // the wrong node, as a new user has it
    std::string error;
    ASSERT_TRUE(bench.monitor.start_recording(path, &error)) << error;
    bench.send(frame(0x601, "40 18 10 01 00 00 00 00"));  // no answer from node 1
    bench.run(3000);
    EXPECT_EQ(bench.monitor.status_hint(bench.now()), "no answer from node 1; node 5 is on the bus");

    bench.monitor.set_selected_node(5);
    EXPECT_EQ(bench.monitor.status_hint(bench.now()), "");
    bench.send(frame(0x605, "2F 23 64 00 01 00 00 00"));  // TPDOs on
    bench.send(frame(0x000, "01 05"));
    bench.run(1000);  // 20 transmissions of three TPDOs
    bench.monitor.tick(bench.now());
    ASSERT_TRUE(bench.monitor.stop_recording());
    EXPECT_FALSE(bench.monitor.recording_incomplete());

    const monitor::FrameHistory &rows = bench.monitor.rows();
    const auto text = [&](size_t i) {
        monitor::DecodedFrame d;
        bench.monitor.decode_shown(i, &d);
        return std::string(d.text);
    };
    EXPECT_EQ(rows.shown_count(), rows.frames_total());
    EXPECT_EQ(bench.tpdos, 60);
    EXPECT_EQ(text(0), "Boot-up node 5");
    // Rows are decoded when they are drawn, with the EDS of each node as it stands then:
    // node 1 is no longer the panel's node and was never identified as a module.
    EXPECT_EQ(text(1), "SDO node 1 request: initiate upload 0x1018 sub 1");
    EXPECT_EQ(rows.shown(1).direction, Direction::sent);
    const std::string last = text(rows.shown_count() - 1);
    EXPECT_EQ(last.rfind("TPDO4 from node 5: Vpp measured=0 mV, Vref=", 0), 0u) << last;

    const monitor::NodeInfo &node = bench.monitor.nodes().node(5);
    EXPECT_EQ(node.nmt_state, 0);  // boot-up; the heartbeat is off
    EXPECT_EQ(node.last_kind, monitor::FrameKind::pdo);
    EXPECT_EQ(bench.monitor.nodes().heard(), std::vector<uint8_t>{5});

    // One CSV line per TPDO of node 5, after the header.
    gchar *contents = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, nullptr, nullptr));
    const std::string csv = contents;
    g_free(contents);
    size_t lines = 0;
    for (size_t p = csv.find("\r\n"); p != std::string::npos; p = csv.find("\r\n", p + 2)) ++lines;
    EXPECT_EQ(lines, 1u + 60u);
    EXPECT_EQ(csv.back(), '\n');
    g_remove(path.c_str());
}

TEST(BusMonitor, ARecordingThatFailsMarksTheRunIncomplete) {
    BusMonitor monitor(&module_eds(), 16, kStart);
    std::string error;
    EXPECT_FALSE(monitor.start_recording("/dev/full", &error));
    EXPECT_NE(error.find("No space left on device"), std::string::npos);
    EXPECT_TRUE(monitor.recording_incomplete());
    EXPECT_FALSE(monitor.recording());

    BusMonitor without_eds(nullptr, 16, kStart);
    EXPECT_FALSE(without_eds.start_recording(temp_path("x.csv"), &error));
    EXPECT_EQ(error, "cannot record " + temp_path("x.csv") + ": no EDS loaded to decode the PDOs");
    without_eds.on_frame(frame(0x181, "01 02"), Direction::received, kStart);
    without_eds.tick(kStart);
    monitor::DecodedFrame d;
    without_eds.decode_shown(0, &d);
    EXPECT_STREQ(d.text, "TPDO1 from node 1: 01 02");
}


// While a log is read into the history, the bus's frames wait beside it: the node table
// takes them at once, the history after release_rows(), in their order; past kMaxHeld
// they are counted and not kept.
// An error frame goes into the history, marked, in its place (also while the rows are
// held for a log), and into the statistics; the node table never hears it, even when
// its error class reads like a node's identifier.
TEST(BusMonitor, ErrorFramesGoIntoTheHistoryAndTheStatisticsOnly) {
    BusMonitor monitor(&module_eds(), 64, kStart);
    monitor.on_frame(frame(0x181, "01"), Direction::received, kStart + 1);
    monitor.on_error_frame(frame(0x705, "00 10 00 00 00 00 00 00"), kStart + 2);
    monitor.hold_rows();
    monitor.on_error_frame(frame(0x040, ""), kStart + 3);
    EXPECT_EQ(monitor.rows().pending(), 2u) << "held error frames are not in the history yet";
    EXPECT_EQ(monitor.release_rows(), 0u);
    monitor.tick(kStart + 4);
    ASSERT_EQ(monitor.rows().shown_count(), 3u);
    const bool marked[] = {false, true, true};
    const uint32_t ids[] = {0x181, 0x705, 0x040};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(monitor.rows().shown(i).error_frame, marked[i]) << i;
        EXPECT_EQ(monitor.rows().shown(i).frame.identifier, ids[i]) << i;
        EXPECT_EQ(monitor.rows().shown(i).time_us, kStart + 1 + int64_t(i)) << i;
    }
    monitor::DecodedFrame decoded;
    monitor.decode_shown(2, &decoded);
    EXPECT_STREQ(decoded.text, "Error frame: bus-off");
    EXPECT_EQ(monitor.statistics().error_frames(), 2u);
    EXPECT_EQ(monitor.nodes().node(5).last_heard_us, 0) << "an error frame is no node's";
}

TEST(BusMonitor, HeldRowsGoInAfterwardsInTheirOrderAndTheOverflowIsCounted) {
    BusMonitor monitor(nullptr, BusMonitor::kMaxHeld + 16, kStart);
    monitor.hold_rows();
    monitor.on_frame(frame(0x705, "05"), Direction::received, kStart + 1);
    monitor.on_frame(frame(0x181, "01"), Direction::received, kStart + 2);
    EXPECT_NE(monitor.nodes().node(5).last_heard_us, 0);
    EXPECT_EQ(monitor.rows().pending(), 0u) << "held frames are not in the history yet";
    monitor.rows().add(kStart, Direction::received, frame(0x182, "02"));  // the log's frame
    EXPECT_EQ(monitor.release_rows(), 0u);
    EXPECT_FALSE(monitor.holding_rows());
    monitor.rows().publish();
    ASSERT_EQ(monitor.rows().shown_count(), 3u);
    EXPECT_EQ(monitor.rows().shown(0).frame.identifier, 0x182u);
    EXPECT_EQ(monitor.rows().shown(1).frame.identifier, 0x705u);
    EXPECT_EQ(monitor.rows().shown(2).frame.identifier, 0x181u);
    EXPECT_EQ(monitor.rows().shown(2).time_us, kStart + 2);

    monitor.hold_rows();
    for (size_t i = 0; i < BusMonitor::kMaxHeld + 3; ++i) {
        monitor.on_frame(frame(0x183, "00"), Direction::received, kStart + 10 + int64_t(i));
    }
    EXPECT_EQ(monitor.release_rows(), 3u);
    monitor.rows().publish();
    EXPECT_EQ(monitor.rows().shown_count(), 3u + BusMonitor::kMaxHeld);
    // Frames after the release go straight in again.
    monitor.on_frame(frame(0x184, "04"), Direction::received, kStart + 5000000);
    EXPECT_EQ(monitor.rows().pending(), 1u);
}

}  // namespace
