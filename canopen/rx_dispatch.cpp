// Receive dispatch: frames from the host are cleaned up and routed by COB-ID. The
// selected node's emergency, TPDO1..4 and heartbeat (or boot-up) messages go into the
// device state; answers on the SDO server-to-client identifier go to the SDO slot.
#include "canopen/rx_dispatch.h"

#include <string.h>

#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "panel/device_state.h"

// Predefined connection set (CiA 301): function code base, node-id 1..127 added.
static const uint32_t EMCY_BASE = 0x080;
static const uint32_t TPDO1_BASE = 0x180;
static const uint32_t TPDO2_BASE = 0x280;
static const uint32_t TPDO3_BASE = 0x380;
static const uint32_t TPDO4_BASE = 0x480;
static const uint32_t SDO_ANSWER_BASE = 0x580;
static const uint32_t HEARTBEAT_BASE = 0x700;  // NMT error control: heartbeat and boot-up

static const uint8_t REJECTED_FLAGS = CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED;
static const uint8_t MAX_LENGTH = 8;
static const uint32_t CAN_ID_MASK = 0x7FF;

// Lengths the module's TPDOs need.
static const uint8_t TPDO1_LENGTH = 8;  // two groups of channel + 24-bit raw value
static const uint8_t TPDO2_LENGTH = 5;  // float value + channel
static const uint8_t TPDO3_LENGTH = 8;  // two 32-bit temperatures
static const uint8_t TPDO4_LENGTH = 8;  // Vpp, Vref, Vpow, output state

static bool channel_valid(uint8_t channel) { return channel >= 1 && channel <= CHANNELS; }

static void raise_flag(uint8_t *flag) {
    if (*flag == DATA_SHOWN) *flag = DATA_NEW;  // 255 (display blocked) stays
}

// The identifier lies in base + 1 .. base + 0x7F, both included.
static bool in_range(uint32_t identifier, uint32_t base) {
    return identifier >= base + 1 && identifier <= base + 0x7F;
}

static bool from_selected_node(uint32_t identifier, uint32_t base) {
    return identifier - base == (uint32_t)(uint8_t)device_state.node_id;
}

static void on_emergency(const can_frame *frame) {
    device_state.rx_status = RX_EMERGENCY;
    device_state.emcy_code = (uint16_t)(frame->data[0] | (frame->data[1] << 8));
    device_state.emcy_error_register = frame->data[2];
}

static void on_tpdo1(const can_frame *frame) {
    bool stored = false;
    for (int group = 0; group < 2; ++group) {
        const uint8_t *bytes = &frame->data[group * 4];
        if (!channel_valid(bytes[0])) continue;
        uint32_t raw = (uint32_t)bytes[1] | ((uint32_t)bytes[2] << 8) | ((uint32_t)bytes[3] << 16);
        if (raw & 0x800000u) raw |= 0xFF000000u;  // 24-bit sign
        channel_entry *entry = channel_entry_of(bytes[0]);
        entry->raw = (int32_t)raw;
        entry->source = CHANNEL_RAW;
        stored = true;
    }
    if (stored) raise_flag(&device_state.new_channel_data);
}

static void on_tpdo2(const can_frame *frame) {
    const uint8_t channel = frame->data[4];
    if (!channel_valid(channel)) return;
    const uint32_t bits = can_read_le32(frame->data);
    float value;
    memcpy(&value, &bits, sizeof value);
    channel_entry *entry = channel_entry_of(channel);
    entry->value = value;
    entry->source = CHANNEL_VALUE;
    raise_flag(&device_state.new_channel_data);
}

static void on_tpdo3(const can_frame *frame) {
    device_state.tpdo3_word0 = (int32_t)can_read_le32(&frame->data[0]);
    device_state.tpdo3_word1 = (int32_t)can_read_le32(&frame->data[4]);
    raise_flag(&device_state.new_tpdo3);
}

static void on_tpdo4(const can_frame *frame) {
    device_state.tpdo4_dword = (int32_t)can_read_le32(&frame->data[0]);
    device_state.tpdo4_word = (int16_t)(uint16_t)(frame->data[4] | (frame->data[5] << 8));
    device_state.tpdo4_byte6 = (int8_t)frame->data[6];
    device_state.tpdo4_byte7 = frame->data[7];
    raise_flag(&device_state.new_tpdo4);
}

static void on_heartbeat(const can_frame *frame) {
    device_state.nmt_state = frame->data[0] & 0x7F;  // bit 7 is the toggle of node guarding
    if (device_state.heartbeat_period_ms != 0) {
        device_state.heartbeat_ticks = heartbeat_reload_ticks(device_state.heartbeat_period_ms);
    }
}

// A TPDO of the selected node: handled when long enough, otherwise only reported.
static void on_tpdo(const can_frame *frame, uint8_t needed, void (*handle)(const can_frame *)) {
    if (frame->length < needed) {
        device_state.rx_status = RX_PDO_TOO_SHORT;
        return;
    }
    handle(frame);
}

void dispatch_frame(can_frame *frame) {
    const uint32_t id = frame->identifier;

    if (in_range(id, EMCY_BASE)) {
        if (from_selected_node(id, EMCY_BASE)) on_emergency(frame);
    } else if (in_range(id, TPDO1_BASE)) {
        if (from_selected_node(id, TPDO1_BASE)) on_tpdo(frame, TPDO1_LENGTH, on_tpdo1);
    } else if (in_range(id, TPDO2_BASE)) {
        if (from_selected_node(id, TPDO2_BASE)) on_tpdo(frame, TPDO2_LENGTH, on_tpdo2);
    } else if (in_range(id, TPDO3_BASE)) {
        if (from_selected_node(id, TPDO3_BASE)) on_tpdo(frame, TPDO3_LENGTH, on_tpdo3);
    } else if (in_range(id, TPDO4_BASE)) {
        if (from_selected_node(id, TPDO4_BASE)) on_tpdo(frame, TPDO4_LENGTH, on_tpdo4);
    } else if (in_range(id, HEARTBEAT_BASE)) {
        if (from_selected_node(id, HEARTBEAT_BASE)) on_heartbeat(frame);
    } else if (in_range(id, SDO_ANSWER_BASE)) {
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
