// Object access: the node check, the channel derived at every access, last_result and
// the first failure kept in last_sdo_error, and the identity read.
#include <gtest/gtest.h>

#include "canopen/object_access.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "canopen/sdo_transfer.h"
#include "tests/canopen/canopen_test.h"

namespace tesk_test {
namespace {

// Runs read_object, write_object and read_identity against a scripted node and compares what they
// return with what they leave in device_state. Each script step pairs the request expected from
// the client with the node's answer, and the access follows the steps in order. last_result is
// rewritten by each access, while last_sdo_error takes new accesses only as long as its result is
// 0. Several tests depend on that difference, so the order of their accesses matters.
class ObjectAccess : public CanopenTest {
protected:
    // All four fields are compared, so an abort code left over from an earlier access shows up
    // even when the object and the result match.
    void expect_recorded(uint16_t index, uint8_t subindex, int16_t result, uint32_t abort_code) {
        const sdo_error_record &r = device_state.last_sdo_error;
        EXPECT_EQ(r.index, index);
        EXPECT_EQ(r.subindex, subindex);
        EXPECT_EQ(r.result, result);
        EXPECT_EQ(r.abort_code, abort_code);
    }
};

// One access to 0x2000 subindex 1 with an open record.
struct AccessCase {
    std::string name;
    bool write;
    // An abort sent by the client is a step of its own, answered by silence.
    std::vector<SdoStep> steps;
    int16_t result;
    // Holds the code of an abort sent by the server. The client's own aborts after a timeout, a
    // bad command or a toggle error are recorded with 0.
    uint32_t abort_code;
};
void PrintTo(const AccessCase &c, std::ostream *out) { *out << c.name; }

class ObjectAccessResult : public ObjectAccess, public testing::WithParamInterface<AccessCase> {};

TEST_P(ObjectAccessResult, IsReturnedAndRecorded) {
    const AccessCase &c = GetParam();
    SdoScript script(test_node, c.steps);
    // Two bytes serve both directions: a write sends them in one expedited request, and the four
    // bytes of a 0x43 answer do not fit, which gives SDO_TOO_LARGE.
    uint8_t buffer[2] = {0x01, 0x02};
    const int16_t result = c.write ? write_object(0x2000, 1, buffer, 2) : read_object(0x2000, 1, buffer, 2);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(device_state.last_result, c.result);
    // An open record takes every access, a success too.
    expect_recorded(0x2000, 1, c.result, c.abort_code);
}

// Index and abort code travel low byte first, so 80 00 20 01 00 00 02 06 aborts object 0x2000
// subindex 1 with 0x06020000. WrongObject answers for subindex 0 instead of 1. In ToggleError the
// segment request 0x60 has its toggle bit clear, but the answer 0x1B has bit 0x10 set.
INSTANTIATE_TEST_SUITE_P(
    Results, ObjectAccessResult,
    testing::Values(
        AccessCase{"WriteOk", true, {{"2B 00 20 01 01 02 00 00", "60 00 20 01 00 00 00 00"}}, 0, 0},
        AccessCase{"ReadOk", false, {{"40 00 20 01 00 00 00 00", "4B 00 20 01 11 22 00 00"}}, 0, 0},
        AccessCase{"ServerAbort", false, {{"40 00 20 01 00 00 00 00", "80 00 20 01 00 00 02 06"}},
                   SDO_SERVER_ABORT, 0x06020000u},
        AccessCase{"Timeout", true,
                   {{"2B 00 20 01 01 02 00 00", silence}, {"80 00 20 01 00 00 04 05", silence}}, SDO_TIMEOUT, 0},
        AccessCase{"BadCommand", true,
                   {{"2B 00 20 01 01 02 00 00", "40 00 20 01 00 00 00 00"}, {"80 00 20 01 01 00 04 05", silence}},
                   SDO_BAD_COMMAND, 0},
        AccessCase{"WrongObject", false, {{"40 00 20 01 00 00 00 00", "4B 00 20 00 11 22 00 00"}},
                   SDO_WRONG_OBJECT, 0},
        AccessCase{"TooLarge", false, {{"40 00 20 01 00 00 00 00", "43 00 20 01 11 22 33 44"}}, SDO_TOO_LARGE, 0},
        AccessCase{"ToggleError", false,
                   {{"40 00 20 01 00 00 00 00", "41 00 20 01 02 00 00 00"},
                    {"60 00 00 00 00 00 00 00", "1B 01 02 00 00 00 00 00"},
                    {"80 00 20 01 00 00 03 05", silence}},
                   SDO_TOGGLE_ERROR, 0}),
    case_name<AccessCase>);

// A null buffer or a zero length is each enough to refuse the access before a frame goes out, and
// the refusal is recorded under the object that was asked for.
TEST_F(ObjectAccess, NoBufferOrZeroLengthIsRecorded) {
    uint8_t byte = 0;
    EXPECT_EQ(read_object(0x2000, 1, nullptr, 4), SDO_NO_BUFFER);
    expect_recorded(0x2000, 1, SDO_NO_BUFFER, 0);
    EXPECT_EQ(write_object(0x2001, 2, &byte, 0), SDO_NO_BUFFER);
    EXPECT_EQ(device_state.last_result, SDO_NO_BUFFER);
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(ObjectAccess, NoNodeSelectedSendsNothing) {
    for (int node : {0, 128, 255}) {
        device_state.node_id = (uint8_t)node;
        // Reopens the record in each round. Otherwise the failure of node 0 would still stand
        // there for 128 and 255, and the check below would say nothing about them.
        device_state.last_sdo_error.result = 0;
        uint32_t value = 0x12345678;
        node_identity identity{1, 2, 3, 4};
        EXPECT_EQ(write_object(0x2000, 1, &value, 4), SDO_NO_NODE) << "node " << node;
        EXPECT_EQ(read_identity(&identity), SDO_NO_NODE) << "node " << node;
        EXPECT_EQ(read_object(0x2001, 3, &value, 4), SDO_NO_NODE) << "node " << node;
        EXPECT_EQ(device_state.last_result, SDO_NO_NODE);
        expect_recorded(0x2000, 1, SDO_NO_NODE, 0);
        EXPECT_EQ(value, 0x12345678u);
        // The 1 put in above is gone: read_identity clears the field even when no node is
        // selected, whereas read_object leaves its buffer as it was.
        EXPECT_EQ(identity.device_type, 0u);
    }
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ((uint32_t)sdo_tx_cob_id, COB_ID_INVALID);  // nothing derived
}

TEST_F(ObjectAccess, FirstFailureIsKeptUntilTheRecordIsReopened) {
    SdoScript script(test_node, {
                                    {"40 00 20 01 00 00 00 00", "80 00 20 01 11 00 09 06"},  // fails
                                    {"40 00 20 02 00 00 00 00", "4F 00 20 02 07 00 00 00"},  // succeeds
                                    {"40 00 20 03 00 00 00 00", "80 00 20 03 00 00 02 06"},  // fails
                                    {"40 00 20 04 00 00 00 00", "80 00 20 04 30 00 09 06"},  // fails
                                });
    uint8_t value = 0;
    read_object(0x2000, 1, &value, 1);
    read_object(0x2000, 2, &value, 1);
    // The success at subindex 2 resets last_result, but the record keeps the failure of subindex
    // 1.
    EXPECT_EQ(device_state.last_result, 0);
    expect_recorded(0x2000, 1, SDO_SERVER_ABORT, 0x06090011u);

    read_object(0x2000, 3, &value, 1);
    EXPECT_EQ(device_state.last_result, SDO_SERVER_ABORT);
    expect_recorded(0x2000, 1, SDO_SERVER_ABORT, 0x06090011u);

    device_state.last_sdo_error.result = 0;  // as the status list does once it showed the row
    read_object(0x2000, 4, &value, 1);
    expect_recorded(0x2000, 4, SDO_SERVER_ABORT, 0x06090030u);
    // The 7 comes from the read of subindex 2; the two failed reads after it did not touch the
    // variable.
    EXPECT_EQ(value, 7);
}

TEST_F(ObjectAccess, ShortObjectChangesOnlyItsBytesOfTheVariable) {
    SdoScript script(test_node, {{"40 00 21 00 00 00 00 00", "4F 00 21 00 2A 00 00 00"}});
    // The answer 0x4F carries one byte, which goes to the lowest address, the low byte on a
    // little-endian machine. A caller who wants the plain number has to clear the variable before
    // reading.
    uint32_t value = 0xEEEEEEEE;
    EXPECT_EQ(read_object(0x2100, 0, &value, 4), 0);
    EXPECT_EQ(value, 0xEEEEEE2Au);
}

TEST_F(ObjectAccess, WriteLeavesTheCallersBufferAlone) {
    // Five bytes exceed the four of an expedited transfer, so 0x21 announces the size and a single
    // segment follows. Its command 0x05 is two unused bytes (2 << 1) plus the bit for the last
    // segment.
    SdoScript script(test_node, {{"21 00 20 01 05 00 00 00", "60 00 20 01 00 00 00 00"},
                                 {"05 01 02 03 04 05 00 00", "20 00 00 00 00 00 00 00"}});
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(write_object(0x2000, 1, data, 5), 0);
    EXPECT_EQ(hex_text(data, 5), "01 02 03 04 05");
}

TEST_F(ObjectAccess, ChannelFollowsTheNodeIdAtTheNextAccess) {
    uint8_t value = 0;
    {
        SdoScript script(5, {{"40 00 20 01 00 00 00 00", "4F 00 20 01 01 00 00 00"}});
        EXPECT_EQ(read_object(0x2000, 1, &value, 1), 0);
    }
    // Writing node_id alone moves nothing: the identifiers stay at 0x600 + 5 until the next access
    // derives 0x607 and 0x587.
    device_state.node_id = 7;
    EXPECT_EQ((uint32_t)sdo_tx_cob_id, 0x605u);  // not yet
    {
        SdoScript script(7, {{"40 00 20 01 00 00 00 00", "4F 00 20 01 02 00 00 00"}});
        EXPECT_EQ(read_object(0x2000, 1, &value, 1), 0);
    }
    EXPECT_EQ(value, 2);
    EXPECT_EQ((uint32_t)sdo_rx_cob_id, 0x587u);
}

// read_identity against scripted nodes.
struct IdentityCase {
    std::string name;
    std::vector<SdoStep> steps;
    int16_t result;
    node_identity identity;
    // Without a failure this is the last access, 0x1018 subindex 3 with result 0; otherwise it is
    // the first one that failed.
    sdo_error_record recorded;
    // An answered read takes one tick, so four reads take 4; the silent node takes 31 for its
    // single read.
    uint32_t ticks;
};
void PrintTo(const IdentityCase &c, std::ostream *out) { *out << c.name; }

class ReadIdentity : public ObjectAccess, public testing::WithParamInterface<IdentityCase> {};

TEST_P(ReadIdentity, FromTheNode) {
    const IdentityCase &c = GetParam();
    SdoScript script(test_node, c.steps);
    // Filled with a pattern, so that a field expected as 0 proves it was cleared and not merely
    // left alone.
    node_identity identity{0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
    EXPECT_EQ(read_identity(&identity), c.result);
    EXPECT_EQ(device_state.last_result, c.result);
    EXPECT_EQ(identity.device_type, c.identity.device_type);
    EXPECT_EQ(identity.vendor_id, c.identity.vendor_id);
    EXPECT_EQ(identity.product_code, c.identity.product_code);
    EXPECT_EQ(identity.revision_number, c.identity.revision_number);
    expect_recorded(c.recorded.index, c.recorded.subindex, c.recorded.result, c.recorded.abort_code);
    EXPECT_EQ(clock.now(), c.ticks);
}

// Values arrive low byte first: 91 01 0C 00 is 0x000C0191.
const SdoStep device_type = {"40 00 10 00 00 00 00 00", "43 00 10 00 91 01 0C 00"};
const SdoStep vendor = {"40 18 10 01 00 00 00 00", "43 18 10 01 E7 05 00 00"};
const SdoStep product = {"40 18 10 02 00 00 00 00", "43 18 10 02 01 00 40 06"};
const SdoStep revision = {"40 18 10 03 00 00 00 00", "43 18 10 03 03 00 01 00"};

// Device type and vendor ID are required: a failure there ends the reading and is returned.
// Product code and revision may be missing: the field stays 0, the failure is recorded and the
// call still returns 0. In WithoutRevision the last read fails and last_result is 0 all the same,
// so read_identity has to set it after its reads.
INSTANTIATE_TEST_SUITE_P(
    Nodes, ReadIdentity,
    testing::Values(
        IdentityCase{"FullIdentity", {device_type, vendor, product, revision}, 0,
                     {0x000C0191, 0x000005E7, 0x06400001, 0x00010003}, {0x1018, 3, 0, 0}, 4},
        IdentityCase{"WithoutProductCode",
                     {device_type, vendor, {"40 18 10 02 00 00 00 00", "80 18 10 02 11 00 09 06"}, revision}, 0,
                     {0x000C0191, 0x000005E7, 0, 0x00010003}, {0x1018, 2, SDO_SERVER_ABORT, 0x06090011}, 4},
        IdentityCase{"WithoutRevision",
                     {device_type, vendor, product, {"40 18 10 03 00 00 00 00", "80 18 10 03 11 00 09 06"}}, 0,
                     {0x000C0191, 0x000005E7, 0x06400001, 0}, {0x1018, 3, SDO_SERVER_ABORT, 0x06090011}, 4},
        IdentityCase{"SilentNode", {{"40 00 10 00 00 00 00 00", silence}, {"80 00 10 00 00 00 04 05", silence}},
                     SDO_TIMEOUT, {0, 0, 0, 0}, {0x1000, 0, SDO_TIMEOUT, 0}, 31},
        IdentityCase{"WithoutVendorId",
                     {device_type, {"40 18 10 01 00 00 00 00", "80 18 10 01 11 00 09 06"}},
                     SDO_SERVER_ABORT, {0x000C0191, 0, 0, 0}, {0x1018, 1, SDO_SERVER_ABORT, 0x06090011}, 2},
        // A one-byte vendor ID is stored in the cleared field.
        IdentityCase{"ShortVendorId", {device_type, {"40 18 10 01 00 00 00 00", "4F 18 10 01 E7 00 00 00"},
                                       product, revision},
                     0, {0x000C0191, 0x000000E7, 0x06400001, 0x00010003}, {0x1018, 3, 0, 0}, 4}),
    case_name<IdentityCase>);

}  // namespace
}  // namespace tesk_test
