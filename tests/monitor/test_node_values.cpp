// The key values of the modules of a crate, from their TPDO4: the version grows when a
// value changes, and only then, so that the node list can skip a refresh.
#include <gtest/gtest.h>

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

}  // namespace
