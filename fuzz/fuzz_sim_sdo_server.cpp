// Fuzz target: the simulated module's SDO server (sim::HvModule), driven by hand with
// any sequence of SDO requests, NMT commands, RPDOs, other frames and time advances.
//
// Input:
//   byte 0      the module's node-id, 1 + byte % 127
//   then operations until the input ends, op = byte % 8:
//     0  an SDO request on 0x600 + node: 1 byte length (bit 7: 8, else % 9), 8 data bytes
//     1  time passes: 1 byte ms (bit 7: times 8 for the low 7 bits, up to 1016 ms)
//     2  an NMT command: command byte, addressed node (0, own, or another)
//     3  RPDO1 or RPDO2 (bit 0), 1 byte length % 9, 8 data bytes
//     4  a client's expedited download of a read-write entry (from a table), its value
//        (entry size of bytes), then an upload of the same entry
//     5  a client's whole upload of an entry (expedited or segmented, toggles right)
//     6  any frame: 20 raw bytes of a can_frame record
//     7  faults: bit 0 wrong toggle, bits 1..2 SDO answer delay of 0, 5, 10 or 40 ms
//
// Checks on every frame the module sends: it is one of the node's own (emergency,
// TPDO1..4, SDO answer, heartbeat) with the length CiA 301 gives it; an SDO answer has
// 8 bytes, a command code a server may send (0..4) with the reserved bits clear,
// names the requested entry in initiate answers, and an abort carries a CiA 301 abort
// code. A well-formed request to a running, answering node gets exactly one answer at
// once. An expedited download of an in-range value is confirmed, of a value above or
// below the range aborted with 0x06090031 or 0x06090032, and the upload that follows
// returns the value written; a whole upload returns the bytes of the module's object
// dictionary.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/cia301.h"
#include "fuzz/fuzz_input.h"
#include "sim/hv_module.h"

namespace {

using tesk_fuzz::Input;

constexpr uint32_t kAbortCodes[] = {
    0x05030000, 0x05040000, 0x05040001, 0x05040002, 0x05040003, 0x05040004, 0x05040005,
    0x06010000, 0x06010001, 0x06010002, 0x06020000, 0x06040041, 0x06040042, 0x06040043,
    0x06040047, 0x06060000, 0x06070010, 0x06070012, 0x06070013, 0x06090011, 0x06090030,
    0x06090031, 0x06090032, 0x06090036, 0x060A0023, 0x08000000, 0x08000020, 0x08000021,
    0x08000022, 0x08000023, 0x08000024,
};

bool cia301_abort_code(uint32_t code) {
    return std::find(std::begin(kAbortCodes), std::end(kAbortCodes), code) != std::end(kAbortCodes);
}

uint32_t le32(const uint8_t *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// Read-write entries of the module, with their size and value range.
struct RwEntry {
    uint16_t index;
    uint8_t subindex;
    uint8_t size;
    bool is_signed;
    int64_t min, max;
};
constexpr RwEntry kRwEntries[] = {
    {0x1017, 0, 2, false, 0, 0xFFFF}, {0x2140, 0, 1, false, 0, 4},  {0x214F, 0, 2, false, 1, 200},
    {0x2411, 1, 2, false, 0, 16383},  {0x2411, 64, 2, false, 0, 16383}, {0x2423, 0, 1, false, 0, 2},
    {0x6412, 1, 4, true, 0, 200000},  {0x6423, 0, 1, false, 0, 1},
};

// Entries to upload: index, and the highest subindex (the one above it does not exist).
struct Object {
    uint16_t index;
    uint8_t last_subindex;
};
constexpr Object kObjects[] = {
    {0x1000, 0}, {0x1001, 0}, {0x1008, 0}, {0x1017, 0}, {0x1018, 4}, {0x2011, 0},
    {0x2140, 0}, {0x2141, 16}, {0x2144, 16}, {0x214F, 0}, {0x2402, 64}, {0x2403, 64},
    {0x2405, 2}, {0x2411, 64}, {0x2423, 0}, {0x6402, 3}, {0x6412, 1}, {0x6423, 0},
};

class Driver {
public:
    explicit Driver(uint8_t node) : node_(node), module_(config(node)) {
        module_.power_on();
        module_.advance(module_.config().boot_delay_ms);
        take_checked();
    }

    void sdo_request(const uint8_t data[8], uint8_t length) {
        can_frame f = frame(COB_SDO_TX_BASE + node_, data, length);
        const bool expect_answer =
            answers_now() && length >= 8 && sdo_command_specifier(data[0]) != SDO_CS_ABORT;
        module_.receive(f);
        const std::vector<can_frame> sdo = take_sdo_answers();
        if (expect_answer) {
            TESK_FUZZ_CHECK(sdo.size() == 1, sdo.size());
            check_names_request(sdo[0], data);
        } else if (!answers_now() && module_.faults().sdo_delay_ms == 0) {
            TESK_FUZZ_CHECK(sdo.empty(), sdo.size());
        }
    }

    void advance(uint32_t ms) {
        module_.advance(ms);
        take_checked();
    }

    void receive(const can_frame &f) {
        module_.receive(f);
        take_checked();
    }

    // Expedited download, size indicated, then an upload of the same entry.
    void write_then_read(const RwEntry &e, const uint8_t value[4]) {
        if (!answers_now()) return;
        uint8_t req[8] = {(uint8_t)(0x23 | (4 - e.size) << 2), (uint8_t)e.index, (uint8_t)(e.index >> 8),
                          e.subindex};
        std::memcpy(req + 4, value, e.size);
        module_.receive(frame(COB_SDO_TX_BASE + node_, req, 8));
        std::vector<can_frame> sdo = take_sdo_answers();
        TESK_FUZZ_CHECK(sdo.size() == 1, sdo.size());
        check_names_request(sdo[0], req);

        uint32_t bits = 0;
        for (int i = 0; i < e.size; ++i) bits |= (uint32_t)value[i] << (8 * i);
        int64_t v = bits;
        if (e.is_signed && e.size == 4) v = (int32_t)bits;
        const bool in_range = v >= e.min && v <= e.max;
        if (in_range) {
            TESK_FUZZ_CHECK(sdo[0].data[0] == 0x60, sdo[0].data[0]);
        } else {
            const uint32_t code = v > e.max ? SDO_ABORT_VALUE_HIGH : SDO_ABORT_VALUE_LOW;
            TESK_FUZZ_CHECK(sdo[0].data[0] == SDO_CS_ABORT << SDO_CS_SHIFT && le32(sdo[0].data + 4) == code,
                            le32(sdo[0].data + 4));
        }

        const uint8_t up[8] = {SDO_CCS_INITIATE_UPLOAD << SDO_CS_SHIFT, (uint8_t)e.index, (uint8_t)(e.index >> 8),
                               e.subindex};
        module_.receive(frame(COB_SDO_TX_BASE + node_, up, 8));
        sdo = take_sdo_answers();
        TESK_FUZZ_CHECK(sdo.size() == 1, sdo.size());
        const uint8_t *a = sdo[0].data;
        TESK_FUZZ_CHECK(a[0] == (uint8_t)(0x43 | (4 - e.size) << 2), a[0]);
        check_names_request(sdo[0], up);
        if (in_range) {
            TESK_FUZZ_CHECK(std::memcmp(a + 4, value, e.size) == 0, le32(a + 4));
        }
        std::vector<uint8_t> od;
        TESK_FUZZ_CHECK(module_.read_entry_bytes(e.index, e.subindex, &od) && od.size() == e.size, od.size());
        TESK_FUZZ_CHECK(std::memcmp(a + 4, od.data(), e.size) == 0, le32(a + 4));
    }

    // A whole upload, as a correct client makes it; the bytes must be the dictionary's.
    void upload(uint16_t index, uint8_t subindex) {
        if (!answers_now()) return;
        std::vector<uint8_t> od;
        const bool exists = module_.read_entry_bytes(index, subindex, &od);
        const uint8_t up[8] = {SDO_CCS_INITIATE_UPLOAD << SDO_CS_SHIFT, (uint8_t)index, (uint8_t)(index >> 8),
                               subindex};
        module_.receive(frame(COB_SDO_TX_BASE + node_, up, 8));
        std::vector<can_frame> sdo = take_sdo_answers();
        TESK_FUZZ_CHECK(sdo.size() == 1, sdo.size());
        const uint8_t *a = sdo[0].data;
        if (!exists) {
            TESK_FUZZ_CHECK(a[0] == SDO_CS_ABORT << SDO_CS_SHIFT, a[0]);
            return;
        }
        if (a[0] & 0x02) {  // expedited
            TESK_FUZZ_CHECK(a[0] & 0x01, a[0]);
            const size_t size = 4 - ((a[0] >> 2) & 3);
            TESK_FUZZ_CHECK(size == od.size() && std::memcmp(a + 4, od.data(), size) == 0, size);
            return;
        }
        TESK_FUZZ_CHECK(a[0] == 0x41 && le32(a + 4) == od.size(), le32(a + 4));
        std::vector<uint8_t> got;
        for (uint8_t toggle = 0;; toggle ^= 1) {
            const uint8_t seg[8] = {(uint8_t)(0x60 | toggle << 4)};
            module_.receive(frame(COB_SDO_TX_BASE + node_, seg, 8));
            sdo = take_sdo_answers();
            TESK_FUZZ_CHECK(sdo.size() == 1, sdo.size());
            const uint8_t *s = sdo[0].data;
            if (module_.faults().wrong_toggle) {  // the fault: every answer's toggle is wrong
                TESK_FUZZ_CHECK(((s[0] >> 4) & 1) != toggle, s[0]);
                return;  // a client aborts here
            }
            TESK_FUZZ_CHECK((s[0] >> 5) == 0 && ((s[0] >> 4) & 1) == toggle, s[0]);
            got.insert(got.end(), s + 1, s + 8 - ((s[0] >> 1) & 7));
            TESK_FUZZ_CHECK(got.size() <= od.size(), got.size());
            if (s[0] & 1) break;
        }
        TESK_FUZZ_CHECK(got == od, got.size());
    }

    sim::HvModule &module() { return module_; }

private:
    static sim::ModuleConfig config(uint8_t node) {
        sim::ModuleConfig c;
        c.node_id = node;
        return c;
    }

    static can_frame frame(uint32_t id, const uint8_t data[8], uint8_t length) {
        can_frame f;
        std::memset(&f, 0, sizeof f);
        f.identifier = id;
        std::memcpy(f.data, data, 8);
        f.length = length;
        return f;
    }

    // The node answers SDO requests at once: it runs (booted, not stopped) and holds
    // no answer back.
    bool answers_now() {
        const uint8_t s = module_.nmt_state();
        return (s == NMT_STATE_PRE_OPERATIONAL || s == NMT_STATE_OPERATIONAL) &&
               module_.faults().sdo_delay_ms == 0;
    }

    void check_names_request(const can_frame &answer, const uint8_t *request) {
        const uint8_t cs = answer.data[0] >> 5;
        const uint8_t ccs = request[0] >> 5;
        // Aborts and segments name no entry.
        if (cs == SDO_CS_ABORT || ccs == SDO_CCS_DOWNLOAD_SEGMENT || ccs == SDO_CCS_UPLOAD_SEGMENT) return;
        TESK_FUZZ_CHECK(std::memcmp(answer.data + 1, request + 1, 3) == 0, le32(answer.data) >> 8);
    }

    // Every frame the module sent since the last look; the SDO answers are returned.
    std::vector<can_frame> take_sdo_answers() {
        std::vector<can_frame> sdo;
        for (const can_frame &f : take_checked()) {
            if (f.identifier == COB_SDO_RX_BASE + node_) sdo.push_back(f);
        }
        return sdo;
    }

    std::vector<can_frame> take_checked() {
        std::vector<can_frame> frames = module_.take_transmitted();
        for (const can_frame &f : frames) check_frame(f);
        return frames;
    }

    void check_frame(const can_frame &f) {
        TESK_FUZZ_CHECK(f.flags == 0, f.flags);
        const uint32_t id = f.identifier;
        TESK_FUZZ_CHECK((id & COB_NODE_MASK) == node_ && id <= CAN_ID_MASK, id);
        switch (id - node_) {
        case COB_EMCY_BASE: TESK_FUZZ_CHECK(f.length == 8, f.length); break;
        case COB_TPDO1_BASE: TESK_FUZZ_CHECK(f.length == 8, f.length); break;
        case COB_TPDO2_BASE: TESK_FUZZ_CHECK(f.length == 5, f.length); break;
        case COB_TPDO3_BASE:
        case COB_TPDO4_BASE: TESK_FUZZ_CHECK(f.length == 8, f.length); break;
        case COB_HEARTBEAT_BASE:
            TESK_FUZZ_CHECK(f.length == 1, f.length);
            TESK_FUZZ_CHECK(f.data[0] == NMT_STATE_BOOTUP || f.data[0] == NMT_STATE_STOPPED ||
                                f.data[0] == NMT_STATE_OPERATIONAL || f.data[0] == NMT_STATE_PRE_OPERATIONAL,
                            f.data[0]);
            break;
        case COB_SDO_RX_BASE: check_sdo_answer(f); break;
        default: TESK_FUZZ_CHECK(false, id);
        }
    }

    void check_sdo_answer(const can_frame &f) {
        TESK_FUZZ_CHECK(f.length == 8, f.length);
        const uint8_t b0 = f.data[0];
        switch (sdo_command_specifier(b0)) {
        case SDO_SCS_UPLOAD_SEGMENT: break;                                         // t, n, c
        case SDO_SCS_DOWNLOAD_SEGMENT: TESK_FUZZ_CHECK((b0 & 0x0F) == 0, b0); break;  // t only
        case SDO_SCS_INITIATE_UPLOAD: TESK_FUZZ_CHECK((b0 & 0x10) == 0, b0); break;   // n, e, s
        case SDO_SCS_INITIATE_DOWNLOAD: TESK_FUZZ_CHECK((b0 & 0x1F) == 0, b0); break; // none
        case SDO_CS_ABORT:
            TESK_FUZZ_CHECK(b0 == SDO_CS_ABORT << SDO_CS_SHIFT, b0);
            TESK_FUZZ_CHECK(cia301_abort_code(le32(f.data + 4)), le32(f.data + 4));
            break;
        default: TESK_FUZZ_CHECK(false, b0);
        }
    }

    uint8_t node_;
    sim::HvModule module_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    Driver driver((uint8_t)(1 + in.byte() % 127));
    const uint8_t node = driver.module().config().node_id;
    while (!in.empty()) {
        switch (in.byte() % 8) {
        case 0: {
            const uint8_t l = in.byte();
            uint8_t d[8];
            in.bytes(d, 8);
            driver.sdo_request(d, (l & 0x80) ? 8 : (uint8_t)(l % 9));
            break;
        }
        case 1: {
            const uint8_t b = in.byte();
            driver.advance((b & 0x80) ? (b & 0x7Fu) * 8u : b & 0x7Fu);
            break;
        }
        case 2: {
            const uint8_t cs = in.byte();
            const uint8_t t = in.byte();
            const uint8_t target = t % 3 == 0 ? 0 : t % 3 == 1 ? node : (uint8_t)(node % 127 + 1);
            can_frame f;
            std::memset(&f, 0, sizeof f);
            f.length = 2;
            f.data[0] = cs;
            f.data[1] = target;
            driver.receive(f);
            break;
        }
        case 3: {
            const uint8_t which = in.byte();
            can_frame f;
            std::memset(&f, 0, sizeof f);
            f.identifier = ((which & 1) ? COB_RPDO2_BASE : COB_RPDO1_BASE) + node;
            f.length = (uint8_t)(in.byte() % 9);
            in.bytes(f.data, 8);
            driver.receive(f);
            break;
        }
        case 4: {
            const RwEntry &e = kRwEntries[in.byte() % (sizeof kRwEntries / sizeof kRwEntries[0])];
            uint8_t value[4];
            in.bytes(value, e.size);
            driver.write_then_read(e, value);
            break;
        }
        case 5: {
            const Object &o = kObjects[in.byte() % (sizeof kObjects / sizeof kObjects[0])];
            driver.upload(o.index, (uint8_t)(in.byte() % (o.last_subindex + 2)));
            break;
        }
        case 6: {
            can_frame f;
            in.bytes(&f, sizeof f);
            driver.receive(f);
            break;
        }
        default: {
            const uint8_t b = in.byte();
            static constexpr uint32_t kDelays[4] = {0, 5, 10, 40};
            driver.module().faults().wrong_toggle = (b & 1) != 0;
            driver.module().faults().sdo_delay_ms = kDelays[(b >> 1) & 3];
            break;
        }
        }
    }
    return 0;
}
