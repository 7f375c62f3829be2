// The latest TPDO values of the modules of a crate: the key values from their TPDO4,
// whose version grows when a key's value changes, and only then, so that the node list
// can skip a refresh; and every other mapped object, raw with its time and TPDO, for
// the gateway.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor_fixtures.h"
#include "platform/monitor/node_values.h"

namespace {

using monitor::NodeValues;
using monitor_test::frame;
using monitor_test::module_eds;

// TPDO4 of node 3: Vpp 12000 mV, Vref 2500 mV, Vpow 24 V, output 1.
const char kTpdo4[] = "E0 2E 00 00 C4 09 18 01";

TEST(NodeValues, TheVersionGrowsWhenAValueChangesAndOnlyThen) {
    NodeValues values(&module_eds());
    EXPECT_EQ(values.text(3, NodeValues::kVppMeasured), "");
    uint64_t version = values.version();

    values.feed(3, frame(0x483, kTpdo4), 1000);
    EXPECT_GT(values.version(), version);
    EXPECT_EQ(values.text(3, NodeValues::kVppMeasured), "12000 mV");
    EXPECT_EQ(values.text(3, NodeValues::kVref), "2500 mV");
    EXPECT_EQ(values.text(3, NodeValues::kVpow), "24 V");
    EXPECT_EQ(values.text(3, NodeValues::kOutputState), "1");

    struct Case {
        const char *what;
        uint8_t node;
        can_frame f;
        bool changes;
    };
    can_frame remote = frame(0x483, kTpdo4);
    remote.flags |= CAN_FLAG_REMOTE;
    const Case cases[] = {
        {"the same values again", 3, frame(0x483, kTpdo4), false},
        {"a TPDO shorter than its mapping", 3, frame(0x483, "E1 2E 00 00 C4 09 18"), false},
        {"a remote request", 3, remote, false},
        {"an RPDO of the node", 3, frame(0x203, "00"), false},
        {"a heartbeat", 3, frame(0x703, "05"), false},
        {"Vref alone changed", 3, frame(0x483, "E0 2E 00 00 C5 09 18 01"), true},
        {"the same values from another node", 4, frame(0x484, kTpdo4), true},
        {"and again from it", 4, frame(0x484, kTpdo4), false},
        {"the mezzanine temperatures", 3, frame(0x383, "23 00 00 00 22 00 00 00"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        version = values.version();
        values.feed(c.node, c.f, 2000);
        EXPECT_EQ(values.version() != version, c.changes);
    }
    EXPECT_EQ(values.text(3, NodeValues::kVref), "2501 mV");
    EXPECT_EQ(values.text(3, NodeValues::kVppMeasured), "12000 mV") << "the short frame was not taken";
    EXPECT_EQ(values.text(3, NodeValues::kTemperature1), "35 degC");
    EXPECT_EQ(values.text(4, NodeValues::kVref), "2500 mV");

    version = values.version();
    values.clear();
    EXPECT_GT(values.version(), version) << "a view must redraw the emptied list";
    EXPECT_FALSE(values.has(3, NodeValues::kVref));
    EXPECT_EQ(values.text(4, NodeValues::kVppMeasured), "");
}

// Every object of the TPDOs has its slot; a TPDO updates its slots and the node's count
// even with the same values, the key version only for a key.
TEST(NodeValues, EveryMappedObjectKeepsItsLatestReadingWithTimeAndPdo) {
    const monitor::Eds &eds = module_eds();
    NodeValues values(&eds);
    std::vector<std::string> labels;
    for (size_t slot = 0; slot < values.slot_count(); ++slot)
        labels.push_back(eds.entries()[size_t(values.slot_entry(slot))].label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Channel A", "Raw value A", "Channel B", "Raw value B",
                                                "Calibrated value", "Channel", "Mezzanine temperature 1",
                                                "Mezzanine temperature 2", "Vpp measured", "Vref", "Vpow",
                                                "Output state"}))
        << "TPDO1 to TPDO4 in turn, field by field";
    const size_t calibrated = 4, vpp = 8;

    can_frame tpdo2 = frame(0x285, "00 00 00 00 02");
    const float volts = 1.5f;
    std::memcpy(tpdo2.data, &volts, 4);
    const uint64_t version = values.version();
    values.feed(5, tpdo2, 1000);
    values.feed(5, tpdo2, 2000);
    EXPECT_EQ(values.version(), version) << "no key in TPDO2: the node list has nothing to redraw";
    EXPECT_EQ(values.updates(5), 2u);
    EXPECT_EQ(values.latest_us(5), 2000);
    const NodeValues::Reading &r = values.reading(5, calibrated);
    ASSERT_TRUE(r.has);
    EXPECT_EQ(r.time_us, 2000);
    EXPECT_EQ(eds.pdos()[r.pdo].number, 2u);
    EXPECT_TRUE(eds.pdos()[r.pdo].transmit);
    const monitor::Value v = values.value(5, calibrated);
    EXPECT_EQ(v.kind, monitor::Value::real);
    EXPECT_EQ(v.d, 1.5);
    EXPECT_FALSE(values.reading(5, vpp).has);
    EXPECT_EQ(values.value(5, vpp).kind, monitor::Value::none);

    values.feed(5, frame(0x285, "00 00 C0"), 3000);  // shorter than its mapping
    values.feed(5, frame(0x205, "01"), 3000);        // an RPDO of the node
    EXPECT_EQ(values.updates(5), 2u) << "neither is taken";
    EXPECT_EQ(values.updates(6), 0u);

    values.clear();
    EXPECT_EQ(values.updates(5), 0u);
    EXPECT_FALSE(values.reading(5, calibrated).has);
}

}  // namespace
