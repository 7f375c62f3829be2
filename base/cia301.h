// The CiA 301 vocabulary that every side shares: the function codes of the predefined
// connection set, NMT commands and states, SDO command specifiers and abort codes,
// emergency error code classes and the error register's bits. The plug-in's services,
// the bus monitor, the simulated module and the fuzzers all name the protocol through
// this one header; its texts are in cia301_texts.c (library tesk_cia301), which the
// plug-in does not need. C-compatible: plain enums, macros and static inline functions.
#ifndef TESK_BASE_CIA301_H
#define TESK_BASE_CIA301_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Function codes of the predefined connection set: a base, to which a node-id 1 to
// 127 is added where the object belongs to one node.
enum {
    COB_NMT = 0x000,        // NMT module control, no node-id added
    COB_SYNC = 0x080,       // SYNC, no node-id added
    COB_EMCY_BASE = 0x080,  // emergency: 0x081 to 0x0FF
    COB_TIME = 0x100,       // TIME stamp, no node-id added
    COB_TPDO1_BASE = 0x180,
    COB_RPDO1_BASE = 0x200,
    COB_TPDO2_BASE = 0x280,
    COB_RPDO2_BASE = 0x300,
    COB_TPDO3_BASE = 0x380,
    COB_RPDO3_BASE = 0x400,
    COB_TPDO4_BASE = 0x480,
    COB_RPDO4_BASE = 0x500,
    COB_SDO_RX_BASE = 0x580,     // SDO server to client (answer)
    COB_SDO_TX_BASE = 0x600,     // SDO client to server (request)
    COB_HEARTBEAT_BASE = 0x700,  // NMT error control: heartbeat and boot-up
    COB_LSS_FROM_SLAVE = 0x7E4,  // CiA 305 layer setting services
    COB_LSS_FROM_MASTER = 0x7E5,
};

#define CAN_ID_MASK 0x7FFu       // the 11 bits of a standard identifier
#define CAN_EXT_ID_MASK 0x1FFFFFFFu  // the 29 bits of an extended identifier
#define COB_NODE_MASK 0x7Fu      // the node-id in the low 7 bits of an identifier
#define COB_FUNCTION_MASK 0x780u // the function code in the high 4 bits

// The identifier lies in base + 1 .. base + 0x7F, both included: one of node-ids 1 to 127.
static inline bool cob_id_in_range(uint32_t identifier, uint32_t base) {
    return identifier >= base + 1 && identifier <= base + 0x7F;
}

// NMT module control commands: byte 0 of a frame on COB_NMT, byte 1 the node-id (0 all).
enum {
    NMT_START_REMOTE_NODE = 0x01,
    NMT_STOP_REMOTE_NODE = 0x02,
    NMT_ENTER_PRE_OPERATIONAL = 0x80,
    NMT_RESET_NODE = 0x81,
    NMT_RESET_COMMUNICATION = 0x82,
};

// NMT states as a heartbeat reports them (byte 0, low 7 bits); boot-up is state 0.
enum {
    NMT_STATE_BOOTUP = 0,
    NMT_STATE_STOPPED = 4,
    NMT_STATE_OPERATIONAL = 5,
    NMT_STATE_PRE_OPERATIONAL = 127,
};
#define NMT_STATE_MASK 0x7Fu     // the toggle bit 7 is for node guarding
#define NMT_ALL_NODES 0x00u      // byte 1 of an NMT command addressed to every node

// SDO command specifiers (bits 7..5 of byte 0). A client sends the CCS, a server
// answers with the SCS; abort is the same both ways.
enum {
    SDO_CCS_DOWNLOAD_SEGMENT = 0,
    SDO_CCS_INITIATE_DOWNLOAD = 1,
    SDO_CCS_INITIATE_UPLOAD = 2,
    SDO_CCS_UPLOAD_SEGMENT = 3,
    SDO_CS_ABORT = 4,
    SDO_CCS_BLOCK_UPLOAD = 5,
    SDO_CCS_BLOCK_DOWNLOAD = 6,
};
enum {
    SDO_SCS_UPLOAD_SEGMENT = 0,
    SDO_SCS_DOWNLOAD_SEGMENT = 1,
    SDO_SCS_INITIATE_UPLOAD = 2,
    SDO_SCS_INITIATE_DOWNLOAD = 3,
    SDO_SCS_BLOCK_DOWNLOAD = 5,
    SDO_SCS_BLOCK_UPLOAD = 6,
};
#define SDO_CS_SHIFT 5
// Bits of byte 0 below the command specifier.
#define SDO_INIT_SIZE 0x01u      // initiate: s, the size is indicated
#define SDO_INIT_EXPEDITED 0x02u // initiate: e, the data are in this frame
#define SDO_INIT_N_SHIFT 2       // initiate, expedited: n, bytes 4 + n .. 7 hold no data
#define SDO_SEG_LAST 0x01u       // segment: c, no more segments follow
#define SDO_SEG_N_SHIFT 1        // segment: n, bytes 8 - n .. 7 hold no data
#define SDO_SEG_TOGGLE 0x10u     // segment: t, alternates from 0
#define SDO_SEGMENT_BYTES 7      // data bytes of one segment

static inline uint8_t sdo_command_specifier(uint8_t byte0) { return (uint8_t)(byte0 >> SDO_CS_SHIFT); }

// Communication profile objects that every CiA 301 device has.
enum {
    CIA301_OBJ_DEVICE_TYPE = 0x1000,              // sub 0: device profile and additional information, u32
    CIA301_OBJ_PRODUCER_HEARTBEAT_TIME = 0x1017,  // sub 0: u16 ms, 0 = no heartbeat
    CIA301_OBJ_IDENTITY = 0x1018,                 // sub 1 vendor-ID, 2 product code, 3 revision, 4 serial, u32
};

// SDO abort codes.
#define SDO_ABORT_TOGGLE 0x05030000u          // toggle bit not alternated
#define SDO_ABORT_TIMEOUT 0x05040000u         // SDO protocol timed out
#define SDO_ABORT_BAD_COMMAND 0x05040001u     // client/server command specifier not valid or unknown
#define SDO_ABORT_BLOCK_SIZE 0x05040002u      // invalid block size
#define SDO_ABORT_SEQUENCE 0x05040003u        // invalid sequence number
#define SDO_ABORT_CRC 0x05040004u             // CRC error
#define SDO_ABORT_OUT_OF_MEMORY 0x05040005u
#define SDO_ABORT_UNSUPPORTED 0x06010000u     // unsupported access to an object
#define SDO_ABORT_WRITE_ONLY 0x06010001u      // attempt to read a write-only object
#define SDO_ABORT_READ_ONLY 0x06010002u       // attempt to write a read-only object
#define SDO_ABORT_NO_OBJECT 0x06020000u       // object does not exist in the dictionary
#define SDO_ABORT_NOT_MAPPABLE 0x06040041u
#define SDO_ABORT_PDO_LENGTH 0x06040042u
#define SDO_ABORT_PARAMETER 0x06040043u       // general parameter incompatibility
#define SDO_ABORT_INTERNAL 0x06040047u        // general internal incompatibility
#define SDO_ABORT_HARDWARE 0x06060000u
#define SDO_ABORT_LENGTH_MISMATCH 0x06070010u // data type / length of service parameter does not match
#define SDO_ABORT_LENGTH_HIGH 0x06070012u     // length of service parameter too high
#define SDO_ABORT_LENGTH_LOW 0x06070013u      // length of service parameter too low
#define SDO_ABORT_NO_SUBINDEX 0x06090011u     // subindex does not exist
#define SDO_ABORT_VALUE_RANGE 0x06090030u     // invalid value for parameter
#define SDO_ABORT_VALUE_HIGH 0x06090031u      // value of parameter written too high
#define SDO_ABORT_VALUE_LOW 0x06090032u       // value of parameter written too low
#define SDO_ABORT_MAX_BELOW_MIN 0x06090036u
#define SDO_ABORT_NO_RESOURCE 0x060A0023u     // resource not available: SDO connection
#define SDO_ABORT_GENERAL 0x08000000u
#define SDO_ABORT_TRANSFER 0x08000020u        // data cannot be transferred or stored
#define SDO_ABORT_LOCAL_CONTROL 0x08000021u
#define SDO_ABORT_DEVICE_STATE 0x08000022u
#define SDO_ABORT_NO_DICTIONARY 0x08000023u
#define SDO_ABORT_NO_DATA 0x08000024u

// Emergency error codes of CiA 301 (bytes 0 and 1 of an emergency, little-endian);
// the high byte, and above it the high nibble, name the class.
enum {
    EMCY_NO_ERROR = 0x0000,          // error reset or no error
    EMCY_GENERIC = 0x1000,
    EMCY_CAN_OVERRUN = 0x8110,       // CAN overrun, objects lost
    EMCY_CAN_ERROR_PASSIVE = 0x8120,
    EMCY_HEARTBEAT = 0x8130,         // life guard or heartbeat error
    EMCY_BUS_OFF_RECOVERED = 0x8140,
    EMCY_CAN_ID_COLLISION = 0x8150,
    EMCY_PDO_LENGTH = 0x8210,        // PDO not processed due to length error
    EMCY_PDO_LENGTH_EXCEEDED = 0x8220,
    EMCY_DEVICE_DEFINED = 0xFF00,    // 0xFF00 to 0xFFFF: the device's own
};

// Bits of the error register (0x1001, byte 2 of an emergency).
enum {
    ERROR_REGISTER_GENERIC = 0x01,
    ERROR_REGISTER_CURRENT = 0x02,
    ERROR_REGISTER_VOLTAGE = 0x04,
    ERROR_REGISTER_TEMPERATURE = 0x08,
    ERROR_REGISTER_COMMUNICATION = 0x10,
    ERROR_REGISTER_PROFILE = 0x20,
    ERROR_REGISTER_MANUFACTURER = 0x80,
};

// Texts of the vocabulary (cia301_texts.c). Each returns NULL for a value that CiA 301
// gives no name, except cia301_emergency_class, which always names a class.
const char *cia301_nmt_state_name(uint8_t state);       // "Operational"
const char *cia301_nmt_command_name(uint8_t command);   // "Start remote node"
const char *cia301_sdo_abort_text(uint32_t code);       // "Toggle bit not alternated"
const char *cia301_emergency_class(uint16_t code);      // "voltage: output voltage"
const char *cia301_error_register_bit(unsigned bit);    // bit 0 to 7: "generic"

#ifdef __cplusplus
}
#endif

#endif
