// Identifiers of the predefined connection set (CiA 301): a function code base, to
// which a node-id 1 to 127 is added, and the mask of an 11-bit identifier.
#ifndef TESK_CANOPEN_COB_ID_H
#define TESK_CANOPEN_COB_ID_H

#include <stdint.h>

enum : uint32_t {
    COB_NMT = 0x000,        // NMT module control, no node-id added
    COB_EMCY_BASE = 0x080,  // emergency
    COB_TPDO1_BASE = 0x180,
    COB_RPDO1_BASE = 0x200,
    COB_TPDO2_BASE = 0x280,
    COB_RPDO2_BASE = 0x300,
    COB_TPDO3_BASE = 0x380,
    COB_TPDO4_BASE = 0x480,
    COB_SDO_RX_BASE = 0x580,     // SDO server to client (answer)
    COB_SDO_TX_BASE = 0x600,     // SDO client to server (request)
    COB_HEARTBEAT_BASE = 0x700,  // NMT error control: heartbeat and boot-up
};

static const uint32_t CAN_ID_MASK = 0x7FFu;  // the 11 bits of a standard identifier

// The identifier lies in base + 1 .. base + 0x7F, both included: one of node-ids 1 to 127.
static inline bool cob_id_in_range(uint32_t identifier, uint32_t base) {
    return identifier >= base + 1 && identifier <= base + 0x7F;
}

#endif
