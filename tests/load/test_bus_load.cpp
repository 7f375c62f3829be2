// A full bus: while the panel brings node 1 up and reads it out, the bus carries the
// traffic of other nodes at the rate of a full 1 Mbit/s bus (180 frames per tick). The
// bring-up and the read-out must take exactly the ticks they take on a quiet bus (one
// per SDO exchange, plus the 11-tick wait after pre-operational), with every answer
// taken and no abort, and the refresh must keep showing the newest values every sixth
// tick.
#include <ostream>
#include <string>
#include <vector>

#include "tests/load/load_support.h"
#include "tests/panel/panel_test_support.h"

namespace {

using load_test::ForeignTraffic;

constexpr uint32_t kPreOperationalSettleTicks = 11;

class BusLoad : public panel_test::PanelTest {
protected:
    void TearDown() override { clock.on_tick = nullptr; }
};

struct LoadCase {
    const char *name;
    int foreign_per_tick;
    bool node_heartbeats;  // node 1 sends its heartbeat in the mix, every 50 ticks
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.name; }

class BringUpUnderLoad : public BusLoad, public testing::WithParamInterface<LoadCase> {};

TEST_P(BringUpUnderLoad, TakesOneTickPerExchangeAndLosesNoAnswer) {
    const LoadCase &c = GetParam();
    ForeignTraffic traffic(c.foreign_per_tick);
    clock.on_tick = [&](uint32_t tick) {
        std::vector<can_frame> frames = traffic.next_tick();
        if (c.node_heartbeats && tick % 50 == 0) frames.insert(frames.begin() + (long)frames.size() / 2,
                                                                tesk_test::make_frame(0x701, {0x7F}));
        host.deliver(frames);
    };

    const uint32_t start = clock.now();
    gtk_button_clicked(GTK_BUTTON(bringup_button));
    const uint32_t ticks = clock.now() - start;

    ASSERT_EQ(device_state.device_verified, 1) << panel_test::status_text(2);
    EXPECT_EQ(node.nmt_commands, (std::vector<uint8_t>{0x80, 0x01}));
    EXPECT_TRUE(node.client_aborts.empty()) << "an answer was lost or taken for another";
    EXPECT_EQ(device_state.last_sdo_error.result, 0);
    const int exchanges = load_test::sdo_exchanges(host.sent);
    EXPECT_EQ(exchanges, 50) << "identity, set-up and the full read-out";
    EXPECT_EQ(ticks, kPreOperationalSettleTicks + (uint32_t)exchanges);
    // Nothing of the other nodes' traffic reached node 1's state.
    EXPECT_EQ(device_state.rx_status, 0);
    EXPECT_EQ(device_state.emcy_code, 0);
    EXPECT_GE(traffic.sent(), (uint64_t)c.foreign_per_tick * ticks);
    load_test::expect_plugin_idle();
}

INSTANTIATE_TEST_SUITE_P(Buses, BringUpUnderLoad,
                         testing::Values(LoadCase{"quiet_bus", 0, false},
                                         LoadCase{"full_bus_of_other_nodes", load_test::kFullBusFramesPerTick, false},
                                         LoadCase{"full_bus_with_our_heartbeats",
                                                  load_test::kFullBusFramesPerTick - 1, true}),
                         [](const testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

// The answers share their batch with foreign frames: the scheduled part of each tick's
// traffic arrives in the same batch as, and ahead of, the node's answer.
TEST_F(BusLoad, AnswersInsideBatchesOfForeignFramesAreAllTaken) {
    ForeignTraffic traffic(load_test::kFullBusFramesPerTick);
    load_test::run_foreign_traffic(traffic);

    const uint32_t start = clock.now();
    gtk_button_clicked(GTK_BUTTON(bringup_button));

    ASSERT_EQ(device_state.device_verified, 1) << panel_test::status_text(2);
    EXPECT_TRUE(node.client_aborts.empty());
    EXPECT_EQ(clock.now() - start, kPreOperationalSettleTicks + (uint32_t)load_test::sdo_exchanges(host.sent));
    load_test::expect_plugin_idle();
}

// "Read all (SDO)" on a full bus while node 1 sends a TPDO4 on every tick whose Vpp is
// the tick's number: the read-out still takes one tick per exchange, and the Vpp entry
// changes every sixth tick, each time to the value of the tick on which the refresh ran.
TEST_F(BusLoad, ReadOutKeepsTheRefreshPeriodAndShowsTheNewestValues) {
    bring_up();
    ForeignTraffic traffic(load_test::kFullBusFramesPerTick - 2);
    std::vector<std::pair<uint32_t, std::string>> shown;  // tick before which the text was seen
    std::string last = panel_test::text_of(vpp_entry);
    clock.on_tick = [&](uint32_t tick) {
        const std::string text = panel_test::text_of(vpp_entry);  // as the previous tick left it
        if (text != last) shown.emplace_back(tick, text);
        last = text;
        std::vector<can_frame> frames = traffic.next_tick();
        const uint8_t v[4] = {(uint8_t)tick, (uint8_t)(tick >> 8), (uint8_t)(tick >> 16), (uint8_t)(tick >> 24)};
        frames.push_back(tesk_test::make_frame(0x481, {v[0], v[1], v[2], v[3], 0xC4, 0x09, 24, 0}));
        if (tick % 50 == 0) frames.push_back(tesk_test::make_frame(0x701, {0x05}));
        host.deliver(frames);
    };

    const uint32_t start = clock.now();
    gtk_button_clicked(GTK_BUTTON(read_all_button));
    const uint32_t ticks = clock.now() - start;

    EXPECT_TRUE(node.client_aborts.empty());
    EXPECT_EQ(device_state.last_sdo_error.result, 0);
    const int exchanges = load_test::sdo_exchanges(host.sent);
    EXPECT_EQ(exchanges, 42);
    EXPECT_EQ(ticks, (uint32_t)exchanges);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_OPERATIONAL) << "the heartbeat watchdog ran out under load";

    // Leave out the "N/D" the read-out writes at its start; the rest are refreshes.
    std::vector<uint32_t> refresh_ticks;
    for (const auto &seen : shown) {
        if (seen.second == "N/D") continue;
        refresh_ticks.push_back(seen.first - 1);
        EXPECT_EQ(seen.second, std::to_string(seen.first - 1)) << "the refresh showed an older TPDO4";
    }
    ASSERT_GE(refresh_ticks.size(), (size_t)(ticks / 6 - 1));
    for (size_t i = 1; i < refresh_ticks.size(); ++i) {
        EXPECT_EQ(refresh_ticks[i] - refresh_ticks[i - 1], 6u) << "refresh " << i;
    }
    load_test::expect_plugin_idle();
}

}  // namespace
