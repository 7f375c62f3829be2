// SDO messages in decoded form, their 8-byte encoding, and the default SDO channel of
// the selected node (client-to-server 0x600 + node-id, server-to-client 0x580 + node-id).
#ifndef TESK_CANOPEN_SDO_CODEC_H
#define TESK_CANOPEN_SDO_CODEC_H

#include <stdint.h>

#include "base/cia301.h"  // command specifiers and abort codes

#define COB_ID_INVALID 0x80000000u  // bit 31: channel not valid
#define COB_ID_EXTENDED 0x20000000u // bit 29: 29-bit identifier, never accepted

enum { SDO_DIR_CLIENT_TO_SERVER = 1, SDO_DIR_SERVER_TO_CLIENT = 2 };
enum { SDO_CHANNEL_INVALID = -10 };

typedef struct sdo_msg {
    uint8_t cs;        // command specifier 0..7
    uint16_t index;
    uint8_t subindex;
    uint8_t n;         // bytes without data at the end of the data area
    uint8_t sc;        // s (size indicated) in initiate messages, c (last segment) in segments
    uint8_t e;         // expedited
    uint8_t t;         // toggle of segment messages
    uint8_t data[7];   // initiate/abort: bytes 0..3 = frame bytes 4..7; segments: frame bytes 1..7
} sdo_msg;

extern int32_t sdo_tx_cob_id;  // client to server; bit 31 set = invalid
extern int32_t sdo_rx_cob_id;  // server to client; bit 31 set = invalid

void sdo_encode(const sdo_msg *msg, uint8_t bytes[8]);
void sdo_decode(const uint8_t bytes[8], sdo_msg *msg);
// 0 queued, -10 channel invalid (nothing sent), -50 transmit queue full.
int16_t sdo_send_request(const sdo_msg *msg);
void sdo_send_abort(uint16_t index, uint8_t subindex, uint32_t abort_code);
void derive_sdo_cob_ids(void);
// The channel is valid when bit 31 is clear in both COB-IDs; nothing goes or comes otherwise.
bool sdo_channel_valid(void);
bool cob_id_out_of_range(int direction, int32_t cob_id);

#endif
