// Fuzz target: the receive path with arbitrary frame batches while an SDO exchange
// waits. No display: the protocol state is started with reset_plugin_state, node-id
// and SDO channel are set by hand, and an exchange is started in the slot; the tick's
// protocol steps (SDO time-out, transmit flush, heartbeat watchdog) are called by hand.
//
// Input:
//   byte 0      node-id (any value: 0 and 128..255 leave the SDO channel invalid)
//   byte 1      the waiting exchange: bits 0..1 pick initiate upload, initiate download,
//               upload segment or download segment; bit 2 turns the heartbeat watchdog on
//   then operations until the input ends, each one byte, op % 4:
//     0  a batch: count = next byte % 65, then count raw 20-byte can_frame records
//        (identifier, data, length, flags exactly as a host could hand them over)
//     1  the SDO time-out step of a tick
//     2  the waiting exchange is polled; a collected one is replaced by a new exchange
//     3  the transmit flush and the heartbeat watchdog step of a tick
//
// Checks after every operation: no guard or queue slot left taken; the SDO slot free
// with its idle values or taken in a state it can have; each accepted record cleaned up
// in place (11-bit identifier, length at most 8); at most one frame sent per batch, and
// only SDO aborts on the client identifier (wrong command specifier, time-out); and the
// device state as a plain model of the routing rules computes it from the same frames.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/cia301.h"
#include "canopen/heartbeat.h"
#include "canopen/rx_dispatch.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "fuzz/fuzz_support.h"
#include "model/device_state.h"
#include "plugin/host_api.h"
#include "plugin/lifecycle.h"
#include "tests/fixtures/fake_host.h"

namespace {

using tesk_fuzz::Input;

struct ExchangeKind {
    uint8_t request_cs;
    uint8_t answer_cs;
};
constexpr ExchangeKind kKinds[4] = {
    {SDO_CCS_INITIATE_UPLOAD, SDO_SCS_INITIATE_UPLOAD},
    {SDO_CCS_INITIATE_DOWNLOAD, SDO_SCS_INITIATE_DOWNLOAD},
    {SDO_CCS_UPLOAD_SEGMENT, SDO_SCS_UPLOAD_SEGMENT},
    {SDO_CCS_DOWNLOAD_SEGMENT, SDO_SCS_DOWNLOAD_SEGMENT},
};

sdo_exchange new_exchange(const ExchangeKind &kind) {
    sdo_exchange exchange{};
    exchange.answer_cs = kind.answer_cs;
    exchange.msg.cs = kind.request_cs;
    exchange.msg.index = 0x2402;
    exchange.msg.subindex = 7;
    return exchange;
}

uint32_t le32(const uint8_t *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// What the routing rules make of a batch, for the fields that the last frame decides.
struct Model {
    int16_t rx_status;
    uint8_t nmt_state;
    uint16_t emcy_code;
    uint8_t emcy_error_register;
    int32_t tpdo3_word0, tpdo3_word1, tpdo4_dword;
    int16_t tpdo4_word;
    int8_t tpdo4_byte6;
    uint8_t tpdo4_byte7;
    int32_t heartbeat_ticks;
};

Model model_now() {
    const device_state_record &d = device_state;
    return Model{d.rx_status, d.nmt_state, d.emcy_code, d.emcy_error_register, d.tpdo3_word0,
                 d.tpdo3_word1, d.tpdo4_dword, d.tpdo4_word, d.tpdo4_byte6, d.tpdo4_byte7,
                 d.heartbeat_ticks};
}

// Applies one cleaned frame to the model: first range that holds the identifier decides.
void model_apply(Model &m, const can_frame &f, uint8_t node) {
    const uint32_t id = f.identifier;
    auto in = [&](uint32_t base) { return cob_id_in_range(id, base); };
    auto ours = [&](uint32_t base) { return in(base) && id - base == node; };
    if (in(COB_EMCY_BASE)) {
        if (ours(COB_EMCY_BASE)) {
            if (f.length < 2) {
                m.rx_status = RX_PDO_TOO_SHORT;
            } else {
                m.rx_status = RX_EMERGENCY;
                m.emcy_code = (uint16_t)(f.data[0] | f.data[1] << 8);
                m.emcy_error_register = f.length >= 3 ? f.data[2] : 0;
            }
        }
    } else if (in(COB_TPDO1_BASE) || in(COB_TPDO2_BASE)) {
        const uint32_t base = in(COB_TPDO1_BASE) ? COB_TPDO1_BASE : COB_TPDO2_BASE;
        if (ours(base) && f.length < (base == COB_TPDO1_BASE ? 8 : 5)) m.rx_status = RX_PDO_TOO_SHORT;
    } else if (in(COB_TPDO3_BASE)) {
        if (ours(COB_TPDO3_BASE)) {
            if (f.length < 8) {
                m.rx_status = RX_PDO_TOO_SHORT;
            } else {
                m.tpdo3_word0 = (int32_t)le32(&f.data[0]);
                m.tpdo3_word1 = (int32_t)le32(&f.data[4]);
            }
        }
    } else if (in(COB_TPDO4_BASE)) {
        if (ours(COB_TPDO4_BASE)) {
            if (f.length < 8) {
                m.rx_status = RX_PDO_TOO_SHORT;
            } else {
                m.tpdo4_dword = (int32_t)le32(&f.data[0]);
                m.tpdo4_word = (int16_t)(f.data[4] | f.data[5] << 8);
                m.tpdo4_byte6 = (int8_t)f.data[6];
                m.tpdo4_byte7 = f.data[7];
            }
        }
    } else if (in(COB_HEARTBEAT_BASE)) {
        if (ours(COB_HEARTBEAT_BASE) && f.length < 1) {
            m.rx_status = RX_PDO_TOO_SHORT;
        } else if (ours(COB_HEARTBEAT_BASE)) {
            m.nmt_state = f.data[0] & NMT_STATE_MASK;
            if (device_state.heartbeat_period_ms != 0) {
                m.heartbeat_ticks = heartbeat_reload_ticks(device_state.heartbeat_period_ms);
            }
        }
    }
}

void check_model(const Model &m) {
    const Model d = model_now();
    TESK_FUZZ_CHECK(d.rx_status == m.rx_status, d.rx_status);
    TESK_FUZZ_CHECK(d.nmt_state == m.nmt_state, d.nmt_state);
    TESK_FUZZ_CHECK(d.emcy_code == m.emcy_code, d.emcy_code);
    TESK_FUZZ_CHECK(d.emcy_error_register == m.emcy_error_register, d.emcy_error_register);
    TESK_FUZZ_CHECK(d.tpdo3_word0 == m.tpdo3_word0 && d.tpdo3_word1 == m.tpdo3_word1, d.tpdo3_word0);
    TESK_FUZZ_CHECK(d.tpdo4_dword == m.tpdo4_dword && d.tpdo4_word == m.tpdo4_word, d.tpdo4_dword);
    TESK_FUZZ_CHECK(d.tpdo4_byte6 == m.tpdo4_byte6 && d.tpdo4_byte7 == m.tpdo4_byte7, d.tpdo4_byte7);
    TESK_FUZZ_CHECK(d.heartbeat_ticks == m.heartbeat_ticks, d.heartbeat_ticks);
}

// Every frame sent since `from` is an SDO abort of the waiting exchange's object on the
// client-to-server identifier, with one of the two codes the slot sends.
void check_sent_aborts(size_t from) {
    const auto &sent = tesk_test::FakeHost::instance().sent;
    for (size_t i = from; i < sent.size(); ++i) {
        const can_frame &f = sent[i].frame;
        TESK_FUZZ_CHECK(((uint32_t)sdo_tx_cob_id & COB_ID_INVALID) == 0, sdo_tx_cob_id);
        TESK_FUZZ_CHECK(f.identifier == ((uint32_t)sdo_tx_cob_id & CAN_ID_MASK), f.identifier);
        TESK_FUZZ_CHECK(f.length == 8 && f.flags == 0, f.length);
        TESK_FUZZ_CHECK(f.data[0] == SDO_CS_ABORT << SDO_CS_SHIFT && f.data[1] == 0x02 && f.data[2] == 0x24 &&
                            f.data[3] == 7,
                        f.data[0]);
        const uint32_t code = le32(&f.data[4]);
        TESK_FUZZ_CHECK(code == SDO_ABORT_BAD_COMMAND || code == SDO_ABORT_TIMEOUT, code);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    tesk_test::FakeHost::instance().reset();

    reset_plugin_state();
    g_source_remove(tick_source_id);  // no main loop turns here; the steps are called by hand
    device_state = device_state_record{};
    device_state.heartbeat_ticks = -1;
    device_state.node_id = in.byte();
    const uint8_t setup = in.byte();
    if (setup & 4) {
        device_state.heartbeat_period_ms = 1200;
        device_state.heartbeat_ticks = heartbeat_reload_ticks(1200);
    }
    const ExchangeKind &kind = kKinds[setup & 3];
    derive_sdo_cob_ids();
    const bool channel_valid = ((uint32_t)sdo_tx_cob_id & COB_ID_INVALID) == 0;
    TESK_FUZZ_CHECK(channel_valid == node_id_valid(device_state.node_id), device_state.node_id);

    sdo_exchange exchange = new_exchange(kind);
    sdo_slot_start(&exchange);
    TESK_FUZZ_CHECK(exchange.status == (channel_valid ? SDO_IN_PROGRESS : SDO_NOT_QUEUED), exchange.status);
    tesk_fuzz::check_guards_free();
    tesk_fuzz::check_slot_consistent();

    std::vector<can_frame> batch;
    while (!in.empty()) {
        size_t sent_before = tesk_test::FakeHost::instance().sent.size();
        switch (in.byte() % 4) {
        case 0: {
            const int count = in.byte() % 65;
            batch.resize((size_t)count);
            for (can_frame &f : batch) in.bytes(&f, sizeof f);
            const std::vector<can_frame> original = batch;
            Model expected = model_now();
            reinterpret_cast<lxp_receive_func>(lxp_ops[1])(batch.data(), count);
            for (int i = 0; i < count; ++i) {
                const can_frame &before = original[(size_t)i];
                const can_frame &after = batch[(size_t)i];
                if (before.flags & (CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED)) {
                    TESK_FUZZ_CHECK(std::memcmp(&before, &after, sizeof before) == 0, i);
                    continue;
                }
                TESK_FUZZ_CHECK(after.identifier == (before.identifier & CAN_ID_MASK), after.identifier);
                TESK_FUZZ_CHECK(after.length == (before.length > 8 ? 8 : before.length), after.length);
                model_apply(expected, after, device_state.node_id);
            }
            check_model(expected);
            TESK_FUZZ_CHECK(tesk_test::FakeHost::instance().sent.size() - sent_before <= 1,
                            tesk_test::FakeHost::instance().sent.size() - sent_before);
            break;
        }
        case 1:
            sdo_timeout_tick();
            break;
        case 2:
            sdo_slot_poll(&exchange);
            if (exchange.status != SDO_IN_PROGRESS) {
                exchange = new_exchange(kind);
                sdo_slot_start(&exchange);
                sent_before = tesk_test::FakeHost::instance().sent.size();  // the new request
            }
            break;
        default:
            tx_flush();
            heartbeat_watchdog_tick();
            break;
        }
        check_sent_aborts(sent_before);
        tesk_fuzz::check_guards_free();
        tesk_fuzz::check_slot_consistent();
    }
    return 0;
}
