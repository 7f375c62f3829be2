// The objects of the HV module's own dictionary that the plug-in reads and writes, with
// their types as the module keeps them (all values little-endian). The communication
// objects that every CiA 301 device has (0x1000, 0x1017, 0x1018) are base/cia301.h's.
#ifndef TESK_MODEL_MODULE_OBJECTS_H
#define TESK_MODEL_MODULE_OBJECTS_H

#include <stdint.h>

enum : uint16_t {
    OD_OUTPUT_CONTROL = 0x2011,           // u8, only the success of the read is used
    OD_DAC_GROUP = 0x2140,                // u8: 0 all DACs, 1 to 4 group
                                          // 0x2141..0x2144: the DAC numbers of group 1..4, u8 per sub
    OD_TPDO_RATE = 0x214F,                // u16, transmissions per second
    OD_RAW_VALUE = 0x2402,                // i32 per DAC channel (sub = channel)
    OD_CALIBRATED_VALUE = 0x2403,         // f32 per DAC channel
    OD_SUPPLY_VOLTAGES = 0x2405,          // sub 1 Vref mV (i16), sub 2 Vpow V (i8)
    OD_SETPOINT = 0x2411,                 // u16 per DAC channel, 0 to 16383
    OD_VALUE_MODE = 0x2423,               // u8: 0 OFF, 1 Raw, 2 Calibr
    OD_ANALOGUE_INPUT_32 = 0x6402,        // CiA 401: sub 1, 2 temperatures, sub 4 measured Vpp mV
    OD_ANALOGUE_OUTPUT_32 = 0x6412,       // CiA 401: sub 1 Vpp setpoint mV
    OD_GLOBAL_INTERRUPT_ENABLE = 0x6423,  // CiA 401: 1 = TPDOs sent on events
};

enum {
    VALUE_MODE_CALIBRATED = 2,  // OD_VALUE_MODE: calibrated values
    VALUE_MODE_MAX = 2,
    GROUP_MAX = 4,              // OD_DAC_GROUP: groups 1 to 4
};

#endif
