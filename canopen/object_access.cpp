// Object access by index and subindex: each call checks the node, derives the SDO
// channel, runs one transfer and records the outcome in last_result and, while the
// record is open, in last_sdo_error.
#include "canopen/object_access.h"

#include "base/cia301.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_transfer.h"
#include "model/device_state.h"
#include "model/module_objects.h"

static int16_t access_object(uint8_t transfer, uint16_t index, uint8_t subindex, uint8_t *buffer,
                             uint32_t length) {
    int16_t result = SDO_NO_NODE;
    uint32_t abort_code = 0;
    if (node_id_valid((uint8_t)device_state.node_id)) {
        derive_sdo_cob_ids();
        sdo_request request{};
        request.transfer = transfer;
        request.index = index;
        request.subindex = subindex;
        request.data = buffer;
        request.length = length;
        sdo_transfer(&request);
        result = request.result;
        abort_code = request.abort_code;
    }
    record_access(index, subindex, result, abort_code);
    return result;
}

int16_t read_object(uint16_t index, uint8_t subindex, void *buffer, uint32_t length) {
    return access_object(SDO_TRANSFER_UPLOAD, index, subindex, static_cast<uint8_t *>(buffer),
                         length);
}

int16_t write_object(uint16_t index, uint8_t subindex, const void *buffer, uint32_t length) {
    // A download only reads the buffer.
    return access_object(SDO_TRANSFER_DOWNLOAD, index, subindex,
                         const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer)), length);
}

void record_access(uint16_t index, uint8_t subindex, int16_t result, uint32_t abort_code) {
    device_state.last_result = result;
    sdo_error_record &record = device_state.last_sdo_error;
    if (record.result == 0) {  // open: also a success leaves its index and subindex
        record.index = index;
        record.subindex = subindex;
        record.result = result;
        record.abort_code = abort_code;
    }
}

int16_t read_identity(node_identity *identity) {
    *identity = node_identity{};
    const int16_t result = read_object(CIA301_OBJ_DEVICE_TYPE, 0, &identity->device_type, 4);
    if (result != 0) return result;
    read_object(CIA301_OBJ_IDENTITY, 1, &identity->vendor_id, 4);
    if (device_state.last_result != 0) return device_state.last_result;
    // Product code and revision number are optional entries: their failures do not count.
    read_object(CIA301_OBJ_IDENTITY, 2, &identity->product_code, 4);
    read_object(CIA301_OBJ_IDENTITY, 3, &identity->revision_number, 4);
    device_state.last_result = 0;
    return 0;
}
