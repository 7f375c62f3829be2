// The host in this process with the stub plug-in on the new buses: a socketcand bus
// whose server goes away and comes back (status bar, refused sends), and a replay
// (progress in the status bar, the panel's frames refused but traced).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/lorvex/stub_host_test.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/child.h"
#include "platform/ferro/socketcand.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/workbench/monitor.h"

namespace {

class HostOnBus : public StubHostTest {
protected:
    void SetUp() override {
        StubHostTest::SetUp();
        options.trace_path = tmp.file("trace.log");
    }
    bool status_shows(const std::string &text, int timeout_ms = 5000) {
        return lorvex::iterate_until([&] { return host->status_text().find(text) != std::string::npos; },
                                     timeout_ms);
    }
    static can_frame sdo_request() {
        can_frame f{};
        f.identifier = 0x601;
        f.length = 8;
        f.data[0] = 0x40;
        f.data[2] = 0x10;
        return f;
    }

};

TEST_F(HostOnBus, SocketcandProblemsGoToTheStatusBar) {
    SimChild sim;
    ASSERT_TRUE(sim.start(0, {"--boot-delay", "0"}));
    const std::string where = "127.0.0.1:" + std::to_string(sim.port());
    options.bus = lorvex::BusKind::socketcand;
    options.socketcand = {"127.0.0.1", sim.port(), "sim0"};
    start();
    EXPECT_EQ(host->status_text(), "Bus: socketcand " + where + "/sim0");
    can_frame f = sdo_request();
    EXPECT_EQ(host->send_frame(&f), 1);
    EXPECT_TRUE(lorvex::iterate_until([&] { return host->frames_delivered() >= 1; }, 5000));

    EXPECT_EQ(sim.stop(), 0);
    EXPECT_TRUE(status_shows("socketcand bus " + where + "/sim0: socketcand at " + where +
                             " closed the connection; reconnecting"));
    EXPECT_EQ(host->send_frame(&f), 0) << "refused while the bus is down";
    EXPECT_TRUE(status_shows("socketcand bus " + where + "/sim0 is not connected"));

    ASSERT_TRUE(sim.start(sim.port(), {"--boot-delay", "0"}));
    EXPECT_TRUE(status_shows("connected again", 10000));
    const uint64_t before = host->frames_delivered();
    EXPECT_EQ(host->send_frame(&f), 1);
    EXPECT_TRUE(lorvex::iterate_until([&] { return host->frames_delivered() > before; }, 5000));
    host->shutdown();
}

// The module behind a socketcand bus may have reset itself while the bus was down, and
// its boot-up message was lost with the bus: the line of the bus's return says so, and
// that Find checks the node again, after every outage; no other line of an outage does.
TEST_F(HostOnBus, ASocketcandBusBackAfterAnOutageSaysFindChecksTheNodeAgain) {
    SimChild sim;
    ASSERT_TRUE(sim.start(0, {"--boot-delay", "0"}));
    const std::string bus = "socketcand bus 127.0.0.1:" + std::to_string(sim.port()) + "/sim0";
    options.bus = lorvex::BusKind::socketcand;
    options.socketcand = {"127.0.0.1", sim.port(), "sim0"};
    start();
    const std::string back = bus + " connected again; the node may have restarted meanwhile: Find checks it again";

    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        const size_t first = host->warnings().size();
        EXPECT_EQ(sim.stop(), 0);
        ASSERT_TRUE(status_shows("; reconnecting")) << host->status_text();
        ASSERT_TRUE(sim.start(sim.port(), {"--boot-delay", "0"}));
        ASSERT_TRUE(status_shows("connected again", 10000)) << host->status_text();
        EXPECT_EQ(host->status_text(), back);

        const std::vector<std::string> lines(host->warnings().begin() + static_cast<long>(first),
                                             host->warnings().end());
        ASSERT_GE(lines.size(), 2u) << "the loss and the return";
        EXPECT_EQ(lines.back(), back) << "also on stderr";
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i].find("Find"), std::string::npos) << lines[i];
        }
    }
    host->shutdown();
}

// A crate of 32 modules at their default TPDO rates: every node is listed, and the host
// takes in every frame that a second client of the same bus saw.
TEST_F(HostOnBus, ACrateOf32ModulesIsListedWithoutLoss) {
    SimChild sim;
    ASSERT_TRUE(sim.start(0, {"--boot-delay", "0", "--nodes", "1-32", "--no-beacon"}));
    std::string error;
    auto observer = ferro::open_socketcand({"127.0.0.1", sim.port(), "sim0"}, &error);
    ASSERT_TRUE(observer) << error;
    uint64_t observed = 0;
    observer->start([&](std::vector<can_frame> &batch) { observed += batch.size(); });
    options.bus = lorvex::BusKind::socketcand;
    options.socketcand = {"127.0.0.1", sim.port(), "sim0"};
    options.eds_path = TESK_EDS_PATH;
    start();
    // As a bring-up does for each node: heartbeat 1000 ms (0x1017), TPDOs enabled
    // (0x6423 = 1) at their default rate; then NMT start to all nodes.
    for (uint32_t node = 1; node <= 32; ++node) {
        can_frame heartbeat{};
        heartbeat.identifier = 0x600 + node;
        heartbeat.length = 8;
        const uint8_t hb[8] = {0x2B, 0x17, 0x10, 0x00, 0xE8, 0x03, 0, 0};
        std::memcpy(heartbeat.data, hb, 8);
        ASSERT_EQ(host->send_frame(&heartbeat), 1);
        can_frame enable = heartbeat;
        const uint8_t en[8] = {0x2F, 0x23, 0x64, 0x00, 0x01, 0, 0, 0};
        std::memcpy(enable.data, en, 8);
        ASSERT_EQ(host->send_frame(&enable), 1);
    }
    can_frame start_all{};
    start_all.length = 2;
    start_all.data[0] = 0x01;
    ASSERT_EQ(host->send_frame(&start_all), 1);
    lorvex::Monitor &m = host->monitor();
    lorvex::iterate_until([] { return false; }, 3000);
    EXPECT_EQ(sim.stop(), 0);
    lorvex::iterate_until([] { return false; }, 500);  // what was on the way arrives
    m.tick(g_get_real_time(), nullptr);
    for (uint8_t node = 1; node <= 32; ++node) {
        EXPECT_TRUE(m.nodes().node(node).heard) << "node " << int(node);
        EXPECT_GT(m.nodes().node(node).frames, 30u) << "node " << int(node) << " sends TPDOs and heartbeats";
    }
    EXPECT_EQ(m.nodes().heard().size(), 32u);
    // The observer saw the modules' frames and the host's NMT command; the host's rows
    // hold the same: the modules' frames received and its own sent.
    EXPECT_GT(observed, 32u * 30u);
    EXPECT_EQ(m.rows().frames_total(), observed);
    EXPECT_EQ(m.rows().frames_unpublished_lost(), 0u);
    observer->stop();
    host->shutdown();
}

TEST_F(HostOnBus, ReplayProgressAndRefusedFramesTraced) {
    const std::string log = tmp.file("field.log");
    write_file(log,
               "(1702900000.000000) can0 701#00 R\n"
               "(1702900000.010000) can0 601#4000100000000000 T\n"
               "(1702900000.020000) can0 701#7F R\n"
               "not a frame\n");
    options.bus = lorvex::BusKind::replay;
    options.replay.path = log;
    options.replay.speed = 10;
    start();
    EXPECT_TRUE(status_shows("Replay of " + log + " ended: 2 frames played, 1 of the panel's own skipped, "
                             "1 line not played"))
        << host->status_text();
    EXPECT_EQ(host->frames_delivered(), 2u);
    ASSERT_EQ(host->warnings().size(), 1u);
    EXPECT_EQ(host->warnings()[0], "replay " + log + " line 4: no time stamp '(SECONDS.MICROSECONDS)' at the "
                                   "start; skipped");

    can_frame f = sdo_request();
    EXPECT_EQ(host->send_frame(&f), 0);
    // The refusal stays in the replay's line of the status bar, which the progress
    // would otherwise cover.
    EXPECT_EQ(host->status_text(), "Replay of " + log + " ended: 2 frames played, 1 of the panel's own skipped, "
                                   "1 line not played; the panel's requests are refused during a replay (1 frame)");
    EXPECT_EQ(host->warnings().back(), "replaying " + log + ": the panel's requests are refused during a replay");
    host->flush_trace();
    const std::string trace = read_file(options.trace_path);
    EXPECT_NE(trace.find(" can0 701#00 R"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" can0 601#4000100000000000 T"), std::string::npos) << "the refused frame is traced";
    EXPECT_EQ(trace.find("601#4000100000000000", trace.find("601#") + 1), std::string::npos)
        << "the log's own T frame is not played, only the panel's refused one is traced";
    host->shutdown();
}

}  // namespace

namespace {

// lorvex replays its own trace whole: the controller's error frames go into the bus
// view's history at their log time, marked, into the statistics and the trace, and
// never to the plug-in.
TEST_F(HostOnBus, AReplayedTraceKeepsItsErrorFrames) {
    const std::string log = tmp.file("field.log");
    write_file(log,
               "(1702900000.000000) can0 701#00 R\n"
               "(1702900000.100000) can0 20000004#0010000000000000 R\n"
               "(1702900000.200000) can0 701#05 R\n");
    options.bus = lorvex::BusKind::replay;
    options.replay.path = log;
    options.replay.speed = 10;
    start();
    ASSERT_TRUE(status_shows("Replay of " + log + " ended: 2 frames played, 1 error frame")) << host->status_text();
    EXPECT_EQ(host->frames_delivered(), 2u) << "the plug-in never sees an error frame";
    EXPECT_TRUE(host->warnings().empty()) << host->warnings().front();
    lorvex::Monitor &m = host->monitor();
    m.tick(g_get_real_time(), nullptr);
    const monitor::FrameHistory &rows = m.rows();
    ASSERT_EQ(rows.shown_count(), 3u);
    EXPECT_FALSE(rows.shown(0).error_frame);
    EXPECT_TRUE(rows.shown(1).error_frame);
    EXPECT_EQ(rows.shown(1).frame.identifier, 0x004u);
    EXPECT_EQ(rows.shown(1).time_us, 1702900000100000);
    EXPECT_EQ(rows.shown(2).time_us, 1702900000200000);
    monitor::DecodedFrame decoded;
    m.decode_shown(1, &decoded);
    EXPECT_STREQ(decoded.text, "Error frame: controller problem: RX error passive");
    EXPECT_EQ(m.statistics().error_frames(), 1u);
    host->flush_trace();
    const std::string trace = read_file(options.trace_path);
    EXPECT_NE(trace.find(" can0 20000004#0010000000000000 R\n"), std::string::npos) << trace;
    host->shutdown();
}

TEST_F(HostOnBus, ReplayedFramesCarryTheLogsTimeInEveryPane) {
    const std::string log = tmp.file("field.log");
    write_file(log,
               "(1702900000.000000) can0 701#00 R\n"
               "(1702900000.250000) can0 481#E02E0000C4091801 R\n"
               "(1702900000.500000) can0 701#05 R\n");
    options.bus = lorvex::BusKind::replay;
    options.replay.path = log;
    options.replay.speed = 10;
    options.eds_path = TESK_EDS_PATH;
    start();
    ASSERT_TRUE(status_shows("Replay of " + log + " ended: 3 frames played")) << host->status_text();
    lorvex::Monitor &m = host->monitor();
    m.tick(g_get_real_time(), nullptr);
    const monitor::FrameHistory &rows = m.rows();
    ASSERT_EQ(rows.shown_count(), 3u);
    EXPECT_EQ(rows.shown(0).time_us, 1702900000000000);
    EXPECT_EQ(rows.shown(1).time_us, 1702900000250000);
    EXPECT_EQ(rows.shown(2).time_us, 1702900000500000);
    EXPECT_EQ(m.nodes().node(1).last_heard_us, 1702900000500000);
    // The panes' clock stands at the log's end, not at the wall clock.
    EXPECT_EQ(m.now(), 1702900000500000);
    // The plot has the measured Vpp at the log's time.
    const auto buckets = m.plot().vpp().range(1702900000000000, 1702900000500000);
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(buckets[0].last, 12000);
    host->shutdown();
}

}  // namespace
