// The CANopen decoder of the bus view: from a CAN frame (and the module's EDS, for
// object names, value types and PDO mappings) to the kind of message, its node and a
// line of text, as an engineer reads a CiA 301 trace:
//   NMT Start remote node: node 5            NMT Reset node: all nodes
//   SYNC                                      TIME 2026-12-18 17:23:11.123
//   Boot-up node 5                            Heartbeat node 5: Operational
//   EMCY node 1: 0x3380 voltage: output voltage; error register 0x05 (generic, voltage); data 80 A9 03 00 00
//   SDO node 1 request: initiate upload 0x1018 sub 1 Vendor-ID
//   SDO node 1 answer: upload 0x1018 sub 1 Vendor-ID = 1511 (0x000005E7)
//   SDO node 1 answer: abort 0x2411 sub 65 (not in the EDS): 0x06090011 Sub-index does not exist
//   TPDO4 from node 1: Vpp measured=12000 mV, Vref=2500 mV, Vpow=24 V, Output state=1
// Objects are named by their ParameterName without the unit; values carry the unit.
//
// The decoder keeps a little state per node, so that the segments of a segmented or
// block SDO transfer, which carry no index, are named after the transfer's object and
// block sub-block frames are told from SDO commands. Frames must come in bus order.
//
// Malformed frames (an SDO frame shorter than 8 bytes, a heartbeat without its state
// byte, a PDO shorter than its mapping ...) are decoded to a text that says what is
// wrong, with `malformed` set; no input makes the decoder fail.
#ifndef TESK_PLATFORM_MONITOR_FRAME_DECODER_H
#define TESK_PLATFORM_MONITOR_FRAME_DECODER_H

#include <cstddef>
#include <cstdint>

#include "base/can_frame.h"
#include "base/cia301.h"  // the CiA 301 texts: cia301_nmt_state_name() ...
#include "platform/monitor/eds.h"

namespace monitor {

// Who put the frame on the bus: this host (and the plug-in in it), or someone else.
enum class Direction : uint8_t { received = 0, sent = 1 };

// The kinds of message the bus view filters by.
enum class FrameKind : uint8_t {
    nmt,        // NMT node control, 0x000
    sync,       // 0x080
    time,       // 0x100
    emergency,  // 0x081..0x0FF
    boot_up,    // 0x701..0x77F with state 0
    heartbeat,  // 0x701..0x77F with a state other than 0, and node guarding
    sdo,        // 0x581..0x5FF answers, 0x601..0x67F requests
    pdo,        // 0x181..0x57F
    lss,        // 0x7E4, 0x7E5
    other,      // any other identifier, 29-bit frames
    error_frame,  // the controller's error frame (no frame on the bus: its report of the bus)
};
constexpr unsigned kFrameKindCount = 11;
// "NMT", "SYNC", "TIME", "EMCY", "Boot-up", "Heartbeat", "SDO", "PDO", "LSS", "Other",
// "Error frame".
const char *frame_kind_name(FrameKind kind);

// Room for the decoded text, with its terminating NUL; a longer text ends in "...".
constexpr size_t kDecodedTextSize = 200;

struct DecodedFrame {
    FrameKind kind = FrameKind::other;
    uint8_t node = 0;        // the node the message is from or for; 0 for none or all nodes
    bool malformed = false;
    char text[kDecodedTextSize] = {};
};

// What the decoder remembers of one node's SDO transfer: the object that its segments,
// which carry no index, belong to, and whether block sub-block frames are on the bus.
struct SdoTrack {
    enum class Mode : uint8_t { none, segmented, block_down, block_down_last, block_up, block_up_last };
    Mode mode = Mode::none;
    uint16_t index = 0;
    uint8_t subindex = 0;
};

// A controller error frame (the identifier its error class, without the error flag; the
// data the controller's), named by its error classes and their detail bytes as
// <linux/can/error.h> lays them out (frame_decoder_error.cpp), kind error_frame, node 0:
//   Error frame: controller problem: RX error passive; bus-off
void decode_error_frame(const can_frame &frame, DecodedFrame *out);

struct Decoding;  // one frame being decoded (frame_decoding.h)

class FrameDecoder {
public:
    // Decodes the SDO objects and PDOs of every node 1..127 with `eds`, until
    // set_node_eds() says otherwise. eds may be nullptr: objects are then shown by index,
    // PDOs by their number and bytes (CiA 301 alone). An EDS must outlive the decoder
    // (or be replaced first).
    explicit FrameDecoder(const Eds *eds = nullptr);
    // The EDS of one node (1..127), nullptr for none; other node-ids are ignored.
    void set_node_eds(uint8_t node, const Eds *eds) {
        if (node >= 1 && node <= 127) node_eds_[node] = eds;
    }
    const Eds *node_eds(uint8_t node) const { return node <= 127 ? node_eds_[node] : nullptr; }
    // Forgets the SDO transfers in progress (after the view was cleared, for instance).
    void reset();

    void decode(const can_frame &frame, Direction direction, DecodedFrame *out);
    // As decode(), with *track standing for the SDO transfer of the frame's node; the
    // decoder's own transfers are neither read nor changed. With out nullptr no text is
    // made and only *track follows an SDO frame. The frame history decodes a row so,
    // after the node's SDO frames before it, without a decoder of its own.
    void decode_with(const can_frame &frame, Direction direction, SdoTrack *track, DecodedFrame *out) const;

private:
    // The services that need the EDS or the transfers in progress; the others are
    // plain functions of frame_decoder.cpp.
    void decode_pdo(Decoding &m) const;
    void decode_sdo(Decoding &m, SdoTrack &track) const;  // frame_decoder_sdo.cpp

    const Eds *node_eds_[128] = {};  // by node-id; [0] stays null
    SdoTrack sdo_[128];
};

}  // namespace monitor

#endif
