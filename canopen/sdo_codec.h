// SDO messages in decoded form, their 8-byte encoding, and the default SDO channel of
// the selected node (client-to-server 0x600 + node-id, server-to-client 0x580 + node-id).
#ifndef TESK_CANOPEN_SDO_CODEC_H
#define TESK_CANOPEN_SDO_CODEC_H

#include <stdint.h>

// Command specifiers (bits 7..5 of byte 0).
enum {
    SDO_CS_DOWNLOAD_SEGMENT = 0,   // client: download segment request;  server: upload segment response
    SDO_CS_INITIATE_DOWNLOAD = 1,  // client: initiate download request; server: download segment response
    SDO_CS_INITIATE_UPLOAD = 2,    // client: initiate upload request;   server: initiate upload response
    SDO_CS_UPLOAD_SEGMENT = 3,     // client: upload segment request;    server: initiate download response
    SDO_CS_ABORT = 4,              // abort transfer, either way
};

// Answers the client waits for, by the command specifier the server uses.
enum {
    SDO_ANSWER_UPLOAD_SEGMENT = 0,
    SDO_ANSWER_DOWNLOAD_SEGMENT = 1,
    SDO_ANSWER_INITIATE_UPLOAD = 2,
    SDO_ANSWER_INITIATE_DOWNLOAD = 3,
};

// Abort codes that the client sends.
#define SDO_ABORT_TOGGLE 0x05030000u          // toggle bit not alternated
#define SDO_ABORT_TIMEOUT 0x05040000u         // SDO protocol timed out
#define SDO_ABORT_BAD_COMMAND 0x05040001u     // command specifier not valid or unknown
#define SDO_ABORT_LENGTH_MISMATCH 0x06070010u // data type / length of service parameter does not match
#define SDO_ABORT_LENGTH_HIGH 0x06070012u     // data type / length of service parameter too high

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
