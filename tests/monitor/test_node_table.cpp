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

// The table takes its times in microseconds, so the tests write seconds and multiply by this.
constexpr int64_t kSecond = 1000000;

// Each case gets a fresh table, so the size of heard() after the single frame shows whether that
// frame alone put a node on the list.
TEST(NodeTable, NodesAreHeardByWhatOnlyTheySend) {
    struct Case {
        can_frame f;
        Direction direction;
        // The expected return value of observe(). 0 can stand for "none" because CANopen node-ids
        // run from 1 to 127.
        uint8_t heard;  // node-id, 0 for none
    };
    // The node-id is the low seven bits of an 11-bit identifier: 0x705, 0x585 and 0x185 all give
    // 5. That alone is not enough, as the cases with 0 show: 0x605 and 0x205 also end in 5 but are
    // addressed to the node, 0x705 sent by this host or as a remote frame proves nothing about the
    // node, and the extended identifier 0x18FF0005 has no such split although its last byte is 05.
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
        // The identifier is printed in hex on a failure, as it is written in the cases.
        EXPECT_EQ(table.observe(c.f, c.direction, 10), c.heard) << std::hex << c.f.identifier;
        EXPECT_EQ(table.heard().size(), c.heard ? 1u : 0u);
    }
}

// Four frames of different kinds go to one node. Each updates its own fields and the common ones
// (time, kind, count), and must leave what the earlier frames stored alone.
TEST(NodeTable, KeepsStateTimeAndLastEmergency) {
    NodeTable table;
    table.observe(frame(0x705, "00"), Direction::received, 1 * kSecond);
    EXPECT_EQ(table.node(5).nmt_state, 0);
    EXPECT_EQ(table.node(5).last_kind, FrameKind::boot_up);
    // Bytes 0 and 1 hold the emergency code, low byte first: 80 33 is 0x3380. Byte 2 is the error
    // register, 05, and the device's own data starts at byte 3, so emergency_data[0] is E8.
    table.observe(frame(0x085, "80 33 05 E8 6E 03 00 00"), Direction::received, 2 * kSecond);
    table.observe(frame(0x705, "85"), Direction::received, 3 * kSecond);
    table.observe(frame(0x185, "01"), Direction::received, 4 * kSecond);
    const monitor::NodeInfo &n = table.node(5);
    EXPECT_TRUE(n.heard);
    EXPECT_EQ(n.nmt_state, 5);  // the toggle bit is not part of the state
    // The time is that of the TPDO, the last frame, although a TPDO carries no NMT state;
    // nmt_state keeps the value from the heartbeat before it.
    EXPECT_EQ(n.last_heard_us, 4 * kSecond);
    EXPECT_EQ(n.last_kind, FrameKind::pdo);
    EXPECT_EQ(n.frames, 4u);
    EXPECT_TRUE(n.has_emergency);
    EXPECT_EQ(n.emergency_code, 0x3380);
    EXPECT_EQ(n.error_register, 0x05);
    EXPECT_EQ(n.emergency_data[0], 0xE8);
    // The emergency keeps its own time, so the two later frames do not make it look newer.
    EXPECT_EQ(n.emergency_us, 2 * kSecond);
    EXPECT_EQ(table.node(6).heard, false);
    EXPECT_EQ(table.node(6).nmt_state, monitor::kNoNmtState);
    // 0 and 200 are outside the node-ids. Asking for them has to give an entry that was not heard,
    // so callers need not check the range first.
    EXPECT_EQ(table.node(0).heard, false);
    EXPECT_EQ(table.node(200).heard, false);

    table.clear(5 * kSecond);
    EXPECT_TRUE(table.heard().empty());
}

// The hint needs two things at once: the asked node is silent, and some other node was heard. With
// nobody else on the bus it stays empty.
TEST(NodeTable, HintNamesTheSilentNodeAndTheNodesOnTheBus) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, int64_t>> heard;  // identifier, time in s
        int64_t now_s;
        const char *hint;
    };
    // Node 1 is silent 3 s after its last frame, or after the table's start if it was never heard.
    // Heard at 8 s it would be silent from 11 s, so at 10 s there is no hint; heard at 2 s it is
    // silent from 5 s. The other nodes are listed by time of last frame, latest first, and past
    // three the rest become a number: five nodes give 6, 5, 4 and "2 more". Node 5, last heard at
    // 1 s, is still named at 10 s, so being named does not depend on its own silence.
    const Case cases[] = {
        {"the selected node answers", {{0x701, 9}, {0x705, 9}}, 10, ""},
        {"nobody else on the bus", {}, 10, ""},
        {"another node", {{0x705, 1}}, 10, "node 1 is silent; node 5 is on the bus"},
        {"the node fell silent", {{0x701, 2}, {0x705, 9}}, 10, "node 1 is silent; node 5 is on the bus"},
        {"silent, but not for long", {{0x701, 8}, {0x705, 9}}, 10, ""},
        {"too early to tell", {{0x705, 1}}, 2, ""},
        {"two nodes, most recent first", {{0x707, 1}, {0x705, 2}},
         10, "node 1 is silent; nodes 5 and 7 are on the bus"},
        {"three nodes", {{0x707, 3}, {0x705, 2}, {0x709, 1}},
         10, "node 1 is silent; nodes 7, 5 and 9 are on the bus"},
        {"five nodes", {{0x702, 1}, {0x703, 2}, {0x704, 3}, {0x705, 4}, {0x706, 5}},
         10, "node 1 is silent; nodes 6, 5, 4 and 2 more are on the bus"},
    };
    for (const Case &c : cases) {
        // The start time 0 is the point from which the silence of a node never heard is counted.
        NodeTable table(0);
        for (const auto &h : c.heard) table.observe(frame(h.first, "05"), Direction::received, h.second * kSecond);
        EXPECT_EQ(table.silence_hint(1, c.now_s * kSecond), c.hint) << c.name;
    }
    NodeTable table(0);
    table.observe(frame(0x705, "05"), Direction::received, kSecond);
    // Neither 0 nor 128 is a node-id, so the hint stays empty although node 5 was heard and the
    // time is long past 3 s.
    EXPECT_EQ(table.silence_hint(0, 10 * kSecond), "");
    EXPECT_EQ(table.silence_hint(128, 10 * kSecond), "");
    // Silence counts from the clear, not from the start of the program.
    table.clear(20 * kSecond);
    table.observe(frame(0x705, "05"), Direction::received, 21 * kSecond);
    // Cleared at 20 s, node 1 is silent from 23 s: nothing at 22 s, the hint at exactly 23 s.
    EXPECT_EQ(table.silence_hint(1, 22 * kSecond), "");
    EXPECT_EQ(table.silence_hint(1, 23 * kSecond), "node 1 is silent; node 5 is on the bus");
}

// "no answer" only for a request of this host that went unanswered past its time-out.
TEST(NodeTable, HintSaysNoAnswerOnlyForARequestLeftUnanswered) {
    constexpr int64_t kMs = 1000;
    // The direction matters as much as the frame: the same SDO request starts a time-out when sent
    // by this host and does not when merely received.
    struct Step {
        can_frame f;
        Direction direction;
        int64_t time_ms;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        int64_t now_ms;
        const char *hint;
    };
    const can_frame sdo_to_1 = frame(0x601, "40 00 10 00 00 00 00 00");
    const can_frame heartbeat_1 = frame(0x701, "05");
    // Two clocks run for node 1: silence, from 3000 ms if it was never heard, and the time-out of
    // a request to it. An SDO request sent at 500 has run out at 1500 but not at 1400. An NMT
    // start sent at 100 runs out at 3100, a reset at 100 + 6200 = 6300. When both clocks have run
    // out, "no answer" wins over "silent". Any frame from the node settles the request, even a
    // heartbeat after an SDO request: heard at 510, the node is then plainly silent from 3510.
    const Case cases[] = {
        {"SDO request past its time-out", {{sdo_to_1, Direction::sent, 500}}, 1500,
         "no answer from node 1; node 5 is on the bus"},
        {"SDO request within its time-out: silent all the same", {{sdo_to_1, Direction::sent, 3000}}, 3500,
         "node 1 is silent; node 5 is on the bus"},
        {"SDO request within its time-out, node not silent yet", {{sdo_to_1, Direction::sent, 500}}, 1400, ""},
        {"SDO request answered", {{sdo_to_1, Direction::sent, 500}, {frame(0x581, "43 00 10 00 91 01 0C 00"),
                                                                       Direction::received, 510}},
         3000, ""},
        {"answered, then silent", {{sdo_to_1, Direction::sent, 500}, {heartbeat_1, Direction::received, 510}}, 3600,
         "node 1 is silent; node 5 is on the bus"},
        {"a request seen on the bus from another client is not ours", {{sdo_to_1, Direction::received, 500}}, 2000,
         ""},
        {"a request to another node", {{frame(0x602, "40 00 10 00"), Direction::sent, 500}}, 2000, ""},
        {"NMT start to the node, no heartbeat within 3 s", {{frame(0x000, "01 01"), Direction::sent, 100}}, 3100,
         "no answer from node 1; node 5 is on the bus"},
        {"NMT start to all nodes", {{frame(0x000, "01 00"), Direction::sent, 100}}, 3100,
         "no answer from node 1; node 5 is on the bus"},
        {"NMT start to another node", {{frame(0x000, "01 07"), Direction::sent, 100}}, 2900, ""},
        {"NMT reset: the boot-up may take 6.2 s", {{frame(0x000, "81 01"), Direction::sent, 100}}, 6200,
         "node 1 is silent; node 5 is on the bus"},
        {"NMT reset without boot-up", {{frame(0x000, "81 01"), Direction::sent, 100}}, 6300,
         "no answer from node 1; node 5 is on the bus"},
        {"NMT reset answered by the boot-up",
         {{frame(0x000, "82 01"), Direction::sent, 100}, {frame(0x701, "00"), Direction::received, 900}}, 2000, ""},
    };
    for (const Case &c : cases) {
        NodeTable table(0);
        // Node 5 has to be on the bus, since the hint is empty when there is no other node to
        // name.
        table.observe(frame(0x705, "00"), Direction::received, 0);
        for (const Step &s : c.steps) table.observe(s.f, s.direction, s.time_ms * kMs);
        EXPECT_EQ(table.silence_hint(1, c.now_ms * kMs), c.hint) << c.name;
    }
}

// silence_hint_due() gives the next moment at which the hint can change with no new frame, so a
// view knows when to ask again.
TEST(NodeTable, HintKnowsWhenAnUnansweredRequestTimesOut) {
    NodeTable table(0);
    table.observe(frame(0x705, "00"), Direction::received, 0);
    // Taken before the request, to show that a frame sent by this host also changes the version,
    // though no node was heard by it.
    const uint64_t version = table.version();
    table.observe(frame(0x601, "40 00 10 00 00 00 00 00"), Direction::sent, kSecond / 2);
    EXPECT_GT(table.version(), version) << "a view must look again";
    EXPECT_EQ(table.silence_hint_due(1, kSecond), kSecond / 2 + NodeTable::kSdoTimeoutUs);
    // A later request does not push the time-out of the first one out.
    table.observe(frame(0x601, "40 18 10 01 00 00 00 00"), Direction::sent, kSecond);
    EXPECT_EQ(table.silence_hint_due(1, kSecond), kSecond / 2 + NodeTable::kSdoTimeoutUs);
    // At 2 s the time-out at 1.5 s is past, so the next moment is 3 s, when node 1, never heard,
    // has been quiet for 3 s from the table's start.
    EXPECT_EQ(table.silence_hint_due(1, 2 * kSecond), 3 * kSecond) << "then the node counts as silent";
}

// A node counts as silent after three of its heartbeat periods, or after 3 s without a
// period known (no heartbeats, or a boot-up since).
TEST(NodeTable, NodeIsSilentAfterThreeHeartbeatPeriodsOrThreeSeconds) {
    constexpr int64_t kMs = 1000;
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, int64_t>> heartbeats;  // state byte, time in ms
        int64_t silent_from_ms;
    };
    // The period is the gap between the last two heartbeats, and silence begins three of them
    // after the last frame: 1100 + 3 * 100 = 1400, and 5000 + 3 * 5000 = 20000. Gaps of 2000 and
    // then 500 give 2500 + 3 * 500 = 4000, with no averaging. After a boot-up at 1200 the 100 ms
    // period is gone and the fixed 3 s apply: 4200.
    const Case cases[] = {
        {"never heard: from the table's start", {}, 3000},
        {"boot-up only", {{"00", 1000}}, 4000},
        {"one heartbeat: no period yet", {{"05", 1000}}, 4000},
        {"100 ms heartbeats", {{"05", 1000}, {"05", 1100}}, 1400},
        {"1 s heartbeats", {{"05", 1000}, {"05", 2000}, {"85", 3000}}, 6000},
        {"5 s heartbeats", {{"7F", 0}, {"7F", 5000}}, 20000},
        {"a boot-up forgets the period", {{"05", 1000}, {"05", 1100}, {"00", 1200}}, 4200},
        {"the last interval counts", {{"05", 0}, {"05", 2000}, {"05", 2500}}, 4000},
    };
    for (const Case &c : cases) {
        NodeTable table(0);
        for (const auto &h : c.heartbeats) table.observe(frame(0x705, h.first), Direction::received, h.second * kMs);
        EXPECT_EQ(table.silent_from(5), c.silent_from_ms * kMs) << c.name;
        // The limit is exact to the microsecond: one before it the node is not silent, at it the
        // node is.
        EXPECT_FALSE(table.silent(5, c.silent_from_ms * kMs - 1)) << c.name;
        EXPECT_TRUE(table.silent(5, c.silent_from_ms * kMs)) << c.name;
    }
    NodeTable table(0);
    table.observe(frame(0x705, "05"), Direction::received, 0);
    table.observe(frame(0x705, "05"), Direction::received, 100 * kMs);
    // The TPDO restarts the silence but is not taken for a heartbeat: the period stays 100 ms, so
    // the limit is 250 + 3 * 100 = 550 ms.
    table.observe(frame(0x185, "01 02"), Direction::received, 250 * kMs);
    EXPECT_EQ(table.silent_from(5), 550 * kMs) << "any frame of the node is heard";
    // An id outside 1 to 127 gets a time that never comes, so it is not reported as silent.
    EXPECT_EQ(table.silent_from(0), INT64_MAX);
    EXPECT_EQ(table.silent_from(128), INT64_MAX);
}

// What the node list says of a node: a node that answered an SDO request and sends no
// heartbeat is answering, not silent, until a request of this host goes unanswered; a
// heartbeat since its boot-up puts it back under the heartbeat's rule.
TEST(NodeTable, ANodeAnsweringWithoutHeartbeatIsNotSilent) {
    constexpr int64_t kMs = 1000;
    using monitor::NodeState;
    const can_frame request = frame(0x605, "40 00 10 00 00 00 00 00");
    const can_frame answer = frame(0x585, "43 00 10 00 91 01 0C 00");
    struct Step {
        can_frame f;
        Direction direction;
        int64_t time_ms;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
        int64_t now_ms;
        NodeState state;
    };
    // An answer alone keeps node 5 out of the silent state for as long as nothing contradicts it.
    // A request sent at 10000 does so at 11000 but not yet at 10900. A boot-up after the answer
    // cancels it, while an answer after the boot-up counts. Once there are heartbeats their period
    // decides, whatever was answered: with the last at 100 and a period of 100 the node is heard
    // at 399 and silent at 400.
    const Case cases[] = {
        {"never heard", {}, 60000, NodeState::not_heard},
        {"answered the scan, a minute ago", {{request, Direction::sent, 0}, {answer, Direction::received, 5}}, 60000,
         NodeState::answering_no_heartbeat},
        {"answered, then asked again: within the time-out",
         {{answer, Direction::received, 5}, {request, Direction::sent, 10000}}, 10900,
         NodeState::answering_no_heartbeat},
        {"answered, then a request left unanswered",
         {{answer, Direction::received, 5}, {request, Direction::sent, 10000}}, 11000, NodeState::silent},
        {"an answer, then a boot-up: the rebooted node has answered nothing yet",
         {{answer, Direction::received, 0}, {frame(0x705, "00"), Direction::received, 10}}, 60000,
         NodeState::silent},
        {"a boot-up and an answer since, no heartbeat",
         {{frame(0x705, "00"), Direction::received, 0}, {answer, Direction::received, 10}}, 60000,
         NodeState::answering_no_heartbeat},
        {"heartbeats: their rule", {{answer, Direction::received, 0}, {frame(0x705, "05"), Direction::received, 0},
                                    {frame(0x705, "05"), Direction::received, 100}},
         400, NodeState::silent},
        {"heartbeats, within their periods",
         {{answer, Direction::received, 0}, {frame(0x705, "05"), Direction::received, 0},
          {frame(0x705, "05"), Direction::received, 100}},
         399, NodeState::heard},
        {"a TPDO only: silent after 3 s", {{frame(0x185, "01"), Direction::received, 0}}, 3000, NodeState::silent},
        {"a request seen from another client is no answer",
         {{request, Direction::received, 0}}, 60000, NodeState::not_heard},
    };
    for (const Case &c : cases) {
        NodeTable table(0);
        for (const Step &s : c.steps) table.observe(s.f, s.direction, s.time_ms * kMs);
        EXPECT_EQ(table.state(5, c.now_ms * kMs), c.state) << c.name;
        // state() and silent() must agree. A node never heard is silent too, because that case is
        // asked at 60 s, long after the 3 s from the table's start.
        EXPECT_EQ(table.silent(5, c.now_ms * kMs), c.state == NodeState::silent || c.state == NodeState::not_heard)
            << c.name;
    }
    // The hint about the panel's node follows: no "silent" for a node that answers.
    NodeTable table(0);
    // Node 1 is there only so that the hint would have another node to name; without it the empty
    // hint below would prove nothing about node 5.
    table.observe(frame(0x701, "00"), Direction::received, 0);
    table.observe(answer, Direction::received, 0);
    EXPECT_EQ(table.silence_hint(5, 60 * kSecond), "");
    // No time is due, since waiting alone does not turn an answering node without heartbeat into a
    // silent one.
    EXPECT_EQ(table.silence_hint_due(5, 60 * kSecond), INT64_MAX);
}

}  // namespace
