// Fuzz target: the host-side CANopen client (platform/monitor/canopen_client.h) against
// a server that answers whatever the input says, with other clients on the same
// channels and the panel holding its node now and then; and the value codec's text.
//
// Input:
//   byte 0      bit 0: the client's own frames come back through on_frame
//   then operations until the input ends, op = byte % 8:
//     0  upload:   node (1 + byte % 3), index (2 bytes), subindex
//     1  download: node, index, subindex, length (byte % 24) and the bytes
//     2  an answer on 0x580 + node: node, 8 bytes
//     3  another client's request on 0x600 + node: node, 8 bytes (never one the client
//        sent there since the node last answered: it takes that for its own coming back)
//     4  time passes: byte * 8 ms, a step every 4 ms
//     5  the panel holds a node or lets it go: node, bit 0
//     6  a short answer on 0x580 + node: node, length (byte % 8), the bytes
//     7  a value typed as text: data type (byte, from the table below), length (byte
//        % 24), the text
// At the end the panel lets go of every node and time runs until the client is idle.
//
// Checks: the client sends only 8-byte SDO requests on 0x601..0x67F, never a block
// command; a transfer starts (an initiate) only on a node that the panel does not
// hold, that has none in flight, and whose channel has been quiet for a second since
// another client's request; segments go only within a transfer. Every request ends in
// its callback exactly once, with a result that fits it (its node and object, a line
// of one line, bytes only for a successful upload and never more than the client
// takes); at the end the client is idle. A text the codec takes becomes bytes that read
// back, through value_from_bytes and format_value, to a text the codec takes again,
// giving the same bytes (REAL32 and REAL64 aside: their printed text is rounded).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/cia301.h"
#include "fuzz/fuzz_input.h"
#include "platform/monitor/canopen_client.h"
#include "platform/monitor/value_codec.h"

namespace {

using monitor::CanopenClient;
using monitor::SdoResult;

constexpr uint16_t kTypes[] = {
    monitor::kBoolean,   monitor::kInteger8,      monitor::kInteger16,   monitor::kInteger24, monitor::kInteger32,
    monitor::kInteger64, monitor::kUnsigned8,     monitor::kUnsigned16,  monitor::kUnsigned32,
    monitor::kUnsigned64, monitor::kReal32,       monitor::kReal64,      monitor::kVisibleString,
    monitor::kOctetString, monitor::kDomain,      monitor::kUnicodeString, 0x0123,
};

struct Request {
    uint8_t node = 0;
    uint16_t index = 0;
    uint8_t subindex = 0;
    bool upload = true;
    unsigned ended = 0;
};

struct Harness {
    int64_t now_us = 0;
    bool echo = false;
    bool held[4] = {};
    bool in_flight[4] = {};
    std::vector<can_frame> since_answer[4];  // the client's frames since the node last answered
    int64_t foreign_at[4] = {-(int64_t(1) << 40), -(int64_t(1) << 40), -(int64_t(1) << 40), -(int64_t(1) << 40)};
    std::vector<Request> requests;
    std::vector<can_frame> echoes;
    CanopenClient client;

    Harness() : client([this](const can_frame &f) { return sent(f); }) {
        client.set_held([this](uint8_t node) { return node <= 3 && held[node]; });
    }

    bool sent(const can_frame &f) {
        const uint32_t id = f.identifier;
        TESK_FUZZ_CHECK(id > COB_SDO_TX_BASE && id < COB_SDO_TX_BASE + 4, id);
        TESK_FUZZ_CHECK(f.length == 8, f.length);
        const uint8_t node = uint8_t(id - COB_SDO_TX_BASE);
        const uint8_t ccs = sdo_command_specifier(f.data[0]);
        TESK_FUZZ_CHECK(ccs <= SDO_CS_ABORT, ccs);
        if (ccs == SDO_CCS_INITIATE_UPLOAD || ccs == SDO_CCS_INITIATE_DOWNLOAD) {
            TESK_FUZZ_CHECK(!held[node], node);
            TESK_FUZZ_CHECK(!in_flight[node], node);
            TESK_FUZZ_CHECK(now_us >= foreign_at[node] + CanopenClient::kForeignHoldUs, now_us - foreign_at[node]);
            in_flight[node] = true;
        } else if (ccs != SDO_CS_ABORT) {
            TESK_FUZZ_CHECK(in_flight[node], node);
        }
        since_answer[node].push_back(f);
        if (echo) echoes.push_back(f);
        return true;
    }
    void deliver_echoes() {
        std::vector<can_frame> frames;
        frames.swap(echoes);
        for (const can_frame &f : frames) client.on_frame(now_us, f);
    }
    void bus_frame(uint32_t id, const uint8_t *data, uint8_t length) {
        can_frame f{};
        f.identifier = id;
        f.length = length;
        std::memcpy(f.data, data, length);
        if ((id & COB_FUNCTION_MASK) == COB_SDO_RX_BASE) since_answer[id & 3].clear();
        if ((id & COB_FUNCTION_MASK) == COB_SDO_TX_BASE) {
            foreign_at[id & 3] = now_us;
            in_flight[id & 3] = false;  // broken: the client starts it again later
        }
        client.on_frame(now_us, f);
        deliver_echoes();
    }
    void done(size_t which, const SdoResult &r) {
        Request &q = requests[which];
        TESK_FUZZ_CHECK(++q.ended == 1, q.ended);
        TESK_FUZZ_CHECK(r.node == q.node && r.index == q.index && r.subindex == q.subindex, r.node);
        TESK_FUZZ_CHECK(r.upload == q.upload, r.upload);
        TESK_FUZZ_CHECK(unsigned(r.status) <= unsigned(SdoResult::Status::not_sent), unsigned(r.status));
        TESK_FUZZ_CHECK(!r.line.empty() && r.line.find('\n') == std::string::npos, r.line.size());
        TESK_FUZZ_CHECK(r.data.empty() || (r.ok() && r.upload), r.data.size());
        TESK_FUZZ_CHECK(r.data.size() <= CanopenClient::kMaxUploadBytes, r.data.size());
        if (r.ok() || r.status == SdoResult::Status::not_sent) TESK_FUZZ_CHECK(r.abort_code == 0, r.abort_code);
        if (r.status == SdoResult::Status::aborted_by_client) TESK_FUZZ_CHECK(r.abort_code != 0, 0);
        in_flight[q.node] = false;
    }
    void advance(int64_t ms) {
        for (int64_t t = 0; t < ms; t += 4) {
            now_us += 4000;
            client.step(now_us);
            deliver_echoes();
        }
    }
};

void check_text(uint16_t type, const std::string &text) {
    monitor::Value v;
    std::string why;
    if (!monitor::parse_value(type, text, &v, &why)) {
        TESK_FUZZ_CHECK(!why.empty() && why.find('\n') == std::string::npos, why.size());
        return;
    }
    const std::vector<uint8_t> bytes = monitor::value_bytes(type, v);
    if (type == monitor::kReal32 || type == monitor::kReal64) return;
    monitor::Value back = monitor::value_from_bytes(type, bytes.data(), bytes.size());
    std::string shown = monitor::format_value(back);
    if (type == monitor::kVisibleString) shown = back.s;  // format_value quotes it
    monitor::Value again;
    TESK_FUZZ_CHECK(monitor::parse_value(type, shown, &again, &why), type);
    TESK_FUZZ_CHECK(monitor::value_bytes(type, again) == bytes, type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tesk_fuzz::Input in(data, size);
    Harness h;
    h.echo = in.byte() & 1;
    h.requests.reserve(size);
    while (!in.empty()) {
        const uint8_t op = in.byte() % 8;
        const uint8_t node = op == 4 || op == 7 ? 0 : uint8_t(1 + in.byte() % 3);
        switch (op) {
        case 0:
        case 1: {
            Request q;
            q.node = node;
            q.index = in.u16();
            q.subindex = in.byte();
            q.upload = op == 0;
            std::vector<uint8_t> bytes;
            if (!q.upload) {
                bytes.resize(in.byte() % 24);
                if (!bytes.empty()) in.bytes(bytes.data(), bytes.size());
            }
            const size_t which = h.requests.size();
            h.requests.push_back(q);
            auto done = [&h, which](const SdoResult &r) { h.done(which, r); };
            const bool queued = q.upload ? h.client.upload(node, q.index, q.subindex, done)
                                         : h.client.download(node, q.index, q.subindex, bytes, done);
            TESK_FUZZ_CHECK(queued, node);
            break;
        }
        case 2:
        case 3: {
            uint8_t bytes[8];
            in.bytes(bytes, 8);
            // Never a frame the client sent there since the node's last answer: the
            // client takes that one for its own coming back.
            if (op == 3) {
                for (bool again = true; again;) {
                    again = false;
                    for (const can_frame &own : h.since_answer[node]) {
                        if (std::memcmp(bytes, own.data, 8) != 0) continue;
                        bytes[7] = uint8_t(bytes[7] + 1);
                        again = true;
                    }
                }
            }
            h.bus_frame((op == 2 ? COB_SDO_RX_BASE : COB_SDO_TX_BASE) + node, bytes, 8);
            break;
        }
        case 4: h.advance(int64_t(in.byte()) * 8); break;
        case 5: h.held[node] = in.byte() & 1; break;
        case 6: {
            uint8_t bytes[8];
            const uint8_t length = in.byte() % 8;
            in.bytes(bytes, length);
            h.bus_frame(COB_SDO_RX_BASE + node, bytes, length);
            break;
        }
        case 7: {
            const uint16_t type = kTypes[in.byte() % (sizeof kTypes / sizeof kTypes[0])];
            std::string text(in.byte() % 24, '\0');
            if (!text.empty()) in.bytes(&text[0], text.size());
            check_text(type, text);
            break;
        }
        }
    }
    for (bool &held : h.held) held = false;
    // Each request left waits out another client's hold (1 s) and then ends within its
    // time-out (1 s): a bound of 2 s each, and as much again to spare.
    for (size_t i = 0; i < h.requests.size() * 40 + 40 && !h.client.idle(); ++i) h.advance(100);
    TESK_FUZZ_CHECK(h.client.idle(), 0);
    for (const Request &q : h.requests) TESK_FUZZ_CHECK(q.ended == 1, q.ended);
    return 0;
}
