// SDO transfers as traffic scripts: for each, the requests the client sends, the
// server's answers, and what the transfer leaves in the request and the buffer.
#include <gtest/gtest.h>

#include <cstring>

#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "canopen/sdo_transfer.h"
#include "tests/canopen/canopen_test.h"

namespace tesk_test {
namespace {

// All scripts work on object 0x2000 subindex 1 of node 5.
struct TransferCase {
    std::string name;
    // The direction is given by the code before the transfer starts. The engine overwrites the
    // same field with the finer kind, which is why the expected end value is kept apart in kind.
    uint8_t transfer;            // 0 download, 10 upload
    // A download frame is built from these bytes, so 1 to 4 of them lead to an expedited transfer
    // and 5 or more to a segmented one. For an upload only the size matters to the engine; the
    // 0xEE filling is there for the comparison afterwards.
    std::vector<uint8_t> data;   // download: the bytes to write; upload: the buffer before (its capacity)
    // An abort sent by the client is a step too, paired with silence because nothing answers an
    // abort. A row without such a step therefore says that the client ends the transfer without
    // telling the server.
    std::vector<SdoStep> steps;
    int16_t result;
    // Filled only from an abort that the server sent. The client's own aborts carry a code on the
    // bus but leave 0 here: the wrong-toggle rows send 0x05030000 and still expect 0, with the
    // reason in result.
    uint32_t abort_code;
    // Downloads end as 1 (expedited) or 2 (segmented), chosen by length before anything is sent.
    // Uploads end as 11 or 12, chosen by the server's first answer, so an upload whose initiate is
    // aborted stays at 10.
    uint8_t kind;                // the transfer kind it ends with
    std::vector<uint8_t> after;  // upload: the buffer afterwards (download: unchanged)
    // A download keeps its length, even on failure. An upload reports the bytes stored once
    // segments are being fetched, so a time-out on the first segment leaves 0; a failure at the
    // initiate leaves the capacity as it was.
    uint32_t length;             // the request's length afterwards
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TransferCase. Without it a failing case would be printed as raw bytes of the struct.
void PrintTo(const TransferCase &c, std::ostream *out) { *out << c.name; }

class SdoTransfer : public CanopenTest, public testing::WithParamInterface<TransferCase> {};

TEST_P(SdoTransfer, FollowsTheScript) {
    const TransferCase &c = GetParam();
    // The identifiers must be in place before the first request goes out, since the script plays
    // the server of one particular node.
    derive_sdo_cob_ids();
    // Must exist before sdo_transfer is called: the whole exchange happens inside that one
    // blocking call, so there is no later moment to hand in an answer.
    SdoScript script(test_node, c.steps);
    // A copy, because the parameter is const and is needed unchanged below, where a download's
    // buffer is compared with it.
    std::vector<uint8_t> buffer = c.data;
    sdo_request request{};
    request.transfer = c.transfer;
    request.index = 0x2000;
    request.subindex = 1;
    request.data = buffer.data();
    request.length = (uint32_t)buffer.size();
    // Start values that no row expects. A successful transfer has to write 0 to both fields
    // itself; with zeros here, a transfer that forgot to would pass.
    request.abort_code = 0xDEADBEEF;
    request.result = 99;

    sdo_transfer(&request);

    EXPECT_EQ(request.result, c.result);
    EXPECT_EQ(request.abort_code, c.abort_code);
    EXPECT_EQ(request.transfer, c.kind);
    EXPECT_EQ(request.length, c.length);
    // Download rows leave after empty, so the buffer is compared with the input instead, which
    // proves that sending does not alter it.
    const std::vector<uint8_t> &after = c.transfer < 10 ? c.data : c.after;
    // The full capacity is compared, not just length bytes, so a write past the received data
    // shows up as a lost 0xEE. Text is used to make a mismatch readable as bytes.
    EXPECT_EQ(hex_text(buffer.data(), (int)buffer.size()), hex_text(after.data(), (int)after.size()));
    // One exchange per tick at most: every request goes out on a tick of its own.
    for (size_t i = 1; i < script.requests_seen(); ++i) {
        // Strictly greater: two requests on the same tick fail. The loop starts at 1, so scripts
        // with a single request have nothing to compare and i - 1 cannot wrap.
        EXPECT_GT(script.request_tick(i), script.request_tick(i - 1)) << "request " << i;
    }
}

// Exactly two full segments of 7 bytes, the smallest size that shows both a middle and a last
// segment with no unused bytes.
const std::vector<uint8_t> fourteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
// 0xEE occurs in none of the scripted answers, so any byte that still holds it was not written by
// the transfer.
const std::vector<uint8_t> empty4(4, 0xEE), empty2(2, 0xEE), empty5(5, 0xEE), empty8(8, 0xEE),
    empty14(14, 0xEE);
// Byte 0 is the command, bytes 1 and 2 the index with the low byte first (0x2000 is 00 20), byte 3
// the subindex. The same answer serves expedited and segmented initiates; the mismatch rows change
// just one of the object bytes.
const char *const download_ok = "60 00 20 01 00 00 00 00";
const char *const upload_initiate = "40 00 20 01 00 00 00 00";
// The toggle bit 0x10 is 0 for the first segment and flips with each further one, so 60 and 70
// alternate. The server has to echo it: 00 answers the first request, 10 the second.
const char *const upload_segment_t0 = "60 00 00 00 00 00 00 00";
const char *const upload_segment_t1 = "70 00 00 00 00 00 00 00";

// How the command bytes come about: an expedited download is 0x23 plus 4 for each unused byte, so
// 4 bytes give 23, 2 give 2B and 1 gives 2F. A segment is toggle + 2 * unused + last: 5 bytes give
// 2 * 2 + 1 = 05, and the second of two full ones gives 10 + 0 + 1 = 11. Abort codes go out low
// byte first, so 00 00 03 05 is 0x05030000. An expedited answer for the wrong object only fails
// locally, since the server has already finished; the segmented one is aborted.
INSTANTIATE_TEST_SUITE_P(
    Downloads, SdoTransfer,
    testing::Values(
        TransferCase{"FourBytesExpedited", 0, {0x11, 0x22, 0x33, 0x44},
                     {{"23 00 20 01 11 22 33 44", download_ok}}, 0, 0, 1, {}, 4},
        TransferCase{"OneByteExpedited", 0, {0xAA}, {{"2F 00 20 01 AA 00 00 00", download_ok}}, 0, 0, 1, {}, 1},
        TransferCase{"FiveBytesInOneSegment", 0, {1, 2, 3, 4, 5},
                     {{"21 00 20 01 05 00 00 00", download_ok},
                      {"05 01 02 03 04 05 00 00", "20 00 00 00 00 00 00 00"}},
                     0, 0, 2, {}, 5},
        // A multiple of 7 ends with a full segment marked last, and no empty one.
        TransferCase{"SevenBytesInOneSegment", 0, {1, 2, 3, 4, 5, 6, 7},
                     {{"21 00 20 01 07 00 00 00", download_ok},
                      {"01 01 02 03 04 05 06 07", "20 00 00 00 00 00 00 00"}},
                     0, 0, 2, {}, 7},
        TransferCase{"FourteenBytesInTwoSegments", 0, fourteen,
                     {{"21 00 20 01 0E 00 00 00", download_ok},
                      {"00 01 02 03 04 05 06 07", "20 00 00 00 00 00 00 00"},
                      {"11 08 09 0A 0B 0C 0D 0E", "30 00 00 00 00 00 00 00"}},
                     0, 0, 2, {}, 14},
        TransferCase{"SegmentAnswerWithWrongToggle", 0, fourteen,
                     {{"21 00 20 01 0E 00 00 00", download_ok},
                      {"00 01 02 03 04 05 06 07", "30 00 00 00 00 00 00 00"},
                      {"80 00 20 01 00 00 03 05", silence}},
                     SDO_TOGGLE_ERROR, 0, 2, {}, 14},
        TransferCase{"ExpeditedAnsweredForAnotherIndex", 0, {1, 2},
                     {{"2B 00 20 01 01 02 00 00", "60 01 20 01 00 00 00 00"}}, SDO_WRONG_OBJECT, 0, 1, {}, 2},
        TransferCase{"SegmentedAnsweredForAnotherSubindex", 0, {1, 2, 3, 4, 5},
                     {{"21 00 20 01 05 00 00 00", "60 00 20 02 00 00 00 00"},
                      {"80 00 20 01 10 00 07 06", silence}},
                     SDO_WRONG_OBJECT, 0, 2, {}, 5},
        TransferCase{"ServerAbortsTheInitiate", 0, {1, 2, 3, 4},
                     {{"23 00 20 01 01 02 03 04", "80 00 20 01 02 00 01 06"}},
                     SDO_SERVER_ABORT, 0x06010002u, 1, {}, 4},
        TransferCase{"ServerAbortsASegment", 0, fourteen,
                     {{"21 00 20 01 0E 00 00 00", download_ok},
                      {"00 01 02 03 04 05 06 07", "80 00 20 01 30 00 09 06"}},
                     SDO_SERVER_ABORT, 0x06090030u, 2, {}, 14},
        TransferCase{"SegmentAnsweredWithAnotherSpecifier", 0, fourteen,
                     {{"21 00 20 01 0E 00 00 00", download_ok},
                      {"00 01 02 03 04 05 06 07", "60 00 20 01 00 00 00 00"},
                      {"80 00 20 01 01 00 04 05", silence}},
                     SDO_BAD_COMMAND, 0, 2, {}, 14},
        // The time-out abort of a segment names the object, though segments do not.
        TransferCase{"SegmentTimesOut", 0, fourteen,
                     {{"21 00 20 01 0E 00 00 00", download_ok},
                      {"00 01 02 03 04 05 06 07", silence},
                      {"80 00 20 01 00 00 04 05", silence}},
                     SDO_TIMEOUT, 0, 2, {}, 14}),
    case_name<TransferCase>);

// The first answer decides the path. 43 and 4B carry 4 and 2 bytes; 42 gives no size, so the
// smaller of 4 and the capacity is taken. 41 announces a size, which then limits what is stored:
// with 5 announced, a full segment of 7 leaves 5 bytes and SDO_TOO_LARGE. 40 announces none and
// the capacity is the limit: 7 bytes into 4 keep the first 4. If that segment was not the last,
// the client asks for another and aborts with 0x06070012 once it arrives. Bytes stored before a
// failure remain, with length counting them.
INSTANTIATE_TEST_SUITE_P(
    Uploads, SdoTransfer,
    testing::Values(
        TransferCase{"ExpeditedFourBytes", 10, empty4, {{upload_initiate, "43 00 20 01 11 22 33 44"}}, 0, 0, 11,
                     {0x11, 0x22, 0x33, 0x44}, 4},
        TransferCase{"ExpeditedSizeTwoIntoFour", 10, empty4, {{upload_initiate, "4B 00 20 01 11 22 33 44"}}, 0, 0,
                     11, {0x11, 0x22, 0xEE, 0xEE}, 2},
        TransferCase{"ExpeditedSizeFourIntoTwo", 10, empty2, {{upload_initiate, "43 00 20 01 11 22 33 44"}},
                     SDO_TOO_LARGE, 0, 11, empty2, 2},
        TransferCase{"ExpeditedNoSizeIntoTwo", 10, empty2, {{upload_initiate, "42 00 20 01 11 22 33 44"}}, 0, 0,
                     11, {0x11, 0x22}, 2},
        TransferCase{"ExpeditedNoSizeIntoEight", 10, empty8, {{upload_initiate, "42 00 20 01 11 22 33 44"}}, 0, 0,
                     11, {0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0xEE, 0xEE}, 4},
        TransferCase{"ExpeditedForAnotherIndex", 10, empty4, {{upload_initiate, "43 01 20 01 11 22 33 44"}},
                     SDO_WRONG_OBJECT, 0, 11, empty4, 4},
        TransferCase{"SegmentedFiveBytes", 10, empty8,
                     {{upload_initiate, "41 00 20 01 05 00 00 00"}, {upload_segment_t0, "05 01 02 03 04 05 00 00"}},
                     0, 0, 12, {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}, 5},
        TransferCase{"SegmentedSevenBytes", 10, empty8,
                     {{upload_initiate, "41 00 20 01 07 00 00 00"}, {upload_segment_t0, "01 01 02 03 04 05 06 07"}},
                     0, 0, 12, {1, 2, 3, 4, 5, 6, 7, 0xEE}, 7},
        TransferCase{"SegmentedFourteenBytes", 10, empty14,
                     {{upload_initiate, "41 00 20 01 0E 00 00 00"},
                      {upload_segment_t0, "00 01 02 03 04 05 06 07"},
                      {upload_segment_t1, "11 08 09 0A 0B 0C 0D 0E"}},
                     0, 0, 12, fourteen, 14},
        TransferCase{"SegmentedWithoutSize", 10, empty8,
                     {{upload_initiate, "40 00 20 01 00 00 00 00"}, {upload_segment_t0, "05 01 02 03 04 05 00 00"}},
                     0, 0, 12, {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}, 5},
        TransferCase{"AnnouncedZeroBytes", 10, empty4,
                     {{upload_initiate, "41 00 20 01 00 00 00 00"}, {upload_segment_t0, "0B 01 02 00 00 00 00 00"}},
                     0, 0, 12, empty4, 0},
        // Overflow: an announced size above the capacity is refused at once.
        TransferCase{"AnnouncedTenIntoFour", 10, empty4,
                     {{upload_initiate, "41 00 20 01 0A 00 00 00"}, {"80 00 20 01 12 00 07 06", silence}},
                     SDO_TOO_LARGE, 0, 12, empty4, 4},
        // Overflow without a size: what fits is kept; a last segment ends it without an abort.
        TransferCase{"NoSizeLastSegmentOverflows", 10, empty4,
                     {{upload_initiate, "40 00 20 01 00 00 00 00"}, {upload_segment_t0, "01 01 02 03 04 05 06 07"}},
                     SDO_TOO_LARGE, 0, 12, {1, 2, 3, 4}, 4},
        TransferCase{"NoSizeMoreSegmentsAfterTheBufferIsFull", 10, empty4,
                     {{upload_initiate, "40 00 20 01 00 00 00 00"},
                      {upload_segment_t0, "00 01 02 03 04 05 06 07"},
                      {upload_segment_t1, "11 08 09 0A 0B 0C 0D 0E"},
                      {"80 00 20 01 12 00 07 06", silence}},
                     SDO_TOO_LARGE, 0, 12, {1, 2, 3, 4}, 4},
        // A server that sends more than it announced.
        TransferCase{"SegmentLongerThanAnnounced", 10, empty8,
                     {{upload_initiate, "41 00 20 01 05 00 00 00"}, {upload_segment_t0, "01 01 02 03 04 05 06 07"}},
                     SDO_TOO_LARGE, 0, 12, {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE}, 5},
        TransferCase{"SegmentedForAnotherIndex", 10, empty4,
                     {{upload_initiate, "41 00 21 01 04 00 00 00"}, {"80 00 20 01 10 00 07 06", silence}},
                     SDO_WRONG_OBJECT, 0, 12, empty4, 4},
        TransferCase{"FirstSegmentWithWrongToggle", 10, empty14,
                     {{upload_initiate, "41 00 20 01 0E 00 00 00"},
                      {upload_segment_t0, "10 01 02 03 04 05 06 07"},
                      {"80 00 20 01 00 00 03 05", silence}},
                     SDO_TOGGLE_ERROR, 0, 12, empty14, 0},
        TransferCase{"SecondSegmentWithWrongToggle", 10, empty14,
                     {{upload_initiate, "41 00 20 01 0E 00 00 00"},
                      {upload_segment_t0, "00 01 02 03 04 05 06 07"},
                      {upload_segment_t1, "01 08 09 0A 0B 0C 0D 0E"},
                      {"80 00 20 01 00 00 03 05", silence}},
                     SDO_TOGGLE_ERROR, 0, 12,
                     {1, 2, 3, 4, 5, 6, 7, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 7},
        TransferCase{"ServerAbortsASegment", 10, empty14,
                     {{upload_initiate, "41 00 20 01 0E 00 00 00"},
                      {upload_segment_t0, "00 01 02 03 04 05 06 07"},
                      {upload_segment_t1, "80 00 20 01 00 00 00 08"}},
                     SDO_SERVER_ABORT, 0x08000000u, 12,
                     {1, 2, 3, 4, 5, 6, 7, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 7},
        TransferCase{"SegmentTimesOut", 10, empty14,
                     {{upload_initiate, "41 00 20 01 0E 00 00 00"},
                      {upload_segment_t0, silence},
                      {"80 00 20 01 00 00 04 05", silence}},
                     SDO_TIMEOUT, 0, 12, empty14, 0},
        // An overflow is not the last word: a later failure replaces it.
        TransferCase{"OverflowThenServerAbort", 10, empty4,
                     {{upload_initiate, "40 00 20 01 00 00 00 00"},
                      {upload_segment_t0, "00 01 02 03 04 05 06 07"},
                      {upload_segment_t1, "80 00 20 01 00 00 04 05"}},
                     SDO_SERVER_ABORT, 0x05040000u, 12, {1, 2, 3, 4}, 4},
        TransferCase{"InitiateAbortedLeavesLength", 10, empty4,
                     {{upload_initiate, "80 00 20 01 00 00 02 06"}}, SDO_SERVER_ABORT, 0x06020000u, 10, empty4, 4}),
    case_name<TransferCase>);

// A fixture of its own, because SdoTransfer expects a parameter and TEST_F supplies none.
class SdoTransferCall : public CanopenTest {};

TEST_F(SdoTransferCall, NoBufferOrZeroLengthSendsNothing) {
    derive_sdo_cob_ids();
    uint8_t byte = 0;
    // Both directions go through the same check, before the kind of transfer makes any difference.
    for (uint8_t transfer : {0, 10}) {
        // Each request breaks one condition only: this one has a length but no buffer, the next a
        // buffer but no length. Either alone must be enough to refuse.
        sdo_request no_buffer{transfer, 4, nullptr, 0x2000, 1, 0, 0};
        sdo_request no_length{transfer, 0, &byte, 0x2000, 1, 0, 0};
        sdo_transfer(&no_buffer);
        sdo_transfer(&no_length);
        EXPECT_EQ(no_buffer.result, SDO_NO_BUFFER);
        EXPECT_EQ(no_length.result, SDO_NO_BUFFER);
    }
    // Checked once after all four calls: a refusal must come before the bus is touched, with not
    // even an abort sent.
    EXPECT_TRUE(host.sent.empty());
}

}  // namespace
}  // namespace tesk_test
