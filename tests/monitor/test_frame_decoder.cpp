// The CANopen frame decoder, as tables of frames and the lines an engineer must read.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "monitor_fixtures.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_decoding.h"

namespace {

using monitor::DecodedFrame;
using monitor::Direction;
using monitor::FrameDecoder;
using monitor::FrameKind;
using monitor_test::frame;
using monitor_test::module_eds;

// One row per frame, in the field order the tables rely on. The last two fields have defaults so
// that ordinary rows can leave them out; a row with a sent frame must therefore spell out
// `malformed` as false first. `node` is 0 where the message belongs to no single node, as for SYNC
// or an NMT command to all nodes.
struct Case {
    can_frame f;
    const char *text;
    FrameKind kind;
    uint8_t node;
    bool malformed = false;
    Direction direction = Direction::received;
};

// Passes the rows through one decoder in table order, so whatever the decoder remembers from a row
// is still there for the next. The segmented transfer table depends on this: its segment rows can
// only be named because the initiate row came before them. Reordering or removing rows there
// changes the expected texts.
void run(FrameDecoder &decoder, const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        // A fresh result for every row, so no field can pass merely because the row before had set
        // it.
        DecodedFrame d;
        decoder.decode(c.f, c.direction, &d);
        // Names the row in the failure messages of the checks below. Without it a wrong kind, node
        // or flag would be reported only by the line in this shared loop.
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(d.text, c.text);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.node, c.node);
        EXPECT_EQ(d.malformed, c.malformed);
    }
}

// Short names for the flags and directions that the rows pass. The flags go in the fourth argument
// of `frame`, after an explicit length.
constexpr uint8_t kRemote = CAN_FLAG_REMOTE;
constexpr uint8_t kExtended = CAN_FLAG_EXTENDED;
constexpr Direction kSent = Direction::sent;
constexpr Direction kReceived = Direction::received;

// Covers the messages whose meaning is fixed by the identifier alone. TIME carries milliseconds
// after midnight and then days since 1 January 1984, both little-endian: 93 10 BB 03 is 62591123
// ms, or 17:23:11.123, and 4C 3D is day 15692, or 18 December 2026. Strange content is not the
// same as malformed: node 128 and heartbeat state 0x33 are reported without the flag, while an
// unknown NMT command or a wrong length sets it.
TEST(FrameDecoder, NetworkManagementSyncTimeAndErrorControl) {
    FrameDecoder decoder(&module_eds());
    // The last row shows when the direction appears in the text: a boot-up normally comes from a
    // node, so one sent by this host is marked. SDO requests and RPDOs sent by this host, in the
    // tables further down, get no such mark.
    run(decoder, {
        {frame(0x000, "01 05"), "NMT Start remote node: node 5", FrameKind::nmt, 5},
        {frame(0x000, "02 7F"), "NMT Stop remote node: node 127", FrameKind::nmt, 127},
        {frame(0x000, "80 00"), "NMT Enter pre-operational: all nodes", FrameKind::nmt, 0},
        {frame(0x000, "81 00"), "NMT Reset node: all nodes", FrameKind::nmt, 0},
        {frame(0x000, "82 01"), "NMT Reset communication: node 1", FrameKind::nmt, 1},
        {frame(0x000, "17 05"), "NMT unknown command 0x17: node 5", FrameKind::nmt, 5, true},
        {frame(0x000, "01 80"), "NMT Start remote node: node 128 (not a node-id)", FrameKind::nmt, 0},
        {frame(0x000, "01"), "NMT: malformed, needs 2 bytes", FrameKind::nmt, 0, true},
        {frame(0x000, "01 C8", 2, kRemote), "NMT: malformed, remote request", FrameKind::nmt, 0, true},
        {frame(0x080, ""), "SYNC", FrameKind::sync, 0},
        {frame(0x080, "0C"), "SYNC counter 12", FrameKind::sync, 0},
        {frame(0x080, "01 02"), "SYNC: malformed, more than 1 byte", FrameKind::sync, 0, true},
        {frame(0x100, "93 10 BB 03 4C 3D"), "TIME 2026-12-18 17:23:11.123", FrameKind::time, 0},
        {frame(0x100, "93 10"), "TIME: malformed, needs 6 bytes", FrameKind::time, 0, true},
        {frame(0x701, "00"), "Boot-up node 1", FrameKind::boot_up, 1},
        {frame(0x705, "05"), "Heartbeat node 5: Operational", FrameKind::heartbeat, 5},
        {frame(0x705, "04"), "Heartbeat node 5: Stopped", FrameKind::heartbeat, 5},
        {frame(0x77F, "7F"), "Heartbeat node 127: Pre-operational", FrameKind::heartbeat, 127},
        {frame(0x705, "85"), "Heartbeat node 5: Operational (toggle bit set: node guarding answer)",
         FrameKind::heartbeat, 5},
        {frame(0x705, "33"), "Heartbeat node 5: unknown state 0x33", FrameKind::heartbeat, 5},
        {frame(0x705, ""), "Heartbeat node 5: malformed, no state byte", FrameKind::heartbeat, 5, true},
        {frame(0x705, "", 0, kRemote), "Node guarding request node 5", FrameKind::heartbeat, 5},
        {frame(0x701, "00"), "Boot-up node 1 [sent by this host]", FrameKind::boot_up, 1, false, kSent},
    });
}

// The code is little-endian in the first two bytes, so 80 33 reads as 0x3380, and the third byte
// is the error register. Its bits are named one by one: 0x05 has bits 0 and 2 set, giving generic
// and voltage. Three bytes are enough for a valid message, and the data part is then left out of
// the text; when data bytes are present they are printed even if all are zero.
TEST(FrameDecoder, EmergenciesGiveCodeClassAndErrorRegister) {
    FrameDecoder decoder(&module_eds());
    run(decoder, {
        {frame(0x081, "80 33 05 E8 6E 03 00 00"),
         "EMCY node 1: 0x3380 voltage: output voltage; error register 0x05 (generic, voltage); data E8 6E 03 00 00",
         FrameKind::emergency, 1},
        {frame(0x085, "90 FF 81 00 00 00 00 00"),
         "EMCY node 5: 0xFF90 device-defined; error register 0x81 (generic, manufacturer); data 00 00 00 00 00",
         FrameKind::emergency, 5},
        {frame(0x081, "00 00 00"), "EMCY node 1: 0x0000 error reset or no error; error register 0x00",
         FrameKind::emergency, 1},
        {frame(0x081, "30 81 11"),
         "EMCY node 1: 0x8130 communication: life guard error or heartbeat error; error register 0x11 (generic, communication)",
         FrameKind::emergency, 1},
        {frame(0x0FF, "00 10 01"), "EMCY node 127: 0x1000 generic error; error register 0x01 (generic)",
         FrameKind::emergency, 127},
        {frame(0x081, "30 81"), "EMCY node 1: malformed, needs at least 3 bytes", FrameKind::emergency, 1, true},
    });
    // Checks the class lookup directly, for codes that the frames above don't reach.
    struct ClassCase {
        uint16_t code;
        const char *text;
    };
    // The lookup goes from the specific to the general. 0x2310 has a text for its 0x23 group,
    // while 0x2010 has none and falls back to the plain "current" of the 0x2 class. The fallback
    // does not reach everywhere: 0x1000 is the generic error, but 0x1100 is reserved.
    for (const ClassCase &c : {ClassCase{0x0001, "error reset or no error"}, {0x1000, "generic error"},
                               {0x2310, "current: device output side"}, {0x2010, "current"},
                               {0x3100, "voltage: mains voltage"}, {0x4210, "temperature: device temperature"},
                               {0x5000, "device hardware"}, {0x6100, "device software: internal software"},
                               {0x7000, "additional modules"}, {0x8100, "monitoring: communication"},
                               {0x8000, "monitoring"}, {0x9000, "external error"},
                               {0xF000, "additional functions"}, {0xFF00, "device-defined"},
                               {0x1100, "reserved"}, {0xA000, "reserved"}}) {
        EXPECT_STREQ(cia301_emergency_class(c.code), c.text) << std::hex << c.code;
    }
}

// The identifier decides between request and answer, not the direction: 0x601 is a request to node
// 1 even in rows marked received. Byte 0 tells how many of the last four bytes are data: 0x43
// means four, 0x4B two and 0x4F one. The object's type then gives the value, so FF FF is -1 for
// Vref, 80 is -128 for Vpow and 00 00 C0 3F is the float 1.5.
TEST(FrameDecoder, ExpeditedSdoNamesTheObjectAndDecodesTheValueByItsType) {
    FrameDecoder decoder(&module_eds());
    run(decoder, {
        {frame(0x601, "40 18 10 01 00 00 00 00"), "SDO node 1 request: initiate upload 0x1018 sub 1 Vendor-ID",
         FrameKind::sdo, 1, false, kSent},
        {frame(0x581, "43 18 10 01 E7 05 00 00"),
         "SDO node 1 answer: upload 0x1018 sub 1 Vendor-ID = 1511 (0x000005E7)", FrameKind::sdo, 1},
        {frame(0x601, "23 12 64 01 E8 6E 03 00"),
         "SDO node 1 request: initiate download 0x6412 sub 1 Vpp setpoint = 225000 mV", FrameKind::sdo, 1},
        {frame(0x601, "22 12 64 01 E8 6E 03 00"),  // size not indicated: the object's size
         "SDO node 1 request: initiate download 0x6412 sub 1 Vpp setpoint = 225000 mV", FrameKind::sdo, 1},
        {frame(0x581, "60 12 64 01 00 00 00 00"),
         "SDO node 1 answer: download confirmed 0x6412 sub 1 Vpp setpoint", FrameKind::sdo, 1},
        {frame(0x581, "43 03 24 01 00 00 C0 3F"),
         "SDO node 1 answer: upload 0x2403 sub 1 Calibrated value of channel 1 = 1.5 V", FrameKind::sdo, 1},
        {frame(0x581, "4B 05 24 01 FF FF 00 00"), "SDO node 1 answer: upload 0x2405 sub 1 Vref = -1 mV",
         FrameKind::sdo, 1},
        {frame(0x581, "4F 05 24 02 80 00 00 00"), "SDO node 1 answer: upload 0x2405 sub 2 Vpow = -128 V",
         FrameKind::sdo, 1},
        {frame(0x581, "4F 23 24 00 02 00 00 00"), "SDO node 1 answer: upload 0x2423 sub 0 Value mode = 2",
         FrameKind::sdo, 1},
        // The size indicated is shorter than the object: the bytes as they are.
        {frame(0x581, "4F 18 10 01 E7 05 00 00"),
         "SDO node 1 answer: upload 0x1018 sub 1 Vendor-ID = E7 (1 bytes for a UNSIGNED32)", FrameKind::sdo, 1},
        {frame(0x601, "40 34 12 00 00 00 00 00"),
         "SDO node 1 request: initiate upload 0x1234 sub 0 (not in the EDS)", FrameKind::sdo, 1},
        {frame(0x581, "43 34 12 00 01 02 03 04"),
         "SDO node 1 answer: upload 0x1234 sub 0 (not in the EDS) = 01 02 03 04", FrameKind::sdo, 1},
    });
}

// The abort code is little-endian in the last four bytes, so 11 00 09 06 is 0x06090011. An abort
// may come from either side and is not a malformed frame. The meaning must appear even if the EDS
// lacks the object, as for 0x2411 sub 65, and a code outside the standard is shown as a number
// with a remark.
TEST(FrameDecoder, AbortsGiveTheirCia301Meaning) {
    FrameDecoder decoder(&module_eds());
    run(decoder, {
        {frame(0x581, "80 11 24 41 11 00 09 06"),
         "SDO node 1 answer: abort 0x2411 sub 65 (not in the EDS): 0x06090011 Sub-index does not exist",
         FrameKind::sdo, 1},
        {frame(0x581, "80 00 10 00 02 00 01 06"),
         "SDO node 1 answer: abort 0x1000 sub 0 Device type: 0x06010002 Attempt to write a read only object",
         FrameKind::sdo, 1},
        {frame(0x601, "80 17 10 00 00 00 04 05"),
         "SDO node 1 request: abort 0x1017 sub 0 Producer heartbeat time: 0x05040000 SDO protocol timed out",
         FrameKind::sdo, 1},
        {frame(0x581, "80 00 10 00 78 56 34 12"),
         "SDO node 1 answer: abort 0x1000 sub 0 Device type: 0x12345678 (not a CiA 301 abort code)",
         FrameKind::sdo, 1},
    });
    // Every standard code has its text.
    for (uint32_t code : {0x05030000u, 0x05040000u, 0x05040001u, 0x05040002u, 0x05040003u, 0x05040004u,
                          0x05040005u, 0x06010000u, 0x06010001u, 0x06010002u, 0x06020000u, 0x06040041u,
                          0x06040042u, 0x06040043u, 0x06040047u, 0x06060000u, 0x06070010u, 0x06070012u,
                          0x06070013u, 0x06090011u, 0x06090030u, 0x06090031u, 0x06090032u, 0x06090036u,
                          0x060A0023u, 0x08000000u, 0x08000020u, 0x08000021u, 0x08000022u, 0x08000023u,
                          0x08000024u}) {
        // Only the presence of a text is checked here; the wording of some of them is checked by
        // the rows above.
        EXPECT_NE(cia301_sdo_abort_text(code), nullptr) << std::hex << code;
    }
}

// Segment frames carry no index or sub-index, so the decoder has to keep the object from the
// initiate frame and repeat it. Byte 0 holds the toggle, the count of unused bytes and the last
// mark: 0x1B is toggle 1, five of seven bytes unused and last, which leaves the two bytes "e\x00".
// A string object is printed as quoted text with escapes, a numeric one as hex bytes. The
// announced total is not compared: 26 bytes are promised and 9 arrive, and no row is malformed.
TEST(FrameDecoder, SegmentedTransferNamesItsObjectInEverySegment) {
    FrameDecoder decoder(&module_eds());
    run(decoder, {
        {frame(0x601, "40 08 10 00 00 00 00 00"),
         "SDO node 1 request: initiate upload 0x1008 sub 0 Manufacturer device name", FrameKind::sdo, 1},
        {frame(0x581, "41 08 10 00 1A 00 00 00"),
         "SDO node 1 answer: upload 0x1008 sub 0 Manufacturer device name, segmented, 26 bytes follow",
         FrameKind::sdo, 1},
        {frame(0x601, "60 00 00 00 00 00 00 00"),
         "SDO node 1 request: upload segment, toggle 0 (0x1008 sub 0 Manufacturer device name)", FrameKind::sdo, 1},
        {frame(0x581, "00 54 45 53 4B 20 48 56"),
         "SDO node 1 answer: upload segment, toggle 0 (0x1008 sub 0 Manufacturer device name), 7 bytes: \"TESK HV\"",
         FrameKind::sdo, 1},
        {frame(0x581, "1B 65 00 00 00 00 00 00"),
         "SDO node 1 answer: upload segment, toggle 1 (0x1008 sub 0 Manufacturer device name), 2 bytes: \"e\\x00\", last",
         FrameKind::sdo, 1},
        {frame(0x601, "21 11 24 01 02 00 00 00"),
         "SDO node 1 request: initiate download 0x2411 sub 1 Setpoint of channel 1, segmented, 2 bytes",
         FrameKind::sdo, 1},
        {frame(0x601, "0B 10 00 00 00 00 00 00"),
         "SDO node 1 request: download segment, toggle 0 (0x2411 sub 1 Setpoint of channel 1), 2 bytes: 10 00, last",
         FrameKind::sdo, 1},
        {frame(0x581, "20 00 00 00 00 00 00 00"),
         "SDO node 1 answer: download segment confirmed, toggle 0 (0x2411 sub 1 Setpoint of channel 1)",
         FrameKind::sdo, 1},
    });
}

// Inside a sub-block byte 0 is a sequence number with bit 7 as the last mark, not a command, so
// the decoder must track the state of the transfer to read it. The sequence runs through a whole
// block download, an ordinary upload request that shows commands are read normally again, and a
// block upload ended by an abort. The abort's byte 0x80 would be sequence number 0, which no
// segment has, so it is still read as an abort.
TEST(FrameDecoder, BlockTransfersTellSubBlockSegmentsFromCommands) {
    FrameDecoder decoder(&module_eds());
    const char *object = "0x1008 sub 0 Manufacturer device name";
    const std::string o = object;
    // Expected texts, matched by position with `frames` below; a change in one list needs the same
    // change in the other. The download's numbers agree with each other: 10 bytes are one full
    // segment of 7 and 3 bytes of the second, so the end frame reports 4 unused.
    const std::vector<std::string> texts = {
        "SDO node 1 request: block download initiate " + o + ", 10 bytes, CRC",
        "SDO node 1 answer: block download ready " + o + ", 127 segments a block, CRC",
        "SDO node 1 request: block download segment 1: 41 42 43 44 45 46 47",
        // 0x82 would be an abort command outside a block: here it is segment 2, the last.
        "SDO node 1 request: block download segment 2, last of the transfer: 48 49 4A 00 00 00 00",
        "SDO node 1 answer: block download acknowledge, sequence 2, next block 127 segments",
        "SDO node 1 request: block download end, 4 bytes unused in the last segment, CRC 0x1234 (" + o + ")",
        "SDO node 1 answer: block download done (" + o + ")",
        "SDO node 1 request: initiate upload 0x1018 sub 1 Vendor-ID",
        "SDO node 1 request: block upload initiate " + o + ", 4 segments a block, CRC",
        "SDO node 1 answer: block upload ready " + o + ", 26 bytes, CRC",
        "SDO node 1 request: block upload start (" + o + ")",
        "SDO node 1 answer: block upload segment 1: 54 45 53 4B 20 48 56",
        "SDO node 1 answer: abort " + o + ": 0x05040003 Invalid sequence number (block mode only)",
        "SDO node 1 answer: upload segment, toggle 0 (" + o + "), 7 bytes: \"ABCDEFG\"",
    };
    const can_frame frames[] = {
        frame(0x601, "C6 08 10 00 0A 00 00 00"), frame(0x581, "A4 08 10 00 7F 00 00 00"),
        frame(0x601, "01 41 42 43 44 45 46 47"), frame(0x601, "82 48 49 4A 00 00 00 00"),
        frame(0x581, "A2 02 7F 00 00 00 00 00"), frame(0x601, "D1 34 12 00 00 00 00 00"),
        frame(0x581, "A1 00 00 00 00 00 00 00"), frame(0x601, "40 18 10 01 00 00 00 00"),
        frame(0x601, "A4 08 10 00 04 00 00 00"), frame(0x581, "C6 08 10 00 1A 00 00 00"),
        frame(0x601, "A3 00 00 00 00 00 00 00"), frame(0x581, "01 54 45 53 4B 20 48 56"),
        frame(0x581, "80 08 10 00 03 00 04 05"),
        // After the abort the same byte 0 is a command again: an upload segment.
        frame(0x581, "00 41 42 43 44 45 46 47"),
    };
    // Guards the pairing by index: the loop is bounded by `texts` and would read past a shorter
    // `frames`.
    ASSERT_EQ(texts.size(), sizeof frames / sizeof frames[0]);
    for (size_t i = 0; i < texts.size(); ++i) {
        DecodedFrame d;
        decoder.decode(frames[i], kReceived, &d);
        // Only the text is compared here, not the kind, node or malformed flag. The conversion to
        // std::string makes this a comparison of characters rather than of pointers.
        EXPECT_EQ(std::string(d.text), texts[i]) << "frame " << i;
    }
}

// A remote request is reported as such even though it also has 0 bytes, so that check has to win
// over the one on length. The command is the top three bits of byte 0, which makes 0xE0 command 7;
// it is unknown in both directions.
TEST(FrameDecoder, MalformedSdoFramesSayWhatIsWrong) {
    FrameDecoder decoder(&module_eds());
    run(decoder, {
        {frame(0x601, "40 18 10"), "SDO node 1 request: malformed, 3 bytes (SDO frames carry 8)", FrameKind::sdo, 1, true},
        {frame(0x581, ""), "SDO node 1 answer: malformed, 0 bytes (SDO frames carry 8)", FrameKind::sdo, 1, true},
        {frame(0x601, "", 0, kRemote), "SDO node 1 request: malformed, remote request", FrameKind::sdo, 1, true},
        {frame(0x601, "E0 00 00 00 00 00 00 00"), "SDO node 1 request: unknown command 7", FrameKind::sdo, 1, true},
        {frame(0x581, "E0 00 00 00 00 00 00 00"), "SDO node 1 answer: unknown command 7", FrameKind::sdo, 1, true},
        // A length above 8 counts as 8, as the host's receive path treats it.
        {frame(0x581, "60 12 64 01 00 00 00 00", 15),
         "SDO node 1 answer: download confirmed 0x6412 sub 1 Vpp setpoint", FrameKind::sdo, 1},
    });
}

// Values are taken from the payload in mapping order, little-endian and sign-extended from their
// own width. In the first row FF FF FF is a 24-bit -1 and 00 00 80 is -8388608. Too few bytes make
// the frame malformed and no value is printed; too many are only noted, with the values still
// shown. PDOs without names for their content, here RPDO3 and RPDO4, are printed as plain bytes.
TEST(FrameDecoder, ModulePdosShowTheirMappedValuesByName) {
    FrameDecoder decoder(&module_eds());
    run(decoder, {
        {frame(0x181, "03 FF FF FF 04 00 00 80"),
         "TPDO1 from node 1: Channel A=3, Raw value A=-1, Channel B=4, Raw value B=-8388608", FrameKind::pdo, 1},
        {frame(0x281, "00 00 C0 3F 07"), "TPDO2 from node 1: Calibrated value=1.5 V, Channel=7", FrameKind::pdo, 1},
        {frame(0x385, "23 00 00 00 FE FF FF FF"),
         "TPDO3 from node 5: Mezzanine temperature 1=35 degC, Mezzanine temperature 2=-2 degC", FrameKind::pdo, 5},
        {frame(0x481, "E0 2E 00 00 C4 09 18 01"),
         "TPDO4 from node 1: Vpp measured=12000 mV, Vref=2500 mV, Vpow=24 V, Output state=1", FrameKind::pdo, 1},
        {frame(0x481, "E0 2E 00 00 C4"), "TPDO4 from node 1: malformed, 5 bytes, the mapping needs 8",
         FrameKind::pdo, 1, true},
        {frame(0x281, "00 00 C0 3F 07 00 00"),
         "TPDO2 from node 1: Calibrated value=1.5 V, Channel=7 (+2 bytes beyond the mapping)", FrameKind::pdo, 1},
        {frame(0x301, "E8 6E 03 00"), "RPDO2 to node 1: Vpp setpoint=225000 mV", FrameKind::pdo, 1, false, kSent},
        {frame(0x201, "01"), "RPDO1 to node 1: Output command=1", FrameKind::pdo, 1, false, kSent},
        {frame(0x182, "", 0, kRemote), "TPDO1 from node 2: remote request", FrameKind::pdo, 2},
        {frame(0x401, "01 02"), "RPDO3 to node 1: 01 02", FrameKind::pdo, 1},
        {frame(0x501, "01 02"), "RPDO4 to node 1: 01 02", FrameKind::pdo, 1},
    });
}

TEST(FrameDecoder, OnlyTheModulesNodesAreDecodedWithTheEds) {
    // With no EDS for all nodes, only node 1 gets one below. The same TPDO4 payload is then
    // decoded by name for node 1 and printed as bytes for node 5. The SDO row for node 5 also has
    // no "(not in the EDS)", a remark that makes sense only where there is an EDS to search.
    FrameDecoder decoder(nullptr);
    decoder.set_node_eds(1, &module_eds());
    run(decoder, {
        {frame(0x481, "E0 2E 00 00 C4 09 18 01"),
         "TPDO4 from node 1: Vpp measured=12000 mV, Vref=2500 mV, Vpow=24 V, Output state=1", FrameKind::pdo, 1},
        {frame(0x485, "E0 2E 00 00 C4 09 18 01"), "TPDO4 from node 5: E0 2E 00 00 C4 09 18 01", FrameKind::pdo, 5},
        {frame(0x405, ""), "RPDO3 to node 5", FrameKind::pdo, 5},
        {frame(0x605, "40 18 10 01 00 00 00 00"), "SDO node 5 request: initiate upload 0x1018 sub 1",
         FrameKind::sdo, 5},
    });
    // A default-constructed decoder has no EDS for any node. Frames are still classified and the
    // SDO object is still given by number, but the value stays as raw bytes since its type is
    // unknown.
    FrameDecoder without_eds;
    run(without_eds, {
        {frame(0x581, "43 18 10 01 E7 05 00 00"), "SDO node 1 answer: upload 0x1018 sub 1 = E7 05 00 00",
         FrameKind::sdo, 1},
        {frame(0x181, "03 FF FF FF 04 00 00 80"), "TPDO1 from node 1: 03 FF FF FF 04 00 00 80", FrameKind::pdo, 1},
    });
}

// 0x580 and 0x700 are the bases of the SDO answer and heartbeat ranges. Node 0 is not a valid
// sender, so they count as outside the set rather than as messages of node 0. In the last row
// 0x881 keeps only its low 11 bits, 0x081, and becomes the emergency of node 1.
TEST(FrameDecoder, OtherIdentifiers) {
    FrameDecoder decoder(&module_eds());
    run(decoder, {
        {frame(0x18FF1234, "01", -1, kExtended), "29-bit identifier 0x18FF1234: not a CANopen message",
         FrameKind::other, 0},
        {frame(0x7E5, "04 01"), "LSS request: command 0x04", FrameKind::lss, 0},
        {frame(0x7E4, "44"), "LSS answer: command 0x44", FrameKind::lss, 0},
        {frame(0x7E0, "00"), "identifier 0x7E0: outside the CANopen predefined connection set", FrameKind::other, 0},
        {frame(0x580, "00"), "identifier 0x580: outside the CANopen predefined connection set", FrameKind::other, 0},
        {frame(0x700, "00"), "identifier 0x700: outside the CANopen predefined connection set", FrameKind::other, 0},
        // Received identifiers keep their low 11 bits.
        {frame(0x881, "00 00 00"), "EMCY node 1: 0x0000 error reset or no error; error register 0x00",
         FrameKind::emergency, 1},
    });
}

// The controller's error frames as the kernel's drivers send them (<linux/can/error.h>):
// each error class in the order of its bits, with what its data byte says.
TEST(FrameDecoder, ErrorFramesNameTheControllersState) {
    // The identifier is a set of class bits: 0x044 is 0x004, the controller problem, plus 0x040,
    // the bus-off. Detail bytes refine a class, and bits without a name are still printed, as in
    // 0x83, which gives both overflows and "bits 0x80". A detail byte of zero reads "unspecified",
    // unlike a missing one. The transceiver byte is read by halves: 0x74 is 4 for CANH and 7 for
    // CANL. Class 0x200 takes its counters from the last two bytes.
    const struct {
        can_frame f;
        const char *text;
    } cases[] = {
        {frame(0x044, "00 10 00 00 00 00 00 00"), "Error frame: controller problem: RX error passive; bus-off"},
        {frame(0x004, "00 28 00 00 00 00 00 00"), "Error frame: controller problem: TX error warning, TX error passive"},
        {frame(0x004, "00 40 00 00 00 00 00 00"), "Error frame: controller problem: error active again"},
        {frame(0x004, "00 83 00 00 00 00 00 00"),
         "Error frame: controller problem: RX buffer overflow, TX buffer overflow, bits 0x80"},
        {frame(0x004, "00 00 00 00 00 00 00 00"), "Error frame: controller problem: unspecified"},
        {frame(0x040, ""), "Error frame: bus-off"},
        {frame(0x004, ""), "Error frame: controller problem"},  // no detail byte: the class alone
        {frame(0x240, "00 00 00 00 00 00 FF 03"), "Error frame: bus-off; error counters: tx 255, rx 3"},
        {frame(0x088, "00 00 04 0A 00 00 00 00"),
         "Error frame: protocol violation: bit stuffing error at the data section; bus error"},
        {frame(0x088, "00 00 81 19 00 00 00 00"),
         "Error frame: protocol violation: single bit error, on transmission at the ACK slot; bus error"},
        {frame(0x008, "00 00 02 77 00 00 00 00"), "Error frame: protocol violation: frame format error at location 0x77"},
        {frame(0x002, "05 00 00 00 00 00 00 00"), "Error frame: lost arbitration at bit 5"},
        {frame(0x010, "00 00 00 00 74 00 00 00"), "Error frame: transceiver: CANH no wire, CANL short to ground"},
        {frame(0x010, "00 00 00 00 80 00 00 00"), "Error frame: transceiver: CANL short to CANH"},
        {frame(0x121, ""), "Error frame: transmit time-out; no acknowledgement on transmission; controller restarted"},
        {frame(0x000, ""), "Error frame: no error class"},
        {frame(0x10000040, ""), "Error frame: bus-off; unknown error class bits 0x10000000"},
    };
    for (const auto &c : cases) {
        DecodedFrame d;
        // Stale values on purpose: the function must reset both fields itself, since a caller may
        // reuse a result from an earlier frame.
        d.node = 9;
        d.malformed = true;
        // Called directly, without a decoder. An error frame's identifier such as 0x004 or 0x080
        // would otherwise be taken for an ordinary CANopen identifier; 0x080 is SYNC there.
        monitor::decode_error_frame(c.f, &d);
        EXPECT_STREQ(d.text, c.text);
        EXPECT_EQ(d.kind, FrameKind::error_frame) << c.text;
        EXPECT_EQ(d.node, 0) << c.text;
        EXPECT_FALSE(d.malformed) << c.text;
    }
    EXPECT_STREQ(monitor::frame_kind_name(FrameKind::error_frame), "Error frame");
}

TEST(FrameDecoder, LongTextsAreCutWithinTheBuffer) {
    // An EDS with very long names: the text stops at the buffer's end with "...".
    const std::string name(300, 'x');
    // The smallest EDS the test needs: one UNSIGNED32 object at 0x6000, whose name alone is 300
    // characters.
    const std::string eds_text =
        "[OptionalObjects]\nSupportedObjects=1\n1=0x6000\n[6000]\nParameterName=" + name +
        "\nObjectType=0x7\nDataType=0x0007\nAccessType=rw\nDefaultValue=0\n";
    // Declared before the decoder, which is given a pointer to it, so that it is destroyed after
    // the decoder.
    const monitor::Eds eds = monitor::Eds::parse(eds_text);
    FrameDecoder decoder(&eds);
    DecodedFrame d;
    decoder.decode(frame(0x601, "23 00 60 00 01 00 00 00"), kSent, &d);
    // The cut text must fill the buffer completely, leaving just the terminating zero. The next
    // check starts at the size minus 4 because the three dots are the last characters before that
    // zero.
    EXPECT_EQ(std::strlen(d.text), monitor::kDecodedTextSize - 1);
    EXPECT_EQ(std::string(d.text).substr(monitor::kDecodedTextSize - 4), "...");
}

// The decoder's text builder writes its conversions by hand: what it writes must be what
// snprintf writes for the same format and arguments, also where the text is cut at the
// end of the buffer. A case appends one piece of text after a prefix of `before`
// characters, so that it ends short of the buffer's end, just at it, or beyond.
TEST(FrameDecoder, TheTextBuilderWritesWhatSnprintfWrites) {
    const std::string label(40, 'n');
    // `add` writes the same piece twice, through the builder and through snprintf into `expected`.
    // It is a plain function pointer, so the lambdas can't capture anything and get `label` as an
    // argument. The format and arguments stand twice in each lambda and must be changed together.
    struct Piece {
        const char *name;
        void (*add)(monitor::TextOut &out, char *expected, size_t room, const std::string &label);
    };
    const Piece pieces[] = {
        {"numbers",
         [](monitor::TextOut &out, char *e, size_t room, const std::string &) {
             out.add("%u|%02X|%04X|%08X|%03X|%zu|%08llX|%d|%04d|%03u|%5u|%c|%%", 4294967295u, 0x0Au, 0xBEEFu, 0x5E7u,
                     0x7FFu, size_t(12), 0x1122334455667788ull, -42, 7, 9u, 31u, 'z');
             std::snprintf(e, room, "%u|%02X|%04X|%08X|%03X|%zu|%08llX|%d|%04d|%03u|%5u|%c|%%", 4294967295u, 0x0Au,
                           0xBEEFu, 0x5E7u, 0x7FFu, size_t(12), 0x1122334455667788ull, -42, 7, 9u, 31u, 'z');
         }},
        {"zero and negative padding",
         [](monitor::TextOut &out, char *e, size_t room, const std::string &) {
             // The last argument is the smallest int, written as a subtraction because 2147483648
             // does not fit an int. Its absolute value doesn't fit either, which is the trap for a
             // conversion that negates first. The padding cases count the sign within the width:
             // %05d of -12 is "-0012" and %3d of -5 is " -5".
             out.add("%u %02X %05d %3d %d", 0u, 0u, -12, -5, int(-2147483647 - 1));
             std::snprintf(e, room, "%u %02X %05d %3d %d", 0u, 0u, -12, -5, int(-2147483647 - 1));
         }},
        {"strings",
         [](monitor::TextOut &out, char *e, size_t room, const std::string &l) {
             out.add("%s %s=%s", ",", l.c_str(), "12000");
             std::snprintf(e, room, "%s %s=%s", ",", l.c_str(), "12000");
         }},
        {"a conversion left to vsnprintf",
         [](monitor::TextOut &out, char *e, size_t room, const std::string &l) {
             // Precision, a bare %x, a float and left alignment in one format, with literal text
             // between them. The result is "nnn abc  2.50 7   |", so the position in the buffer
             // has to stay right across several conversions.
             out.add("%.3s %x %5.2f %-4u|", l.c_str(), 0xabcu, 2.5, 7u);
             std::snprintf(e, room, "%.3s %x %5.2f %-4u|", l.c_str(), 0xabcu, 2.5, 7u);
         }},
        {"bytes",
         [](monitor::TextOut &out, char *e, size_t room, const std::string &) {
             const uint8_t data[] = {0x00, 0x01, 0x7F, 0x80, 0xAB, 0xFF, 0x10, 0x09};
             // The byte writer puts spaces between the values and none after the last, so 8 bytes
             // take 23 characters.
             out.bytes(data, sizeof data);
             std::snprintf(e, room, "00 01 7F 80 AB FF 10 09");
         }},
    };
    for (const Piece &piece : pieces) {
        // The prefixes move the same piece along the buffer. The byte piece, for example, ends at
        // lengths from 23 to 221.
        for (size_t before : {size_t(0), size_t(100), size_t(150), size_t(170), size_t(190), size_t(196), size_t(198)}) {
            SCOPED_TRACE(std::string(piece.name) + " after " + std::to_string(before));
            DecodedFrame d;
            monitor::TextOut out(d.text);
            const std::string prefix(before, 'p');
            out.add("%s", prefix.c_str());
            // Large enough for the longest piece, so the expected tail is never cut itself and
            // only `cut` below shortens the text.
            char tail[512];
            piece.add(out, tail, sizeof tail, label);
            // The plain path: the whole text at once, cut as the builder cuts it.
            const auto cut = [](std::string text) {
                // A text of the buffer size or more leaves no room for the terminating zero. The
                // first size minus 4 characters are then kept and three dots added, for a length
                // of size minus 1. A text of exactly size minus 1 still fits and stays whole.
                if (text.size() >= monitor::kDecodedTextSize)
                    text = text.substr(0, monitor::kDecodedTextSize - 4) + "...";
                return text;
            };
            EXPECT_EQ(std::string(d.text), cut(prefix + tail));
            // And on: a text that was cut takes nothing more.
            out.add(" more %u", 1u);
            // Also covers a text that fitted until now and overflows only with this addition. If
            // it held size minus 2 characters, the dots must replace the last two already written,
            // because the cut starts at size minus 4. For a text already cut, the expected value
            // stays the same as before.
            EXPECT_EQ(std::string(d.text), cut(prefix + tail + " more 1"));
        }
    }
}

}  // namespace
