// The plug-in's model of the one node it works with: which node, the NMT state last
// seen, the heartbeat watchdog's period and count, the values its PDOs and the
// read-out deliver, and the status codes that the status list shows. Plain data: the
// CANopen services fill it, the panel shows it.
#ifndef TESK_MODEL_DEVICE_STATE_H
#define TESK_MODEL_DEVICE_STATE_H

#include <stdint.h>

#include "base/cia301.h"

enum {
    CHANNELS = 64,
    PANEL_ROWS = 16,
};

// Besides the NMT states the node reports (base/cia301.h), the panel's own two.
enum {
    NMT_STATE_UNKNOWN = 254,  // no state seen yet
    NMT_STATE_LOST = 255,     // heartbeat watchdog ran out
};

// What happened to the node since the last refresh, for the panel to act on: its
// heartbeat stopped, or it sent a boot-up message while it was checked (it reset
// itself). Either way nothing shown from it is current any more.
enum { NODE_EVENT_LOST = 1, NODE_EVENT_REBOOTED = 2 };

// New-data flags.
enum { DATA_SHOWN = 0, DATA_NEW = 1, DATA_BLOCKED = 255 };

// Channel source: which field of a channel entry is new and to be shown.
enum { CHANNEL_NOTHING_NEW = 0, CHANNEL_RAW = 1, CHANNEL_VALUE = 2 };

// Node-level errors.
enum {
    NODE_NO_BOOTUP = -210,
    NODE_BAD_IDENTITY = -211,
    NODE_NOT_OPERATIONAL = -213,
};

typedef struct channel_entry {
    int32_t raw;     // raw value from TPDO1 or the read-out
    float value;     // calibrated value from TPDO2 or the read-out
    uint8_t source;  // CHANNEL_NOTHING_NEW, CHANNEL_RAW or CHANNEL_VALUE
} channel_entry;

typedef struct sdo_error_record {
    uint16_t index;
    uint8_t subindex;
    int16_t result;       // 0: no failure recorded, the record is open
    uint32_t abort_code;  // the server's abort code when result is -20
} sdo_error_record;

typedef struct device_state_record {
    // Node and NMT
    uint8_t node_id;              // valid when 1 to 127; 0 = none
    uint8_t nmt_state;
    uint16_t heartbeat_period_ms; // 0 = watchdog off
    int32_t heartbeat_ticks;      // ticks left before the node counts as lost
    uint8_t device_verified;
    uint8_t find_mode;            // 1: the next bring-up resets the node
    int16_t host_lock_depth;
    uint8_t selected_node_id;     // kept in the host's session as "ps_nodesel"
    uint8_t node_events;          // NODE_EVENT_* bits, taken by the refresh

    // Received values
    channel_entry channel_table[CHANNELS];  // entry c - 1 holds channel c
    uint8_t new_channel_data;
    int32_t tpdo3_word0;   // mezzanine temperature 1
    int32_t tpdo3_word1;   // mezzanine temperature 2
    uint8_t new_tpdo3;
    int32_t tpdo4_dword;   // Vpp, mV
    int16_t tpdo4_word;    // Vref, mV
    int8_t tpdo4_byte6;    // Vpow, V
    uint8_t tpdo4_byte7;   // state of the HV output: 0 off, 1 on, 2 stopped
    uint8_t new_tpdo4;
    uint16_t emcy_code;
    uint8_t emcy_error_register;

    // Status codes
    int16_t rx_status;
    int16_t node_status;
    int16_t tx_status;
    int16_t last_result;
    sdo_error_record last_sdo_error;

    // Panel bookkeeping kept with the model
    uint8_t row_dac[PANEL_ROWS];  // channel shown in each panel row, 0 = empty row
    uint8_t tpdo_enabled;
    uint8_t shown_nmt_state;
    int32_t refresh_countdown;
    uint8_t shown_output_state;
} device_state_record;

extern device_state_record device_state;

// The channel_table entry of channel c (1 to 64).
static inline channel_entry *channel_entry_of(int channel) {
    return &device_state.channel_table[channel - 1];
}

// A channel number names one of the module's channels only when it is 1 to 64.
static inline bool channel_valid(uint8_t channel) { return channel >= 1 && channel <= CHANNELS; }

// A node-id names a node only when it is 1 to 127.
static inline bool node_id_valid(uint8_t node) { return node >= 1 && node <= 127; }

// The state after a reset of the plug-in: node 1 selected, no status code, no
// failure recorded, the NMT state unknown.
void device_state_reset(void);

#endif
