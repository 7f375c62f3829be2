// SDO transfers: one object entry of any length uploaded or downloaded, expedited or
// segmented, as a sequence of exchanges of the slot.
#ifndef TESK_CANOPEN_SDO_TRANSFER_H
#define TESK_CANOPEN_SDO_TRANSFER_H

#include <stdint.h>

enum {
    SDO_TRANSFER_DOWNLOAD = 0,            // caller: below 10 means download
    SDO_TRANSFER_EXPEDITED_DOWNLOAD = 1,
    SDO_TRANSFER_SEGMENTED_DOWNLOAD = 2,
    SDO_TRANSFER_UPLOAD = 10,             // caller: 10 or more means upload
    SDO_TRANSFER_EXPEDITED_UPLOAD = 11,
    SDO_TRANSFER_SEGMENTED_UPLOAD = 12,
};

enum {
    SDO_NO_BUFFER = -1,      // no buffer or zero length; nothing sent
    SDO_WRONG_OBJECT = -30,  // the answer named another index or subindex
    SDO_TOO_LARGE = -33,     // the object is larger than the buffer
    SDO_TOGGLE_ERROR = -39,  // toggle bit error in a segment answer
};

typedef struct sdo_request {
    uint8_t transfer;     // kind of transfer, see above
    uint32_t length;      // download: bytes to write; upload: capacity in, bytes stored out
    uint8_t *data;        // the caller's buffer
    uint16_t index;
    uint8_t subindex;
    int16_t result;       // result code, 0 on success
    uint32_t abort_code;  // the server's abort code when result is -20
} sdo_request;

void sdo_transfer(sdo_request *request);
void sdo_initiate_download(sdo_request *request);
void sdo_download_segments(sdo_request *request);
void sdo_initiate_upload(sdo_request *request);
void sdo_upload_segments(sdo_request *request);

#endif
