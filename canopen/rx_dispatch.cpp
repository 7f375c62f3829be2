// Receive dispatch: frames from the host are cleaned up and routed by COB-ID. The
// selected node's emergency, TPDO1..4 and heartbeat (or boot-up) messages go to their
// consumers, which keep them in the device state; answers on the SDO
// server-to-client identifier go to the SDO slot.
#include "canopen/rx_dispatch.h"

#include "base/cia301.h"
#include "canopen/emergency.h"
#include "canopen/heartbeat.h"
#include "canopen/pdo.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "model/device_state.h"

static const uint8_t REJECTED_FLAGS = CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED;
static const uint8_t MAX_LENGTH = 8;

static bool from_selected_node(uint32_t identifier, uint32_t base) {
    return identifier - base == (uint32_t)(uint8_t)device_state.node_id;
}

void dispatch_frame(can_frame *frame) {
    const uint32_t id = frame->identifier;

    if (cob_id_in_range(id, COB_EMCY_BASE)) {
        if (from_selected_node(id, COB_EMCY_BASE)) emergency_received(frame);
    } else if (cob_id_in_range(id, COB_TPDO1_BASE)) {
        if (from_selected_node(id, COB_TPDO1_BASE)) tpdo_received(1, frame);
    } else if (cob_id_in_range(id, COB_TPDO2_BASE)) {
        if (from_selected_node(id, COB_TPDO2_BASE)) tpdo_received(2, frame);
    } else if (cob_id_in_range(id, COB_TPDO3_BASE)) {
        if (from_selected_node(id, COB_TPDO3_BASE)) tpdo_received(3, frame);
    } else if (cob_id_in_range(id, COB_TPDO4_BASE)) {
        if (from_selected_node(id, COB_TPDO4_BASE)) tpdo_received(4, frame);
    } else if (cob_id_in_range(id, COB_HEARTBEAT_BASE)) {
        if (from_selected_node(id, COB_HEARTBEAT_BASE)) heartbeat_received(frame);
    } else if (cob_id_in_range(id, COB_SDO_RX_BASE)) {
        // The node is carried by the SDO channel, not tested against node_id.
        if (sdo_channel_valid() && id == ((uint32_t)sdo_rx_cob_id & CAN_ID_MASK)) sdo_on_answer(frame);
    }
}

void receive_frames(can_frame *frames, int count) {
    if (count <= 0 || frames == nullptr) return;
    for (int i = 0; i < count; ++i) {
        can_frame *frame = &frames[i];
        if (frame->flags & REJECTED_FLAGS) continue;
        if (frame->length > MAX_LENGTH) frame->length = MAX_LENGTH;
        frame->identifier &= CAN_ID_MASK;
        dispatch_frame(frame);
    }
}
