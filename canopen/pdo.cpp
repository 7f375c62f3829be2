// TPDO decoding and RPDO frames. TPDO1 carries two groups of channel and 24-bit raw
// value, TPDO2 a float value and its channel, TPDO3 the two mezzanine temperatures,
// TPDO4 Vpp, Vref, Vpow and the state of the HV output.
#include "canopen/pdo.h"

#include <string.h>

#include "base/host_imports.h"
#include "base/cia301.h"
#include "canopen/tx_queue.h"
#include "model/device_state.h"

// Lengths the module's TPDOs need.
static const uint8_t TPDO1_LENGTH = 8;  // two groups of channel + 24-bit raw value
static const uint8_t TPDO2_LENGTH = 5;  // float value + channel
static const uint8_t TPDO3_LENGTH = 8;  // two 32-bit temperatures
static const uint8_t TPDO4_LENGTH = 8;  // Vpp, Vref, Vpow, output state

static void raise_flag(uint8_t *flag) {
    if (*flag == DATA_SHOWN) *flag = DATA_NEW;  // 255 (display blocked) stays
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

typedef struct tpdo_decoder {
    uint8_t length;
    void (*decode)(const can_frame *frame);
} tpdo_decoder;

static const tpdo_decoder tpdo_decoders[4] = {
    {TPDO1_LENGTH, on_tpdo1},
    {TPDO2_LENGTH, on_tpdo2},
    {TPDO3_LENGTH, on_tpdo3},
    {TPDO4_LENGTH, on_tpdo4},
};

void tpdo_received(int number, const can_frame *frame) {
    if (number < 1 || number > 4) return;
    const tpdo_decoder &decoder = tpdo_decoders[number - 1];
    if (frame->length < decoder.length) {
        device_state.rx_status = RX_PDO_TOO_SHORT;
        return;
    }
    decoder.decode(frame);
}

// RPDOs go to the selected node whatever its state; the caller reports a node that
// is not operational.
static void send_rpdo(uint32_t base, const uint8_t *data, uint8_t length) {
    can_frame frame;
    msg_zero(&frame);
    frame.identifier = base + device_state.node_id;
    for (uint8_t k = 0; k < length; ++k) frame.data[k] = data[k];
    frame.length = length;
    tx_enqueue(&frame);
}

void rpdo_send_output(uint8_t on) { send_rpdo(COB_RPDO1_BASE, &on, 1); }

void rpdo_send_vpp(int32_t millivolts) {
    const uint32_t bits = (uint32_t)millivolts;
    const uint8_t data[4] = {(uint8_t)(bits & 0xFF), (uint8_t)((bits >> 8) & 0xFF),
                             (uint8_t)((bits >> 16) & 0xFF), (uint8_t)(bits >> 24)};
    send_rpdo(COB_RPDO2_BASE, data, 4);
}
