// Tests of the simulated HV module, written as bus traffic: the frames a master sends,
// the time that passes, and the frames the node must put on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sim/hv_module.h"
#include "tests/fixtures/byte_text.h"

namespace {

using tesk_test::Bytes;

constexpr uint8_t kNode = 1;
// This is 0x601 for node 1. Many tests write the other identifiers out as literals (0x701, 0x181,
// 0x201, 0x301), so a change of kNode alone would not carry over to them.
constexpr uint32_t kSdoRequest = 0x600 + kNode;

// "40 00 10 00" -> {0x40, 0x00, 0x10, 0x00}
using tesk_test::hex;
using tesk_test::to_hex;

Bytes payload(const can_frame &f) { return Bytes(f.data, f.data + f.length); }

// A negative length means the size of the data. An explicit one makes a malformed frame: eight
// bytes sent with length 7 leave the last byte outside the frame. The copy has no bound of its
// own, so the data must fit the frame's data field.
can_frame make(uint32_t id, const Bytes &data, int length = -1) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    std::copy(data.begin(), data.end(), f.data);
    f.length = uint8_t(length < 0 ? int(data.size()) : length);
    return f;
}

std::vector<can_frame> with_id(const std::vector<can_frame> &frames, uint32_t id) {
    std::vector<can_frame> out;
    for (const can_frame &f : frames)
        if (f.identifier == id) out.push_back(f);
    return out;
}

// Each byte is widened to uint32_t before its shift, so the top byte never shifts into the sign
// bit of an int. F0 49 02 00 gives 0x000249F0, which is 150000, and FF FF FF FF gives -1.
int32_t le_i32(const uint8_t *p) {
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

// Index and code go out low byte first. Index 0x1234, sub 0 and code 0x06020000 become 80 34 12 00
// 00 00 02 06.
Bytes abort_frame(uint16_t index, uint8_t sub, uint32_t code) {
    return {0x80,          uint8_t(index),      uint8_t(index >> 8),  sub,
            uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24)};
}

// A booted node (pre-operational, boot-up taken) and the master's side of the bus.
class Bus {
public:
    // The constructor does not power the node, so a test can look at it before power_on() or
    // change its faults first. Other tests call boot() before they use the SDO helpers.
    explicit Bus(const sim::ModuleConfig &config = sim::ModuleConfig()) : node(config) {}

    void boot() {
        node.power_on();
        // Advancing by exactly the configured delay completes the boot whatever the configuration
        // says. The take() that follows drops the boot-up message, so it cannot turn up among the
        // frames a test expects.
        node.advance(node.config().boot_delay_ms);
        take();
    }
    void send(uint32_t id, const Bytes &data, int length = -1) { node.receive(make(id, data, length)); }
    void nmt(uint8_t command, uint8_t target = kNode) { send(0x000, {command, target}); }
    std::vector<can_frame> take() { return node.take_transmitted(); }

    // One SDO request; the payloads of every frame the node sends at once in reply.
    std::vector<Bytes> sdo(const Bytes &request, int length = 8) {
        // No module time passes between the request and the take, so only an immediate answer is
        // returned. Frames still waiting from earlier would be returned too, and the identifiers
        // are lost, so callers take pending frames first. The request should hold all eight bytes
        // even when a shorter length is given.
        send(kSdoRequest, request, length);
        std::vector<Bytes> out;
        for (const can_frame &f : take()) out.push_back(payload(f));
        return out;
    }
    // An expedited write that must be confirmed.
    void write(uint16_t index, uint8_t sub, uint32_t value, int size) {
        // Bits 2 and 3 hold the number of unused data bytes. Size 1 gives 0x23 | 3 << 2 = 0x2F,
        // size 2 gives 0x2B and size 4 gives 0x23. The size has to match the entry, because the
        // node aborts on a mismatch.
        const uint8_t byte0 = uint8_t(0x23 | (4 - size) << 2);
        const auto answer = sdo({byte0, uint8_t(index), uint8_t(index >> 8), sub, uint8_t(value),
                                 uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
        ASSERT_EQ(answer.size(), 1u);
        // 0x60 confirms a download, whereas an abort would begin with 0x80. The ASSERT macros
        // return without a value, which is why this helper is void.
        ASSERT_EQ(answer[0][0], 0x60) << std::hex << index << " sub " << int(sub);
    }
    // Reads the dictionary directly and puts no frame on the bus. It therefore works in states
    // where SDO is silent, and it can check a stored value independently of the answer. Signed
    // entries come back as raw bits, so callers cast them.
    uint32_t entry(uint16_t index, uint8_t sub) const {
        uint32_t v = 0;
        EXPECT_TRUE(node.read_entry(index, sub, &v)) << std::hex << index << " sub " << int(sub);
        return v;
    }
    // Operational with the TPDOs enabled.
    void start_with_tpdos() {
        // The enable is written before the NMT start, and no module time passes in this helper. A
        // test can therefore count the first TPDO period from the moment it returns.
        write(0x6423, 0, 1, 1);
        nmt(0x01);
        take();
    }

    sim::HvModule node;
};

// ---------------------------------------------------------------- boot-up and NMT

TEST(HvModuleBoot, BootUpComesAfterTheDelayAndTheNodeIsDeafUntilThen) {
    // The node passes through three phases: unpowered, booting and booted. Requests and NMT
    // commands sent in the first two must leave no trace, neither as a late answer nor as a
    // changed state.
    Bus bus;
    bus.send(kSdoRequest, hex("40 00 10 00 00 00 00 00"));  // not powered yet
    bus.nmt(0x01);
    bus.node.advance(100);
    EXPECT_TRUE(bus.take().empty());
    EXPECT_EQ(bus.node.nmt_state(), 0);

    bus.node.power_on();
    // One millisecond short of the default delay of 30 ms. The single millisecond advanced further
    // down then marks the exact boundary.
    bus.node.advance(29);
    EXPECT_EQ(bus.node.nmt_state(), 0);
    EXPECT_TRUE(bus.sdo(hex("40 00 10 00 00 00 00 00")).empty());
    bus.nmt(0x01);
    EXPECT_TRUE(bus.take().empty());

    bus.node.advance(1);
    const auto frames = bus.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].identifier, 0x701u);
    EXPECT_EQ(to_hex(payload(frames[0])), "00");
    EXPECT_EQ(bus.node.nmt_state(), 127);  // the start sent while booting was not heard
    EXPECT_EQ(bus.sdo(hex("40 00 10 00 00 00 00 00")).size(), 1u);
}

TEST(HvModuleBoot, NodeIdAndZeroDelayShapeTheBootUp) {
    sim::ModuleConfig config;
    config.node_id = 0x25;
    config.boot_delay_ms = 0;
    sim::HvModule node(config);
    node.power_on();
    // No time is advanced: with a delay of 0 the boot-up is already queued when power_on()
    // returns. Its identifier is 0x700 plus the node-id, here 0x700 + 0x25 = 0x725.
    const auto frames = node.take_transmitted();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].identifier, 0x725u);
    EXPECT_EQ(frames[0].length, 1);
    EXPECT_EQ(node.nmt_state(), 127);
}

struct NmtCase {
    const char *name;
    uint8_t before;  // 0x01 or 0x02 to put the node there first, 0 to stay pre-operational
    Bytes frame;
    uint8_t expected_state;
};

// The states are the values the heartbeat reports: 127 pre-operational, 5 operational, 4 stopped.
// Target 0 addresses every node. A command for node 2, an unknown command and a one-byte frame
// must leave the state as it was, so the last two start from operational, where a wrong change
// would show.
TEST(HvModuleNmt, CommandsMoveTheStateMachine) {
    const NmtCase cases[] = {
        {"start", 0, {0x01, kNode}, 5},
        {"start all nodes", 0, {0x01, 0x00}, 5},
        {"start another node", 0, {0x01, 0x02}, 127},
        {"stop", 0, {0x02, kNode}, 4},
        {"stop from operational", 0x01, {0x02, kNode}, 4},
        {"pre-operational from operational", 0x01, {0x80, kNode}, 127},
        {"pre-operational from stopped", 0x02, {0x80, 0x00}, 127},
        {"start from stopped", 0x02, {0x01, kNode}, 5},
        {"unknown command", 0x01, {0x03, kNode}, 5},
        {"frame too short", 0x01, {0x02}, 5},
    };
    for (const NmtCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        bus.boot();
        // nmt() addresses this node by default, so the preparing command does not depend on the
        // broadcast that some cases are testing.
        if (c.before) bus.nmt(c.before);
        bus.send(0x000, c.frame);
        EXPECT_EQ(bus.node.nmt_state(), c.expected_state);
        EXPECT_TRUE(bus.take().empty());  // NMT commands are not answered
    }
}

TEST(HvModuleNmt, ResetsBootAgainAndRestoreTheirShareOfTheDictionary) {
    struct Case {
        uint8_t command;
        uint32_t setpoint_after;  // 0x2411 sub 1, an application object
        uint32_t rate_after;      // 0x214F
    };
    // Command 0x81 resets the whole node, so the setpoint falls from 1234 to 0 and the rate from
    // 150 to its default of 20. Command 0x82 resets communication only and leaves both as written.
    // The heartbeat time in 0x1017 goes back to 0 either way.
    for (const Case &c : {Case{0x81, 0, 20}, Case{0x82, 1234, 150}}) {
        SCOPED_TRACE(c.command);
        Bus bus;
        bus.boot();
        bus.write(0x2411, 1, 1234, 2);
        bus.write(0x214F, 0, 150, 2);
        bus.write(0x1017, 0, 100, 2);
        // Going operational first makes the later check for 127 show that the reset really took
        // the node out of its old state.
        bus.nmt(0x01);

        bus.nmt(c.command);
        EXPECT_EQ(bus.node.nmt_state(), 0);
        bus.node.advance(29);
        EXPECT_TRUE(bus.sdo(hex("40 00 10 00 00 00 00 00")).empty());
        EXPECT_TRUE(bus.take().empty());  // no heartbeat while booting
        bus.node.advance(1);
        const auto frames = bus.take();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].identifier, 0x701u);
        EXPECT_EQ(frames[0].data[0], 0x00);
        EXPECT_EQ(bus.node.nmt_state(), 127);

        EXPECT_EQ(bus.entry(0x2411, 1), c.setpoint_after);
        EXPECT_EQ(bus.entry(0x214F, 0), c.rate_after);
        EXPECT_EQ(bus.entry(0x1017, 0), 0u);  // both resets restore the communication objects
        // At the 100 ms written before the reset, this second would have produced ten heartbeats.
        bus.node.advance(1000);
        EXPECT_TRUE(bus.take().empty());  // so the heartbeat is off again
    }
}

// ---------------------------------------------------------------- SDO server

struct Exchange {
    const char *request;
    const char *answer;  // "" for no answer
};

// Each script runs on a freshly booted, pre-operational node.
struct SdoScript {
    const char *name;
    std::vector<Exchange> steps;
};

// The steps of a script share one node, so a segmented transfer carries over from one step to the
// next. Each request must get exactly the one answer listed, or none at all.
void run_script(const SdoScript &script) {
    SCOPED_TRACE(script.name);
    Bus bus;
    bus.boot();
    for (size_t i = 0; i < script.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + script.steps[i].request);
        const auto answers = bus.sdo(hex(script.steps[i].request));
        if (std::string(script.steps[i].answer).empty()) {
            EXPECT_TRUE(answers.empty());
        } else {
            // A failed assertion leaves this function and skips the remaining steps, which would
            // depend on the broken transfer. The caller still goes on to the next script.
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(to_hex(answers[0]), script.steps[i].answer);
        }
    }
}

// The first answer byte gives the size: 43 for four bytes, 4B for two, 4F for one, with unused
// bytes zero. "4B 4F 21 00 14 00 00 00" is 0x14 = 20 in two bytes. A mapping entry packs index,
// sub-index and bit length: 20 01 12 64 is 0x64120120, meaning object 0x6412 sub 1 with 0x20 = 32
// bits.
TEST(HvModuleSdo, ExpeditedUploadsCarryTheSizeAndTheValue) {
    const SdoScript scripts[] = {
        {"device type", {{"40 00 10 00 00 00 00 00", "43 00 10 00 91 01 0C 00"}}},
        {"error register", {{"40 01 10 00 00 00 00 00", "4F 01 10 00 00 00 00 00"}}},
        {"heartbeat time", {{"40 17 10 00 00 00 00 00", "4B 17 10 00 00 00 00 00"}}},
        {"identity count", {{"40 18 10 00 00 00 00 00", "4F 18 10 00 04 00 00 00"}}},
        {"vendor", {{"40 18 10 01 00 00 00 00", "43 18 10 01 E7 05 00 00"}}},
        {"product code", {{"40 18 10 02 00 00 00 00", "43 18 10 02 03 00 40 06"}}},
        {"revision", {{"40 18 10 03 00 00 00 00", "43 18 10 03 04 00 01 00"}}},
        {"serial", {{"40 18 10 04 00 00 00 00", "43 18 10 04 34 12 00 00"}}},
        {"output control", {{"40 11 20 00 00 00 00 00", "4F 11 20 00 00 00 00 00"}}},
        {"group selection", {{"40 40 21 00 00 00 00 00", "4F 40 21 00 00 00 00 00"}}},
        {"group 1 count", {{"40 41 21 00 00 00 00 00", "4F 41 21 00 10 00 00 00"}}},
        {"group 1 slot 16", {{"40 41 21 10 00 00 00 00", "4F 41 21 10 10 00 00 00"}}},
        {"group 2 slot 1", {{"40 42 21 01 00 00 00 00", "4F 42 21 01 11 00 00 00"}}},
        {"group 2 empty slot", {{"40 42 21 0D 00 00 00 00", "4F 42 21 0D 00 00 00 00"}}},
        {"TPDO rate", {{"40 4F 21 00 00 00 00 00", "4B 4F 21 00 14 00 00 00"}}},
        {"raw count", {{"40 02 24 00 00 00 00 00", "4F 02 24 00 40 00 00 00"}}},
        {"Vpow", {{"40 05 24 02 00 00 00 00", "4F 05 24 02 18 00 00 00"}}},
        {"setpoint count", {{"40 11 24 00 00 00 00 00", "4F 11 24 00 40 00 00 00"}}},
        {"setpoint 64", {{"40 11 24 40 00 00 00 00", "4B 11 24 40 00 00 00 00"}}},
        {"value mode", {{"40 23 24 00 00 00 00 00", "4F 23 24 00 01 00 00 00"}}},
        {"analogue inputs", {{"40 02 64 00 00 00 00 00", "4F 02 64 00 04 00 00 00"}}},
        {"measured Vpp", {{"40 02 64 04 00 00 00 00", "43 02 64 04 00 00 00 00"}}},
        {"Vpp setpoint", {{"40 12 64 01 00 00 00 00", "43 12 64 01 00 00 00 00"}}},
        {"interrupt enable", {{"40 23 64 00 00 00 00 00", "4F 23 64 00 00 00 00 00"}}},
        // the PDO parameters, as the PDOs run
        {"RPDO1 highest sub-index", {{"40 00 14 00 00 00 00 00", "4F 00 14 00 02 00 00 00"}}},
        {"RPDO2 COB-ID", {{"40 01 14 01 00 00 00 00", "43 01 14 01 01 03 00 00"}}},
        {"RPDO1 transmission type", {{"40 00 14 02 00 00 00 00", "4F 00 14 02 FF 00 00 00"}}},
        {"RPDO2 mapping", {{"40 01 16 01 00 00 00 00", "43 01 16 01 20 01 12 64"}}},
        {"TPDO1 highest sub-index", {{"40 00 18 00 00 00 00 00", "4F 00 18 00 05 00 00 00"}}},
        {"TPDO1 COB-ID, no remote request", {{"40 00 18 01 00 00 00 00", "43 00 18 01 81 01 00 40"}}},
        {"TPDO4 COB-ID", {{"40 03 18 01 00 00 00 00", "43 03 18 01 81 04 00 40"}}},
        {"TPDO3 transmission type", {{"40 02 18 02 00 00 00 00", "4F 02 18 02 FE 00 00 00"}}},
        {"TPDO2 inhibit time", {{"40 01 18 03 00 00 00 00", "4B 01 18 03 00 00 00 00"}}},
        {"TPDO4 event timer", {{"40 03 18 05 00 00 00 00", "4B 03 18 05 00 00 00 00"}}},
        {"TPDO1 mapped objects", {{"40 00 1A 00 00 00 00 00", "4F 00 1A 00 04 00 00 00"}}},
        {"TPDO1 raw value of the first channel", {{"40 00 1A 02 00 00 00 00", "43 00 1A 02 18 02 01 50"}}},
        {"TPDO3 second temperature", {{"40 02 1A 02 00 00 00 00", "43 02 1A 02 20 02 02 64"}}},
        {"TPDO4 output state", {{"40 03 1A 04 00 00 00 00", "43 03 1A 04 08 00 11 20"}}},
    };
    // Each script boots a new node, so the expected values are defaults and the order of the table
    // does not matter.
    for (const SdoScript &s : scripts) run_script(s);
}

TEST(HvModuleSdo, ExpeditedDownloadsAreConfirmedAndStored) {
    struct Case {
        const char *request;
        const char *answer;
        uint16_t index;
        uint8_t sub;
        uint32_t stored;
    };
    // Several values sit exactly on the upper limit, such as FF 3F = 16383 and 40 0D 03 00 =
    // 200000; the next higher ones are refused in the test of refused accesses. Byte 22 differs
    // from 23 only in not stating a size. That is why its four data bytes are accepted for the
    // two-byte entry 0x214F, while 23 on a one-byte entry is a length error.
    const Case cases[] = {
        {"2B 17 10 00 E8 03 00 00", "60 17 10 00 00 00 00 00", 0x1017, 0, 1000},
        {"2F 40 21 00 04 00 00 00", "60 40 21 00 00 00 00 00", 0x2140, 0, 4},
        {"2B 4F 21 00 01 00 00 00", "60 4F 21 00 00 00 00 00", 0x214F, 0, 1},
        {"2B 11 24 05 FF 3F 00 00", "60 11 24 05 00 00 00 00", 0x2411, 5, 16383},
        {"2B 11 24 40 01 00 00 00", "60 11 24 40 00 00 00 00", 0x2411, 64, 1},
        {"2F 23 24 00 02 00 00 00", "60 23 24 00 00 00 00 00", 0x2423, 0, 2},
        {"23 12 64 01 40 0D 03 00", "60 12 64 01 00 00 00 00", 0x6412, 1, 200000},
        {"2F 23 64 00 01 00 00 00", "60 23 64 00 00 00 00 00", 0x6423, 0, 1},
        // expedited without the size indicated: the entry's own size is taken
        {"22 4F 21 00 C8 00 00 00", "60 4F 21 00 00 00 00 00", 0x214F, 0, 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        Bus bus;
        bus.boot();
        const auto answers = bus.sdo(hex(c.request));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(to_hex(answers[0]), c.answer);
        // The confirmation alone does not prove the write, so the stored value is read past the
        // SDO server.
        EXPECT_EQ(bus.entry(c.index, c.sub), c.stored);
    }
}

TEST(HvModuleSdo, RefusedAccessesAbortWithTheirCodeAndChangeNothing) {
    struct Case {
        const char *request;
        uint16_t index;
        uint8_t sub;
        uint32_t code;
    };
    // The table also fixes the order of the checks. "2B 00 18 01" sends two bytes to a four-byte
    // read-only entry and must report the read-only access, not the length. A segmented download
    // with a wrong announced size is refused at the initiate, before any data. A segment without a
    // transfer names no object, so its abort carries index 0 and sub-index 0, even when its bytes
    // 1 to 3 hold data, as in the last row.
    const Case cases[] = {
        {"40 34 12 00 00 00 00 00", 0x1234, 0, 0x06020000},  // no such object
        {"2F 00 30 00 01 00 00 00", 0x3000, 0, 0x06020000},
        {"40 18 10 05 00 00 00 00", 0x1018, 5, 0x06090011},  // no such subindex
        {"40 00 10 01 00 00 00 00", 0x1000, 1, 0x06090011},
        {"40 02 24 41 00 00 00 00", 0x2402, 65, 0x06090011},
        {"2B 11 24 41 01 00 00 00", 0x2411, 65, 0x06090011},
        {"40 42 21 11 00 00 00 00", 0x2142, 17, 0x06090011},
        {"23 00 10 00 00 00 00 00", 0x1000, 0, 0x06010002},  // read-only
        {"23 02 24 01 00 00 00 00", 0x2402, 1, 0x06010002},
        {"2F 11 24 00 00 00 00 00", 0x2411, 0, 0x06010002},  // a row without a DAC
        {"2F 11 20 00 01 00 00 00", 0x2011, 0, 0x06010002},
        {"21 08 10 00 03 00 00 00", 0x1008, 0, 0x06010002},
        {"2B 00 18 01 81 01 00 00", 0x1800, 1, 0x06010002},  // the PDO parameters are fixed
        {"2F 00 14 02 01 00 00 00", 0x1400, 2, 0x06010002},
        {"23 03 1A 01 20 04 02 64", 0x1A03, 1, 0x06010002},
        {"2F 00 1A 00 00 00 00 00", 0x1A00, 0, 0x06010002},
        {"40 00 18 04 00 00 00 00", 0x1800, 4, 0x06090011},  // TPDO sub 4 is reserved
        {"40 01 14 03 00 00 00 00", 0x1401, 3, 0x06090011},  // RPDOs end at sub 2
        {"40 01 1A 03 00 00 00 00", 0x1A01, 3, 0x06090011},  // TPDO2 maps two objects
        {"40 02 14 00 00 00 00 00", 0x1402, 0, 0x06020000},  // no RPDO3
        {"40 04 1A 00 00 00 00 00", 0x1A04, 0, 0x06020000},  // no TPDO5
        {"2F 40 21 00 05 00 00 00", 0x2140, 0, 0x06090031},  // above the range
        {"2B 4F 21 00 C9 00 00 00", 0x214F, 0, 0x06090031},
        {"2B 11 24 01 00 40 00 00", 0x2411, 1, 0x06090031},
        {"2F 23 24 00 03 00 00 00", 0x2423, 0, 0x06090031},
        {"2F 23 64 00 02 00 00 00", 0x6423, 0, 0x06090031},
        {"23 12 64 01 41 0D 03 00", 0x6412, 1, 0x06090031},  // 200001 mV: beyond the output
        {"23 12 64 01 E8 6E 03 00", 0x6412, 1, 0x06090031},  // 225000 mV
        {"2B 4F 21 00 00 00 00 00", 0x214F, 0, 0x06090032},  // below the range
        {"23 12 64 01 FF FF FF FF", 0x6412, 1, 0x06090032},  // -1 mV
        {"23 12 64 01 00 00 00 80", 0x6412, 1, 0x06090032},
        {"2F 17 10 00 05 00 00 00", 0x1017, 0, 0x06070013},  // 1 byte to a 2-byte entry
        {"27 12 64 01 05 00 00 00", 0x6412, 1, 0x06070013},  // 3 of 4 bytes
        {"23 40 21 00 01 00 00 00", 0x2140, 0, 0x06070012},  // 4 bytes to a 1-byte entry
        {"2B 23 64 00 01 00 00 00", 0x6423, 0, 0x06070012},
        {"21 12 64 01 03 00 00 00", 0x6412, 1, 0x06070013},  // segmented, size 3 of 4
        {"21 12 64 01 05 00 00 00", 0x6412, 1, 0x06070012},  // segmented, size 5 of 4
        {"A0 00 10 00 00 00 00 00", 0x1000, 0, 0x05040001},  // block upload
        {"C0 00 10 00 00 00 00 00", 0x1000, 0, 0x05040001},  // block download
        {"E0 00 10 00 00 00 00 00", 0x1000, 0, 0x05040001},
        {"60 00 00 00 00 00 00 00", 0x0000, 0, 0x05040001},  // segment without a transfer
        {"00 01 02 03 04 05 06 07", 0x0000, 0, 0x05040001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        Bus bus;
        bus.boot();
        const auto answers = bus.sdo(hex(c.request));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(to_hex(answers[0]), to_hex(abort_frame(c.index, c.sub, c.code)));
        // Every writable entry keeps its default.
        EXPECT_EQ(bus.entry(0x1017, 0), 0u);
        // Default values are compared, not just the object addressed, so a write that landed in a
        // neighbouring entry would show up here as well.
        EXPECT_EQ(bus.entry(0x2140, 0), 0u);
        EXPECT_EQ(bus.entry(0x214F, 0), 20u);
        EXPECT_EQ(bus.entry(0x2411, 1), 0u);
        EXPECT_EQ(bus.entry(0x2423, 0), 1u);
        EXPECT_EQ(bus.entry(0x6412, 1), 0u);
        EXPECT_EQ(bus.entry(0x6423, 0), 0u);
    }
}

// In an upload segment, bit 4 is the toggle, bits 1 to 3 count the unused bytes and bit 0 marks
// the last segment. The 26 bytes travel as 7 + 7 + 7 + 5, so the last answer begins with 0x10 | 2
// << 1 | 1 = 0x15. The toggle starts at 0 and alternates, as the requests 60 and 70 show.
TEST(HvModuleSdo, SegmentedTransfersFollowTheToggleAndTheSize) {
    // 0x1008 is "TESK HV64 simulated module", 26 bytes.
    const SdoScript scripts[] = {
        {"upload of the device name",
         {{"40 08 10 00 00 00 00 00", "41 08 10 00 1A 00 00 00"},
          {"60 00 00 00 00 00 00 00", "00 54 45 53 4B 20 48 56"},
          {"70 00 00 00 00 00 00 00", "10 36 34 20 73 69 6D 75"},
          {"60 00 00 00 00 00 00 00", "00 6C 61 74 65 64 20 6D"},
          {"70 00 00 00 00 00 00 00", "15 6F 64 75 6C 65 00 00"},
          {"60 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},  // the transfer is over
        {"upload with a wrong first toggle",
         {{"40 08 10 00 00 00 00 00", "41 08 10 00 1A 00 00 00"},
          {"70 00 00 00 00 00 00 00", "80 08 10 00 00 00 03 05"},
          {"60 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},
        {"upload with a repeated toggle",
         {{"40 08 10 00 00 00 00 00", "41 08 10 00 1A 00 00 00"},
          {"60 00 00 00 00 00 00 00", "00 54 45 53 4B 20 48 56"},
          {"60 00 00 00 00 00 00 00", "80 08 10 00 00 00 03 05"}}},
        {"client abort ends an upload silently",
         {{"40 08 10 00 00 00 00 00", "41 08 10 00 1A 00 00 00"},
          {"80 08 10 00 00 00 04 05", ""},
          {"60 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},
        {"a new initiate replaces the upload",
         {{"40 08 10 00 00 00 00 00", "41 08 10 00 1A 00 00 00"},
          {"40 4F 21 00 00 00 00 00", "4B 4F 21 00 14 00 00 00"},
          {"60 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},
        {"download of Vpp in one segment, size indicated",
         {{"21 12 64 01 04 00 00 00", "60 12 64 01 00 00 00 00"},
          {"07 F0 49 02 00 00 00 00", "20 00 00 00 00 00 00 00"},
          {"40 12 64 01 00 00 00 00", "43 12 64 01 F0 49 02 00"}}},
        {"download of a setpoint in two segments, size not indicated",
         {{"20 11 24 02 00 00 00 00", "60 11 24 02 00 00 00 00"},
          {"0C 10 00 00 00 00 00 00", "20 00 00 00 00 00 00 00"},
          {"1D 27 00 00 00 00 00 00", "30 00 00 00 00 00 00 00"},
          {"40 11 24 02 00 00 00 00", "4B 11 24 02 10 27 00 00"}}},
        {"download with a wrong toggle",
         {{"20 11 24 02 00 00 00 00", "60 11 24 02 00 00 00 00"},
          {"1D 10 27 00 00 00 00 00", "80 11 24 02 00 00 03 05"},
          {"0D 10 27 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},
        {"download of more bytes than the entry holds, in the last segment",
         {{"20 11 24 02 00 00 00 00", "60 11 24 02 00 00 00 00"},
          {"09 10 27 00 00 00 00 00", "80 11 24 02 12 00 07 06"}}},
        {"download of more bytes than the entry holds, before the last segment",
         {{"20 11 24 02 00 00 00 00", "60 11 24 02 00 00 00 00"},
          {"00 01 02 03 04 05 06 07", "80 11 24 02 12 00 07 06"},
          {"13 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},
        {"download of fewer bytes than the entry holds",
         {{"20 11 24 02 00 00 00 00", "60 11 24 02 00 00 00 00"},
          {"0D 10 00 00 00 00 00 00", "80 11 24 02 13 00 07 06"},
          {"40 11 24 02 00 00 00 00", "4B 11 24 02 00 00 00 00"}}},
        {"segmented download out of range",
         {{"21 11 24 02 02 00 00 00", "60 11 24 02 00 00 00 00"},
          {"0B 00 40 00 00 00 00 00", "80 11 24 02 31 00 09 06"},
          {"40 11 24 02 00 00 00 00", "4B 11 24 02 00 00 00 00"}}},
        {"client abort ends a download silently",
         {{"20 11 24 02 00 00 00 00", "60 11 24 02 00 00 00 00"},
          {"80 11 24 02 00 00 04 05", ""},
          {"0B 10 27 00 00 00 00 00", "80 00 00 00 01 00 04 05"}}},
        {"upload segment during a download",
         {{"20 11 24 02 00 00 00 00", "60 11 24 02 00 00 00 00"},
          {"60 00 00 00 00 00 00 00", "80 11 24 02 01 00 04 05"}}},
    };
    // Download segments use the same bit layout. 07 is the last segment with four bytes; 0C
    // carries one byte with more to follow, and 1D carries one more as the last, so 10 and 27 join
    // to 0x2710 = 10000. An abort during a transfer names its object and ends the transfer. The
    // next segment then gets 0x05040001 for index 0, which is how the scripts prove that nothing
    // was left open.
    for (const SdoScript &s : scripts) run_script(s);
}

TEST(HvModuleSdo, ShortRequestsAreDroppedAndAStoppedNodeIsSilent) {
    Bus bus;
    bus.boot();
    // The eighth byte is present in the buffer but outside the frame length. Such a request gets
    // no abort, just silence.
    EXPECT_TRUE(bus.sdo(hex("40 00 10 00 00 00 00 00"), 7).empty());
    // a short segment request leaves the transfer in progress as it was
    ASSERT_EQ(bus.sdo(hex("40 08 10 00 00 00 00 00")).size(), 1u);
    // Only the length is wrong here. The full request that follows uses the same toggle and gets
    // the first seven bytes, so the dropped one moved neither the toggle nor the position.
    EXPECT_TRUE(bus.sdo(hex("60 00 00 00 00 00 00 00"), 1).empty());
    auto answers = bus.sdo(hex("60 00 00 00 00 00 00 00"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(to_hex(answers[0]), "00 54 45 53 4B 20 48 56");

    // stopping ends the transfer in progress
    ASSERT_EQ(bus.sdo(hex("70 00 00 00 00 00 00 00")).size(), 1u);
    bus.nmt(0x02);
    bus.nmt(0x80);
    // Toggles 0 and 1 have been served, so 60 would be the right next request if the upload were
    // still open. The abort is therefore due to the stop and not to a toggle error.
    answers = bus.sdo(hex("60 00 00 00 00 00 00 00"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(to_hex(answers[0]), "80 00 00 00 01 00 04 05");

    bus.nmt(0x02);
    EXPECT_TRUE(bus.sdo(hex("40 00 10 00 00 00 00 00")).empty());
    // This write must be neither answered nor stored. The entry is read after the node has been
    // started, to show that it was not applied late either.
    EXPECT_TRUE(bus.sdo(hex("2B 17 10 00 64 00 00 00")).empty());
    bus.nmt(0x01);
    EXPECT_EQ(bus.entry(0x1017, 0), 0u);
    answers = bus.sdo(hex("40 00 10 00 00 00 00 00"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], 0x43);
}

// Requests arrive on 0x600 plus the node-id and answers leave on 0x580 plus the node-id, so 127
// gives 0x67F and 0x5FF. The frames are sent with send() because the sdo() helper is tied to node
// 1.
TEST(HvModuleSdo, AnswersGoOutOnTheServerIdentifierOfTheNode) {
    sim::ModuleConfig config;
    config.node_id = 0x7F;
    Bus bus(config);
    bus.boot();
    bus.send(0x601, hex("40 00 10 00 00 00 00 00"));
    EXPECT_TRUE(bus.take().empty());
    bus.send(0x67F, hex("40 00 10 00 00 00 00 00"));
    const auto frames = bus.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].identifier, 0x5FFu);
    EXPECT_EQ(frames[0].length, 8);
}

// ---------------------------------------------------------------- heartbeat

TEST(HvModuleHeartbeat, ProducerFollowsObject1017AndReportsTheState) {
    Bus bus;
    bus.boot();
    bus.node.advance(5000);
    EXPECT_TRUE(bus.take().empty());  // 0x1017 is 0 after boot

    // The period counts from the write, not from the boot: nothing for 99 ms, then the first
    // heartbeat on the 100th.
    bus.write(0x1017, 0, 100, 2);
    bus.node.advance(99);
    EXPECT_TRUE(bus.take().empty());
    bus.node.advance(1);
    auto frames = bus.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].identifier, 0x701u);
    EXPECT_EQ(to_hex(payload(frames[0])), "7F");

    bus.node.advance(900);
    EXPECT_EQ(with_id(bus.take(), 0x701).size(), 9u);

    // Each command is given just after a heartbeat, so the following 100 ms contain exactly one,
    // and it must already report the new state. Stopped is among the states, so heartbeats go on
    // where SDO does not.
    for (const auto &[command, state] : {std::pair<uint8_t, uint8_t>{0x01, 5}, {0x02, 4}, {0x80, 127}}) {
        bus.nmt(command);
        bus.node.advance(100);
        frames = bus.take();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].data[0], state);
    }

    // Writing 0 switches the producer off again while the node keeps running.
    bus.write(0x1017, 0, 0, 2);
    bus.node.advance(1000);
    EXPECT_TRUE(bus.take().empty());
}

// ---------------------------------------------------------------- TPDOs

struct Counts {
    size_t tpdo1, tpdo2, tpdo3, tpdo4;
};

Counts count(const std::vector<can_frame> &frames) {
    return {with_id(frames, 0x181).size(), with_id(frames, 0x281).size(),
            with_id(frames, 0x381).size(), with_id(frames, 0x481).size()};
}

TEST(HvModuleTpdo, RateOf214FGivesThatManyTransmissionsPerSecond) {
    for (uint16_t rate : {1, 20, 30, 200}) {
        SCOPED_TRACE(rate);
        Bus bus;
        bus.boot();
        bus.write(0x214F, 0, rate, 2);
        bus.start_with_tpdos();
        // Rounds up to the first whole millisecond at which the period is over. A rate of 30 has a
        // period of 33.33 ms, so (1000 + 29) / 30 = 34. For 20 the result is exactly 50.
        const uint32_t first = (1000 + rate - 1) / rate;  // the first period ends here
        bus.node.advance(first - 1);
        EXPECT_TRUE(bus.take().empty());
        bus.node.advance(1);
        const auto at_first = bus.take();
        ASSERT_EQ(at_first.size(), 3u);  // channel PDO, TPDO3, TPDO4, in this order
        EXPECT_EQ(at_first[0].identifier, 0x181u);
        EXPECT_EQ(at_first[1].identifier, 0x381u);
        EXPECT_EQ(at_first[2].identifier, 0x481u);

        // Three seconds in all must give three times the rate, less the one already taken. At a
        // rate of 30 that is 89 more. A period rounded to 34 ms would reach only 88 transmissions
        // in total instead of 90, so the fraction has to be carried from period to period.
        bus.node.advance(3000 - first);
        const Counts c = count(bus.take());
        EXPECT_EQ(c.tpdo1, 3u * rate - 1);
        EXPECT_EQ(c.tpdo2, 0u);
        EXPECT_EQ(c.tpdo3, 3u * rate - 1);
        EXPECT_EQ(c.tpdo4, 3u * rate - 1);
    }
}

TEST(HvModuleTpdo, TransmissionNeedsOperationalAnd6423AndTheModeSelectsTheChannelPdo) {
    struct Case {
        const char *name;
        uint8_t nmt;         // command given after 0x6423 and 0x2423 are written
        uint32_t enable;     // 0x6423
        uint32_t mode;       // 0x2423
        Counts per_second;
    };
    // Nothing is sent unless the node is operational and 0x6423 is 1. The mode in 0x2423 affects
    // the channel PDO alone: TPDO3 and TPDO4 run even with mode OFF. The count of 20 follows from
    // the default rate over one second.
    const Case cases[] = {
        {"pre-operational", 0x80, 1, 1, {0, 0, 0, 0}},
        {"stopped", 0x02, 1, 1, {0, 0, 0, 0}},
        {"disabled by 0x6423", 0x01, 0, 1, {0, 0, 0, 0}},
        {"mode OFF", 0x01, 1, 0, {0, 0, 20, 20}},
        {"mode Raw", 0x01, 1, 1, {20, 0, 20, 20}},
        {"mode Calibr", 0x01, 1, 2, {0, 20, 20, 20}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        bus.boot();
        bus.write(0x6423, 0, c.enable, 1);
        bus.write(0x2423, 0, c.mode, 1);
        bus.nmt(c.nmt);
        bus.node.advance(1000);
        const Counts n = count(bus.take());
        EXPECT_EQ(n.tpdo1, c.per_second.tpdo1);
        EXPECT_EQ(n.tpdo2, c.per_second.tpdo2);
        EXPECT_EQ(n.tpdo3, c.per_second.tpdo3);
        EXPECT_EQ(n.tpdo4, c.per_second.tpdo4);
    }
}

TEST(HvModuleTpdo, DisablingAtRunTimeStopsTheTpdosAndEnablingStartsAFreshPeriod) {
    Bus bus;
    bus.boot();
    bus.start_with_tpdos();
    // With the default period of 50 ms, 525 ms hold ten transmissions and leave 25 ms of the next
    // period.
    bus.node.advance(525);  // half way through the eleventh period
    EXPECT_EQ(count(bus.take()).tpdo4, 10u);
    bus.write(0x6423, 0, 0, 1);
    bus.node.advance(500);
    EXPECT_EQ(count(bus.take()).tpdo4, 0u);
    bus.write(0x6423, 0, 1, 1);
    // Had the old phase run on, a transmission would have come 25 ms after the enable, at 1050 ms.
    // Silence for 49 ms and a frame on the 50th show that the period starts anew with the write.
    bus.node.advance(49);
    EXPECT_TRUE(bus.take().empty());
    bus.node.advance(1);
    EXPECT_EQ(count(bus.take()).tpdo4, 1u);
    bus.nmt(0x80);
    bus.node.advance(500);
    EXPECT_EQ(count(bus.take()).tpdo4, 0u);
}

// Steps 1 ms at a time until a frame with the identifier comes, so that the dictionary
// can be read at the same moment.
can_frame next_frame(Bus &bus, uint32_t id) {
    // Five seconds cover even the slowest rate of one transmission per second. Every step drains
    // all frames and keeps only the wanted identifier, so other frames sent in the meantime are
    // lost to the caller.
    for (int i = 0; i < 5000; ++i) {
        bus.node.advance(1);
        const auto frames = with_id(bus.take(), id);
        if (!frames.empty()) return frames.front();
    }
    ADD_FAILURE() << "no frame 0x" << std::hex << id;
    // ADD_FAILURE does not stop the test, so a zeroed frame is returned; its length of 0 then
    // fails the callers' length checks.
    return can_frame{};
}

// Bit 23 is the sign. FF FF FF reads as 0xFFFFFF, and taking away 0x1000000 gives -1; values up to
// 0x7FFFFF stay as they are.
int32_t sign_extend_24(const uint8_t *p) {
    int32_t v = int32_t(p[0] | p[1] << 8 | p[2] << 16);
    return (v & 0x800000) ? v - 0x1000000 : v;
}

// Each PDO holds two groups of four bytes: a channel number from 1, then a 24-bit value, low byte
// first. Thirty-three frames give 66 entries, enough to pass channel 64 and see 1 and 2 again. The
// highest setpoint, 16383, times 500 is 8191500, which still fits in 24 signed bits.
TEST(HvModuleTpdo, RawPdoCarriesTwoChannelsCyclingThrough64) {
    Bus bus;
    bus.boot();
    bus.write(0x2411, 3, 16383, 2);
    bus.write(0x2411, 4, 8000, 2);
    bus.start_with_tpdos();
    std::vector<int> channels;
    for (int i = 0; i < 33; ++i) {
        const can_frame f = next_frame(bus, 0x181);
        ASSERT_EQ(f.length, 8);
        for (int g = 0; g < 2; ++g) {
            const uint8_t c = f.data[4 * g];
            channels.push_back(c);
            const int32_t raw = sign_extend_24(&f.data[4 * g + 1]);
            // The exact comparison works because next_frame() stops in the millisecond of the
            // transmission. A moment later the ripple could have changed the dictionary value.
            EXPECT_EQ(raw, int32_t(bus.entry(0x2402, c))) << "channel " << int(c);
            // the raw value follows the setpoint, with a small offset and ripple
            const int32_t expected = int32_t(bus.entry(0x2411, c)) * 500;
            EXPECT_NEAR(raw, expected, 60) << "channel " << int(c);
        }
    }
    for (int i = 0; i < 66; ++i) EXPECT_EQ(channels[size_t(i)], i % 64 + 1);
}

TEST(HvModuleTpdo, CalibratedPdoCarriesTheFloatOf2403AndTheChannel) {
    Bus bus;
    bus.boot();
    // A setpoint of 10000 makes the raw value about 5000000, which divided by 81920 is roughly
    // 61.04. Channel 1 thus tests the scaling with a value well away from zero.
    bus.write(0x2411, 1, 10000, 2);
    bus.start_with_tpdos();
    // Two raw frames use up channels 1 to 4. If the change of mode did not restart the cycle, the
    // first calibrated frame would not carry channel 1.
    EXPECT_EQ(next_frame(bus, 0x181).data[0], 1);  // Raw first
    EXPECT_EQ(next_frame(bus, 0x181).data[0], 3);
    bus.write(0x2423, 0, 2, 1);  // a new mode starts again at channel 1
    for (int c = 1; c <= 3; ++c) {
        const can_frame f = next_frame(bus, 0x281);
        ASSERT_EQ(f.length, 5);
        EXPECT_EQ(f.data[4], c);
        uint32_t bits = uint32_t(le_i32(f.data));
        EXPECT_EQ(bits, bus.entry(0x2403, uint8_t(c)));
        float volts;
        // The four bytes are the bit pattern of a float, so they are copied, not converted. A cast
        // would turn the integer into a number of quite another size.
        std::memcpy(&volts, &bits, sizeof volts);
        const float raw = float(int32_t(bus.entry(0x2402, uint8_t(c))));
        EXPECT_FLOAT_EQ(volts * 81920.0f, raw);
    }
}

TEST(HvModuleTpdo, Tpdo3AndTpdo4MirrorTheirObjects) {
    Bus bus;
    bus.boot();
    bus.write(0x6412, 1, 100000, 4);
    bus.start_with_tpdos();
    // The measured Vpp rises by 10000 mV per second, so the first round samples it during the ramp
    // to 100000 mV and the later ones, a minute apart, after it. The comparison with the object
    // holds in both.
    bus.send(0x201, {0x01});
    // Temperatures drift slowly within 30..40 degrees; Vref stays close to 2500 mV.
    for (int second = 0; second < 600; second += 60) {
        const can_frame t3 = next_frame(bus, 0x381);
        ASSERT_EQ(t3.length, 8);
        EXPECT_EQ(le_i32(&t3.data[0]), int32_t(bus.entry(0x6402, 1)));
        EXPECT_EQ(le_i32(&t3.data[4]), int32_t(bus.entry(0x6402, 2)));
        for (int k = 0; k < 2; ++k) {
            EXPECT_GE(le_i32(&t3.data[4 * k]), 30);
            EXPECT_LE(le_i32(&t3.data[4 * k]), 40);
        }
        // TPDO4 goes out in the same millisecond as TPDO3, but the call before has dropped that
        // one. This waits for the next period, so Vpp must be compared with the node's value now
        // and not with one saved earlier.
        const can_frame t4 = next_frame(bus, 0x481);
        ASSERT_EQ(t4.length, 8);
        EXPECT_EQ(le_i32(&t4.data[0]), bus.node.vpp_measured_mv());
        const int16_t vref = int16_t(t4.data[4] | t4.data[5] << 8);
        EXPECT_EQ(uint16_t(vref), bus.entry(0x2405, 1));
        EXPECT_NEAR(vref, 2500, 5);
        EXPECT_EQ(t4.data[6], 24);
        EXPECT_EQ(t4.data[7], bus.node.output_state());
        bus.node.advance(60000);
        // A minute of queued frames must go. Otherwise next_frame() would return the oldest of
        // them, and its contents would be compared with the dictionary of a much later moment.
        bus.take();
    }
}

// ---------------------------------------------------------------- RPDOs and the output

TEST(HvModuleRpdo, OutputAndVppSetpointWithTheRamp) {
    // Setpoint and output are separate: a setpoint is stored while the output is off, but the
    // measured value moves only once the output is on. The ramp is 10000 mV per second in both
    // directions, so 50000 mV takes five seconds.
    Bus bus;
    bus.boot();
    bus.send(0x301, {0x50, 0xC3, 0x00, 0x00});  // ignored while pre-operational
    bus.send(0x201, {0x01});
    EXPECT_EQ(bus.node.vpp_setpoint_mv(), 0);
    EXPECT_EQ(bus.node.output_state(), 0);

    bus.nmt(0x01);
    bus.send(0x301, {0x50, 0xC3, 0x00, 0x00});  // 50000 mV
    EXPECT_EQ(bus.node.vpp_setpoint_mv(), 50000);
    EXPECT_EQ(bus.entry(0x6412, 1), 50000u);
    bus.node.advance(1000);
    EXPECT_EQ(bus.node.vpp_measured_mv(), 0);  // the output is still off

    bus.send(0x201, {0x01});
    EXPECT_EQ(bus.node.output_state(), 1);
    EXPECT_EQ(bus.entry(0x2011, 0), 1u);
    bus.node.advance(1000);
    EXPECT_EQ(bus.node.vpp_measured_mv(), 10000);
    EXPECT_EQ(int32_t(bus.entry(0x6402, 4)), 10000);
    bus.node.advance(4000);
    EXPECT_EQ(bus.node.vpp_measured_mv(), 50000);
    // A further second checks that the ramp stops at the setpoint and does not run past it.
    bus.node.advance(1000);
    EXPECT_EQ(bus.node.vpp_measured_mv(), 50000);

    bus.send(0x301, {0x10, 0x27, 0x00, 0x00});  // 10000 mV: ramps down while on
    bus.node.advance(2000);
    EXPECT_EQ(bus.node.vpp_measured_mv(), 30000);

    // Switching off lets the voltage fall at the same rate instead of cutting it: 30000 mV becomes
    // 10000 after two seconds. The last 10000 need one second more, and the second one shows that
    // the value stays at 0.
    bus.send(0x201, {0x00});
    EXPECT_EQ(bus.node.output_state(), 0);
    bus.node.advance(2000);
    EXPECT_EQ(bus.node.vpp_measured_mv(), 10000);
    bus.node.advance(2000);
    EXPECT_EQ(bus.node.vpp_measured_mv(), 0);
    EXPECT_TRUE(bus.take().empty());  // no emergency on this path
}

TEST(HvModuleRpdo, MalformedRpdosAreDropped) {
    Bus bus;
    bus.boot();
    bus.nmt(0x01);
    bus.send(0x301, {0x10, 0x27, 0x00});  // three bytes of four
    // A negative setpoint is ignored without an emergency, unlike one above the limit, which is
    // refused with one. The final check for an empty bus depends on that difference.
    bus.send(0x301, {0xFF, 0xFF, 0xFF, 0xFF});  // negative
    EXPECT_EQ(bus.node.vpp_setpoint_mv(), 0);
    bus.send(0x201, {0x02});
    // An RPDO of length 0 has no byte to read, so the node must look at the length before it takes
    // the command.
    bus.send(0x201, {}, 0);
    EXPECT_EQ(bus.node.output_state(), 0);
    bus.send(0x202, {0x01});  // another node's RPDO1
    EXPECT_EQ(bus.node.output_state(), 0);
    EXPECT_TRUE(bus.take().empty());
}

TEST(HvModuleRpdo, StopWithTheOutputOnGivesSafeStop) {
    Bus bus;
    bus.boot();
    bus.write(0x6412, 1, 20000, 4);
    bus.nmt(0x01);
    bus.send(0x201, {0x01});
    bus.node.advance(2000);
    bus.nmt(0x02);
    // State 2 is separate from off: the voltage ramps down, from 20000 to 10000 mV in the next
    // second, but the cause stays visible.
    EXPECT_EQ(bus.node.output_state(), 2);
    bus.node.advance(1000);
    EXPECT_EQ(bus.node.vpp_measured_mv(), 10000);  // ramping down
    bus.send(0x201, {0x01});  // not heard while stopped
    EXPECT_EQ(bus.node.output_state(), 2);

    EXPECT_TRUE(bus.sdo(hex("2F 23 64 00 01 00 00 00")).empty());  // no SDO while stopped
    bus.nmt(0x80);
    bus.write(0x6423, 0, 1, 1);
    bus.nmt(0x01);
    // Returning to operational does not clear the safe stop, and TPDO4 still reports it in its
    // last byte. Only a new output command over RPDO1 moves the state on to 1.
    const can_frame t4 = next_frame(bus, 0x481);
    EXPECT_EQ(t4.data[7], 2);
    bus.send(0x201, {0x01});
    EXPECT_EQ(bus.node.output_state(), 1);
}

// ---------------------------------------------------------------- emergencies

TEST(HvModuleEmergency, FaultsAreRaisedAndCleared) {
    // One bus action with everything that must follow from it: the frames sent at once, in order,
    // and the error register afterwards. An empty list means that the bus has to stay quiet.
    struct Step {
        enum Kind { rpdo1, rpdo2, sdo_vpp, power } kind;
        int32_t value;
        std::vector<std::string> frames;  // "id: bytes" in bus order
        uint8_t error_register;
    };
    struct Case {
        const char *name;
        bool power_present;
        std::vector<Step> steps;
    };
    // An emergency holds the error code, the new error register and, for Vpp, the refused value:
    // 80 33 05 41 0D 03 is code 0x3380, register 0x05 and 200001 mV. Code 0 reports a fault
    // cleared, with the register of those left, so 0x85 falls to 0x05 when one of two goes. A
    // repeated refusal is reported again. Returning power clears nothing until the next output
    // command.
    const Case cases[] = {
        {"Vpp above the limit by RPDO2",
         true,
         {{Step::rpdo2, 200001, {"081: 80 33 05 41 0D 03 00 00"}, 0x05},
          {Step::rpdo2, 200001, {"081: 80 33 05 41 0D 03 00 00"}, 0x05},
          {Step::rpdo2, 200000, {"081: 00 00 00 00 00 00 00 00"}, 0x00},
          {Step::rpdo2, 150000, {}, 0x00}}},
        {"Vpp above the limit by SDO is refused, not raised",
         true,
         {{Step::sdo_vpp, 210000, {"581: 80 12 64 01 31 00 09 06"}, 0x00},
          {Step::rpdo2, 210000, {"081: 80 33 05 50 34 03 00 00"}, 0x05},
          {Step::sdo_vpp, 210000, {"581: 80 12 64 01 31 00 09 06"}, 0x05},
          {Step::sdo_vpp, 1000, {"081: 00 00 00 00 00 00 00 00", "581: 60 12 64 01 00 00 00 00"},
           0x00}}},
        {"output on without power",
         false,
         {{Step::rpdo1, 1, {"081: 90 FF 81 00 00 00 00 00"}, 0x81},
          {Step::rpdo1, 0, {"081: 00 00 00 00 00 00 00 00"}, 0x00},
          {Step::rpdo1, 0, {}, 0x00}}},
        {"power comes back",
         false,
         {{Step::rpdo1, 1, {"081: 90 FF 81 00 00 00 00 00"}, 0x81},
          {Step::power, 1, {}, 0x81},
          {Step::rpdo1, 1, {"081: 00 00 00 00 00 00 00 00"}, 0x00}}},
        {"power lost with the output on",
         true,
         {{Step::rpdo1, 1, {}, 0x00},
          {Step::power, 0, {"081: 90 FF 81 00 00 00 00 00"}, 0x81}}},
        {"two faults clear one by one",
         false,
         {{Step::rpdo1, 1, {"081: 90 FF 81 00 00 00 00 00"}, 0x81},
          {Step::rpdo2, 300000, {"081: 80 33 85 E0 93 04 00 00"}, 0x85},
          {Step::rpdo1, 0, {"081: 00 00 05 00 00 00 00 00"}, 0x05},
          {Step::rpdo2, 0, {"081: 00 00 00 00 00 00 00 00"}, 0x00}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ModuleConfig config;
        config.power_present = c.power_present;
        Bus bus(config);
        bus.boot();
        bus.nmt(0x01);
        int32_t setpoint = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step &s = c.steps[i];
            const int32_t v = s.value;
            const Bytes le = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            // Only the power step bypasses the bus, since it changes the simulated supply. The
            // others go through receive() like any master's frame.
            switch (s.kind) {
            case Step::rpdo1: bus.send(0x201, {uint8_t(v)}); break;
            case Step::rpdo2: bus.send(0x301, le); break;
            case Step::sdo_vpp:
                bus.send(kSdoRequest, {0x23, 0x12, 0x64, 0x01, le[0], le[1], le[2], le[3]});
                break;
            case Step::power: bus.node.set_power_present(v != 0); break;
            }
            // Identifier and payload are kept together as text in bus order. That matters for the
            // accepted SDO write, where the emergency clearing the fault must come before the
            // confirmation.
            std::vector<std::string> seen;
            for (const can_frame &f : bus.take()) {
                char id[8];
                std::snprintf(id, sizeof id, "%03X: ", f.identifier);
                seen.push_back(id + to_hex(payload(f)));
            }
            EXPECT_EQ(seen, s.frames);
            EXPECT_EQ(bus.node.error_register(), s.error_register);
            EXPECT_EQ(bus.entry(0x1001, 0), s.error_register);
            const bool vpp_step = s.kind == Step::rpdo2 || s.kind == Step::sdo_vpp;
            // The expected setpoint carries over from step to step and moves only for Vpp steps
            // within the limit. After 200001 is refused, the earlier value must therefore still
            // stand.
            if (vpp_step && v <= 200000) setpoint = v;
            EXPECT_EQ(bus.node.vpp_setpoint_mv(), setpoint);  // a refused setpoint is not taken
        }
        // the output follows only the accepted commands
        const bool expect_on = std::string(c.name) == "power comes back";
        EXPECT_EQ(bus.node.output_state(), expect_on ? 1 : 0);
    }
}

TEST(HvModuleEmergency, NoneWhileInitialising) {
    Bus bus;
    bus.boot();
    bus.nmt(0x01);
    bus.send(0x201, {0x01});
    bus.nmt(0x82);  // the application, and so the output, stays as it is
    EXPECT_EQ(bus.node.output_state(), 1);
    // The power goes while the node is initialising after the communication reset. The output
    // drops and the register shows the fault at once, but no emergency may be sent in this state.
    bus.node.set_power_present(false);
    EXPECT_EQ(bus.node.output_state(), 0);
    EXPECT_EQ(bus.node.error_register(), 0x81);
    EXPECT_TRUE(bus.take().empty());
    // Once the boot is over, only the boot-up appears: the emergency held off during
    // initialisation is not sent afterwards.
    bus.node.advance(30);
    const auto frames = bus.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].identifier, 0x701u);
}

// ---------------------------------------------------------------- faults

TEST(HvModuleFaults, SilentSdoAndLateAnswers) {
    Bus bus;
    bus.boot();
    bus.node.faults().silent_sdo = true;
    EXPECT_TRUE(bus.sdo(hex("2B 17 10 00 64 00 00 00")).empty());
    // A second of module time tells a dropped request from a late one. The entry checked below
    // shows that the write was not carried out either.
    bus.node.advance(1000);
    EXPECT_TRUE(bus.take().empty());
    EXPECT_EQ(bus.entry(0x1017, 0), 0u);  // the request was not heard at all
    bus.node.faults().silent_sdo = false;
    EXPECT_EQ(bus.sdo(hex("40 00 10 00 00 00 00 00")).size(), 1u);

    // The delay runs in module time, so the answer appears only through advance(), exactly on the
    // 100th millisecond.
    bus.node.faults().sdo_delay_ms = 100;
    EXPECT_TRUE(bus.sdo(hex("40 00 10 00 00 00 00 00")).empty());
    bus.node.advance(99);
    EXPECT_TRUE(bus.take().empty());
    bus.node.advance(1);
    auto frames = bus.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(to_hex(payload(frames[0])), "43 00 10 00 91 01 0C 00");

    // a reset drops answers still held back
    EXPECT_TRUE(bus.sdo(hex("40 00 10 00 00 00 00 00")).empty());
    bus.nmt(0x82);
    // 200 ms cover both the 30 ms boot and the 100 ms delay, so the held answer would have come
    // out by now if it had survived the reset.
    bus.node.advance(200);
    frames = bus.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].identifier, 0x701u);
}

TEST(HvModuleFaults, NoBootUpStillBoots) {
    Bus bus;
    bus.boot();
    // The fault is set after the first boot and therefore acts on the one started by the reset. It
    // suppresses just the message: the node still becomes pre-operational and answers SDO, so a
    // master cannot take silence for a dead node.
    bus.node.faults().no_bootup = true;
    bus.nmt(0x81);
    bus.node.advance(1000);
    EXPECT_TRUE(bus.take().empty());
    EXPECT_EQ(bus.node.nmt_state(), 127);
    EXPECT_EQ(bus.sdo(hex("40 00 10 00 00 00 00 00")).size(), 1u);
    bus.node.faults().no_bootup = false;
    bus.nmt(0x82);
    bus.node.advance(30);
    EXPECT_EQ(bus.take().size(), 1u);
}

TEST(HvModuleFaults, HeartbeatFallsSilentAndResumesOnItsPeriod) {
    Bus bus;
    bus.boot();
    bus.write(0x1017, 0, 100, 2);
    bus.node.advance(250);
    EXPECT_EQ(bus.take().size(), 2u);
    // Heartbeats fell at 100 and 200 ms, and the fault begins at 250. The period keeps running
    // underneath, so after the 1000 ms of silence the next one is due at 1300 ms, 50 ms later, not
    // a full period after the fault ends.
    bus.node.faults().heartbeat_stopped = true;
    bus.node.advance(1000);
    EXPECT_TRUE(bus.take().empty());
    bus.node.faults().heartbeat_stopped = false;
    bus.node.advance(49);
    EXPECT_TRUE(bus.take().empty());
    bus.node.advance(1);  // 1300 ms after the write
    EXPECT_EQ(bus.take().size(), 1u);
}

// The requests keep the correct toggle while the answers carry the opposite one: 10 instead of 00,
// and 30 instead of 20. The transfer itself goes on undisturbed, so data and positions are right.
// run_script() is not used because the fault has to be set on the node after it has booted.
TEST(HvModuleFaults, WrongToggleInSegmentAnswers) {
    const SdoScript scripts[] = {
        {"upload", {{"40 08 10 00 00 00 00 00", "41 08 10 00 1A 00 00 00"},
                    {"60 00 00 00 00 00 00 00", "10 54 45 53 4B 20 48 56"},
                    {"70 00 00 00 00 00 00 00", "00 36 34 20 73 69 6D 75"}}},
        {"download", {{"20 11 24 02 00 00 00 00", "60 11 24 02 00 00 00 00"},
                      {"0C 10 00 00 00 00 00 00", "30 00 00 00 00 00 00 00"},
                      {"1D 27 00 00 00 00 00 00", "20 00 00 00 00 00 00 00"}}},
    };
    for (const SdoScript &script : scripts) {
        SCOPED_TRACE(script.name);
        Bus bus;
        bus.boot();
        bus.node.faults().wrong_toggle = true;
        for (const Exchange &step : script.steps) {
            const auto answers = bus.sdo(hex(step.request));
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(to_hex(answers[0]), step.answer);
        }
    }
}

TEST(HvModuleFaults, AbortOnAChosenObject) {
    Bus bus;
    bus.boot();
    sim::Faults &f = bus.node.faults();
    // The fault applies to one index and sub-index, for reading and writing alike, and acts before
    // the entry is touched, so the write leaves 0x2140 at 0. The code goes out low byte first:
    // 0x08000020 as 20 00 00 08.
    f.abort_enabled = true;
    f.abort_index = 0x2140;
    f.abort_subindex = 0;
    f.abort_code = 0x08000020;
    auto answers = bus.sdo(hex("40 40 21 00 00 00 00 00"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(to_hex(answers[0]), "80 40 21 00 20 00 00 08");
    answers = bus.sdo(hex("2F 40 21 00 02 00 00 00"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(to_hex(answers[0]), "80 40 21 00 20 00 00 08");
    EXPECT_EQ(bus.entry(0x2140, 0), 0u);
    answers = bus.sdo(hex("40 4F 21 00 00 00 00 00"));  // other objects are served
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], 0x4B);

    // also an object the dictionary does not have
    f.abort_index = 0x5000;
    f.abort_subindex = 3;
    answers = bus.sdo(hex("40 00 50 03 00 00 00 00"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(to_hex(answers[0]), "80 00 50 03 20 00 00 08");
    f.abort_enabled = false;
    answers = bus.sdo(hex("40 40 21 00 00 00 00 00"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][0], 0x4F);
}

TEST(HvModuleFaults, AnotherIdentityComesFromTheConfiguration) {
    sim::ModuleConfig config;
    config.device_type = 0x00020192;
    config.vendor_id = 0x12345678;
    config.product_code = 0x07770001;
    Bus bus(config);
    bus.boot();
    // at(0) throws if the node gave no answer, which fails the test; indexing an empty vector
    // would be undefined. 0x00020192 goes out as 92 01 02 00.
    EXPECT_EQ(to_hex(bus.sdo(hex("40 00 10 00 00 00 00 00")).at(0)), "43 00 10 00 92 01 02 00");
    EXPECT_EQ(to_hex(bus.sdo(hex("40 18 10 01 00 00 00 00")).at(0)), "43 18 10 01 78 56 34 12");
    EXPECT_EQ(to_hex(bus.sdo(hex("40 18 10 02 00 00 00 00")).at(0)), "43 18 10 02 01 00 77 07");
}

// ---------------------------------------------------------------- determinism

std::vector<can_frame> scripted_run() {
    sim::HvModule node;
    std::vector<can_frame> all;
    // Called after every input and every time step, so the list keeps the frames in the order in
    // which the node sent them.
    auto collect = [&] {
        for (const can_frame &f : node.take_transmitted()) all.push_back(f);
    };
    auto send = [&](uint32_t id, const Bytes &data) {
        node.receive(make(id, data));
        collect();
    };
    node.power_on();
    // 40 ms is more than the default boot delay, so the node already listens when the first
    // request arrives.
    node.advance(40);
    send(kSdoRequest, hex("2B 17 10 00 C8 00 00 00"));
    send(kSdoRequest, hex("2F 23 64 00 01 00 00 00"));
    // 0x37 is a rate of 55, whose period of about 18.18 ms is not a whole number of milliseconds.
    // With steps of 37 ms, the run also repeats the handling of fractions.
    send(kSdoRequest, hex("2B 4F 21 00 37 00 00 00"));
    send(kSdoRequest, hex("2B 11 24 07 00 20 00 00"));
    send(0x000, {0x01, 0x00});
    send(0x301, {0x30, 0x75, 0x00, 0x00});
    send(0x201, {0x01});
    for (int i = 0; i < 50; ++i) {
        node.advance(37);
        collect();
        // From here SDO answers come 15 ms late. That is shorter than a step, so the answer to the
        // upload started at 20 is out before the segment request at 21.
        if (i == 10) node.faults().sdo_delay_ms = 15;
        if (i == 20) send(kSdoRequest, hex("40 08 10 00 00 00 00 00"));
        if (i == 21) send(kSdoRequest, hex("60 00 00 00 00 00 00 00"));
        // The change to the calibrated mode brings the 0x281 frames, the setpoint 0xFFFFF =
        // 1048575 mV brings the emergency on 0x081, and the reset brings another boot-up. The
        // final check of identifiers relies on these inputs, so removing one may leave a kind of
        // frame out.
        if (i == 25) send(kSdoRequest, hex("2F 23 24 00 02 00 00 00"));
        if (i == 30) send(0x301, {0xFF, 0xFF, 0x0F, 0x00});  // above the limit
        if (i == 40) send(0x000, {0x82, 0x01});
    }
    return all;
}

TEST(HvModuleDeterminism, SameInputsGiveTheSameFrames) {
    const auto a = scripted_run();
    const auto b = scripted_run();
    // Without a minimum, two empty or very short runs would also count as equal.
    ASSERT_GT(a.size(), 200u);
    ASSERT_EQ(a.size(), b.size());
    // Whole structures are compared, including the flags and the data bytes past the length, so
    // the node must leave nothing in a frame unset.
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(can_frame)), 0) << "frame " << i;
    // the run covered every kind of frame the node sends
    for (uint32_t id : {0x081u, 0x181u, 0x281u, 0x381u, 0x481u, 0x581u, 0x701u})
        EXPECT_FALSE(with_id(a, id).empty()) << std::hex << id;
}

}  // namespace
