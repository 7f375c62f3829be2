/* The texts of the CiA 301 vocabulary: NMT states and commands, SDO abort codes,
 * emergency error code classes and error register bits, for every program that shows
 * the protocol in words (the bus monitor, and lorvex and tesk-gateway through it). */
#include "base/cia301.h"

#include <stddef.h>

/* Expects the state alone, so a raw heartbeat byte has to pass through NMT_STATE_MASK first: 0x85
   matches no case and gives NULL, while its low 7 bits, 0x05, give "Operational". The texts here
   and in the functions below are string literals, so a caller neither frees nor changes them. */
const char *cia301_nmt_state_name(uint8_t state) {
    switch (state) {
    case NMT_STATE_BOOTUP: return "Boot-up";
    case NMT_STATE_STOPPED: return "Stopped";
    case NMT_STATE_OPERATIONAL: return "Operational";
    case NMT_STATE_PRE_OPERATIONAL: return "Pre-operational";
    default: return NULL;
    }
}

/* Commands and states are separate number sets that share no value: pre-operational is command
   0x80 but state 127 (0x7F). A value handed to the wrong one of these two functions therefore
   gives NULL, not a misleading name. */
const char *cia301_nmt_command_name(uint8_t command) {
    switch (command) {
    case NMT_START_REMOTE_NODE: return "Start remote node";
    case NMT_STOP_REMOTE_NODE: return "Stop remote node";
    case NMT_ENTER_PRE_OPERATIONAL: return "Enter pre-operational";
    case NMT_RESET_NODE: return "Reset node";
    case NMT_RESET_COMMUNICATION: return "Reset communication";
    default: return NULL;
    }
}

/* One row of the abort table. The code is the decoded number, not the bytes in bus order: 00 00 03
   05 on the wire read through can_read_le32 gives 0x05030000, the toggle error. */
struct abort_text {
    uint32_t code;
    const char *text;
};

/* Rows follow the ascending order of the SDO_ABORT_ macros, but the lookup does not depend on it.
   A new macro needs a row here, or its code yields NULL; of two rows with the same code, the later
   would never be reached. */
static const struct abort_text abort_texts[] = {
    {SDO_ABORT_TOGGLE, "Toggle bit not alternated"},
    {SDO_ABORT_TIMEOUT, "SDO protocol timed out"},
    {SDO_ABORT_BAD_COMMAND, "Client/server command not valid or unknown"},
    {SDO_ABORT_BLOCK_SIZE, "Invalid block size (block mode only)"},
    {SDO_ABORT_SEQUENCE, "Invalid sequence number (block mode only)"},
    {SDO_ABORT_CRC, "CRC error (block mode only)"},
    {SDO_ABORT_OUT_OF_MEMORY, "Out of memory"},
    {SDO_ABORT_UNSUPPORTED, "Unsupported access to an object"},
    {SDO_ABORT_WRITE_ONLY, "Attempt to read a write only object"},
    {SDO_ABORT_READ_ONLY, "Attempt to write a read only object"},
    {SDO_ABORT_NO_OBJECT, "Object does not exist in the object dictionary"},
    {SDO_ABORT_NOT_MAPPABLE, "Object cannot be mapped to the PDO"},
    {SDO_ABORT_PDO_LENGTH, "The number and length of the objects to be mapped would exceed PDO length"},
    {SDO_ABORT_PARAMETER, "General parameter incompatibility reason"},
    {SDO_ABORT_INTERNAL, "General internal incompatibility in the device"},
    {SDO_ABORT_HARDWARE, "Access failed due to a hardware error"},
    {SDO_ABORT_LENGTH_MISMATCH, "Data type does not match, length of service parameter does not match"},
    {SDO_ABORT_LENGTH_HIGH, "Data type does not match, length of service parameter too high"},
    {SDO_ABORT_LENGTH_LOW, "Data type does not match, length of service parameter too low"},
    {SDO_ABORT_NO_SUBINDEX, "Sub-index does not exist"},
    {SDO_ABORT_VALUE_RANGE, "Invalid value for parameter (download only)"},
    {SDO_ABORT_VALUE_HIGH, "Value of parameter written too high (download only)"},
    {SDO_ABORT_VALUE_LOW, "Value of parameter written too low (download only)"},
    {SDO_ABORT_MAX_BELOW_MIN, "Maximum value is less than minimum value"},
    {SDO_ABORT_NO_RESOURCE, "Resource not available: SDO connection"},
    {SDO_ABORT_GENERAL, "General error"},
    {SDO_ABORT_TRANSFER, "Data cannot be transferred or stored to the application"},
    {SDO_ABORT_LOCAL_CONTROL, "Data cannot be transferred or stored to the application because of local control"},
    {SDO_ABORT_DEVICE_STATE,
     "Data cannot be transferred or stored to the application because of the present device state"},
    {SDO_ABORT_NO_DICTIONARY, "Object dictionary dynamic generation fails or no object dictionary is present"},
    {SDO_ABORT_NO_DATA, "No data available"},
};

const char *cia301_sdo_abort_text(uint32_t code) {
    /* The bound comes from the table's own size, so added rows are searched without a count to
       maintain. */
    for (size_t i = 0; i < sizeof abort_texts / sizeof abort_texts[0]; ++i)
        if (abort_texts[i].code == code) return abort_texts[i].text;
    /* The match is exact, with no fallback to a group of codes as cia301_emergency_class has. */
    return NULL;
}

/* Looks from the most specific name to the least: whole code, high byte, high nibble. 0x8130 ends
   in the first switch, 0x8100 in the second as "monitoring: communication", and 0x8300 in the
   third as "monitoring". */
const char *cia301_emergency_class(uint16_t code) {
    /* Has to run before the high-byte switch, which would name 0x8210 just "monitoring: protocol
       error" and lose the PDO length detail. */
    switch (code) {
    case EMCY_CAN_OVERRUN: return "communication: CAN overrun (objects lost)";
    case EMCY_CAN_ERROR_PASSIVE: return "communication: CAN in error passive mode";
    case EMCY_HEARTBEAT: return "communication: life guard error or heartbeat error";
    case EMCY_BUS_OFF_RECOVERED: return "communication: recovered from bus off";
    case EMCY_CAN_ID_COLLISION: return "communication: CAN-ID collision";
    case EMCY_PDO_LENGTH: return "protocol error: PDO not processed due to length error";
    case EMCY_PDO_LENGTH_EXCEEDED: return "protocol error: PDO length exceeded";
    case 0x8230: return "protocol error: DAM MPDO not processed, destination object not available";
    case 0x8240: return "protocol error: unexpected SYNC data length";
    case 0x8250: return "protocol error: RPDO timeout";
    default: break;
    }
    /* The low byte is dropped here, so 0x3210 is looked up as 0x32, "voltage: inside the device". */
    switch (code >> 8) {
    case 0x00: return "error reset or no error";
    case 0x10: return "generic error";
    case 0x21: return "current: device input side";
    case 0x22: return "current: inside the device";
    case 0x23: return "current: device output side";
    case 0x31: return "voltage: mains voltage";
    case 0x32: return "voltage: inside the device";
    case 0x33: return "voltage: output voltage";
    case 0x41: return "temperature: ambient temperature";
    case 0x42: return "temperature: device temperature";
    case 0x61: return "device software: internal software";
    case 0x62: return "device software: user software";
    case 0x63: return "device software: data set";
    case 0x81: return "monitoring: communication";
    case 0x82: return "monitoring: protocol error";
    /* 0xF0 and 0xFF must be caught at this stage, since the nibble switch has no case for 0xF:
       0xF100 comes out as "reserved". */
    case 0xF0: return "additional functions";
    case 0xFF: return "device-defined";
    default: break;
    }
    /* Reached when the high byte has no name of its own, as with 0x5000, which becomes 0x5,
       "device hardware". */
    switch (code >> 12) {
    case 0x2: return "current";
    case 0x3: return "voltage";
    case 0x4: return "temperature";
    case 0x5: return "device hardware";
    case 0x6: return "device software";
    case 0x7: return "additional modules";
    case 0x8: return "monitoring";
    case 0x9: return "external error";
    /* This default is what keeps the result from being NULL; 0x0100 and 0x1100 also end here. */
    default: return "reserved";
    }
}

/* Takes a bit number, not a mask: ERROR_REGISTER_COMMUNICATION is 0x10, so its name is found with
   4, while passing the mask itself (16) gives NULL. */
const char *cia301_error_register_bit(unsigned bit) {
    /* The position in the array is the bit number. Bit 6 has no ERROR_REGISTER_ constant but keeps
       its entry, so that "manufacturer" stays at index 7, mask 0x80. */
    static const char *const names[8] = {"generic",       "current",        "voltage",  "temperature",
                                         "communication", "device profile", "reserved", "manufacturer"};
    return bit < 8 ? names[bit] : NULL;
}
