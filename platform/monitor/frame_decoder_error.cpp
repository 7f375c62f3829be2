// The decoder of the controller's error frames: the error class in the identifier and
// the details in the data bytes, as <linux/can/error.h> lays them out, named class by
// class in the order of their bits:
//   Error frame: controller problem: RX error passive; bus-off
//   Error frame: protocol violation: bit stuffing error at the data section; error counters: tx 131, rx 0
#include <linux/can/error.h>  // constants alone: it brings no struct can_frame of the kernel

#include <cstdio>

#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_decoding.h"

namespace monitor {

namespace {

struct BitName {
    uint8_t bit;
    const char *name;
};

// The set bits of a byte by name, ", " between them; `none` when no bit is set. Bits
// without a name are given in hex.
void add_bits(TextOut &out, uint8_t value, const BitName *names, size_t count, const char *none) {
    if (value == 0) {
        out.add("%s", none);
        return;
    }
    bool first = true;
    uint8_t named = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!(value & names[i].bit)) continue;
        out.add(first ? "%s" : ", %s", names[i].name);
        named = uint8_t(named | names[i].bit);
        first = false;
    }
    if (value & ~named) out.add(first ? "bits 0x%02X" : ", bits 0x%02X", unsigned(value & ~named));
}

const BitName kControllerBits[] = {
    {CAN_ERR_CRTL_RX_OVERFLOW, "RX buffer overflow"}, {CAN_ERR_CRTL_TX_OVERFLOW, "TX buffer overflow"},
    {CAN_ERR_CRTL_RX_WARNING, "RX error warning"},    {CAN_ERR_CRTL_TX_WARNING, "TX error warning"},
    {CAN_ERR_CRTL_RX_PASSIVE, "RX error passive"},    {CAN_ERR_CRTL_TX_PASSIVE, "TX error passive"},
    {CAN_ERR_CRTL_ACTIVE, "error active again"},
};

const BitName kProtocolBits[] = {
    {CAN_ERR_PROT_BIT, "single bit error"},
    {CAN_ERR_PROT_FORM, "frame format error"},
    {CAN_ERR_PROT_STUFF, "bit stuffing error"},
    {CAN_ERR_PROT_BIT0, "unable to send a dominant bit"},
    {CAN_ERR_PROT_BIT1, "unable to send a recessive bit"},
    {CAN_ERR_PROT_OVERLOAD, "bus overload"},
    {CAN_ERR_PROT_ACTIVE, "active error announcement"},
    {CAN_ERR_PROT_TX, "on transmission"},
};

const char *protocol_location(uint8_t location) {
    switch (location) {
    case CAN_ERR_PROT_LOC_SOF: return "the start of frame";
    case CAN_ERR_PROT_LOC_ID28_21: return "identifier bits 28-21";
    case CAN_ERR_PROT_LOC_ID20_18: return "identifier bits 20-18";
    case CAN_ERR_PROT_LOC_SRTR: return "the substitute RTR bit";
    case CAN_ERR_PROT_LOC_IDE: return "the identifier extension bit";
    case CAN_ERR_PROT_LOC_ID17_13: return "identifier bits 17-13";
    case CAN_ERR_PROT_LOC_ID12_05: return "identifier bits 12-5";
    case CAN_ERR_PROT_LOC_ID04_00: return "identifier bits 4-0";
    case CAN_ERR_PROT_LOC_RTR: return "the RTR bit";
    case CAN_ERR_PROT_LOC_RES1: return "reserved bit 1";
    case CAN_ERR_PROT_LOC_RES0: return "reserved bit 0";
    case CAN_ERR_PROT_LOC_DLC: return "the data length code";
    case CAN_ERR_PROT_LOC_DATA: return "the data section";
    case CAN_ERR_PROT_LOC_CRC_SEQ: return "the CRC sequence";
    case CAN_ERR_PROT_LOC_CRC_DEL: return "the CRC delimiter";
    case CAN_ERR_PROT_LOC_ACK: return "the ACK slot";
    case CAN_ERR_PROT_LOC_ACK_DEL: return "the ACK delimiter";
    case CAN_ERR_PROT_LOC_EOF: return "the end of frame";
    case CAN_ERR_PROT_LOC_INTERM: return "the intermission";
    default: return nullptr;
    }
}

// One wire of the transceiver: CANH in the low nibble, CANL in the high one (where
// CAN_ERR_TRX_CANL_SHORT_TO_CANH is 8).
const char *wire_state(uint8_t nibble, bool canl) {
    switch (nibble) {
    case 0: return nullptr;
    case 4: return "no wire";
    case 5: return "short to battery";
    case 6: return "short to VCC";
    case 7: return "short to ground";
    case 8: return canl ? "short to CANH" : "state 8";
    default: return "unknown state";
    }
}

}  // namespace

void decode_error_frame(const can_frame &frame, DecodedFrame *d) {
    *d = DecodedFrame();
    d->kind = FrameKind::error_frame;
    TextOut out(d->text);
    const uint32_t classes = frame.identifier & CAN_EXT_ID_MASK;  // the 29 bits below the error flag
    const unsigned length = frame.length > 8 ? 8 : frame.length;
    const uint8_t *p = frame.data;
    out.add("Error frame");
    const char *separator = ": ";
    const auto next = [&out, &separator](const char *name) {
        out.add("%s%s", separator, name);
        separator = "; ";
    };
    // A class whose detail byte the frame lacks is named without it.
    const auto detail = [length](unsigned byte) { return byte < length; };
    if (classes == 0) next("no error class");
    if (classes & CAN_ERR_TX_TIMEOUT) next("transmit time-out");
    if (classes & CAN_ERR_LOSTARB) {
        next("lost arbitration");
        if (detail(0) && p[0] != CAN_ERR_LOSTARB_UNSPEC) out.add(" at bit %u", p[0]);
    }
    if (classes & CAN_ERR_CRTL) {
        next("controller problem");
        if (detail(1)) {
            out.add(": ");
            add_bits(out, p[1], kControllerBits, sizeof kControllerBits / sizeof *kControllerBits, "unspecified");
        }
    }
    if (classes & CAN_ERR_PROT) {
        next("protocol violation");
        if (detail(2)) {
            out.add(": ");
            add_bits(out, p[2], kProtocolBits, sizeof kProtocolBits / sizeof *kProtocolBits, "unspecified");
        }
        if (detail(3) && p[3] != CAN_ERR_PROT_LOC_UNSPEC) {
            const char *where = protocol_location(p[3]);
            if (where) out.add(" at %s", where);
            else out.add(" at location 0x%02X", p[3]);
        }
    }
    if (classes & CAN_ERR_TRX) {
        next("transceiver");
        if (detail(4)) {
            const char *high = wire_state(uint8_t(p[4] & 0x0F), false);
            const char *low = wire_state(uint8_t(p[4] >> 4), true);
            if (!high && !low) out.add(": unspecified");
            if (high) out.add(": CANH %s", high);
            if (low) out.add("%s CANL %s", high ? "," : ":", low);
        }
    }
    if (classes & CAN_ERR_ACK) next("no acknowledgement on transmission");
    if (classes & CAN_ERR_BUSOFF) next("bus-off");
    if (classes & CAN_ERR_BUSERROR) next("bus error");
    if (classes & CAN_ERR_RESTARTED) next("controller restarted");
    if (classes & CAN_ERR_CNT) {
        next("error counters");
        if (detail(7)) out.add(": tx %u, rx %u", p[6], p[7]);
    }
    const uint32_t known = CAN_ERR_TX_TIMEOUT | CAN_ERR_LOSTARB | CAN_ERR_CRTL | CAN_ERR_PROT | CAN_ERR_TRX |
                           CAN_ERR_ACK | CAN_ERR_BUSOFF | CAN_ERR_BUSERROR | CAN_ERR_RESTARTED | CAN_ERR_CNT;
    if (classes & ~known) {
        char text[48];
        std::snprintf(text, sizeof text, "unknown error class bits 0x%08X", unsigned(classes & ~known));
        next(text);
    }
}

}  // namespace monitor
