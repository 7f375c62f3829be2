// Fuzz target: one SDO transfer (sdo_transfer: upload or download, expedited or
// segmented) against a server whose answers come from the fuzz input. Time is the
// virtual clock of the tests; its tick runs the protocol steps of the plug-in's tick
// (SDO time-out, transmit flush), so no panel and no display are needed. Answers can
// come inside lx_send_frame (the host calling back into the plug-in), or 1 to 3 ticks
// later, twice, or not at all.
//
// Input:
//   byte 0      node-id % 128 (0 leaves the SDO channel invalid)
//   byte 1      bit 0: upload (1) or download (0)
//   byte 2      buffer size % 70: the upload's capacity or the download's length (0: no buffer)
//   bytes 3..5  index (little-endian), subindex
//   download:   the bytes to write (buffer size of them)
//   then one answer record of 9 bytes per request the client sends (aborts excepted):
//     byte 0    bits 0..1: 0 = answered inside lx_send_frame, 1..3 = that many ticks later;
//               bit 2: no answer; bit 3: the answer comes twice
//     bytes 1..8  the answer's data bytes, on 0x580 + node-id
//   When the records run out the server falls silent.
//
// Checks: the upload never writes outside its buffer (a heap block of exactly that size,
// under AddressSanitizer) and reports at most its capacity; the result is one the
// transfer can give here; a successful download sent exactly the caller's bytes, in
// segments with alternating toggles; afterwards no guard, queue slot or SDO slot stays
// taken, and answers still arriving later send nothing and change nothing.
#include <glib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/cia301.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "canopen/sdo_transfer.h"
#include "fuzz/fuzz_support.h"
#include "model/device_state.h"
#include "plugin/lifecycle.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/virtual_clock.h"

namespace {

using tesk_fuzz::Input;
using tesk_test::FakeHost;
using tesk_test::VirtualClock;

// The protocol part of plugin_tick; the panel refresh is left out.
void protocol_tick(void) {
    if (guard_try(&tick_guard)) {
        sdo_timeout_tick();
        tx_flush();
    }
    guard_leave(&tick_guard);
}

struct Server {
    Input *script = nullptr;
    uint8_t node = 0;
    int requests = 0;

    void on_send(const can_frame &frame) {
        if (frame.identifier != COB_SDO_TX_BASE + node) return;
        if (sdo_command_specifier(frame.data[0]) == SDO_CS_ABORT) return;
        ++requests;
        if (script->left() < 9) return;  // silent from here on
        const uint8_t control = script->byte();
        can_frame answer;
        std::memset(&answer, 0, sizeof answer);
        answer.identifier = COB_SDO_RX_BASE + node;
        answer.length = 8;
        script->bytes(answer.data, 8);
        if (control & 4) return;
        const int copies = (control & 8) ? 2 : 1;
        const uint32_t delay = control & 3;
        for (int i = 0; i < copies; ++i) {
            if (delay == 0) {
                FakeHost::instance().deliver({answer});
            } else {
                FakeHost::instance().schedule(VirtualClock::instance().now() + delay, answer);
            }
        }
    }
};

void start_protocol_state() {
    static bool started = false;
    if (started) g_source_remove(tick_source_id);  // the previous input's clock
    FakeHost::instance().reset();
    reset_plugin_state();
    VirtualClock::instance().install();
    tick_handler = protocol_tick;
    started = true;
}

// The bytes a download put on the bus, from the client's requests in order.
std::vector<uint8_t> downloaded_bytes(uint8_t node, int *segments, bool *toggles_alternate, bool *last_has_c) {
    std::vector<uint8_t> bytes;
    *segments = 0;
    *toggles_alternate = true;
    *last_has_c = false;
    for (const tesk_test::SentFrame &s : FakeHost::instance().sent) {
        const uint8_t *d = s.frame.data;
        if (s.frame.identifier != COB_SDO_TX_BASE + node) continue;
        const uint8_t cs = sdo_command_specifier(d[0]);
        if (cs == SDO_CCS_INITIATE_DOWNLOAD && (d[0] & SDO_INIT_EXPEDITED)) {
            const int size = (d[0] & SDO_INIT_SIZE) ? 4 - ((d[0] >> SDO_INIT_N_SHIFT) & 3) : 4;
            bytes.assign(d + 4, d + 4 + size);
        } else if (cs == SDO_CCS_DOWNLOAD_SEGMENT) {
            if (((d[0] & SDO_SEG_TOGGLE) != 0) != ((*segments & 1) != 0)) *toggles_alternate = false;
            const int count = SDO_SEGMENT_BYTES - ((d[0] >> SDO_SEG_N_SHIFT) & 7);
            bytes.insert(bytes.end(), d + 1, d + 1 + count);
            *last_has_c = (d[0] & SDO_SEG_LAST) != 0;
            ++*segments;
        }
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in(data, size);
    start_protocol_state();

    device_state.node_id = (uint8_t)(in.byte() % 128);
    const bool upload = (in.byte() & 1) != 0;
    const uint32_t capacity = in.byte() % 70;
    sdo_request request{};
    request.transfer = upload ? SDO_TRANSFER_UPLOAD : SDO_TRANSFER_DOWNLOAD;
    request.index = in.u16();
    request.subindex = in.byte();
    request.length = capacity;
    // Exactly the caller's buffer, so that AddressSanitizer sees any write beyond it.
    std::unique_ptr<uint8_t[]> buffer(capacity ? new uint8_t[capacity] : nullptr);
    std::vector<uint8_t> written;
    if (capacity) {
        in.bytes(buffer.get(), capacity);
        written.assign(buffer.get(), buffer.get() + capacity);
    }
    request.data = buffer.get();

    derive_sdo_cob_ids();
    const bool channel_valid = ((uint32_t)sdo_tx_cob_id & COB_ID_INVALID) == 0;
    Server server;
    server.script = &in;
    server.node = device_state.node_id;
    FakeHost::instance().on_send = [&server](const can_frame &f) { server.on_send(f); };

    sdo_transfer(&request);

    const int16_t r = request.result;
    if (capacity == 0) {
        TESK_FUZZ_CHECK(r == SDO_NO_BUFFER && FakeHost::instance().sent.empty(), r);
    } else if (!channel_valid) {
        TESK_FUZZ_CHECK(r == SDO_NOT_QUEUED && FakeHost::instance().sent.empty(), r);
    } else {
        TESK_FUZZ_CHECK(r == SDO_OK || r == SDO_TIMEOUT || r == SDO_BAD_COMMAND || r == SDO_SERVER_ABORT ||
                            r == SDO_WRONG_OBJECT || r == SDO_TOO_LARGE || r == SDO_TOGGLE_ERROR,
                        r);
    }
    TESK_FUZZ_CHECK(r == SDO_SERVER_ABORT || request.abort_code == 0, request.abort_code);
    if (upload) {
        TESK_FUZZ_CHECK(request.length <= capacity, request.length);
    } else {
        TESK_FUZZ_CHECK(request.length == capacity, request.length);
        if (r == SDO_OK) {
            int segments = 0;
            bool alternate = true;
            bool last_c = false;
            const std::vector<uint8_t> sent = downloaded_bytes(server.node, &segments, &alternate, &last_c);
            TESK_FUZZ_CHECK(sent == written, sent.size());
            if (capacity > 4) {
                TESK_FUZZ_CHECK(segments == (int)((capacity + 6) / 7), segments);
                TESK_FUZZ_CHECK(alternate && last_c, segments);
            }
        }
    }

    tesk_fuzz::check_guards_free();
    TESK_FUZZ_CHECK(sdo_slot_guard == -1, sdo_slot_guard);
    tesk_fuzz::check_slot_consistent();

    // Answers still on their way arrive and are ignored: nothing is sent, nothing stays taken.
    FakeHost::instance().on_send = nullptr;
    const size_t sent_after = FakeHost::instance().sent.size();
    VirtualClock::instance().tick(40);
    TESK_FUZZ_CHECK(FakeHost::instance().sent.size() == sent_after, FakeHost::instance().sent.size());
    TESK_FUZZ_CHECK(FakeHost::instance().scheduled_count() == 0, FakeHost::instance().scheduled_count());
    tesk_fuzz::check_guards_free();
    tesk_fuzz::check_slot_consistent();
    TESK_FUZZ_CHECK(sdo_slot_guard == -1, sdo_slot_guard);
    return 0;
}
