// Object access by index and subindex for the panel, with the record of the latest
// result and of the first failure since the status list last showed one.
#ifndef TESK_CANOPEN_OBJECT_ACCESS_H
#define TESK_CANOPEN_OBJECT_ACCESS_H

#include <stdint.h>

enum { SDO_NO_NODE = -2 };  // node_id outside 1..127; nothing sent

typedef struct node_identity {
    uint32_t device_type;      // 0x1000 sub 0
    uint32_t vendor_id;        // 0x1018 sub 1
    uint32_t product_code;     // 0x1018 sub 2
    uint32_t revision_number;  // 0x1018 sub 3
} node_identity;

int16_t read_object(uint16_t index, uint8_t subindex, void *buffer, uint32_t length);
int16_t write_object(uint16_t index, uint8_t subindex, const void *buffer, uint32_t length);
int16_t read_identity(node_identity *identity);
void record_access(uint16_t index, uint8_t subindex, int16_t result, uint32_t abort_code);

#endif
