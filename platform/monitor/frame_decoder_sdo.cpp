// The decoder's SDO protocol: requests (client to server) and answers (server to
// client) of expedited, segmented and block transfers, and aborts. Segments carry no
// index: each node's transfer in progress (SdoTrack) names their object, and tells the
// frames of a block transfer's sub-block, whose byte 0 is a sequence number, from
// SDO commands.
#include <cstdio>

#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_decoding.h"

namespace monitor {

namespace {

using Mode = SdoTrack::Mode;

// Byte 0 of an abort, either side; as a sub-block segment it would have the invalid
// sequence number 0.
constexpr uint8_t kAbortByte0 = SDO_CS_ABORT << SDO_CS_SHIFT;
// Byte 0 of a sub-block segment: the sequence number 1..127, bit 7 set on the last
// segment of the transfer.
constexpr uint8_t kBlockLastSegment = 0x80;
constexpr uint8_t kBlockSequenceMask = 0x7F;
// Byte 0 of the other block transfer frames, below the command specifier.
constexpr uint8_t kBlockSubcommandMask = 0x03;  // block upload request, block download answer
enum : uint8_t { kBlockInitiate = 0, kBlockEnd = 1, kBlockAcknowledge = 2, kBlockStartUpload = 3 };
constexpr uint8_t kBlockEndFlag = 0x01;        // block download request, block upload answer: end
constexpr uint8_t kBlockSizeIndicated = 0x02;  // initiate: s
constexpr uint8_t kBlockCrc = 0x04;            // initiate: cc or sc, CRC supported
constexpr unsigned kBlockEndUnusedShift = 2;   // end: n, bytes of the last segment without data
constexpr uint8_t kBlockEndUnusedMask = 0x07;
// Initiate, expedited: n counts the bytes of 4..7 without data.
constexpr uint8_t kInitUnusedMask = 0x03;
constexpr uint8_t kSegUnusedMask = 0x07;

// "0x1018 sub 1 Vendor-ID", with "(not in the EDS)" when an EDS applies but lacks it.
void add_object(TextOut &out, uint16_t index, uint8_t sub, const ObjectEntry *e, bool eds_applies) {
    out.add("0x%04X sub %u", index, sub);
    if (e) out.add(" %s", e->label.c_str());
    else if (eds_applies) out.add(" (not in the EDS)");
}

// " = 1511 (0x000005E7) mV": the value by the entry's type, as raw bytes without one.
void add_value(TextOut &out, const ObjectEntry *e, const uint8_t *data, size_t n) {
    if (!e || (data_type_bits(e->data_type) == 0 && e->data_type != kVisibleString &&
               e->data_type != kUnicodeString)) {
        out.add(" = ");
        out.bytes(data, n);
        return;
    }
    const unsigned bits = data_type_bits(e->data_type);
    if (bits && n * 8 < bits) {
        out.add(" = ");
        out.bytes(data, n);
        out.add(" (%zu bytes for a %s)", n, data_type_name(e->data_type).c_str());
        return;
    }
    const Value v = value_from_bytes(e->data_type, data, n);
    out.add(" = %s", format_value(v).c_str());
    if (v.kind == Value::unsigned_integer && bits == 32) out.add(" (0x%08llX)", (unsigned long long)v.u);
    if (!e->unit.empty()) out.add(" %s", e->unit.c_str());
}

// One SDO frame of 8 bytes and the transfer of its node.
struct SdoFrame {
    Decoding &m;
    SdoTrack &track;
    const Eds *eds;  // nullptr when no EDS applies to the node
    const uint8_t *p = m.f.data;
    uint8_t command = sdo_command_specifier(p[0]);
    uint16_t index = le16(&p[1]);  // of initiate and abort frames
    uint8_t sub = p[3];

    const ObjectEntry *entry(uint16_t i, uint8_t s) const { return eds ? eds->find(i, s) : nullptr; }
    // The object named in this frame.
    void add_frame_object() {
        if (!m.out.muted()) add_object(m.out, index, sub, entry(index, sub), eds != nullptr);
    }
    // " (0x2411 sub 1 ...)": the object of the transfer in progress.
    void add_tracked_object() {
        if (m.out.muted()) return;
        m.out.add(" (");
        add_object(m.out, track.index, track.subindex, entry(track.index, track.subindex), eds != nullptr);
        m.out.add(")");
    }
    // A new transfer of this frame's object.
    void begin(Mode mode) { track = SdoTrack{mode, index, sub}; }
};

// A frame of a block transfer's sub-block: "block download segment 3, last of the
// transfer: 01 02 ...". After the last one the acknowledge ends the sub-blocks.
void decode_block_segment(SdoFrame &s, const char *direction, Mode after_last) {
    s.m.out.add(": block %s segment %u", direction, s.p[0] & kBlockSequenceMask);
    if (s.p[0] & kBlockLastSegment) {
        s.m.out.add(", last of the transfer");
        s.track.mode = after_last;
    }
    s.m.out.add(": ");
    s.m.out.bytes(&s.p[1], SDO_SEGMENT_BYTES);
}

void decode_abort(SdoFrame &s) {
    const uint32_t code = can_read_le32(&s.p[4]);
    s.m.out.add(": abort ");
    s.add_frame_object();
    const char *text = cia301_sdo_abort_text(code);
    s.m.out.add(": 0x%08X %s", code, text ? text : "(not a CiA 301 abort code)");
    s.track.mode = Mode::none;
}

// The value in bytes 4..7 of an expedited initiate. Without a size indicated, the
// entry's data type gives it where it fits in the four bytes.
void add_expedited_value(SdoFrame &s) {
    if (s.m.out.muted()) return;
    const ObjectEntry *e = s.entry(s.index, s.sub);
    const unsigned unused = (s.p[0] >> SDO_INIT_N_SHIFT) & kInitUnusedMask;
    size_t size = (s.p[0] & SDO_INIT_SIZE) ? 4 - unused : 4;
    const unsigned bits = e ? data_type_bits(e->data_type) : 0;
    if (!(s.p[0] & SDO_INIT_SIZE) && bits && bits <= 32) size = (bits + 7) / 8;
    add_value(s.m.out, e, &s.p[4], size);
}

// Initiate download (request) or upload (answer): the data come here (expedited) or
// in the segments that follow, whose total bytes 4..7 may give.
void decode_initiate(SdoFrame &s, const char *what, const char *bytes_follow) {
    s.m.out.add(": %s ", what);
    s.add_frame_object();
    s.begin(Mode::none);
    if (s.p[0] & SDO_INIT_EXPEDITED) return add_expedited_value(s);
    s.track.mode = Mode::segmented;
    if (s.p[0] & SDO_INIT_SIZE) s.m.out.add(", segmented, %u bytes%s", can_read_le32(&s.p[4]), bytes_follow);
    else s.m.out.add(", segmented, size not indicated");
}

// A segment with data: download segment (request) or upload segment (answer). Text
// of a VISIBLE_STRING is shown as text, anything else as bytes.
void decode_data_segment(SdoFrame &s, const char *what) {
    const unsigned count = SDO_SEGMENT_BYTES - ((s.p[0] >> SDO_SEG_N_SHIFT) & kSegUnusedMask);
    s.m.out.add(": %s, toggle %u", what, (s.p[0] & SDO_SEG_TOGGLE) ? 1u : 0u);
    s.add_tracked_object();
    s.m.out.add(", %u bytes", count);
    if (count && !s.m.out.muted()) {
        s.m.out.add(": ");
        const ObjectEntry *tracked = s.entry(s.track.index, s.track.subindex);
        if (tracked && tracked->data_type == kVisibleString)
            s.m.out.add("%s", format_value(value_from_bytes(kVisibleString, &s.p[1], count)).c_str());
        else
            s.m.out.bytes(&s.p[1], count);
    }
    if (s.p[0] & SDO_SEG_LAST) {
        s.m.out.add(", last");
        s.track.mode = Mode::none;
    }
}

// A frame that asks for or confirms a segment and carries no data.
void decode_segment_handshake(SdoFrame &s, const char *what) {
    s.m.out.add(": %s, toggle %u", what, (s.p[0] & SDO_SEG_TOGGLE) ? 1u : 0u);
    s.add_tracked_object();
}

// Initiate (bytes 4..7 the size, if indicated) or end (the CRC in bytes 1, 2) of a
// block transfer: the block download request, the block upload answer.
void decode_block_initiate_or_end(SdoFrame &s, const char *initiate, const char *end) {
    if (s.p[0] & kBlockEndFlag) {
        s.m.out.add(": %s, %u bytes unused in the last segment, CRC 0x%04X", end,
                    (s.p[0] >> kBlockEndUnusedShift) & kBlockEndUnusedMask, le16(&s.p[1]));
        s.add_tracked_object();
        s.track.mode = Mode::none;
        return;
    }
    s.m.out.add(": %s ", initiate);
    s.add_frame_object();
    if (s.p[0] & kBlockSizeIndicated) s.m.out.add(", %u bytes", can_read_le32(&s.p[4]));
    if (s.p[0] & kBlockCrc) s.m.out.add(", CRC");
    s.begin(Mode::none);
}

// "..., 127 segments a block, CRC": the other side's initiate of a block transfer.
void add_block_size(SdoFrame &s) {
    s.m.out.add(", %u segments a block%s", s.p[4], (s.p[0] & kBlockCrc) ? ", CRC" : "");
}

// The acknowledge of a sub-block: the next sub-block follows, unless the last
// segment of the transfer has been sent.
void decode_block_acknowledge(SdoFrame &s, const char *direction, Mode last, Mode more) {
    s.m.out.add(": block %s acknowledge, sequence %u, next block %u segments", direction, s.p[1], s.p[2]);
    s.track.mode = s.track.mode == last ? Mode::none : more;
}

// The client's block upload frames (command specifier 5).
void decode_block_upload_request(SdoFrame &s) {
    switch (s.p[0] & kBlockSubcommandMask) {
    case kBlockInitiate:
        s.m.out.add(": block upload initiate ");
        s.add_frame_object();
        add_block_size(s);
        s.begin(Mode::none);
        return;
    case kBlockEnd:
        s.m.out.add(": block upload end confirmed");
        s.add_tracked_object();
        s.track.mode = Mode::none;
        return;
    case kBlockAcknowledge:
        return decode_block_acknowledge(s, "upload", Mode::block_up_last, Mode::block_up);
    default:  // kBlockStartUpload
        s.m.out.add(": block upload start");
        s.add_tracked_object();
        s.track.mode = Mode::block_up;
        return;
    }
}

// The server's block download frames (command specifier 5).
void decode_block_download_answer(SdoFrame &s) {
    switch (s.p[0] & kBlockSubcommandMask) {
    case kBlockInitiate:
        s.m.out.add(": block download ready ");
        s.add_frame_object();
        add_block_size(s);
        s.begin(Mode::block_down);
        return;
    case kBlockEnd:
        s.m.out.add(": block download done");
        s.add_tracked_object();
        s.track.mode = Mode::none;
        return;
    case kBlockAcknowledge:
        return decode_block_acknowledge(s, "download", Mode::block_down_last, Mode::block_down);
    default:
        s.m.d->malformed = true;
        s.m.out.add(": unknown block download subcommand 3");
        return;
    }
}

void decode_unknown_command(SdoFrame &s) {
    s.m.d->malformed = true;
    s.m.out.add(": unknown command %u", s.command);
}

// Client to server.
void decode_request(SdoFrame &s) {
    switch (s.command) {
    case SDO_CCS_INITIATE_DOWNLOAD: return decode_initiate(s, "initiate download", "");
    case SDO_CCS_INITIATE_UPLOAD:
        s.m.out.add(": initiate upload ");
        s.add_frame_object();
        s.begin(Mode::none);
        return;
    case SDO_CCS_DOWNLOAD_SEGMENT: return decode_data_segment(s, "download segment");
    case SDO_CCS_UPLOAD_SEGMENT: return decode_segment_handshake(s, "upload segment");
    case SDO_CCS_BLOCK_UPLOAD: return decode_block_upload_request(s);
    case SDO_CCS_BLOCK_DOWNLOAD:
        return decode_block_initiate_or_end(s, "block download initiate", "block download end");
    default: return decode_unknown_command(s);
    }
}

// Server to client.
void decode_answer(SdoFrame &s) {
    switch (s.command) {
    case SDO_SCS_INITIATE_DOWNLOAD:
        s.m.out.add(": download confirmed ");
        s.add_frame_object();
        return;
    case SDO_SCS_INITIATE_UPLOAD: return decode_initiate(s, "upload", " follow");
    case SDO_SCS_UPLOAD_SEGMENT: return decode_data_segment(s, "upload segment");
    case SDO_SCS_DOWNLOAD_SEGMENT: return decode_segment_handshake(s, "download segment confirmed");
    case SDO_SCS_BLOCK_DOWNLOAD: return decode_block_download_answer(s);
    case SDO_SCS_BLOCK_UPLOAD: return decode_block_initiate_or_end(s, "block upload ready", "block upload end");
    default: return decode_unknown_command(s);
    }
}

}  // namespace

void FrameDecoder::decode_sdo(Decoding &m, SdoTrack &track) const {
    m.d->kind = FrameKind::sdo;
    m.d->node = m.node;
    const bool request = (m.id & COB_FUNCTION_MASK) == COB_SDO_TX_BASE;
    m.out.add("SDO node %u %s", m.node, request ? "request" : "answer");
    if (!request) m.remark_if_sent();
    if (m.remote) return m.malformed("remote request");
    if (m.length < 8) {
        char what[48];
        std::snprintf(what, sizeof what, "%u bytes (SDO frames carry 8)", m.length);
        return m.malformed(what);
    }
    SdoFrame s{m, track, node_eds(m.node)};
    if (request && s.track.mode == Mode::block_down && s.p[0] != kAbortByte0)
        return decode_block_segment(s, "download", Mode::block_down_last);
    if (!request && s.track.mode == Mode::block_up && s.p[0] != kAbortByte0)
        return decode_block_segment(s, "upload", Mode::block_up_last);
    if (s.command == SDO_CS_ABORT) return decode_abort(s);
    if (request) decode_request(s);
    else decode_answer(s);
}

}  // namespace monitor
