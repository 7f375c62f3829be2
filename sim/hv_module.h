// The simulated 64-channel HV module: a CANopen node (CiA 301 NMT slave, SDO server,
// heartbeat producer, TPDO1 to TPDO4, RPDO1 and RPDO2 with their parameters served
// read-only, emergencies) that lives on an
// in-process bus. It has no clock of its own: its owner feeds it frames and tells it
// how much time has passed, and collects what it puts on the bus. The same inputs
// always give the same frames.
#ifndef TESK_SIM_HV_MODULE_H
#define TESK_SIM_HV_MODULE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "base/can_frame.h"

namespace sim {

// The measured output voltage follows the Vpp setpoint (or 0 V) at this slope.
constexpr int32_t kVppRampMvPerSecond = 10000;

struct ModuleConfig {
    uint8_t node_id = 1;
    uint32_t device_type = 0x000C0191;   // 0x1000
    uint32_t vendor_id = 0x000005E7;     // 0x1018 sub 1
    uint32_t product_code = 0x06400003;  // 0x1018 sub 2, upper half is the model code
    uint32_t revision = 0x00010004;      // 0x1018 sub 3
    uint32_t serial = 0x00001234;        // 0x1018 sub 4
    uint32_t boot_delay_ms = 30;         // reset node / communication to boot-up message
    int32_t vpp_limit_mv = 200000;       // highest Vpp setpoint the output reaches: the SDO range
                                         // of 0x6412 sub 1; RPDO2 above it raises 0x3380
    bool power_present = true;           // output on without power raises 0xFF90
};

// Faults that a test or the soak run can switch on and off at any time.
struct Faults {
    bool silent_sdo = false;        // SDO requests get no answer at all
    bool no_bootup = false;         // resets send no boot-up message
    bool heartbeat_stopped = false; // the heartbeat producer falls silent
    bool wrong_toggle = false;      // segment answers carry the wrong toggle bit
    uint32_t sdo_delay_ms = 0;      // every SDO answer is held back this long
    bool abort_enabled = false;     // abort every access to abort_index / abort_subindex
    uint16_t abort_index = 0;
    uint8_t abort_subindex = 0;
    uint32_t abort_code = 0x08000000;
};

// One entry of the object dictionary, as the SDO server serves it.
struct DictionaryEntry {
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint16_t data_type = 0;  // CiA 301 code: 0x0002 INTEGER8 .. 0x0007 UNSIGNED32, 0x0008 REAL32,
                             // 0x0009 VISIBLE_STRING
    uint8_t size = 0;        // bytes
    bool writable = false;   // every entry is readable
    int64_t min = 0;         // range a download must lie in (writable entries only)
    int64_t max = 0;
    std::vector<uint8_t> value;  // what an upload would carry now
};

class HvModule {
public:
    explicit HvModule(const ModuleConfig &config = ModuleConfig());
    ~HvModule();
    HvModule(const HvModule &) = delete;
    HvModule &operator=(const HvModule &) = delete;

    // Power on: the module boots and sends its boot-up message after boot_delay_ms.
    void power_on();
    // A frame from the bus reaches the module at the current time.
    void receive(const can_frame &frame);
    // Time passes by ms milliseconds; periodic and delayed frames that fall due are produced.
    void advance(uint32_t ms);
    // The frames that the module put on the bus since the last call, in bus order.
    std::vector<can_frame> take_transmitted();
    // Milliseconds of advance() until the module may next put a frame on the bus by
    // itself (a held SDO answer, the boot-up message, a heartbeat, a TPDO), at least 1;
    // kNothingDue when nothing is scheduled. Frames it receives may change this.
    static constexpr uint32_t kNothingDue = 0xFFFFFFFFu;
    uint32_t ms_until_due() const;

    Faults &faults();
    const ModuleConfig &config() const;
    // take_transmitted() into *frames (cleared first), whose storage the module keeps for
    // its next frames: two buffers taken in turn need no allocation once large enough.
    void take_transmitted(std::vector<can_frame> *frames);

    // Introspection for tests and the soak run.
    uint64_t now_ms() const;
    uint8_t nmt_state() const;       // 0 boot-up/initialising, 4 stopped, 5 operational, 127 pre-operational
    uint8_t output_state() const;    // 0 off, 1 on, 2 safe stop
    int32_t vpp_measured_mv() const;
    int32_t vpp_setpoint_mv() const;
    // Reads an entry of the object dictionary as an unsigned value (up to 4 bytes); false if absent.
    // Signed entries come zero-extended from their size (an i8 of -1 reads 0xFF), float
    // entries as their bit pattern; entries longer than 4 bytes (0x1008) give false here.
    bool read_entry(uint16_t index, uint8_t subindex, uint32_t *value) const;
    // The bytes an SDO upload of the entry would carry now; false if absent.
    bool read_entry_bytes(uint16_t index, uint8_t subindex, std::vector<uint8_t> *bytes) const;
    // Every entry of the object dictionary, in index and subindex order, with the values
    // an upload would give now. Read-only: the module is not changed.
    std::vector<DictionaryEntry> dictionary() const;
    // Error register 0x1001: bit 0 generic, bit 2 voltage, bit 7 manufacturer-specific.
    uint8_t error_register() const;
    // The module's supply can come and go; without it the output cannot be switched on.
    void set_power_present(bool present);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim

#endif
