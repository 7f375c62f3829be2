// The simulated 64-channel HV module.
//
// Time runs in steps of 1 ms. In each step, in this order: held SDO answers that fall
// due go out, a pending boot completes, the measured Vpp ramps, the heartbeat producer
// and the TPDOs fire. Frames that arrive through receive() are handled at once, at the
// current time, and their answers go out at once (unless an SDO delay holds them).
//
// Behaviour chosen for this node, as a CANopen reader would look for it:
// - NMT: boot-up (0x700 + n, one byte 0x00) boot_delay_ms after power-on, reset node
//   or reset communication; then pre-operational. While booting, and before power-on,
//   the node hears nothing. Reset node returns the application objects to their
//   defaults, both resets return 0x1017 to 0. Entering stopped ends any SDO transfer;
//   if the output is on it goes to safe stop (output state 2).
// - Heartbeat: 0x1017 defaults to 0 (off). A write of p > 0 sends the first heartbeat
//   p ms later and then every p ms. The heartbeat also runs while stopped.
// - TPDOs run while operational and 0x6423 == 1. 0x214F gives r transmissions per second
//   by a per-millisecond accumulator (r added each ms, a transmission at every 1000), so
//   rates that do not divide 1000 still give exactly r per second; the first one comes
//   1000 / r ms after the TPDOs become enabled. Each transmission is one channel PDO as
//   0x2423 selects (OFF: none, Raw: one TPDO1 with two channels, Calibr: one TPDO2 with
//   one channel; channels cycle 1..64 and start again at 1 when the mode changes), then
//   one TPDO3 and one TPDO4.
// - RPDOs are acted on only while operational; frames shorter than their mapping are
//   dropped. RPDO1 byte 0 = 1 switches the output on, 0 off, other values are dropped.
//   RPDO2 above vpp_limit_mv is not taken: the old setpoint stays and emergency 0x3380
//   goes out (its manufacturer bytes 3..6 carry the rejected value). A negative RPDO2
//   value is dropped.
// - SDO: the server of sim/sdo_server serves the dictionary below (its transfers, the
//   toggle, the aborts); the module gives it the entries and their checks, holds its
//   answers back by the fault's delay, and keeps it silent while stopped.
// - SDO downloads are checked before they are taken: a value above or below the entry's
//   range (for 0x6412 sub 1: 0..vpp_limit_mv, what the output can reach) is aborted with
//   0x06090031 or 0x06090032, a download longer or shorter than the entry with 0x06070012
//   or 0x06070013, a write to a read-only entry with 0x06010002.
// - The PDO communication and mapping parameters (0x1400, 0x1401, 0x1600, 0x1601, 0x1800
//   to 0x1803, 0x1A00 to 0x1A03) are served read-only as the PDOs run; the mapping
//   cannot be changed.
// - Output on without power: emergency 0xFF90, the output stays as it was. Power lost
//   while the output is on: output off and 0xFF90. A fault clears on the next accepted
//   setpoint (0x3380) or when the output is switched off or on (0xFF90), with an
//   emergency 0x0000 carrying the remaining error register.
// - Emergencies go out only while pre-operational or operational (CiA 301).
// - The measured Vpp ramps at kVppRampMvPerSecond towards the setpoint while the output
//   is on, towards 0 otherwise.
#include "sim/hv_module.h"

#include <algorithm>
#include <cstring>

#include "base/cia301.h"
#include "sim/sdo_server.h"

namespace sim {
namespace {

// The module's own emergency codes, beside those of CiA 301.
constexpr uint16_t kEmcyVoltageSetExceeded = 0x3380; // voltage set value exceeded
constexpr uint16_t kEmcyOutputPowerOff = 0xFF90;     // output power is off

// Output states, as TPDO4 byte 7 and 0x2011 report them.
constexpr uint8_t kOutputOff = 0;
constexpr uint8_t kOutputOn = 1;
constexpr uint8_t kOutputSafeStop = 2;

constexpr int kChannels = 64;
constexpr int kGroupSlots = 16;
constexpr uint16_t kDefaultTpdoRate = 20;
constexpr uint8_t kDefaultValueMode = 1;  // Raw, so that a started node shows values at once
constexpr int32_t kRawPerSetpointStep = 500;
constexpr float kRawPerVolt = 81920.0f;  // full-scale setpoint 16383 is about 100 V
// Raw values, with their offset and ripple of at most 50 counts, fit the signed 24 bits
// of TPDO1.
static_assert(16383 * kRawPerSetpointStep + 50 <= 0x7FFFFF, "raw value fits TPDO1");

constexpr char kDeviceName[] = "TESK HV64 simulated module";  // 0x1008

// DAC numbers of the four groups, 0x2141..0x2144 subindex 1..16; 0 is an empty slot.
constexpr uint8_t kGroups[4][kGroupSlots] = {
    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
    {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 0, 0, 0, 0},
    {33, 35, 37, 39, 41, 43, 45, 47, 49, 51, 53, 55, 57, 59, 61, 63},
    {8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The PDOs as the module runs them, served read-only as their communication parameter
// (0x1400 + n for RPDOs, 0x1800 + n for TPDOs) and mapping parameter (0x1600 + n,
// 0x1A00 + n). A mapping entry is index << 16 | subindex << 8 | bit length; 0x5001 to
// 0x5003 are the fields of TPDO1, TPDO2 and RPDO1 that are no entry of the dictionary.
struct PdoLayout {
    uint16_t communication;  // the mapping parameter is this + 0x200
    uint32_t cob_base;       // the COB-ID adds the node-id
    uint8_t transmission_type;
    uint8_t mapped;
    uint32_t mapping[4];
};
constexpr uint8_t kTransmissionEventManufacturer = 0xFE;  // TPDOs at the rate of 0x214F
constexpr uint8_t kTransmissionEventProfile = 0xFF;       // RPDOs acted on as they come
constexpr PdoLayout kPdos[] = {
    {0x1400, COB_RPDO1_BASE, kTransmissionEventProfile, 1, {0x50030008}},  // output on/off
    {0x1401, COB_RPDO2_BASE, kTransmissionEventProfile, 1, {0x64120120}},  // Vpp setpoint
    {0x1800, COB_TPDO1_BASE, kTransmissionEventManufacturer, 4,               // two raw channels
     {0x50010108, 0x50010218, 0x50010308, 0x50010418}},
    {0x1801, COB_TPDO2_BASE, kTransmissionEventManufacturer, 2, {0x50020120, 0x50020208}},  // calibrated
    {0x1802, COB_TPDO3_BASE, kTransmissionEventManufacturer, 2, {0x64020120, 0x64020220}},  // temperatures
    {0x1803, COB_TPDO4_BASE, kTransmissionEventManufacturer, 4,                             // Vpp, Vref, Vpow, output
     {0x64020420, 0x24050110, 0x24050208, 0x20110008}},
};
// COB-ID bits: 31 the PDO is not valid, 30 no remote request is answered (TPDOs).
constexpr uint32_t kCobIdNoRtr = 0x40000000;

const PdoLayout *pdo_layout(uint16_t index) {
    for (const PdoLayout &p : kPdos)
        if (index == p.communication || index == p.communication + 0x200) return &p;
    return nullptr;
}

bool is_transmit_pdo(const PdoLayout &p) { return p.communication >= 0x1800; }

// A symmetric triangle wave of the given period, from -amplitude to +amplitude.
int64_t triangle(uint64_t t, uint64_t period, int64_t amplitude) {
    const uint64_t half = period / 2;
    const uint64_t phase = t % period;
    const int64_t v = static_cast<int64_t>(phase < half ? phase : period - phase);
    return v * 2 * amplitude / static_cast<int64_t>(half) - amplitude;
}

void put_le(uint8_t *p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

// What an object dictionary entry is.
struct EntryInfo {
    uint8_t size = 0;  // bytes
    bool readable = true;
    bool writable = false;
    bool is_signed = false;
    int64_t min = 0;
    int64_t max = 0;
    uint16_t data_type = 0;  // CiA 301 data type code, for the dictionary listing only
};

// CiA 301 codes of the integer types by size and sign.
uint16_t integer_type(uint8_t size, bool is_signed) {
    switch (size) {
    case 1: return is_signed ? 0x0002 : 0x0005;  // INTEGER8, UNSIGNED8
    case 2: return is_signed ? 0x0003 : 0x0006;  // INTEGER16, UNSIGNED16
    default: return is_signed ? 0x0004 : 0x0007; // INTEGER32, UNSIGNED32
    }
}

EntryInfo ro(uint8_t size, bool is_signed = false) {
    EntryInfo e;
    e.size = size;
    e.is_signed = is_signed;
    e.data_type = integer_type(size, is_signed);
    return e;
}

EntryInfo typed(EntryInfo e, uint16_t data_type) {
    e.data_type = data_type;
    return e;
}

EntryInfo rw(uint8_t size, bool is_signed, int64_t min, int64_t max) {
    EntryInfo e = ro(size, is_signed);
    e.writable = true;
    e.min = min;
    e.max = max;
    return e;
}

// Array objects: sub 0 is the u8 count, 1..count the elements.
uint32_t array_entry(uint8_t sub, uint8_t count, const EntryInfo &element, EntryInfo *out) {
    if (sub == 0) {
        *out = ro(1);
        return 0;
    }
    if (sub > count) return SDO_ABORT_NO_SUBINDEX;
    *out = element;
    return 0;
}

uint32_t plain_entry(uint8_t sub, const EntryInfo &entry, EntryInfo *out) {
    if (sub != 0) return SDO_ABORT_NO_SUBINDEX;
    *out = entry;
    return 0;
}

// The communication parameter of a PDO: sub 0 the highest sub-index, 1 the COB-ID,
// 2 the transmission type; TPDOs add 3 the inhibit time and 5 the event timer (sub 4
// is reserved and absent).
uint32_t pdo_communication_entry(const PdoLayout &p, uint8_t sub, EntryInfo *out) {
    switch (sub) {
    case 0: *out = ro(1); return 0;
    case 1: *out = ro(4); return 0;
    case 2: *out = ro(1); return 0;
    case 3:
    case 5:
        if (!is_transmit_pdo(p)) break;
        *out = ro(2);
        return 0;
    default: break;
    }
    return SDO_ABORT_NO_SUBINDEX;
}

can_frame make_frame(uint32_t id, uint8_t length) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.length = length;
    return f;
}

}  // namespace

struct HvModule::Impl final : SdoServerNode {
    explicit Impl(const ModuleConfig &c) : cfg(c) { reset_application(); }

    ModuleConfig cfg;
    Faults faults;
    uint64_t now = 0;
    std::vector<can_frame> out;

    struct Held {
        uint64_t due;
        can_frame frame;
    };
    std::vector<Held> held;  // SDO answers delayed by faults.sdo_delay_ms

    // NMT.
    bool powered = false;
    bool boot_pending = false;
    uint64_t boot_due = 0;
    uint8_t nmt = NMT_STATE_BOOTUP;

    // Communication objects.
    uint16_t heartbeat_ms = 0;  // 0x1017
    uint64_t heartbeat_next = 0;

    // Application objects.
    uint8_t group_selection = 0;  // 0x2140
    uint16_t tpdo_rate = kDefaultTpdoRate;  // 0x214F
    uint16_t setpoints[kChannels] = {};     // 0x2411
    uint8_t value_mode = kDefaultValueMode; // 0x2423
    int32_t vpp_setpoint = 0;               // 0x6412 sub 1
    uint8_t tpdo_enable = 0;                // 0x6423
    uint8_t output = kOutputOff;
    int32_t vpp_measured = 0;
    bool fault_vpp = false;    // 0x3380 active
    bool fault_power = false;  // 0xFF90 active

    // TPDO scheduling.
    uint32_t tpdo_accumulator = 0;
    bool tpdo_was_active = false;
    uint8_t next_channel = 1;

    // The SDO server, on this module's dictionary (the SdoServerNode below).
    SdoServer sdo{*this};

    // ---- live values ----

    int32_t raw_value(int channel) const {  // channel 1..64
        const int64_t offset = (channel * 13) % 50 - 25;
        const int64_t ripple = triangle(now + uint64_t(channel) * 97, 4000, 25);
        return int32_t(int64_t(setpoints[channel - 1]) * kRawPerSetpointStep + offset + ripple);
    }
    float calibrated_value(int channel) const { return float(raw_value(channel)) / kRawPerVolt; }
    int32_t temperature(int which) const {  // degrees Celsius
        if (which == 1) return int32_t(35 + triangle(now, 240000, 3));
        return int32_t(34 + triangle(now + 90000, 360000, 4));
    }
    int16_t vref_mv() const { return int16_t(2500 + triangle(now, 10000, 2)); }
    int8_t vpow_v() const { return cfg.power_present ? 24 : 0; }
    int32_t output_current_na() const { return vpp_measured / 5; }  // into a 5 MOhm load

    uint8_t error_register() const {
        uint8_t r = 0;
        if (fault_vpp) r |= ERROR_REGISTER_GENERIC | ERROR_REGISTER_VOLTAGE;
        if (fault_power) r |= ERROR_REGISTER_GENERIC | ERROR_REGISTER_MANUFACTURER;
        return r;
    }

    // ---- object dictionary ----

    uint32_t lookup(uint16_t index, uint8_t sub, EntryInfo *e) const {
        if (const PdoLayout *p = pdo_layout(index)) {
            if (index == p->communication) return pdo_communication_entry(*p, sub, e);
            return array_entry(sub, p->mapped, ro(4), e);
        }
        switch (index) {
        case 0x1000: return plain_entry(sub, ro(4), e);
        case 0x1001: return plain_entry(sub, ro(1), e);
        case 0x1008:  // VISIBLE_STRING
            return plain_entry(sub, typed(ro(uint8_t(sizeof kDeviceName - 1)), 0x0009), e);
        case 0x1017: return plain_entry(sub, rw(2, false, 0, 0xFFFF), e);
        case 0x1018: return array_entry(sub, 4, ro(4), e);
        case 0x2011: return plain_entry(sub, ro(1), e);
        case 0x2140: return plain_entry(sub, rw(1, false, 0, 4), e);
        case 0x2141:
        case 0x2142:
        case 0x2143:
        case 0x2144: return array_entry(sub, kGroupSlots, ro(1), e);
        case 0x214F: return plain_entry(sub, rw(2, false, 1, 200), e);
        case 0x2402: return array_entry(sub, kChannels, ro(4, true), e);
        case 0x2403: return array_entry(sub, kChannels, typed(ro(4), 0x0008), e);  // REAL32
        case 0x2405:
            if (sub == 0) return array_entry(sub, 2, ro(1), e);
            if (sub == 1) return array_entry(sub, 2, ro(2, true), e);
            return array_entry(sub, 2, ro(1, true), e);
        case 0x2411: return array_entry(sub, kChannels, rw(2, false, 0, 16383), e);
        case 0x2423: return plain_entry(sub, rw(1, false, 0, 2), e);
        case 0x6402: return array_entry(sub, 4, ro(4, true), e);
        case 0x6412: return array_entry(sub, 1, rw(4, true, 0, cfg.vpp_limit_mv), e);
        case 0x6423: return plain_entry(sub, rw(1, false, 0, 1), e);
        default: return SDO_ABORT_NO_OBJECT;
        }
    }

    // The value of a numeric entry of up to 4 bytes, as its bit pattern. lookup() passed.
    uint32_t value_bits(uint16_t index, uint8_t sub) const {
        if (const PdoLayout *p = pdo_layout(index)) {
            if (index != p->communication) return sub == 0 ? p->mapped : p->mapping[sub - 1];
            switch (sub) {
            case 0: return is_transmit_pdo(*p) ? 5 : 2;
            case 1: return (is_transmit_pdo(*p) ? kCobIdNoRtr : 0) | (p->cob_base + cfg.node_id);
            case 2: return p->transmission_type;
            default: return 0;  // no inhibit time, no event timer: 0x214F sets the rate
            }
        }
        switch (index) {
        case 0x1000: return cfg.device_type;
        case 0x1001: return error_register();
        case 0x1017: return heartbeat_ms;
        case 0x1018: {
            const uint32_t identity[5] = {4, cfg.vendor_id, cfg.product_code, cfg.revision,
                                          cfg.serial};
            return identity[sub];
        }
        case 0x2011: return output;
        case 0x2140: return group_selection;
        case 0x2141:
        case 0x2142:
        case 0x2143:
        case 0x2144: return sub == 0 ? kGroupSlots : kGroups[index - 0x2141][sub - 1];
        case 0x214F: return tpdo_rate;
        case 0x2402: return sub == 0 ? kChannels : uint32_t(raw_value(sub));
        case 0x2403: {
            if (sub == 0) return kChannels;
            const float v = calibrated_value(sub);
            uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            return bits;
        }
        case 0x2405:
            if (sub == 0) return 2;
            if (sub == 1) return uint16_t(vref_mv());
            return uint8_t(vpow_v());
        case 0x2411: return sub == 0 ? kChannels : setpoints[sub - 1];
        case 0x2423: return value_mode;
        case 0x6402:
            switch (sub) {
            case 0: return 4;
            case 1: return uint32_t(temperature(1));
            case 2: return uint32_t(temperature(2));
            case 3: return uint32_t(output_current_na());
            default: return uint32_t(vpp_measured);
            }
        case 0x6412: return sub == 0 ? 1 : uint32_t(vpp_setpoint);
        case 0x6423: return tpdo_enable;
        default: return 0;
        }
    }

    void entry_bytes(uint16_t index, uint8_t sub, const EntryInfo &e,
                     std::vector<uint8_t> *bytes) const {
        if (index == 0x1008) {
            bytes->assign(kDeviceName, kDeviceName + e.size);
            return;
        }
        bytes->assign(e.size, 0);
        put_le(bytes->data(), value_bits(index, sub), e.size);
    }

    // Stores a downloaded value; 0 or an abort code. Access was checked by the caller.
    uint32_t write_entry(uint16_t index, uint8_t sub, const EntryInfo &e, const uint8_t *data,
                         size_t length) {
        if (length != e.size) return sdo_length_abort(length, e.size);
        uint32_t bits = 0;
        for (size_t i = 0; i < length; ++i) bits |= uint32_t(data[i]) << (8 * i);
        int64_t v = bits;
        if (e.is_signed && e.size < 4 && (bits >> (8 * e.size - 1)) & 1)
            v = int64_t(bits) - (int64_t(1) << (8 * e.size));
        else if (e.is_signed && e.size == 4)
            v = int32_t(bits);
        if (v < e.min) return SDO_ABORT_VALUE_LOW;
        if (v > e.max) return SDO_ABORT_VALUE_HIGH;

        switch (index) {
        case 0x1017:
            heartbeat_ms = uint16_t(v);
            heartbeat_next = now + heartbeat_ms;
            break;
        case 0x2140: group_selection = uint8_t(v); break;
        case 0x214F: tpdo_rate = uint16_t(v); break;
        case 0x2411: setpoints[sub - 1] = uint16_t(v); break;
        case 0x2423:
            if (value_mode != uint8_t(v)) next_channel = 1;
            value_mode = uint8_t(v);
            break;
        case 0x6412: request_vpp(int32_t(v)); break;
        case 0x6423: tpdo_enable = uint8_t(v); break;
        default: break;
        }
        return 0;
    }

    // ---- frames ----

    void send(const can_frame &f) { out.push_back(f); }

    void send_emergency(uint16_t code, const uint8_t manufacturer[5]) {
        if (nmt != NMT_STATE_PRE_OPERATIONAL && nmt != NMT_STATE_OPERATIONAL) return;
        can_frame f = make_frame(COB_EMCY_BASE + cfg.node_id, 8);
        f.data[0] = uint8_t(code);
        f.data[1] = uint8_t(code >> 8);
        f.data[2] = error_register();
        std::memcpy(&f.data[3], manufacturer, 5);
        send(f);
    }

    void send_emergency(uint16_t code) {
        const uint8_t none[5] = {};
        send_emergency(code, none);
    }

    // An answer of the SDO server, held back by faults.sdo_delay_ms.
    void sdo_send(const uint8_t data[8]) override {
        can_frame f = make_frame(COB_SDO_RX_BASE + cfg.node_id, 8);
        std::memcpy(f.data, data, 8);
        if (faults.sdo_delay_ms > 0)
            held.push_back(Held{now + faults.sdo_delay_ms, f});
        else
            send(f);
    }

    // ---- application ----

    void request_vpp(int32_t mv) {
        if (mv < 0) return;
        if (mv > cfg.vpp_limit_mv) {
            fault_vpp = true;
            uint8_t m[5] = {};
            put_le(m, uint32_t(mv), 4);
            send_emergency(kEmcyVoltageSetExceeded, m);
            return;
        }
        vpp_setpoint = mv;
        if (fault_vpp) {
            fault_vpp = false;
            send_emergency(EMCY_NO_ERROR);
        }
    }

    void switch_output(bool on) {
        if (on && !cfg.power_present) {
            fault_power = true;
            send_emergency(kEmcyOutputPowerOff);
            return;
        }
        output = on ? kOutputOn : kOutputOff;
        if (fault_power) {
            fault_power = false;
            send_emergency(EMCY_NO_ERROR);
        }
    }

    void set_power_present(bool present) {
        cfg.power_present = present;
        if (!present && output == kOutputOn) {
            output = kOutputOff;
            fault_power = true;
            send_emergency(kEmcyOutputPowerOff);
        }
    }

    void reset_application() {
        group_selection = 0;
        tpdo_rate = kDefaultTpdoRate;
        std::fill(std::begin(setpoints), std::end(setpoints), uint16_t(0));
        value_mode = kDefaultValueMode;
        vpp_setpoint = 0;
        tpdo_enable = 0;
        output = kOutputOff;
        fault_vpp = false;
        fault_power = false;
        next_channel = 1;
    }

    void reset_communication() {
        heartbeat_ms = 0;
        tpdo_accumulator = 0;
        tpdo_was_active = false;
        sdo.end_transfer();
        held.clear();
    }

    // ---- NMT ----

    void start_boot(bool reset_app) {
        powered = true;
        nmt = NMT_STATE_BOOTUP;
        if (reset_app) reset_application();
        reset_communication();
        boot_pending = true;
        boot_due = now + cfg.boot_delay_ms;
        if (cfg.boot_delay_ms == 0) finish_boot();
    }

    void finish_boot() {
        boot_pending = false;
        nmt = NMT_STATE_PRE_OPERATIONAL;
        if (!faults.no_bootup) {
            can_frame f = make_frame(COB_HEARTBEAT_BASE + cfg.node_id, 1);
            f.data[0] = 0x00;
            send(f);
        }
    }

    void enter_state(uint8_t state) {
        if (state == NMT_STATE_STOPPED) {
            sdo.end_transfer();
            if (output == kOutputOn) output = kOutputSafeStop;
        }
        nmt = state;
    }

    void on_nmt(const uint8_t *d, uint8_t length) {
        if (length < 2) return;
        if (d[1] != 0 && d[1] != cfg.node_id) return;
        switch (d[0]) {
        case NMT_START_REMOTE_NODE: enter_state(NMT_STATE_OPERATIONAL); break;
        case NMT_STOP_REMOTE_NODE: enter_state(NMT_STATE_STOPPED); break;
        case NMT_ENTER_PRE_OPERATIONAL: enter_state(NMT_STATE_PRE_OPERATIONAL); break;
        case NMT_RESET_NODE: start_boot(true); break;
        case NMT_RESET_COMMUNICATION: start_boot(false); break;
        default: break;
        }
    }

    // ---- SDO server: the dictionary as it sees it ----

    uint32_t sdo_find(uint16_t index, uint8_t sub, SdoEntry *entry) override {
        EntryInfo e;
        if (uint32_t code = lookup(index, sub, &e)) return code;
        entry->size = e.size;
        entry->readable = e.readable;
        entry->writable = e.writable;
        return 0;
    }

    void sdo_read(uint16_t index, uint8_t sub, std::vector<uint8_t> *bytes) override {
        EntryInfo e;
        lookup(index, sub, &e);
        entry_bytes(index, sub, e, bytes);
    }

    uint32_t sdo_write(uint16_t index, uint8_t sub, const uint8_t *data, size_t length) override {
        EntryInfo e;
        lookup(index, sub, &e);
        return write_entry(index, sub, e, data, length);
    }

    void on_sdo_request(const uint8_t *d, uint8_t length) {
        if (nmt == NMT_STATE_STOPPED || faults.silent_sdo) return;
        SdoServerFaults f;
        f.wrong_toggle = faults.wrong_toggle;
        f.abort_enabled = faults.abort_enabled;
        f.abort_index = faults.abort_index;
        f.abort_subindex = faults.abort_subindex;
        f.abort_code = faults.abort_code;
        sdo.set_faults(f);
        sdo.receive(d, length);
    }

    // ---- PDOs ----

    void on_rpdo1(const uint8_t *d, uint8_t length) {
        if (length < 1) return;
        if (d[0] == 1) switch_output(true);
        else if (d[0] == 0) switch_output(false);
    }

    void on_rpdo2(const uint8_t *d, uint8_t length) {
        if (length < 4) return;
        request_vpp(int32_t(can_read_le32(d)));
    }

    void send_tpdos() {
        if (value_mode == 1) {
            can_frame f = make_frame(COB_TPDO1_BASE + cfg.node_id, 8);
            for (int group = 0; group < 2; ++group) {
                f.data[4 * group] = next_channel;
                put_le(&f.data[4 * group + 1], uint32_t(raw_value(next_channel)), 3);
                next_channel = uint8_t(next_channel % kChannels + 1);
            }
            send(f);
        } else if (value_mode == 2) {
            can_frame f = make_frame(COB_TPDO2_BASE + cfg.node_id, 5);
            put_le(f.data, value_bits(0x2403, next_channel), 4);
            f.data[4] = next_channel;
            next_channel = uint8_t(next_channel % kChannels + 1);
            send(f);
        }
        can_frame t3 = make_frame(COB_TPDO3_BASE + cfg.node_id, 8);
        put_le(&t3.data[0], uint32_t(temperature(1)), 4);
        put_le(&t3.data[4], uint32_t(temperature(2)), 4);
        send(t3);
        can_frame t4 = make_frame(COB_TPDO4_BASE + cfg.node_id, 8);
        put_le(&t4.data[0], uint32_t(vpp_measured), 4);
        put_le(&t4.data[4], uint16_t(vref_mv()), 2);
        t4.data[6] = uint8_t(vpow_v());
        t4.data[7] = output;
        send(t4);
    }

    // ---- time ----

    void step() {
        ++now;
        if (!held.empty()) {
            auto due = std::stable_partition(held.begin(), held.end(),
                                             [this](const Held &h) { return h.due <= now; });
            for (auto it = held.begin(); it != due; ++it) send(it->frame);
            held.erase(held.begin(), due);
        }
        if (!powered) return;
        if (boot_pending && now >= boot_due) finish_boot();

        const int32_t slope = kVppRampMvPerSecond / 1000;
        const int32_t target = output == kOutputOn ? vpp_setpoint : 0;
        if (vpp_measured < target) vpp_measured = std::min(target, vpp_measured + slope);
        else if (vpp_measured > target) vpp_measured = std::max(target, vpp_measured - slope);

        if (boot_pending) return;
        if (heartbeat_ms != 0 && now >= heartbeat_next) {
            if (!faults.heartbeat_stopped) {
                can_frame f = make_frame(COB_HEARTBEAT_BASE + cfg.node_id, 1);
                f.data[0] = nmt;
                send(f);
            }
            heartbeat_next += heartbeat_ms;
        }

        const bool active = nmt == NMT_STATE_OPERATIONAL && tpdo_enable == 1;
        if (!active) {
            tpdo_was_active = false;
            return;
        }
        if (!tpdo_was_active) {
            tpdo_was_active = true;
            tpdo_accumulator = 0;
        }
        tpdo_accumulator += tpdo_rate;
        if (tpdo_accumulator >= 1000) {
            tpdo_accumulator -= 1000;
            send_tpdos();
        }
    }

    void receive(const can_frame &f) {
        if (f.flags & (CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED)) return;
        if (!powered || boot_pending) return;  // an initialising node hears nothing
        const uint32_t id = f.identifier & CAN_ID_MASK;
        const uint8_t length = std::min<uint8_t>(f.length, 8);
        if (id == COB_NMT) return on_nmt(f.data, length);
        if (id == uint32_t(COB_SDO_TX_BASE) + cfg.node_id) return on_sdo_request(f.data, length);
        if (nmt != NMT_STATE_OPERATIONAL) return;  // PDOs only while operational
        if (id == uint32_t(COB_RPDO1_BASE) + cfg.node_id) return on_rpdo1(f.data, length);
        if (id == uint32_t(COB_RPDO2_BASE) + cfg.node_id) return on_rpdo2(f.data, length);
    }
};

HvModule::HvModule(const ModuleConfig &config) : impl_(new Impl(config)) {}
HvModule::~HvModule() = default;

void HvModule::power_on() {
    impl_->vpp_measured = 0;
    impl_->start_boot(true);
}

void HvModule::receive(const can_frame &frame) { impl_->receive(frame); }

void HvModule::advance(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) impl_->step();
}

uint32_t HvModule::ms_until_due() const {
    const Impl &m = *impl_;
    uint64_t due = UINT64_MAX;
    for (const Impl::Held &h : m.held) due = std::min(due, h.due);
    if (m.powered && m.boot_pending) due = std::min(due, m.boot_due);
    if (m.powered && !m.boot_pending) {
        if (m.heartbeat_ms != 0) due = std::min(due, m.heartbeat_next);
        if (m.nmt == NMT_STATE_OPERATIONAL && m.tpdo_enable == 1 && m.tpdo_rate > 0) {
            // The accumulator gains tpdo_rate per step and fires at 1000; it restarts
            // from 0 on the first active step.
            const uint32_t have = m.tpdo_was_active ? m.tpdo_accumulator : 0;
            const uint32_t steps = (1000 - std::min<uint32_t>(have, 1000) + m.tpdo_rate - 1) / m.tpdo_rate;
            due = std::min<uint64_t>(due, m.now + std::max<uint32_t>(steps, 1));
        }
    }
    if (due == UINT64_MAX) return kNothingDue;
    if (due <= m.now) return 1;
    return static_cast<uint32_t>(std::min<uint64_t>(due - m.now, kNothingDue - 1));
}

std::vector<can_frame> HvModule::take_transmitted() {
    std::vector<can_frame> frames;
    frames.swap(impl_->out);
    return frames;
}

void HvModule::take_transmitted(std::vector<can_frame> *frames) {
    frames->clear();
    frames->swap(impl_->out);
}

Faults &HvModule::faults() { return impl_->faults; }
const ModuleConfig &HvModule::config() const { return impl_->cfg; }
uint64_t HvModule::now_ms() const { return impl_->now; }
uint8_t HvModule::nmt_state() const { return impl_->nmt; }
uint8_t HvModule::output_state() const { return impl_->output; }
int32_t HvModule::vpp_measured_mv() const { return impl_->vpp_measured; }
int32_t HvModule::vpp_setpoint_mv() const { return impl_->vpp_setpoint; }
uint8_t HvModule::error_register() const { return impl_->error_register(); }
void HvModule::set_power_present(bool present) { impl_->set_power_present(present); }

bool HvModule::read_entry(uint16_t index, uint8_t subindex, uint32_t *value) const {
    EntryInfo e;
    if (impl_->lookup(index, subindex, &e) != 0 || e.size > 4) return false;
    if (value) *value = impl_->value_bits(index, subindex);
    return true;
}

std::vector<DictionaryEntry> HvModule::dictionary() const {
    std::vector<DictionaryEntry> entries;
    for (uint32_t index = 0; index <= 0xFFFF; ++index) {
        EntryInfo e;
        if (impl_->lookup(uint16_t(index), 0, &e) == SDO_ABORT_NO_OBJECT) continue;
        for (uint32_t sub = 0; sub <= 0xFF; ++sub) {
            if (impl_->lookup(uint16_t(index), uint8_t(sub), &e) != 0) continue;
            DictionaryEntry d;
            d.index = uint16_t(index);
            d.subindex = uint8_t(sub);
            d.data_type = e.data_type;
            d.size = e.size;
            d.writable = e.writable;
            d.min = e.min;
            d.max = e.max;
            impl_->entry_bytes(d.index, d.subindex, e, &d.value);
            entries.push_back(d);
        }
    }
    return entries;
}

bool HvModule::read_entry_bytes(uint16_t index, uint8_t subindex,
                                std::vector<uint8_t> *bytes) const {
    EntryInfo e;
    if (impl_->lookup(index, subindex, &e) != 0) return false;
    if (bytes) impl_->entry_bytes(index, subindex, e, bytes);
    return true;
}

}  // namespace sim
