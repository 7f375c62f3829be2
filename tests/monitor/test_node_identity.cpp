// Which nodes the module's EDS decodes: the identity that nodes give in SDO answers on
// the bus, and the bus monitor that applies an EDS to the panel's node, to nodes whose
// identity matches it and to nodes given an EDS of their own, and CiA 301 alone to the
// rest. The other device is a power supply at node 10 with PDOs of its own.
#include <gtest/gtest.h>

#include <string>

#include "monitor_fixtures.h"
#include "platform/monitor/bus_monitor.h"
#include "platform/monitor/node_identity.h"

namespace {

using monitor::BusMonitor;
using monitor::DeviceIdentity;
using monitor::Direction;
using monitor::Eds;
using monitor::IdentityMatch;
using monitor::IdentityWatch;
using monitor_test::frame;
using monitor_test::module_eds;

constexpr int64_t kStart = 1702900000000000;

// The power supply: vendor 0x0000ABCD, product 0x00000010, TPDO1 a current in mA.
const char kSupplyEds[] =
    "[DeviceInfo]\nVendorNumber=0x0000ABCD\nProductNumber=0x00000010\nProductName=PSU\n"
    "[MandatoryObjects]\nSupportedObjects=1\n1=0x1000\n"
    "[1000]\nParameterName=Device type\nObjectType=0x7\nDataType=0x0007\nAccessType=const\nDefaultValue=0x00000191\n"
    "[OptionalObjects]\nSupportedObjects=3\n1=0x1800\n2=0x1A00\n3=0x6000\n"
    "[1800]\nParameterName=TPDO1 communication parameter\nObjectType=0x9\nSubNumber=2\n"
    "[1800sub0]\nParameterName=Highest sub-index supported\nDataType=0x0005\nAccessType=const\nDefaultValue=1\n"
    "[1800sub1]\nParameterName=COB-ID\nDataType=0x0007\nAccessType=rw\nDefaultValue=0x180+$NODEID\n"
    "[1A00]\nParameterName=TPDO1 mapping\nObjectType=9\nSubNumber=2\n"
    "[1A00sub0]\nParameterName=Count\nDataType=5\nAccessType=rw\nDefaultValue=1\n"
    "[1A00sub1]\nParameterName=Mapped 1\nDataType=7\nAccessType=rw\nDefaultValue=0x60000010\n"
    "[6000]\nParameterName=Output current [mA]\nObjectType=0x7\nDataType=0x0006\nAccessType=ro\nPDOMapping=1\n";

// Expedited upload answers of node `node` for 0x1000 and 0x1018 sub 1 and 2.
std::string le32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return text;
}
can_frame answer(uint8_t node, uint16_t index, uint8_t sub, uint32_t value, uint8_t command = 0x43) {
    char head[32];
    std::snprintf(head, sizeof head, "%02X %02X %02X %02X ", command, index & 0xFF, index >> 8, sub);
    return frame(0x580 + node, head + le32(value));
}

TEST(IdentityAnswer, ReadsTheValueOfAnExpeditedAnswerAndNamesTheOthers) {
    using Kind = monitor::IdentityAnswer::Kind;
    struct Case {
        const char *what;
        can_frame f;
        Kind kind;
        uint8_t object;
        uint32_t value;
    };
    can_frame extended = frame(0x58A, "43 00 10 00 91 01 0C 00");
    extended.flags |= CAN_FLAG_EXTENDED;
    const Case cases[] = {
        {"size indicated, 4 bytes", frame(0x58A, "43 00 10 00 91 01 0C 00"), Kind::value, monitor::kIdentityDeviceType, 0x000C0191},
        {"size indicated, 3 bytes", frame(0x58A, "47 18 10 01 E7 05 06 EE"), Kind::value, monitor::kIdentityVendor, 0x0605E7},
        {"size indicated, 2 bytes", frame(0x58A, "4B 18 10 02 34 12 EE EE"), Kind::value, monitor::kIdentityProduct, 0x1234},
        {"size indicated, 1 byte", frame(0x58A, "4F 18 10 03 07 EE EE EE"), Kind::value, monitor::kIdentityRevision, 7},
        {"size not indicated: all 4 bytes", frame(0x58A, "42 18 10 04 42 00 FE CA"), Kind::value, monitor::kIdentitySerial, 0xCAFE0042},
        {"segmented initiate", frame(0x58A, "41 18 10 01 04 00 00 00"), Kind::segmented, monitor::kIdentityVendor, 0},
        {"abort", frame(0x58A, "80 18 10 02 00 00 02 06"), Kind::abort, monitor::kIdentityProduct, 0x06020000},
        {"another index", frame(0x58A, "43 08 10 00 54 45 53 4B"), Kind::none, 0, 0},
        {"0x1018 sub 5", frame(0x58A, "43 18 10 05 01 00 00 00"), Kind::none, 0, 0},
        {"0x1000 sub 1", frame(0x58A, "43 00 10 01 01 00 00 00"), Kind::none, 0, 0},
        {"a download answer", frame(0x58A, "60 18 10 01 00 00 00 00"), Kind::none, 0, 0},
        {"short frame", frame(0x58A, "43 18 10 01 E7 05"), Kind::none, 0, 0},
        {"extended frame", extended, Kind::none, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const monitor::IdentityAnswer a = monitor::identity_answer(c.f);
        EXPECT_EQ(a.kind, c.kind);
        if (c.kind == Kind::none) continue;
        EXPECT_EQ(a.object, c.object);
        EXPECT_EQ(a.value, c.value);
    }
}

TEST(IdentityWatch, TakesTheIdentityObjectsFromExpeditedUploadAnswersOnly) {
    struct Case {
        const char *what;
        can_frame f;
        bool taken;
    };
    const Case cases[] = {
        {"device type, size 4", answer(10, 0x1000, 0, 0x191), true},
        {"vendor, size not indicated", answer(10, 0x1018, 1, 0xABCD, 0x42), true},
        {"product, size 4", answer(10, 0x1018, 2, 0x10), true},
        {"the same vendor again: nothing new", answer(10, 0x1018, 1, 0xABCD), false},
        {"revision, two bytes indicated: the bytes after them are no data", answer(10, 0x1018, 3, 0xEEEE0007, 0x4B), true},
        {"serial number", answer(10, 0x1018, 4, 0xCAFE0042), true},
        {"0x1018 sub 5: not an identity value", answer(10, 0x1018, 5, 9), false},
        {"segmented upload answer", answer(10, 0x1018, 1, 4, 0x41), false},
        {"abort", answer(10, 0x1018, 1, 0x06020000, 0x80), false},
        {"a request, not an answer", frame(0x60A, "43 18 10 01 E7 05 00 00"), false},
        {"short frame", frame(0x58A, "43 18 10 01 E7 05"), false},
    };
    IdentityWatch watch;
    for (const Case &c : cases) EXPECT_EQ(watch.observe(c.f), c.taken) << c.what;
    const DeviceIdentity &n = watch.node(10);
    EXPECT_TRUE(n.has_device_type && n.has_vendor && n.has_product);
    EXPECT_EQ(n.device_type, 0x191u);
    EXPECT_EQ(n.vendor, 0xABCDu);
    EXPECT_EQ(n.product, 0x10u);
    EXPECT_TRUE(n.has_revision && n.has_serial);
    EXPECT_EQ(n.revision, 7u);
    EXPECT_EQ(n.serial, 0xCAFE0042u);
    EXPECT_FALSE(watch.node(5).has_vendor);
}

TEST(IdentityWatch, AnEdsMatchesOnlyWhenVendorAndProductAgree) {
    const DeviceIdentity module = monitor::eds_identity(module_eds());
    ASSERT_TRUE(module.has_vendor && module.has_product && module.has_device_type);
    EXPECT_EQ(module.vendor, 0x5E7u);
    EXPECT_EQ(module.product, 0x06400003u);
    EXPECT_EQ(module.device_type, 0x000C0191u);

    struct Case {
        const char *what;
        DeviceIdentity node;
        IdentityMatch expected;
    };
    const Case cases[] = {
        {"nothing known", {}, IdentityMatch::unknown},
        {"vendor only", {false, true, false, 0, 0x5E7, 0}, IdentityMatch::unknown},
        {"vendor and product", {false, true, true, 0, 0x5E7, 0x06400003}, IdentityMatch::matches},
        {"all three", {true, true, true, 0x000C0191, 0x5E7, 0x06400003}, IdentityMatch::matches},
        {"another device type", {true, true, true, 0x191, 0x5E7, 0x06400003}, IdentityMatch::differs},
        {"another vendor", {false, true, false, 0, 0xABCD, 0}, IdentityMatch::differs},
        {"another product", {false, true, true, 0, 0x5E7, 0x06400004}, IdentityMatch::differs},
    };
    for (const Case &c : cases) EXPECT_EQ(monitor::identity_match(c.node, module), c.expected) << c.what;
}

// The module's TPDO4 and the supply's TPDO1, as each node sends them.
const char kModuleTpdo4[] = "E0 2E 00 00 C4 09 18 01";
const char kModuleTpdo4Text[] = "Vpp measured=12000 mV, Vref=2500 mV, Vpow=24 V, Output state=1";

struct TwoDevices : testing::Test {
    TwoDevices() : supply_eds(Eds::parse(kSupplyEds)), monitor(&module_eds(), 1000, kStart) {}
    std::string decode(const can_frame &f) {
        monitor.on_frame(f, Direction::received, kStart);
        monitor.tick(kStart);
        monitor::DecodedFrame d;
        monitor.decode_shown(monitor.rows().shown_count() - 1, &d);
        return d.text;
    }
    void identify(uint8_t node, uint32_t device_type, uint32_t vendor, uint32_t product) {
        decode(answer(node, 0x1000, 0, device_type));
        decode(answer(node, 0x1018, 1, vendor));
        decode(answer(node, 0x1018, 2, product));
    }
    Eds supply_eds;
    BusMonitor monitor;
};

TEST_F(TwoDevices, OnlyThePanelsNodeAndIdentifiedModulesAreDecodedWithTheModulesEds) {
    monitor.set_selected_node(1);
    // The power supply's PDOs at node 10 by CiA 301 alone, though the module's EDS maps
    // a TPDO4 and a TPDO1 there.
    EXPECT_EQ(decode(frame(0x48A, kModuleTpdo4)), "TPDO4 from node 10: E0 2E 00 00 C4 09 18 01");
    EXPECT_EQ(decode(frame(0x18A, "C8 00")), "TPDO1 from node 10: C8 00");
    EXPECT_EQ(decode(frame(0x60A, "40 18 10 01 00 00 00 00")), "SDO node 10 request: initiate upload 0x1018 sub 1");
    // The panel's node is the module.
    EXPECT_EQ(decode(frame(0x481, kModuleTpdo4)), std::string("TPDO4 from node 1: ") + kModuleTpdo4Text);

    // A second module at node 7 is known by its identity in the answers of any master.
    EXPECT_EQ(decode(frame(0x487, kModuleTpdo4)), "TPDO4 from node 7: E0 2E 00 00 C4 09 18 01");
    identify(7, 0x000C0191, 0x5E7, 0x06400003);
    EXPECT_EQ(monitor.node_eds(7), &module_eds());
    EXPECT_EQ(decode(frame(0x487, kModuleTpdo4)), std::string("TPDO4 from node 7: ") + kModuleTpdo4Text);

    // The supply gives its own identity: it stays undecoded by the module's EDS.
    identify(10, 0x191, 0xABCD, 0x10);
    EXPECT_EQ(monitor.node_eds(10), nullptr);
    EXPECT_EQ(decode(frame(0x18A, "C8 00")), "TPDO1 from node 10: C8 00");

    // Choosing another node in the panel leaves node 1 to CiA 301, keeps node 7.
    monitor.set_selected_node(3);
    EXPECT_EQ(monitor.node_eds(1), nullptr);
    EXPECT_EQ(monitor.node_eds(3), &module_eds());
    EXPECT_EQ(monitor.node_eds(7), &module_eds());
    EXPECT_EQ(decode(frame(0x481, kModuleTpdo4)), "TPDO4 from node 1: E0 2E 00 00 C4 09 18 01");
}

TEST_F(TwoDevices, ANodeGivenItsOwnEdsIsDecodedWithIt) {
    monitor.set_node_eds(10, &supply_eds);
    EXPECT_EQ(decode(frame(0x18A, "C8 00")), "TPDO1 from node 10: Output current=200 mA");
    EXPECT_EQ(decode(answer(10, 0x6000, 0, 200)), "SDO node 10 answer: upload 0x6000 sub 0 Output current = 200 mA");
    // The panel choosing node 10 does not put the module's EDS over the one named.
    monitor.set_selected_node(10);
    EXPECT_EQ(monitor.node_eds(10), &supply_eds);
    EXPECT_EQ(decode(frame(0x18A, "C8 00")), "TPDO1 from node 10: Output current=200 mA");
    // Taken back, the node is decoded by the rule again: now as the panel's node.
    monitor.set_node_eds(10, nullptr);
    EXPECT_EQ(monitor.node_eds(10), &module_eds());
}

}  // namespace
