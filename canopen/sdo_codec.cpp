// SDO frame codec and the default SDO channel of the selected node (CiA 301):
// requests go to the server on 0x600 + node-id, answers come back on 0x580 + node-id.
#include "canopen/sdo_codec.h"

#include "base/host_imports.h"
#include "base/cia301.h"
#include "canopen/tx_queue.h"
#include "model/device_state.h"

// Both start invalid; the first object access with a valid node-id makes them valid.
int32_t sdo_tx_cob_id = (int32_t)COB_ID_INVALID;
int32_t sdo_rx_cob_id = (int32_t)COB_ID_INVALID;

// Bits of a COB-ID that we keep: bit 31 (invalid), bit 29 (29-bit) and the 11-bit identifier.
static const uint32_t COB_ID_KEPT_BITS = 0xA00007FFu;

void sdo_encode(const sdo_msg *msg, uint8_t bytes[8]) {
    const uint8_t t = msg->t & 1u;
    const uint8_t e = msg->e & 1u;
    const uint8_t sc = msg->sc & 1u;
    bool segment_layout = false;

    switch (msg->cs) {
    case SDO_CCS_INITIATE_DOWNLOAD:  // ccs 1: n in bits 3..2, e, s
        bytes[0] = (uint8_t)((SDO_CCS_INITIATE_DOWNLOAD << SDO_CS_SHIFT) | (msg->n & 3u) << SDO_INIT_N_SHIFT |
                             (e ? SDO_INIT_EXPEDITED : 0u) | (sc ? SDO_INIT_SIZE : 0u));
        break;
    case SDO_CCS_DOWNLOAD_SEGMENT:  // ccs 0: t, n in bits 3..1, c
        bytes[0] = (uint8_t)((t ? SDO_SEG_TOGGLE : 0u) | (msg->n & 7u) << SDO_SEG_N_SHIFT | (sc ? SDO_SEG_LAST : 0u));
        segment_layout = true;
        break;
    case SDO_CCS_UPLOAD_SEGMENT:  // ccs 3: t only
        bytes[0] = (uint8_t)((SDO_CCS_UPLOAD_SEGMENT << SDO_CS_SHIFT) | (t ? SDO_SEG_TOGGLE : 0u));
        segment_layout = true;
        break;
    default:  // ccs 2 initiate upload, 4 abort, anything else: the specifier alone
        bytes[0] = (uint8_t)(msg->cs << SDO_CS_SHIFT);
        break;
    }

    if (segment_layout) {
        for (int i = 0; i < 7; ++i) bytes[1 + i] = msg->data[i];
    } else {
        bytes[1] = (uint8_t)(msg->index & 0xFFu);
        bytes[2] = (uint8_t)(msg->index >> 8);
        bytes[3] = msg->subindex;
        for (int i = 0; i < 4; ++i) bytes[4 + i] = msg->data[i];
    }
}

void sdo_decode(const uint8_t bytes[8], sdo_msg *msg) {
    *msg = sdo_msg{};
    msg->cs = sdo_command_specifier(bytes[0]);
    const uint8_t b0 = bytes[0];

    switch (msg->cs) {
    case SDO_SCS_INITIATE_UPLOAD:  // scs 2: n only counts when s is set
        msg->e = (b0 & SDO_INIT_EXPEDITED) ? 1u : 0u;
        msg->sc = (b0 & SDO_INIT_SIZE) ? 1u : 0u;
        if (msg->sc) msg->n = (b0 >> SDO_INIT_N_SHIFT) & 3u;
        break;
    case SDO_SCS_UPLOAD_SEGMENT:  // scs 0: t, n, c
        msg->sc = (b0 & SDO_SEG_LAST) ? 1u : 0u;
        msg->n = (b0 >> SDO_SEG_N_SHIFT) & 7u;
        msg->t = (b0 & SDO_SEG_TOGGLE) ? 1u : 0u;
        break;
    case SDO_SCS_DOWNLOAD_SEGMENT:  // scs 1: t
        msg->t = (b0 & SDO_SEG_TOGGLE) ? 1u : 0u;
        break;
    default:  // scs 3 initiate download response, 4 abort, 5..7: no flags
        break;
    }

    if (msg->cs == SDO_SCS_UPLOAD_SEGMENT || msg->cs == SDO_SCS_DOWNLOAD_SEGMENT) {
        for (int i = 0; i < 7; ++i) msg->data[i] = bytes[1 + i];
    } else {
        msg->index = (uint16_t)(bytes[1] | (bytes[2] << 8));
        msg->subindex = bytes[3];
        for (int i = 0; i < 4; ++i) msg->data[i] = bytes[4 + i];
    }
}

bool sdo_channel_valid(void) {
    return ((uint32_t)sdo_tx_cob_id & COB_ID_INVALID) == 0 &&
           ((uint32_t)sdo_rx_cob_id & COB_ID_INVALID) == 0;
}

// Builds the frame on the client-to-server identifier and queues it: 0 queued,
// -10 channel invalid (nothing sent), -50 transmit queue full.
static int16_t sdo_send_frame(const sdo_msg *msg) {
    can_frame frame;
    msg_zero(&frame);
    if (!sdo_channel_valid()) return SDO_CHANNEL_INVALID;
    frame.identifier = (uint32_t)sdo_tx_cob_id & CAN_ID_MASK;
    sdo_encode(msg, frame.data);
    frame.length = 8;  // SDO frames are always 8 bytes long
    return tx_enqueue(&frame);
}

int16_t sdo_send_request(const sdo_msg *msg) { return sdo_send_frame(msg); }

void sdo_send_abort(uint16_t index, uint8_t subindex, uint32_t abort_code) {
    sdo_msg msg{};
    msg.cs = SDO_CS_ABORT;
    msg.index = index;
    msg.subindex = subindex;
    msg.data[0] = (uint8_t)(abort_code & 0xFFu);
    msg.data[1] = (uint8_t)((abort_code >> 8) & 0xFFu);
    msg.data[2] = (uint8_t)((abort_code >> 16) & 0xFFu);
    msg.data[3] = (uint8_t)(abort_code >> 24);
    (void)sdo_send_frame(&msg);
}

bool cob_id_out_of_range(int direction, int32_t cob_id) {
    const uint32_t id = (uint32_t)cob_id & CAN_ID_MASK;
    switch (direction) {
    case SDO_DIR_CLIENT_TO_SERVER: return !cob_id_in_range(id, COB_SDO_TX_BASE);
    case SDO_DIR_SERVER_TO_CLIENT: return !cob_id_in_range(id, COB_SDO_RX_BASE);
    default: return true;
    }
}

// A valid channel is never switched straight to another valid identifier; 29-bit and
// out-of-range identifiers are refused. A refused assignment keeps the old value.
static void assign_cob_id(int32_t *cob_id, int direction, uint32_t value) {
    const bool may_change = !sdo_channel_valid() || (value & COB_ID_INVALID) != 0;
    if (!may_change) return;
    if ((value & COB_ID_EXTENDED) != 0) return;
    if (cob_id_out_of_range(direction, (int32_t)value)) return;
    *cob_id = (int32_t)(value & COB_ID_KEPT_BITS);
}

void derive_sdo_cob_ids(void) {
    const uint32_t node = (uint8_t)device_state.node_id;
    assign_cob_id(&sdo_tx_cob_id, SDO_DIR_CLIENT_TO_SERVER, (COB_SDO_TX_BASE + node) | COB_ID_INVALID);
    assign_cob_id(&sdo_rx_cob_id, SDO_DIR_SERVER_TO_CLIENT, COB_SDO_RX_BASE + node);
    assign_cob_id(&sdo_tx_cob_id, SDO_DIR_CLIENT_TO_SERVER, COB_SDO_TX_BASE + node);
}
