// The node scan against a crate of simulated modules on a scripted bus: the frames the
// scan sends reach every module, what the modules send reaches the scan, and time
// advances in steps of 5 ms. Node 2 and 4 are modules that send no heartbeat (the
// module's producer time is 0 after power-on), node 3 is stopped, node 9 a module with
// SDO answers switched off.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/cia301.h"
#include "platform/monitor/node_scan.h"
#include "sim/hv_module.h"

namespace {

using monitor::NodeScan;
using State = NodeScan::State;

struct Crate {
    std::map<uint8_t, std::unique_ptr<sim::HvModule>> modules;
    std::vector<can_frame> sent;  // every request of the scan, in order
    int64_t now_us = 0;
    unsigned max_in_flight = 0;

    explicit Crate(std::initializer_list<uint8_t> ids) {
        for (uint8_t id : ids) {
            sim::ModuleConfig c;
            c.node_id = id;
            c.serial = 0xCAFE0000u + id;
            auto m = std::make_unique<sim::HvModule>(c);
            m->power_on();
            modules[id] = std::move(m);
        }
        advance(nullptr, 100);  // boot-up messages, heard before the scan starts
    }
    void to_all(const can_frame &f) {
        for (auto &m : modules) m.second->receive(f);
    }
    // Time passes; the modules' frames go to the scan (when given).
    void advance(NodeScan *scan, int ms) {
        for (int i = 0; i < ms; ++i) {
            now_us += 1000;
            for (auto &m : modules) {
                m.second->advance(1);
                for (const can_frame &f : m.second->take_transmitted()) {
                    if (scan) scan->observe(f, now_us);
                }
            }
        }
    }
    // Runs the scan until done or for at most ms; paused while `paused` says so.
    void run(NodeScan &scan, int ms, uint8_t reserved = 0, const std::function<bool(int64_t)> &paused = nullptr) {
        for (int t = 0; t < ms && scan.running(); t += 5) {
            scan.step(now_us, paused && paused(now_us), reserved, [&](const can_frame &f) {
                sent.push_back(f);
                scan.observe(f, now_us);  // the host's own frames pass the monitor too
                to_all(f);
                return true;
            });
            max_in_flight = std::max(max_in_flight, scan.outstanding());
            advance(&scan, 5);
        }
    }
};

can_frame nmt(uint8_t command, uint8_t node) {
    can_frame f{};
    f.identifier = COB_NMT;
    f.length = 2;
    f.data[0] = command;
    f.data[1] = node;
    return f;
}

TEST(NodeScan, FindsModulesWithoutHeartbeatAndReportsStoppedAndMuteNodesAsNotAnswering) {
    Crate crate({2, 3, 4, 9});
    crate.to_all(nmt(0x02, 3));  // stop node 3
    crate.modules[9]->faults().silent_sdo = true;
    NodeScan scan;
    scan.start(crate.now_us);
    crate.run(scan, 10000);
    ASSERT_FALSE(scan.running()) << "the scan did not finish";
    EXPECT_EQ(scan.done(), 127u);
    EXPECT_EQ(scan.answered(), 2u);
    for (uint8_t id : {2, 4}) {
        const NodeScan::Node &n = scan.node(id);
        EXPECT_EQ(n.state, State::answered) << int(id);
        for (int k = 0; k < NodeScan::kObjectCount; ++k) EXPECT_TRUE(n.has[k]) << int(id) << " object " << k;
        EXPECT_EQ(n.value[NodeScan::kDeviceType], 0x000C0191u);
        EXPECT_EQ(n.value[NodeScan::kVendor], 0x000005E7u);
        EXPECT_EQ(n.value[NodeScan::kProduct], 0x06400003u);
        EXPECT_EQ(n.value[NodeScan::kRevision], 0x00010004u);
        EXPECT_EQ(n.value[NodeScan::kSerial], 0xCAFE0000u + id);
    }
    EXPECT_EQ(scan.node(3).state, State::no_answer) << "a stopped node answers no SDO";
    EXPECT_EQ(scan.node(9).state, State::no_answer);
    EXPECT_EQ(scan.node(1).state, State::no_answer);
    EXPECT_EQ(scan.node(127).state, State::no_answer);
    // 127 uploads of 0x1000 and four of 0x1018 for each of the two found, all expedited
    // initiate-upload requests on the default channels.
    EXPECT_EQ(crate.sent.size(), 127u + 2 * 4);
    for (const can_frame &f : crate.sent) {
        EXPECT_EQ(f.identifier & COB_FUNCTION_MASK, uint32_t(COB_SDO_TX_BASE));
        EXPECT_EQ(f.data[0], 0x40);
        EXPECT_EQ(f.length, 8);
    }
    // 127 node-ids at 8 at a time and 100 ms each: about 1.6 s, not 12.7 s.
    EXPECT_LT(crate.now_us, 100000 + 2500000);
}

TEST(NodeScan, NeverMoreThanTheLimitInFlightAndOneRequestPerNodeAtATime) {
    Crate crate({1, 5, 6, 7});
    NodeScan scan(NodeScan::kDefaultTimeoutUs, 3);
    scan.start(crate.now_us);
    crate.run(scan, 10000);
    EXPECT_LE(crate.max_in_flight, 3u);
    EXPECT_EQ(crate.max_in_flight, 3u) << "the limit is used";
    for (uint8_t id : {1, 5, 6, 7}) EXPECT_EQ(scan.node(id).state, State::answered);
    // One request per node at a time: a node's next request comes only after its answer,
    // so requests to a node go out in object order 0x1000, 0x1018 sub 1..4, none twice.
    std::map<uint8_t, std::vector<int>> order;
    for (const can_frame &f : crate.sent) order[uint8_t(f.identifier & 0x7F)].push_back(f.data[1] | f.data[2] << 8 | f.data[3] << 16);
    EXPECT_EQ(order[5], (std::vector<int>{0x1000, 0x11018, 0x21018, 0x31018, 0x41018}));
    EXPECT_EQ(order[100], (std::vector<int>{0x1000}));
}

TEST(NodeScan, LeavesThePanelsNodeAloneAndSendsNothingWhileThePanelIsBusy) {
    Crate crate({1, 2, 60});
    NodeScan scan;
    scan.start(crate.now_us);
    // The panel runs an operation from 0.3 s to 1.3 s after the start.
    const int64_t start = crate.now_us;
    auto busy = [&](int64_t now) { return now >= start + 300000 && now < start + 1300000; };
    size_t sent_at_pause = 0;
    bool measured = false;
    crate.run(scan, 10000, 1, [&](int64_t now) {
        if (busy(now) && !measured) {
            sent_at_pause = crate.sent.size();
            measured = true;
        }
        if (now >= start + 1300000 - 5000 && now < start + 1300000) {
            EXPECT_EQ(crate.sent.size(), sent_at_pause) << "requests went out while the panel was busy";
        }
        return busy(now);
    });
    ASSERT_TRUE(measured);
    EXPECT_GT(sent_at_pause, 0u);
    EXPECT_FALSE(scan.running());
    EXPECT_EQ(scan.node(1).state, State::reserved);
    EXPECT_EQ(scan.node(2).state, State::answered);
    EXPECT_EQ(scan.node(60).state, State::answered);
    for (const can_frame &f : crate.sent) EXPECT_NE(f.identifier, 0x601u) << "the panel's channel was used";
    EXPECT_GT(crate.now_us - start, 1300000) << "the pause did not hold the scan";
}

TEST(NodeScan, AnotherClientOnANodesChannelDropsTheScansRequestThereAndDefersTheNode) {
    Crate crate({4});
    NodeScan scan;
    scan.start(crate.now_us);
    std::vector<can_frame> out;
    auto keep = [&](const can_frame &f) {
        out.push_back(f);
        scan.observe(f, crate.now_us);
        return true;
    };
    scan.step(crate.now_us, false, 0, keep);
    ASSERT_EQ(out.size(), 8u);
    ASSERT_EQ(out[3].identifier, 0x604u);
    // Another master reads 0x1008 of node 4 just then; the answer to it must not count.
    can_frame other{};
    other.identifier = 0x604;
    other.length = 8;
    other.data[0] = 0x40;
    other.data[1] = 0x08;
    other.data[2] = 0x10;
    scan.observe(other, crate.now_us);
    EXPECT_FALSE(scan.node(4).in_flight);
    EXPECT_EQ(scan.outstanding(), 7u);
    // Not asked again while the other client's channel is in use (a second's quiet).
    for (int t = 0; t < 900; t += 5) {
        crate.now_us += 5000;
        scan.step(crate.now_us, false, 0, keep);
    }
    for (const can_frame &f : out) {
        if (&f != &out[3]) {
            EXPECT_NE(f.identifier, 0x604u);
        }
    }
    EXPECT_EQ(scan.node(4).state, State::waiting);
    crate.to_all(out[3]);
    crate.run(scan, 10000);
    EXPECT_EQ(scan.node(4).state, State::answered);
    EXPECT_EQ(scan.node(4).value[NodeScan::kSerial], 0xCAFE0004u);
}

TEST(NodeScan, AnswersOtherThanTheValueAsked) {
    // Node 7's answers, one case each, to the scan's upload of 0x1000.
    struct Case {
        const char *what;
        uint8_t data[8];
        State state;       // of node 7 after the answer
        bool has;          // the device type taken
        uint32_t value;
        bool abort_sent;   // the scan aborts the transfer
    };
    const Case cases[] = {
        {"expedited, 4 bytes", {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}, State::asking, true, 0x000C0191, false},
        {"expedited, size not indicated", {0x42, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}, State::asking, true, 0x000C0191, false},
        {"expedited, 2 bytes", {0x4B, 0x00, 0x10, 0x00, 0x91, 0x01, 0xEE, 0xEE}, State::asking, true, 0x0191, false},
        {"abort: the node answers", {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x06}, State::asking, false, 0, false},
        {"segmented", {0x41, 0x00, 0x10, 0x00, 0x04, 0x00, 0x00, 0x00}, State::asking, false, 0, true},
        {"another object", {0x43, 0x08, 0x10, 0x00, 0x54, 0x45, 0x53, 0x4B}, State::waiting, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NodeScan scan(NodeScan::kDefaultTimeoutUs, 8);
        scan.start(0);
        std::vector<can_frame> out;
        auto keep = [&](const can_frame &f) { out.push_back(f); return true; };
        scan.step(0, false, 0, keep);  // nodes 1..8 asked
        can_frame a{};
        a.identifier = 0x587;
        a.length = 8;
        for (int i = 0; i < 8; ++i) a.data[i] = c.data[i];
        scan.observe(a, 1000);
        EXPECT_EQ(scan.node(7).state, c.state);
        EXPECT_EQ(scan.node(7).has[NodeScan::kDeviceType], c.has);
        EXPECT_EQ(scan.node(7).value[NodeScan::kDeviceType], c.value);
        out.clear();
        scan.step(2000, false, 0, keep);
        bool aborted = false;
        for (const can_frame &f : out) aborted = aborted || (f.identifier == 0x607 && f.data[0] == 0x80);
        EXPECT_EQ(aborted, c.abort_sent);
    }
}

// Node 7 answers 0x1000 only after the scan's time-out. While the scan runs the node is
// counted and asked who it is; after the end the answer is nobody's, and observe() says
// so. Once another client has asked the node, an answer is that client's either way.
TEST(NodeScan, AnAnswerAfterTheTimeOutIsCountedWhileTheScanRunsAndLeftAloneAfterItsEnd) {
    struct Case {
        const char *what;
        bool scan_ended;       // the answer comes after the scan has ended
        bool other_client;     // another client asked node 7 before the answer
        bool unasked;          // observe() says: a late answer to the ended scan
        State state;
    };
    const Case cases[] = {
        {"late, the scan running", false, false, false, State::asking},
        {"late, the scan running, another client asked meanwhile", false, true, false, State::no_answer},
        {"late, the scan ended", true, false, true, State::no_answer},
        {"after the end, another client asked", true, true, false, State::no_answer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        NodeScan scan(NodeScan::kDefaultTimeoutUs, 8);
        scan.start(0);
        std::vector<can_frame> out;
        auto keep = [&](const can_frame &f) { out.push_back(f); return true; };
        int64_t now = 0;
        scan.step(now, false, 0, keep);  // nodes 1..8 asked
        now = NodeScan::kDefaultTimeoutUs + 5000;
        scan.step(now, false, 0, keep);  // they time out, 9..16 are asked
        ASSERT_EQ(scan.node(7).state, State::no_answer);
        while (c.scan_ended && scan.running()) scan.step(now += 5000, false, 0, keep);
        if (c.other_client) {
            can_frame request{};
            request.identifier = 0x607;
            request.length = 8;
            request.data[0] = 0x40;
            EXPECT_FALSE(scan.observe(request, now));
        }
        can_frame answer{};
        answer.identifier = 0x587;
        answer.length = 8;
        const uint8_t data[8] = {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00};
        std::memcpy(answer.data, data, 8);
        EXPECT_EQ(scan.observe(answer, now + 1000), c.unasked);
        EXPECT_EQ(scan.node(7).state, c.state);
        EXPECT_EQ(scan.answered(), c.state == State::asking ? 1u : 0u) << "counted as found";
        EXPECT_FALSE(scan.observe(answer, now + 2000)) << "one answer is late once";
        if (c.scan_ended) continue;
        out.clear();
        scan.step(now + NodeScan::kDefaultTimeoutUs, false, 0, keep);  // 9..16 time out: room again
        bool asked = false;
        for (const can_frame &f : out) asked = asked || (f.identifier == 0x607 && f.data[1] == 0x18 && f.data[3] == 1);
        EXPECT_EQ(asked, c.state == State::asking) << "asked for 0x1018 sub 1";
    }
}

// The panel's node is not asked, and is listed all the same: by the answers to the
// panel's own identity reads that the bus shows, whether they came before the scan's
// end or after it. clear() (another bus) forgets the result.
TEST(NodeScan, ThePanelsNodeCountsByTheAnswersToThePanelsReads) {
    using monitor::ScanVerdict;
    Crate crate({1, 2});
    NodeScan scan;
    monitor::IdentityWatch seen;
    scan.start(crate.now_us);
    crate.run(scan, 5000, 1);
    ASSERT_FALSE(scan.running());
    EXPECT_EQ(monitor::scan_verdict(scan, 1, seen), ScanVerdict::panel_not_asked);
    EXPECT_EQ(monitor::scan_verdict(scan, 2, seen), ScanVerdict::answers);
    EXPECT_EQ(monitor::scan_verdict(scan, 3, seen), ScanVerdict::no_answer);
    EXPECT_STREQ(monitor::scan_verdict_text(ScanVerdict::panel_not_asked), "panel's node, not asked");

    // The panel's bring-up reads 0x1018 sub 1 of its node; an abort says nothing of it.
    can_frame read{};
    read.identifier = 0x601;
    read.length = 8;
    read.data[0] = 0x40;
    read.data[1] = 0x18;
    read.data[2] = 0x10;
    read.data[3] = 0x01;
    crate.to_all(read);
    for (int ms = 0; ms < 20; ++ms) {
        crate.now_us += 1000;
        for (auto &m : crate.modules) {
            m.second->advance(1);
            for (const can_frame &f : m.second->take_transmitted()) seen.observe(f);
        }
    }
    EXPECT_TRUE(seen.node(1).has_vendor);
    EXPECT_EQ(monitor::scan_verdict(scan, 1, seen), ScanVerdict::panel_answers);
    EXPECT_STREQ(monitor::scan_verdict_text(ScanVerdict::panel_answers), "answers (panel's node)");

    EXPECT_TRUE(scan.started());
    const uint64_t version = scan.version();
    scan.clear();
    EXPECT_FALSE(scan.started());
    EXPECT_GT(scan.version(), version);
    EXPECT_EQ(monitor::scan_verdict(scan, 1, seen), ScanVerdict::none);
    EXPECT_EQ(monitor::scan_verdict(scan, 2, seen), ScanVerdict::none);
}

}  // namespace
