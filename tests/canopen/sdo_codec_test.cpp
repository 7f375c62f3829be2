// SDO frame codec and channel set-up: the byte layout of every message class, the
// flags' widths, and the COB-IDs derived from node_id.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "canopen/sdo_codec.h"
#include "canopen/tx_queue.h"
#include "tests/canopen/canopen_test.h"

namespace tesk_test {
namespace {

// Renders every field of a message as one line of hex text, so that two messages can be compared
// as strings and a mismatch shows both in full. All seven data bytes are included, even where the
// message class uses four or none.
std::string describe(const sdo_msg &m) {
    std::ostringstream out;
    // The 8-bit fields are cast to int because a stream would print a uint8_t as a character.
    out << std::hex << "cs=" << int(m.cs) << " index=" << m.index << " sub=" << int(m.subindex)
        << " n=" << int(m.n) << " sc=" << int(m.sc) << " e=" << int(m.e) << " t=" << int(m.t)
        << " data=" << hex_text(m.data, 7);
    return out.str();
}

// Builds a message from its fields in the order cs, index, subindex, n, sc, e, t, data. Flags are
// stored as given, without masking, so a case can pass a value wider than its bit field.
sdo_msg msg(uint8_t cs, uint16_t index, uint8_t subindex, uint8_t n, uint8_t sc, uint8_t e,
            uint8_t t, std::vector<uint8_t> data = {}) {
    sdo_msg m{};
    m.cs = cs;
    m.index = index;
    m.subindex = subindex;
    m.n = n;
    m.sc = sc;
    m.e = e;
    m.t = t;
    // Data beyond seven bytes is dropped; a shorter list leaves the remaining bytes zero from the
    // value initialization above.
    for (size_t i = 0; i < data.size() && i < 7; ++i) m.data[i] = data[i];
    return m;
}

struct EncodeCase {
    std::string name;
    sdo_msg message;
    std::string bytes;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a raw dump of the structure.
void PrintTo(const EncodeCase &c, std::ostream *out) { *out << c.name; }

class SdoEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(SdoEncode, GivesTheFrameBytes) {
    uint8_t bytes[8];
    // The buffer starts as 0xCC so that a byte the encoder fails to write shows up as CC in the
    // text, where a zeroed buffer would hide it.
    std::memset(bytes, 0xCC, sizeof bytes);
    sdo_encode(&GetParam().message, bytes);
    EXPECT_EQ(hex_text(bytes, 8), GetParam().bytes);
}

// The first byte carries the specifier in its top three bits. An initiate download with cs 1, n 2,
// e 1, sc 1 gives 0x20 + (2 << 2) + (1 << 1) + 1 = 0x2B. In a download segment n sits one bit
// lower and the toggle is 0x10, so n 4, sc 1 gives 0x09, or 0x19 with toggle 1. In the masked
// initiate case n 5 becomes 1, sc 3 becomes 1 and e 2 becomes 0, giving 0x25.
INSTANTIATE_TEST_SUITE_P(
    Messages, SdoEncode,
    testing::Values(
        EncodeCase{"InitiateDownloadExpedited", msg(1, 0x1017, 0, 2, 1, 1, 0, {0xE8, 0x03}),
                   "2B 17 10 00 E8 03 00 00"},
        EncodeCase{"InitiateUpload", msg(2, 0x1018, 1, 0, 0, 0, 0), "40 18 10 01 00 00 00 00"},
        EncodeCase{"UploadSegmentToggle1", msg(3, 0, 0, 0, 0, 0, 1), "70 00 00 00 00 00 00 00"},
        // The index of a segment request names the object for aborts only; it is not sent.
        EncodeCase{"UploadSegmentToggle0SendsNoIndex", msg(3, 0x2411, 5, 0, 0, 0, 0),
                   "60 00 00 00 00 00 00 00"},
        EncodeCase{"LastDownloadSegment3Bytes", msg(0, 0x2411, 5, 4, 1, 0, 0, {0xAA, 0xBB, 0xCC}),
                   "09 AA BB CC 00 00 00 00"},
        EncodeCase{"LastDownloadSegment3BytesToggle1", msg(0, 0, 0, 4, 1, 0, 1, {0xAA, 0xBB, 0xCC}),
                   "19 AA BB CC 00 00 00 00"},
        EncodeCase{"DownloadSegmentSevenBytes", msg(0, 0, 0, 0, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7}),
                   "00 01 02 03 04 05 06 07"},
        EncodeCase{"Abort", msg(4, 0x2411, 5, 0, 0, 0, 0, {0x00, 0x00, 0x04, 0x05}),
                   "80 11 24 05 00 00 04 05"},
        // Flags wider than their bit fields never spill into the command specifier.
        EncodeCase{"InitiateDownloadFlagsMasked", msg(1, 0x2000, 1, 5, 3, 2, 0),
                   "25 00 20 01 00 00 00 00"},
        EncodeCase{"DownloadSegmentFlagsMasked", msg(0, 0, 0, 9, 2, 0, 3), "12 00 00 00 00 00 00 00"},
        EncodeCase{"UploadSegmentToggleMasked", msg(3, 0, 0, 0, 0, 0, 2), "60 00 00 00 00 00 00 00"}),
    case_name<EncodeCase>);

struct DecodeCase {
    std::string name;
    std::string bytes;
    sdo_msg expected;
};
void PrintTo(const DecodeCase &c, std::ostream *out) { *out << c.name; }

class SdoDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(SdoDecode, GivesTheMessage) {
    const bytes8 bytes = hex8(GetParam().bytes);
    sdo_msg decoded;
    std::memset(&decoded, 0xCC, sizeof decoded);  // every field must be written
    sdo_decode(bytes.data(), &decoded);
    // The messages are compared as text, not with memcmp, because any padding in the decoded
    // structure would still hold the 0xCC fill.
    EXPECT_EQ(describe(decoded), describe(GetParam().expected));
}

// 0x4B splits into cs 2, n 2, e 1, s 1, with the index in bytes 1 and 2, low byte first, and data
// from byte 4. 0x0B is a segment with cs 0, n 5, c 1, whose data starts at byte 1; all seven bytes
// are expected although n marks five as unused, so trimming is left to the caller. Fields that a
// class does not carry are expected as zero, as with the low bits of 0x7F.
INSTANTIATE_TEST_SUITE_P(
    Messages, SdoDecode,
    testing::Values(
        DecodeCase{"UploadResponseOneByte", "4F 18 10 01 2A 00 00 00",
                   msg(2, 0x1018, 1, 3, 1, 1, 0, {0x2A, 0, 0, 0})},
        DecodeCase{"UploadResponseTwoBytes", "4B 17 10 00 E8 03 00 00",
                   msg(2, 0x1017, 0, 2, 1, 1, 0, {0xE8, 0x03, 0, 0})},
        DecodeCase{"UploadResponseNoSize", "42 00 10 00 91 01 0C 00",
                   msg(2, 0x1000, 0, 0, 0, 1, 0, {0x91, 0x01, 0x0C, 0x00})},
        // Without s, the n bits mean nothing.
        DecodeCase{"UploadResponseNoSizeIgnoresN", "4A 00 10 00 91 01 0C 00",
                   msg(2, 0x1000, 0, 0, 0, 1, 0, {0x91, 0x01, 0x0C, 0x00})},
        DecodeCase{"UploadResponseSegmentedWithSize", "41 08 10 00 0E 00 00 00",
                   msg(2, 0x1008, 0, 0, 1, 0, 0, {0x0E, 0, 0, 0})},
        DecodeCase{"LastUploadSegmentTwoBytes", "0B 41 42 43 44 45 46 47",
                   msg(0, 0, 0, 5, 1, 0, 0, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47})},
        DecodeCase{"UploadSegmentToggle1", "10 41 42 43 44 45 46 47",
                   msg(0, 0, 0, 0, 0, 0, 1, {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47})},
        DecodeCase{"DownloadSegmentResponseToggle1", "30 11 22 33 44 55 66 77",
                   msg(1, 0, 0, 0, 0, 0, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77})},
        DecodeCase{"InitiateDownloadResponseHasNoFlags", "7F 17 10 00 01 02 03 04",
                   msg(3, 0x1017, 0, 0, 0, 0, 0, {1, 2, 3, 4})},
        DecodeCase{"Abort", "80 00 10 00 10 00 07 06",
                   msg(4, 0x1000, 0, 0, 0, 0, 0, {0x10, 0x00, 0x07, 0x06})},
        DecodeCase{"UnknownSpecifierUsesIndexLayout", "FF 34 12 09 01 02 03 04",
                   msg(7, 0x1234, 9, 0, 0, 0, 0, {1, 2, 3, 4})}),
    case_name<DecodeCase>);

// The accepted identifiers are 0x601 to 0x67F towards the server and 0x581 to 0x5FF towards the
// client. The bases 0x600 and 0x580 are themselves out of range, and an identifier that is valid
// for one direction is rejected for the other.
TEST(CobIdRange, FollowsTheDirection) {
    struct Case {
        int direction;
        int32_t cob_id;
        // True means the identifier must be rejected.
        bool out;
    };
    const Case cases[] = {
        {SDO_DIR_CLIENT_TO_SERVER, 0x600, true},  {SDO_DIR_CLIENT_TO_SERVER, 0x601, false},
        {SDO_DIR_CLIENT_TO_SERVER, 0x67F, false}, {SDO_DIR_CLIENT_TO_SERVER, 0x680, true},
        {SDO_DIR_CLIENT_TO_SERVER, 0x585, true},  {SDO_DIR_SERVER_TO_CLIENT, 0x580, true},
        {SDO_DIR_SERVER_TO_CLIENT, 0x581, false}, {SDO_DIR_SERVER_TO_CLIENT, 0x5FF, false},
        {SDO_DIR_SERVER_TO_CLIENT, 0x600, true},  {SDO_DIR_SERVER_TO_CLIENT, 0x605, true},
        // Only the 11-bit identifier is judged.
        {SDO_DIR_CLIENT_TO_SERVER, (int32_t)0x80000605u, false},
        {SDO_DIR_SERVER_TO_CLIENT, (int32_t)0xA0000585u, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cob_id_out_of_range(c.direction, c.cob_id), c.out)
            << "direction " << c.direction << " cob-id 0x" << std::hex << c.cob_id;
    }
}

// derive_sdo_cob_ids after the reset, with node_id set to each value in turn.
struct DeriveCase {
    std::string name;
    // Applied in order, with a derivation after each one, so a second entry shows what a later
    // node_id does to identifiers that are already set.
    std::vector<int> nodes;
    uint32_t tx;
    uint32_t rx;
};
void PrintTo(const DeriveCase &c, std::ostream *out) { *out << c.name; }

// CanopenTest already is a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class DeriveSdoCobIds : public CanopenTest, public testing::WithParamInterface<DeriveCase> {};

// A node_id from 1 to 127 gives 0x600 + node for sending and 0x580 + node for receiving, so 5
// gives 0x605 and 0x585. With 0, 128, 200 or 255 both identifiers keep their previous values: {5,
// 200} ends with those of node 5, while {200} alone leaves the invalid value from the reset.
TEST_P(DeriveSdoCobIds, FromTheNodeId) {
    for (int node : GetParam().nodes) {
        device_state.node_id = (uint8_t)node;
        derive_sdo_cob_ids();
    }
    // The identifiers are signed, so the cast is needed to compare one with bit 31 set against
    // 0x80000000.
    EXPECT_EQ((uint32_t)sdo_tx_cob_id, GetParam().tx) << std::hex << sdo_tx_cob_id;
    EXPECT_EQ((uint32_t)sdo_rx_cob_id, GetParam().rx) << std::hex << sdo_rx_cob_id;
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, DeriveSdoCobIds,
    testing::Values(DeriveCase{"Node5", {5}, 0x605, 0x585},
                    DeriveCase{"Node5Then7", {5, 7}, 0x607, 0x587},
                    DeriveCase{"Node1", {1}, 0x601, 0x581},
                    DeriveCase{"Node127", {127}, 0x67F, 0x5FF},
                    DeriveCase{"Node0LeavesInvalid", {0}, 0x80000000u, 0x80000000u},
                    DeriveCase{"Node200LeavesInvalid", {200}, 0x80000000u, 0x80000000u},
                    DeriveCase{"Node128LeavesInvalid", {128}, 0x80000000u, 0x80000000u},
                    DeriveCase{"Node0LeavesValid", {5, 0}, 0x605, 0x585},
                    DeriveCase{"Node200LeavesValid", {5, 200}, 0x605, 0x585},
                    DeriveCase{"Node255LeavesValid", {9, 255}, 0x609, 0x589}),
    case_name<DeriveCase>);

class SdoSend : public CanopenTest {};

// No derivation is called here, so both identifiers are still invalid.
TEST_F(SdoSend, NothingLeavesOnTheChannelAfterTheReset) {
    sdo_msg m = msg(2, 0x1000, 0, 0, 0, 0, 0);
    EXPECT_EQ(sdo_send_request(&m), SDO_CHANNEL_INVALID);
    sdo_send_abort(0x1000, 0, SDO_ABORT_TIMEOUT);
    EXPECT_TRUE(host.sent.empty());
    // An empty host list alone would not rule out a frame left waiting in the queue, so the slots
    // are checked too.
    for (const tx_slot &slot : tx_queue) EXPECT_EQ(slot.state, TX_SLOT_FREE);
}

TEST_F(SdoSend, NothingLeavesWhenEitherCobIdIsInvalid) {
    derive_sdo_cob_ids();
    sdo_msg m = msg(2, 0x1000, 0, 0, 0, 0, 0);
    // Setting the flag with an OR keeps the identifier bits intact, so the flag alone causes the
    // refusal. A request is refused for an invalid receive identifier even though it would go out
    // on the transmit one.
    sdo_rx_cob_id |= (int32_t)COB_ID_INVALID;
    EXPECT_EQ(sdo_send_request(&m), SDO_CHANNEL_INVALID);
    // Deriving again rewrites both identifiers and so clears the flag on the receive side; without
    // this step the next check would not test the transmit side by itself.
    derive_sdo_cob_ids();
    sdo_tx_cob_id |= (int32_t)COB_ID_INVALID;
    EXPECT_EQ(sdo_send_request(&m), SDO_CHANNEL_INVALID);
    sdo_send_abort(0x1000, 0, SDO_ABORT_TIMEOUT);
    EXPECT_TRUE(host.sent.empty());
}

// Requests and aborts are whole 8-byte frames on 0x600 + node, every other byte clear.
TEST_F(SdoSend, RequestsAndAbortsAreEightByteFrames) {
    derive_sdo_cob_ids();
    sdo_msg m = msg(2, 0x1018, 1, 0, 0, 0, 0);
    EXPECT_EQ(sdo_send_request(&m), 0);
    sdo_send_abort(0x2411, 5, SDO_ABORT_TIMEOUT);

    ASSERT_EQ(host.sent.size(), 2u);
    can_frame expected[2];
    std::memset(expected, 0, sizeof expected);
    expected[0] = make_frame(0x605, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
    expected[1] = make_frame(0x605, {0x80, 0x11, 0x24, 0x05, 0x00, 0x00, 0x04, 0x05});
    for (int i = 0; i < 2; ++i) {
        // The whole structure is compared, so the flags and any other bytes must match as well as
        // the identifier and data; the message prints the flags because they may be the only
        // difference.
        EXPECT_EQ(std::memcmp(&host.sent[i].frame, &expected[i], sizeof(can_frame)), 0)
            << "sent " << frame_text(host.sent[i].frame) << ", flags " << int(host.sent[i].frame.flags);
    }
}

// The outer request holds one slot while the host's send runs, and the six nested requests take
// the other six. The seventh nested request finds no slot and returns TX_FAILED, while the outer
// one still returns 0.
TEST_F(SdoSend, FullQueueGivesTheQueueFailure) {
    derive_sdo_cob_ids();
    sdo_msg m = msg(2, 0x1018, 1, 0, 0, 0, 0);
    int16_t result = 0;
    bool filled = false;
    // From inside the host's send the queue is held: fill its seven slots, then ask.
    host.on_send = [&](const can_frame &) {
        if (filled) return;
        // Set before the nested requests, so that the sends of the queued frames return at once
        // from this hook and do not fill the queue again or overwrite the result.
        filled = true;
        for (int i = 0; i < 6; ++i) sdo_send_request(&m);
        result = sdo_send_request(&m);
    };
    EXPECT_EQ(sdo_send_request(&m), 0);
    EXPECT_EQ(result, TX_FAILED);
}

}  // namespace
}  // namespace tesk_test
