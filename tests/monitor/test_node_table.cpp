// The node list and the status bar's hint about a silent node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor_fixtures.h"
#include "platform/monitor/node_table.h"

namespace {

using monitor::Direction;
using monitor::FrameKind;
using monitor::NodeTable;
using monitor_test::frame;

constexpr int64_t kSecond = 1000000;

TEST(NodeTable, NodesAreHeardByWhatOnlyTheySend) {
    struct Case {
        can_frame f;
        Direction direction;
        uint8_t heard;  // node-id, 0 for none
    };
    const Case cases[] = {
        {frame(0x705, "00"), Direction::received, 5},                     // boot-up
        {frame(0x705, "7F"), Direction::received, 5},                     // heartbeat
        {frame(0x085, "00 00 00"), Direction::received, 5},               // emergency
        {frame(0x585, "43 00 10 00 91 01 0C 00"), Direction::received, 5},  // SDO answer
        {frame(0x185, "01"), Direction::received, 5},                     // TPDO1
        {frame(0x485, "01"), Direction::received, 5},                     // TPDO4
        {frame(0x605, "40 00 10 00 00 00 00 00"), Direction::received, 0},  // SDO request: to the node
        {frame(0x205, "01"), Direction::received, 0},                     // RPDO1: to the node
        {frame(0x000, "01 05"), Direction::received, 0},                  // NMT
        {frame(0x705, "", 0, CAN_FLAG_REMOTE), Direction::received, 0},   // guarding request
        {frame(0x705, ""), Direction::received, 0},                       // no state byte
        {frame(0x705, "05"), Direction::sent, 0},                         // this host sent it
        {frame(0x80, ""), Direction::received, 0},                        // SYNC
        {frame(0x18FF0005, "00", -1, CAN_FLAG_EXTENDED), Direction::received, 0},
    };
    for (const Case &c : cases) {
        NodeTable table;
        EXPECT_EQ(table.observe(c.f, c.direction, 10), c.heard) << std::hex << c.f.identifier;
        EXPECT_EQ(table.heard().size(), c.heard ? 1u : 0u);
    }
}

TEST(NodeTable, KeepsStateTimeAndLastEmergency) {
    NodeTable table;
    table.observe(frame(0x705, "00"), Direction::received, 1 * kSecond);
    EXPECT_EQ(table.node(5).nmt_state, 0);
    EXPECT_EQ(table.node(5).last_kind, FrameKind::boot_up);
    table.observe(frame(0x085, "80 33 05 E8 6E 03 00 00"), Direction::received, 2 * kSecond);
    table.observe(frame(0x705, "85"), Direction::received, 3 * kSecond);
    table.observe(frame(0x185, "01"), Direction::received, 4 * kSecond);
    const monitor::NodeInfo &n = table.node(5);
    EXPECT_TRUE(n.heard);
    EXPECT_EQ(n.nmt_state, 5);  // the toggle bit is not part of the state
    EXPECT_EQ(n.last_heard_us, 4 * kSecond);
    EXPECT_EQ(n.last_kind, FrameKind::pdo);
    EXPECT_EQ(n.frames, 4u);
    EXPECT_TRUE(n.has_emergency);
    EXPECT_EQ(n.emergency_code, 0x3380);
    EXPECT_EQ(n.error_register, 0x05);
    EXPECT_EQ(n.emergency_data[0], 0xE8);
    EXPECT_EQ(n.emergency_us, 2 * kSecond);
    EXPECT_EQ(table.node(6).heard, false);
    EXPECT_EQ(table.node(6).nmt_state, monitor::kNoNmtState);
    EXPECT_EQ(table.node(0).heard, false);
    EXPECT_EQ(table.node(200).heard, false);

    table.clear(5 * kSecond);
    EXPECT_TRUE(table.heard().empty());
}

TEST(NodeTable, HintNamesTheSilentNodeAndTheNodesOnTheBus) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, int64_t>> heard;  // identifier, time in s
        int64_t now_s;
        const char *hint;
    };
    const Case cases[] = {
        {"the selected node answers", {{0x701, 9}, {0x705, 9}}, 10, ""},
        {"nobody else on the bus", {}, 10, ""},
        {"another node", {{0x705, 1}}, 10, "no answer from node 1; node 5 is on the bus"},
        {"the node fell silent", {{0x701, 2}, {0x705, 9}}, 10, "no answer from node 1; node 5 is on the bus"},
        {"silent, but not for long", {{0x701, 8}, {0x705, 9}}, 10, ""},
        {"too early to tell", {{0x705, 1}}, 2, ""},
        {"two nodes, most recent first", {{0x707, 1}, {0x705, 2}},
         10, "no answer from node 1; nodes 5 and 7 are on the bus"},
        {"three nodes", {{0x707, 3}, {0x705, 2}, {0x709, 1}},
         10, "no answer from node 1; nodes 7, 5 and 9 are on the bus"},
        {"five nodes", {{0x702, 1}, {0x703, 2}, {0x704, 3}, {0x705, 4}, {0x706, 5}},
         10, "no answer from node 1; nodes 6, 5, 4 and 2 more are on the bus"},
    };
    for (const Case &c : cases) {
        NodeTable table(0);
        for (const auto &h : c.heard) table.observe(frame(h.first, "05"), Direction::received, h.second * kSecond);
        EXPECT_EQ(table.silence_hint(1, c.now_s * kSecond), c.hint) << c.name;
    }
    NodeTable table(0);
    table.observe(frame(0x705, "05"), Direction::received, kSecond);
    EXPECT_EQ(table.silence_hint(0, 10 * kSecond), "");
    EXPECT_EQ(table.silence_hint(128, 10 * kSecond), "");
    // Silence counts from the clear, not from the start of the program.
    table.clear(20 * kSecond);
    table.observe(frame(0x705, "05"), Direction::received, 21 * kSecond);
    EXPECT_EQ(table.silence_hint(1, 22 * kSecond), "");
    EXPECT_EQ(table.silence_hint(1, 23 * kSecond), "no answer from node 1; node 5 is on the bus");
}

}  // namespace
