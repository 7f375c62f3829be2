// Fuzz target: the plug-in's SDO client against the simulated module, stateful. The
// CANopen services run alone (no panel, no GTK) on the fake host and the virtual
// clock; the module (sim::HvModule) is driven by hand: every frame the plug-in sends
// reaches it at once, it advances 20 ms with every virtual tick, and each of its SDO
// answers reaches the plug-in after a delay the input chooses, from inside
// lx_send_frame (0) to well beyond the 31-tick time-out. Several access calls run per
// input, with ticks, refusals, module faults and foreign frames between and inside
// them, so late answers of one transfer arrive during the next.
//
// Input:
//   byte 0      node-id of the module and of the plug-in, 1 + byte % 127
//   then operations until the input ends, op = byte % 8:
//     0  read_object:  entry, capacity
//     1  write_object: entry, length, the bytes
//     2  sdo_transfer: 1 byte kind (bit 7 upload; low bits the transfer code), entry,
//                      capacity or length (download: then the bytes)
//     3  ticks outside any call: 1 byte, % 64 ticks
//     4  a foreign frame now (see below)
//     5  refusals: bits 0..1 the next that many frames are refused, bits 2..3 both set:
//        every frame refused from now on (until the next op 5)
//     6  module: bit 0 wrong toggle in segment answers; bits 1..3 an NMT command to
//        the module (none, stop, start, pre-operational, reset node, reset communication)
//     7  every answer still on its way arrives now
//   entry: 1 byte; below 0xF0 an object of the module's dictionary (table below) and a
//          subindex byte (% its count + 2, so one past the end); else index (2 bytes)
//          and subindex of any entry
//   capacity or length: 1 byte; bit 7 set: bits 0..6 % 70; else the entry's own size
//   Inside the calls, one control byte per SDO answer of the module:
//          bit 7 set: delay = bits 0..5 ticks, else delay = bits 0..1 ticks (0: the
//          answer comes inside lx_send_frame); bit 6: a foreign frame arrives with it
//   foreign frame: 1 byte kind % 6 and its bytes: another node's SDO answer, a PDO of
//          any node, a heartbeat of any node, an emergency, a frame on our SDO answer
//          identifier with the remote or extended flag, or any other identifier.
//
// Checks after every call: the result is one the call can give; a server abort carries
// the module's abort code; an upload stored at most its capacity and wrote nowhere
// else; with no answer of an earlier transfer arriving during the call, a successful
// upload returned exactly the module's bytes of the entry and a successful download
// left the written bytes in the module's dictionary; a call in which every answer came
// within 30 ticks (600 ms), nothing was refused and the module answered every request
// succeeded, or failed with the module's abort or with an entry larger than the
// buffer; a call in which an answer came 33 ticks or more late timed out. After every
// operation no guard or queue slot is taken and the SDO slot is free with its idle
// values; outside the calls the plug-in sends nothing.
#include <glib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/cia301.h"
#include "base/tick.h"
#include "canopen/object_access.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "canopen/sdo_transfer.h"
#include "fuzz/fuzz_support.h"
#include "model/device_state.h"
#include "sim/hv_module.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/virtual_clock.h"

namespace {

using tesk_fuzz::Input;
using tesk_test::FakeHost;
using tesk_test::VirtualClock;

constexpr int kModuleMsPerTick = 20;
constexpr uint32_t kSurelyInTime = 30;  // ticks: 600 ms, the SDO time-out
constexpr uint32_t kSurelyLate = 33;    // ticks: past the time-out and its last tick

struct Object {
    uint16_t index;
    uint8_t last_subindex;
};
constexpr Object kObjects[] = {
    {0x1000, 0}, {0x1001, 0}, {0x1008, 0}, {0x1017, 0}, {0x1018, 4}, {0x2011, 0},
    {0x2140, 0}, {0x2141, 16}, {0x214F, 0}, {0x2402, 64}, {0x2403, 64}, {0x2405, 2},
    {0x2411, 64}, {0x2423, 0}, {0x6402, 3}, {0x6412, 1}, {0x6423, 0},
};

uint32_t le32(const uint8_t *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

can_frame make(uint32_t id, uint8_t length) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.length = length;
    return f;
}

// What one access call saw on the bus.
struct CallRecord {
    uint32_t seq = 0;
    bool stale = false;          // an answer of an earlier call arrived during this one
    bool module_silent = false;  // a request of this call got no answer from the module
    uint32_t max_delay = 0;      // ticks, over the module's answers to this call
    bool have_snapshot = false;  // the module's bytes of the entry when it got the upload
    std::vector<uint8_t> snapshot;
    uint32_t module_abort = 0;   // the module's last abort code in this call
    size_t sent_before = 0;
};

struct Pending {
    uint32_t seq;
    can_frame frame;
};

class Rig {
public:
    void start(Input *in, uint8_t node) {
        static bool started = false;
        if (started) g_source_remove(tick_source_id);  // the previous input's clock
        tesk_test::start_services_with_virtual_clock();
        started = true;

        in_ = in;
        node_ = node;
        seq_ = 0;
        in_call_ = false;
        pending_.clear();
        sim::ModuleConfig config;
        config.node_id = node;
        module_.reset(new sim::HvModule(config));
        module_->power_on();
        module_->advance(config.boot_delay_ms);
        FakeHost::instance().deliver(module_->take_transmitted());  // the boot-up message

        device_state.node_id = node;
        FakeHost::instance().on_send = [this](const can_frame &f) { on_send(f); };
        VirtualClock::instance().on_tick = [this](uint32_t now) { on_tick(now); };
    }

    void stop() {
        FakeHost::instance().on_send = nullptr;
        VirtualClock::instance().on_tick = nullptr;
    }

    void begin_call() {
        call_ = CallRecord{};
        call_.seq = ++seq_;
        call_.sent_before = FakeHost::instance().sent.size();
        in_call_ = true;
    }

    const CallRecord &end_call() {
        in_call_ = false;
        return call_;
    }

    // Frames refused by the host during the call.
    int refused_in_call() const {
        int refused = 0;
        const auto &sent = FakeHost::instance().sent;
        for (size_t i = call_.sent_before; i < sent.size(); ++i) refused += sent[i].accepted ? 0 : 1;
        return refused;
    }

    void deliver_all_pending() {
        std::vector<can_frame> frames;
        for (auto &entry : pending_) {
            note_delivery(entry.second);
            frames.push_back(entry.second.frame);
        }
        pending_.clear();
        if (!frames.empty()) FakeHost::instance().deliver(frames);
    }

    can_frame foreign_frame() {
        can_frame f = make(0, 8);
        const uint8_t kind = in_->byte() % 6;
        const uint8_t other = (uint8_t)(1 + in_->byte() % 127);
        switch (kind) {
        case 0:  // another node's SDO answer
            f.identifier = COB_SDO_RX_BASE + (other == node_ ? other % 127 + 1 : other);
            in_->bytes(f.data, 8);
            break;
        case 1: {  // a PDO of any node, this one included
            const uint8_t b = in_->byte();
            f.identifier = COB_TPDO1_BASE + (COB_TPDO2_BASE - COB_TPDO1_BASE) * (b & 3u) + other;  // TPDO1..4
            f.length = (uint8_t)((b >> 2) % 9);
            in_->bytes(f.data, 8);
            break;
        }
        case 2:  // a heartbeat or boot-up of any node
            f.identifier = COB_HEARTBEAT_BASE + other;
            f.length = (uint8_t)(in_->byte() % 2);
            f.data[0] = in_->byte();
            break;
        case 3:  // an emergency
            f.identifier = COB_EMCY_BASE + other;
            f.length = (uint8_t)(in_->byte() % 9);
            in_->bytes(f.data, 8);
            break;
        case 4:  // our SDO answer identifier, but remote or 29-bit: not an answer
            f.identifier = COB_SDO_RX_BASE + node_ + ((in_->byte() & 1) ? 0x10000u : 0);
            f.flags = (in_->byte() & 1) ? CAN_FLAG_REMOTE : CAN_FLAG_EXTENDED;
            in_->bytes(f.data, 8);
            break;
        default: {  // anything else on the bus
            f.identifier = in_->u16() & CAN_ID_MASK;
            if (f.identifier == COB_SDO_RX_BASE + node_) ++f.identifier;
            f.length = (uint8_t)(in_->byte() % 9);
            in_->bytes(f.data, 8);
            break;
        }
        }
        return f;
    }

    sim::HvModule &module() { return *module_; }
    uint8_t node() const { return node_; }

private:
    bool is_answer(const can_frame &f) const { return f.identifier == COB_SDO_RX_BASE + node_ && f.flags == 0; }

    void note_delivery(const Pending &p) {
        if (in_call_ && is_answer(p.frame) && p.seq != call_.seq) call_.stale = true;
    }

    // A frame the plug-in put on the bus: the module hears it and answers at once.
    void on_send(const can_frame &f) {
        TESK_FUZZ_CHECK(in_call_, f.identifier);  // outside the calls nothing is sent
        const uint8_t ccs = sdo_command_specifier(f.data[0]);
        const bool request = f.identifier == COB_SDO_TX_BASE + node_ && f.length == 8 && ccs != SDO_CS_ABORT;
        if (request && ccs == SDO_CCS_INITIATE_UPLOAD) {
            call_.have_snapshot =
                module_->read_entry_bytes((uint16_t)(f.data[1] | f.data[2] << 8), f.data[3], &call_.snapshot);
        }
        module_->receive(f);
        bool answered = false;
        for (const can_frame &out : module_->take_transmitted()) {
            if (!is_answer(out)) {
                FakeHost::instance().deliver({out});
                continue;
            }
            answered = true;
            if (sdo_command_specifier(out.data[0]) == SDO_CS_ABORT) call_.module_abort = le32(out.data + 4);
            const uint8_t control = in_->byte();
            const uint32_t delay = (control & 0x80) ? (control & 0x3Fu) : (control & 0x03u);
            if (delay > call_.max_delay) call_.max_delay = delay;
            const uint32_t due = VirtualClock::instance().now() + delay;
            if (control & 0x40) pending_.emplace(due, Pending{call_.seq, foreign_frame()});
            if (delay == 0) {
                FakeHost::instance().deliver({out});  // the host calls back inside lx_send_frame
            } else {
                pending_.emplace(due, Pending{call_.seq, out});
            }
        }
        if (request && !answered) call_.module_silent = true;
    }

    // Each virtual tick: the module's 20 ms pass (heartbeats, TPDOs, boot-up after a
    // reset go to the plug-in at once), then the answers due arrive.
    void on_tick(uint32_t now) {
        module_->advance(kModuleMsPerTick);
        std::vector<can_frame> frames = module_->take_transmitted();
        for (const can_frame &f : frames) TESK_FUZZ_CHECK(!is_answer(f), f.identifier);  // no held answers
        const auto end = pending_.upper_bound(now);
        for (auto it = pending_.begin(); it != end; ++it) {
            note_delivery(it->second);
            frames.push_back(it->second.frame);
        }
        pending_.erase(pending_.begin(), end);
        if (!frames.empty()) FakeHost::instance().deliver(frames);
    }

    Input *in_ = nullptr;
    uint8_t node_ = 1;
    uint32_t seq_ = 0;
    bool in_call_ = false;
    CallRecord call_;
    std::unique_ptr<sim::HvModule> module_;
    std::multimap<uint32_t, Pending> pending_;
};

Rig rig;

struct Entry {
    uint16_t index;
    uint8_t subindex;
};

Entry pick_entry(Input &in) {
    const uint8_t b = in.byte();
    if (b >= 0xF0) {
        const uint16_t index = in.u16();
        return Entry{index, in.byte()};
    }
    const Object &o = kObjects[b % (sizeof kObjects / sizeof kObjects[0])];
    return Entry{o.index, (uint8_t)(in.byte() % (o.last_subindex + 2))};
}

uint32_t pick_length(Input &in, const Entry &e) {
    const uint8_t b = in.byte();
    if (b & 0x80) return (b & 0x7Fu) % 70u;
    std::vector<uint8_t> bytes;
    return rig.module().read_entry_bytes(e.index, e.subindex, &bytes) ? (uint32_t)bytes.size() : 4u;
}

constexpr uint8_t kUntouched = 0xA5;

// Checks what every call must satisfy; `stored` is the upload's stored length where
// the call reports it (sdo_transfer), otherwise -1.
void check_call(const CallRecord &call, bool upload, const Entry &e, int16_t r, uint32_t abort_code,
                const uint8_t *buffer, uint32_t capacity, long stored, const std::vector<uint8_t> &written) {
    const size_t sent = FakeHost::instance().sent.size() - call.sent_before;
    if (capacity == 0) {
        TESK_FUZZ_CHECK(r == SDO_NO_BUFFER && sent == 0, r);
        return;
    }
    TESK_FUZZ_CHECK(r == SDO_OK || r == SDO_TIMEOUT || r == SDO_BAD_COMMAND || r == SDO_NOT_QUEUED ||
                        r == SDO_SERVER_ABORT || r == SDO_WRONG_OBJECT || r == SDO_TOO_LARGE ||
                        r == SDO_TOGGLE_ERROR,
                    r);
    if (r != SDO_SERVER_ABORT) TESK_FUZZ_CHECK(abort_code == 0, abort_code);
    if (upload) {
        // Nothing beyond what the call may store is written (the rest of the buffer
        // keeps its fill); the buffer itself is exactly `capacity` bytes for ASan.
        const uint32_t limit = stored >= 0 ? (uint32_t)stored : capacity;
        TESK_FUZZ_CHECK(limit <= capacity, limit);
        for (uint32_t i = limit; i < capacity; ++i) TESK_FUZZ_CHECK(buffer[i] == kUntouched, i);
    }
    if (call.stale) return;  // an older answer may legitimately have been taken for this call's

    if (r == SDO_SERVER_ABORT) TESK_FUZZ_CHECK(abort_code == call.module_abort, abort_code);
    if (call.max_delay >= kSurelyLate) TESK_FUZZ_CHECK(r == SDO_TIMEOUT, r);
    const bool clean = !call.module_silent && rig.refused_in_call() == 0 && call.max_delay <= kSurelyInTime &&
                       !rig.module().faults().wrong_toggle;
    if (clean) TESK_FUZZ_CHECK(r == SDO_OK || r == SDO_SERVER_ABORT || r == SDO_TOO_LARGE, r);
    if (r != SDO_OK) return;

    if (upload) {
        TESK_FUZZ_CHECK(call.have_snapshot, e.index);
        const std::vector<uint8_t> &want = call.snapshot;
        TESK_FUZZ_CHECK(want.size() <= capacity, want.size());
        if (stored >= 0) TESK_FUZZ_CHECK((size_t)stored == want.size(), stored);
        TESK_FUZZ_CHECK(std::memcmp(buffer, want.data(), want.size()) == 0, want.size());
        for (size_t i = want.size(); i < capacity; ++i) TESK_FUZZ_CHECK(buffer[i] == kUntouched, i);
    } else {
        std::vector<uint8_t> now;
        TESK_FUZZ_CHECK(rig.module().read_entry_bytes(e.index, e.subindex, &now), e.index);
        // A confirmed download is stored as written: the module refuses a value outside
        // its limits with an abort instead of confirming it.
        TESK_FUZZ_CHECK(now == written, now.size());
    }
}

void check_idle() {
    tesk_fuzz::check_guards_free();
    tesk_fuzz::check_slot_consistent();
    TESK_FUZZ_CHECK(sdo_slot_guard == -1, sdo_slot_guard);
}

void access(Input &in, int op) {
    bool upload = op == 0;
    uint8_t kind = 0;
    if (op == 2) {
        kind = in.byte();
        upload = (kind & 0x80) != 0;
    }
    const Entry e = pick_entry(in);
    const uint32_t capacity = pick_length(in, e);
    std::unique_ptr<uint8_t[]> buffer(capacity ? new uint8_t[capacity] : nullptr);
    std::vector<uint8_t> written;
    if (upload) {
        if (capacity) std::memset(buffer.get(), kUntouched, capacity);
    } else if (capacity) {
        in.bytes(buffer.get(), capacity);
        written.assign(buffer.get(), buffer.get() + capacity);
    }

    device_state.last_sdo_error = sdo_error_record{};  // open: the call's outcome is recorded
    rig.begin_call();
    int16_t r;
    uint32_t abort_code = 0;
    long stored = -1;
    if (op == 0) {
        r = read_object(e.index, e.subindex, buffer.get(), capacity);
    } else if (op == 1) {
        r = write_object(e.index, e.subindex, buffer.get(), capacity);
    } else {
        sdo_request request{};
        request.transfer = upload ? (uint8_t)(SDO_TRANSFER_UPLOAD + kind % 3) : (uint8_t)(kind % 3);
        request.index = e.index;
        request.subindex = e.subindex;
        request.data = buffer.get();
        request.length = capacity;
        derive_sdo_cob_ids();
        sdo_transfer(&request);
        r = request.result;
        abort_code = request.abort_code;
        if (upload) stored = (long)request.length;
        if (!upload) TESK_FUZZ_CHECK(request.length == capacity, request.length);
    }
    const CallRecord &call = rig.end_call();
    if (op != 2) {
        const sdo_error_record &record = device_state.last_sdo_error;
        TESK_FUZZ_CHECK(device_state.last_result == r, device_state.last_result);
        TESK_FUZZ_CHECK(record.result == r && record.index == e.index && record.subindex == e.subindex, record.result);
        abort_code = record.abort_code;
    }
    check_call(call, upload, e, r, abort_code, buffer.get(), capacity, stored, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    rig.start(&in, (uint8_t)(1 + in.byte() % 127));
    check_idle();

    while (!in.empty()) {
        const int op = in.byte() % 8;
        const size_t sent_before = FakeHost::instance().sent.size();
        switch (op) {
        case 0:
        case 1:
        case 2:
            access(in, op);
            break;
        case 3:
            VirtualClock::instance().tick(in.byte() % 64);
            break;
        case 4:
            FakeHost::instance().deliver({rig.foreign_frame()});
            break;
        case 5: {
            const uint8_t b = in.byte();
            FakeHost::instance().refuse_next = b & 3;
            FakeHost::instance().refuse_all = (b & 0x0C) == 0x0C;
            break;
        }
        case 6: {
            const uint8_t b = in.byte();
            rig.module().faults().wrong_toggle = (b & 1) != 0;
            static constexpr uint8_t kNmt[8] = {0, NMT_STOP_REMOTE_NODE, NMT_START_REMOTE_NODE,
                                                NMT_ENTER_PRE_OPERATIONAL, NMT_RESET_NODE,
                                                NMT_RESET_COMMUNICATION, 0, 0};  // 0: none
            if (kNmt[(b >> 1) & 7] != 0) {
                can_frame f = make(COB_NMT, 2);
                f.data[0] = kNmt[(b >> 1) & 7];
                f.data[1] = rig.node();
                rig.module().receive(f);
                FakeHost::instance().deliver(rig.module().take_transmitted());
            }
            break;
        }
        default:
            rig.deliver_all_pending();
            break;
        }
        if (op > 2) TESK_FUZZ_CHECK(FakeHost::instance().sent.size() == sent_before, op);
        check_idle();
    }
    rig.stop();
    return 0;
}
