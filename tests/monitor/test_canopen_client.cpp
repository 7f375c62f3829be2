// The CANopen client on a scripted bus: what it sends, checked frame by frame, and the
// answers of a server written out as the bus would carry them; time advances in steps
// of 1 ms with a step() each. The end-to-end tests run it against the simulated module.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/cia301.h"
#include "monitor_fixtures.h"
#include "platform/monitor/canopen_client.h"
#include "sim/hv_module.h"

namespace {

using monitor::CanopenClient;
using monitor::SdoResult;
using monitor::TypedResult;
using monitor_test::frame;
using Status = SdoResult::Status;

// Writes the bytes as two-digit upper-case hex with single spaces and no leading space, the same
// form the scripts use, so that whole strings can be compared. The four characters of b hold a
// space, two digits and the terminator. A length of 0 gives an empty string.
std::string hex(const uint8_t *data, size_t length) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
        out += b;
    }
    return out;
}
// Puts the identifier in front with at least three digits, so frame 0x605 with 40 00 becomes "605
// 40 00" and the NMT identifier 0 becomes "000". The buffer is sized for the 11-bit identifiers
// these tests use. The length of the frame decides how many data bytes are shown, so it must not
// exceed 8.
std::string hex(const can_frame &f) {
    char b[8];
    std::snprintf(b, sizeof b, "%03X ", unsigned(f.identifier));
    return b + hex(f.data, f.length);
}

// The client with a bus that takes every frame; time in microseconds from 0.
struct Bus {
    // Grows in sending order and is never trimmed, because `checked` is an index into it that
    // carries over from one play() to the next.
    std::vector<can_frame> sent;
    size_t checked = 0;  // frames of `sent` a script has matched
    // Moves only in wait_ms() or when a test sets it; answers and echoes arrive without any time
    // passing.
    int64_t now_us = 0;
    bool echo = true;    // the host's monitor shows the client its own frames
    CanopenClient client;
    // Filled by the callbacks from record(), in the order the requests complete, which across
    // nodes need not be the order they were queued.
    std::vector<SdoResult> results;

    // The send callback keeps a pointer to this Bus, so the object has to stay where it was built
    // and must not be copied or moved.
    explicit Bus(const CanopenClient::Options &options = CanopenClient::Options())
        : client([this](const can_frame &f) { return take(f); }, options) {}
    // Called from inside the client while it is sending. The echo is therefore only queued here;
    // calling on_frame() at this point would re-enter the client in the middle of its own send.
    bool take(const can_frame &f) {
        sent.push_back(f);
        if (echo) pending_echo.push_back(f);
        return true;
    }
    // Own frames come back through on_frame after send returns, as the host's loop does.
    void deliver_echo() {
        // Swapping empties the queue before the loop starts. If the client sends something from
        // within on_frame(), take() appends to pending_echo and not to the vector being walked,
        // which would invalidate the iteration; that new echo waits for the next delivery.
        std::vector<can_frame> echoes;
        echoes.swap(pending_echo);
        for (const can_frame &f : echoes) client.on_frame(now_us, f);
    }
    void step() {
        client.step(now_us);
        deliver_echo();
    }
    // The clock moves before the step, so the first step after construction sees 1000 us and not
    // 0. Stepping through each millisecond, rather than jumping, is what lets quiet() and sends()
    // pin a time-out down to 1 ms.
    void wait_ms(int ms) {
        for (int i = 0; i < ms; ++i) {
            now_us += 1000;
            step();
        }
    }
    // Also used for requests of another client, since the bus carries both alike. No time passes
    // here: whatever the client sends in direct reply is already in `sent` when the next script
    // line looks for it.
    void answer(uint32_t id, const std::string &bytes) {
        client.on_frame(now_us, frame(id, bytes));
        deliver_echo();
    }
    // The callback refers to this Bus, so the Bus must outlive any request queued with it.
    monitor::SdoDone record() {
        return [this](const SdoResult &r) { results.push_back(r); };
    }
    // Reports the frames no script line has matched and marks them as checked at the same time. A
    // second call therefore returns an empty list, and one unexpected frame gives one failure and
    // does not shift the lines that follow.
    std::vector<std::string> unchecked() {
        std::vector<std::string> out;
        for (; checked < sent.size(); ++checked) out.push_back(hex(sent[checked]));
        return out;
    }

    // Own frames waiting to be shown to the client; stays empty when `echo` is off.
    std::vector<can_frame> pending_echo;
};

// A line of a script: '>' the client sends (what it has sent and the script has not
// named yet, or else what it sends when 1 ms passes), '<' the bus carries a frame of the
// server (or another client), 'w' time passes by `ms`, 'q' time passes and the client
// sends nothing.
struct Line {
    // Selects which of the other fields count: '>' and '<' use id and bytes, 'w' and 'q' use ms.
    // The helpers below fill the fields by position, so their order here matters.
    char what;
    uint32_t id = 0;
    // Held as a bare pointer, so it must outlive the script; string literals do. For '>' the text
    // is compared literally, hence upper-case digits and single spaces.
    const char *bytes = "";
    int ms = 0;
};
Line sends(uint32_t id, const char *bytes) { return {'>', id, bytes, 0}; }
Line gets(uint32_t id, const char *bytes) { return {'<', id, bytes, 0}; }
// Frames sent during this wait are still open for a following sends() line to name; quiet() would
// fail on them.
Line waits(int ms) { return {'w', 0, "", ms}; }
// Followed by sends(), this fixes a moment. With a request sent at 1 ms, quiet(999) runs to 1000
// ms and the sends() line steps once more to 1001 ms, so the frame must come exactly 1000 ms after
// the request, neither earlier nor later.
Line quiet(int ms) { return {'q', 0, "", ms}; }

// Plays the script; every frame the client sends must be one the script names, in order.
void play(Bus &bus, const std::vector<Line> &script) {
    for (size_t i = 0; i < script.size(); ++i) {
        const Line &l = script[i];
        SCOPED_TRACE("script line " + std::to_string(i + 1));
        if (l.what == '>') {
            // Time passes only when no unnamed frame is left over. Two frames sent in one step are
            // thus matched by two '>' lines without a millisecond between them.
            if (bus.checked == bus.sent.size()) bus.wait_ms(1);
            // A fatal failure returns from play() alone and the calling test continues, which is
            // why the callers assert the number of results before indexing into them.
            ASSERT_LT(bus.checked, bus.sent.size()) << "expected " << l.bytes;
            char id[8];
            std::snprintf(id, sizeof id, "%03X ", unsigned(l.id));
            // The index advances even on a mismatch, so one wrong frame does not make the rest of
            // the script compare against the wrong neighbours.
            EXPECT_EQ(hex(bus.sent[bus.checked++]), id + std::string(l.bytes));
            continue;
        }
        // Reached by every line other than '>': before the bus or the clock moves on, all frames
        // sent so far must have been named.
        EXPECT_EQ(bus.unchecked(), std::vector<std::string>()) << "frames the script does not name";
        if (l.what == '<') bus.answer(l.id, l.bytes);
        if (l.what == 'w' || l.what == 'q') bus.wait_ms(l.ms);
        if (l.what == 'q') {
            EXPECT_EQ(bus.unchecked(), std::vector<std::string>()) << "frames in a quiet time";
        }
    }
    // Two further steps catch a frame that comes late, such as a repeated request after the
    // transfer has ended. Tests that count milliseconds across several plays must add these 2 ms.
    bus.wait_ms(2);
    EXPECT_EQ(bus.unchecked(), std::vector<std::string>()) << "frames after the end of the script";
}

// One transfer with node 5, whose requests travel on 0x605 and answers on 0x585, together with the
// outcome expected from it.
struct TransferCase {
    const char *what;
    bool upload;
    uint16_t index;
    uint8_t subindex;
    std::vector<uint8_t> data;  // to download
    std::vector<Line> script;
    Status status;
    // 0 when the transfer succeeds. On the wire the code is little-endian in the last four bytes:
    // 00 00 04 05 in a script is 0x05040000 here.
    uint32_t abort_code;
    // Empty for downloads and also for uploads that fail part-way: bytes from segments already
    // received are not handed out with an aborted result.
    const char *read;  // the bytes read, as hex
    const char *line;
};

// Runs single transfers from request to result, covering both directions, expedited and segmented,
// then aborts by the node, time-outs, and answers that break the protocol. The abort the client
// sends is part of the script, so both the frame on the bus and the reported reason are checked.
TEST(CanopenClient, TransfersFollowTheScriptAndEndWithTheirResult) {
    // The command byte carries the count of unused bytes. Answer 4B marks two of four as unused,
    // leaving D2 04. Segment 0B is the last one with five of seven unused, leaving two, so 7 + 7 +
    // 2 gives the 16 bytes announced as 10 hex. Download segment 19 has the toggle set and three
    // bytes, 7 + 3 being the announced 0A; 0F is a last segment with none.
    const TransferCase cases[] = {
        {"expedited upload, size given",
         true, 0x1000, 0, {},
         {sends(0x605, "40 00 10 00 00 00 00 00"), gets(0x585, "43 00 10 00 91 01 0C 00")},
         Status::ok, 0, "91 01 0C 00", "node 5, 0x1000 sub 0: read 4 bytes"},
        {"expedited upload of two bytes",
         true, 0x2411, 1, {},
         {sends(0x605, "40 11 24 01 00 00 00 00"), gets(0x585, "4B 11 24 01 D2 04 AA AA")},
         Status::ok, 0, "D2 04", "node 5, 0x2411 sub 1: read 2 bytes"},
        {"expedited upload, size not given: all four bytes",
         true, 0x2411, 1, {},
         {sends(0x605, "40 11 24 01 00 00 00 00"), gets(0x585, "42 11 24 01 01 02 03 04")},
         Status::ok, 0, "01 02 03 04", "node 5, 0x2411 sub 1: read 4 bytes"},
        {"segmented upload with toggles",
         true, 0x1008, 0, {},
         {sends(0x605, "40 08 10 00 00 00 00 00"), gets(0x585, "41 08 10 00 10 00 00 00"),
          sends(0x605, "60 00 00 00 00 00 00 00"), gets(0x585, "00 54 45 53 4B 20 48 56"),
          sends(0x605, "70 00 00 00 00 00 00 00"), gets(0x585, "10 36 34 20 6D 6F 64 75"),
          sends(0x605, "60 00 00 00 00 00 00 00"), gets(0x585, "0B 6C 65 00 00 00 00 00")},
         Status::ok, 0, "54 45 53 4B 20 48 56 36 34 20 6D 6F 64 75 6C 65", "node 5, 0x1008 sub 0: read 16 bytes"},
        {"segmented upload, size not given",
         true, 0x1008, 0, {},
         {sends(0x605, "40 08 10 00 00 00 00 00"), gets(0x585, "40 08 10 00 00 00 00 00"),
          sends(0x605, "60 00 00 00 00 00 00 00"), gets(0x585, "09 41 42 43 00 00 00 00")},
         Status::ok, 0, "41 42 43", "node 5, 0x1008 sub 0: read 3 bytes"},
        {"expedited download",
         false, 0x2411, 1, {0xD2, 0x04},
         {sends(0x605, "2B 11 24 01 D2 04 00 00"), gets(0x585, "60 11 24 01 00 00 00 00")},
         Status::ok, 0, "", "node 5, 0x2411 sub 1: written"},
        {"segmented download with toggles, last segment short",
         false, 0x2000, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
         {sends(0x605, "21 00 20 02 0A 00 00 00"), gets(0x585, "60 00 20 02 00 00 00 00"),
          sends(0x605, "00 01 02 03 04 05 06 07"), gets(0x585, "20 00 00 00 00 00 00 00"),
          sends(0x605, "19 08 09 0A 00 00 00 00"), gets(0x585, "30 00 00 00 00 00 00 00")},
         Status::ok, 0, "", "node 5, 0x2000 sub 2: written"},
        {"download of no bytes: segmented, one empty last segment",
         false, 0x2000, 2, {},
         {sends(0x605, "21 00 20 02 00 00 00 00"), gets(0x585, "60 00 20 02 00 00 00 00"),
          sends(0x605, "0F 00 00 00 00 00 00 00"), gets(0x585, "20 00 00 00 00 00 00 00")},
         Status::ok, 0, "", "node 5, 0x2000 sub 2: written"},
        {"the node aborts an upload",
         true, 0x2411, 0x50, {},
         {sends(0x605, "40 11 24 50 00 00 00 00"), gets(0x585, "80 11 24 50 11 00 09 06")},
         Status::aborted_by_node, SDO_ABORT_NO_SUBINDEX, "",
         "node 5, 0x2411 sub 80: the node aborted: 0x06090011 Sub-index does not exist"},
        {"the node aborts a download with a code CiA 301 does not name",
         false, 0x2411, 1, {0xFF, 0x7F},
         {sends(0x605, "2B 11 24 01 FF 7F 00 00"), gets(0x585, "80 11 24 01 01 00 00 FF")},
         Status::aborted_by_node, 0xFF000001u, "",
         "node 5, 0x2411 sub 1: the node aborted: 0xFF000001 unknown abort code"},
        {"the node aborts in the middle of a segmented download",
         false, 0x2000, 2, {1, 2, 3, 4, 5, 6, 7, 8},
         {sends(0x605, "21 00 20 02 08 00 00 00"), gets(0x585, "60 00 20 02 00 00 00 00"),
          sends(0x605, "00 01 02 03 04 05 06 07"), gets(0x585, "80 00 20 02 31 00 09 06")},
         Status::aborted_by_node, SDO_ABORT_VALUE_HIGH, "",
         "node 5, 0x2000 sub 2: the node aborted: 0x06090031 Value of parameter written too high (download only)"},
        {"no answer within the time-out: aborted",
         true, 0x1000, 0, {},
         {sends(0x605, "40 00 10 00 00 00 00 00"), quiet(999), sends(0x605, "80 00 10 00 00 00 04 05")},
         Status::aborted_by_client, SDO_ABORT_TIMEOUT, "",
         "node 5, 0x1000 sub 0: no answer within 1 s: aborted with 0x05040000 SDO protocol timed out"},
        {"the time-out counts from each segment",
         true, 0x1008, 0, {},
         {sends(0x605, "40 08 10 00 00 00 00 00"), quiet(900), gets(0x585, "41 08 10 00 10 00 00 00"),
          sends(0x605, "60 00 00 00 00 00 00 00"), quiet(999), sends(0x605, "80 08 10 00 00 00 04 05")},
         Status::aborted_by_client, SDO_ABORT_TIMEOUT, "",
         "node 5, 0x1008 sub 0: no answer within 1 s: aborted with 0x05040000 SDO protocol timed out"},
        {"a segment answer with the wrong toggle: aborted",
         true, 0x1008, 0, {},
         {sends(0x605, "40 08 10 00 00 00 00 00"), gets(0x585, "41 08 10 00 10 00 00 00"),
          sends(0x605, "60 00 00 00 00 00 00 00"), gets(0x585, "00 54 45 53 4B 20 48 56"),
          sends(0x605, "70 00 00 00 00 00 00 00"), gets(0x585, "00 36 34 20 6D 6F 64 75"),
          sends(0x605, "80 08 10 00 00 00 03 05")},
         Status::aborted_by_client, SDO_ABORT_TOGGLE, "",
         "node 5, 0x1008 sub 0: the node's segment answer did not alternate the toggle bit: aborted with "
         "0x05030000 Toggle bit not alternated"},
        {"a download segment confirmed with the wrong toggle: aborted",
         false, 0x2000, 2, {1, 2, 3, 4, 5, 6, 7, 8},
         {sends(0x605, "21 00 20 02 08 00 00 00"), gets(0x585, "60 00 20 02 00 00 00 00"),
          sends(0x605, "00 01 02 03 04 05 06 07"), gets(0x585, "30 00 00 00 00 00 00 00"),
          sends(0x605, "80 00 20 02 00 00 03 05")},
         Status::aborted_by_client, SDO_ABORT_TOGGLE, "",
         "node 5, 0x2000 sub 2: the node's segment answer did not alternate the toggle bit: aborted with "
         "0x05030000 Toggle bit not alternated"},
        {"an answer of the wrong command: aborted",
         true, 0x1000, 0, {},
         {sends(0x605, "40 00 10 00 00 00 00 00"), gets(0x585, "60 00 10 00 00 00 00 00"),
          sends(0x605, "80 00 10 00 01 00 04 05")},
         Status::aborted_by_client, SDO_ABORT_BAD_COMMAND, "",
         "node 5, 0x1000 sub 0: the node answered with command specifier 3 where 2 was due: aborted with "
         "0x05040001 Client/server command not valid or unknown"},
        {"an answer for another object: aborted",
         true, 0x1000, 0, {},
         {sends(0x605, "40 00 10 00 00 00 00 00"), gets(0x585, "43 18 10 01 E7 05 00 00"),
          sends(0x605, "80 00 10 00 00 00 00 08")},
         Status::aborted_by_client, SDO_ABORT_GENERAL, "",
         "node 5, 0x1000 sub 0: the node answered for 0x1018 sub 1: aborted with 0x08000000 General error"},
        {"more bytes than announced: aborted",
         true, 0x1008, 0, {},
         {sends(0x605, "40 08 10 00 00 00 00 00"), gets(0x585, "41 08 10 00 05 00 00 00"),
          sends(0x605, "60 00 00 00 00 00 00 00"), gets(0x585, "00 54 45 53 4B 20 48 56"),
          sends(0x605, "80 08 10 00 12 00 07 06")},
         Status::aborted_by_client, SDO_ABORT_LENGTH_HIGH, "",
         "node 5, 0x1008 sub 0: the node sent more bytes than it announced: aborted with 0x06070012 Data type "
         "does not match, length of service parameter too high"},
        {"fewer bytes than announced: aborted",
         true, 0x1008, 0, {},
         {sends(0x605, "40 08 10 00 00 00 00 00"), gets(0x585, "41 08 10 00 09 00 00 00"),
          sends(0x605, "60 00 00 00 00 00 00 00"), gets(0x585, "01 54 45 53 4B 20 48 56"),
          sends(0x605, "80 08 10 00 13 00 07 06")},
         Status::aborted_by_client, SDO_ABORT_LENGTH_LOW, "",
         "node 5, 0x1008 sub 0: the node sent 7 of the 9 bytes it announced: aborted with 0x06070013 Data type "
         "does not match, length of service parameter too low"},
        {"an upload larger than the client takes: aborted at once",
         true, 0x1F50, 1, {},
         {sends(0x605, "40 50 1F 01 00 00 00 00"), gets(0x585, "41 50 1F 01 00 00 00 10"),
          sends(0x605, "80 50 1F 01 05 00 04 05")},
         Status::aborted_by_client, SDO_ABORT_OUT_OF_MEMORY, "",
         "node 5, 0x1F50 sub 1: the node announced 268435456 bytes, more than this client takes: aborted with "
         "0x05040005 Out of memory"},
        {"answers of other nodes and short frames are not ours",
         true, 0x1000, 0, {},
         {sends(0x605, "40 00 10 00 00 00 00 00"), gets(0x586, "80 00 10 00 00 00 00 08"),
          gets(0x585, "43 00 10"), gets(0x585, "43 00 10 00 01 00 00 00")},
         Status::ok, 0, "01 00 00 00", "node 5, 0x1000 sub 0: read 4 bytes"},
    };
    for (const TransferCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for each case, so time starts at 0 and no hold, queue or toggle state leaks
        // from one row into the next.
        Bus bus;
        if (c.upload) {
            // This only queues the request. The frame goes out at a later step, which the first
            // sends() line of the script provides.
            ASSERT_TRUE(bus.client.upload(5, c.index, c.subindex, bus.record()));
        } else {
            ASSERT_TRUE(bus.client.download(5, c.index, c.subindex, c.data, bus.record()));
        }
        play(bus, c.script);
        // The callback must have run exactly once, on failure as well as on success; the index
        // below relies on it.
        ASSERT_EQ(bus.results.size(), 1u);
        const SdoResult &r = bus.results[0];
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.abort_code, c.abort_code);
        EXPECT_EQ(hex(r.data.data(), r.data.size()), c.read);
        EXPECT_EQ(r.line, c.line);
        // A finished transfer, aborted or not, must leave nothing queued or in progress behind.
        EXPECT_TRUE(bus.client.idle());
    }
}

// Requests are queued per node: the second one for node 5 has to wait for the first, while node 7
// proceeds independently. Node 7 is answered after 50 ms and node 5 after 100 ms, so the
// completions come in a different order from the requests.
TEST(CanopenClient, RequestsToOneNodeGoOneAtATimeAndNodesAreServedSideBySide) {
    Bus bus;
    std::vector<std::string> order;
    // Builds a callback that logs a name and the outcome. The name is captured by value because it
    // is a parameter of note(), gone by the time the callback runs; `order` lives as long as the
    // test and is captured by reference.
    auto note = [&](const char *name) { return [&order, name](const SdoResult &r) { order.push_back(std::string(name) + (r.ok() ? " ok" : " failed")); }; };
    ASSERT_TRUE(bus.client.upload(5, 0x1000, 0, note("5a")));
    ASSERT_TRUE(bus.client.upload(5, 0x1018, 1, note("5b")));
    ASSERT_TRUE(bus.client.upload(7, 0x1000, 0, note("7")));
    // Counted before any step, so requests that have not been sent yet are included.
    EXPECT_EQ(bus.client.pending(5), 2u);
    play(bus, {sends(0x605, "40 00 10 00 00 00 00 00"), sends(0x607, "40 00 10 00 00 00 00 00"), waits(50),
               gets(0x587, "43 00 10 00 01 00 00 00"), waits(50),
               // Node 5's second request waits for the answer to its first, which fails:
               // the next goes out all the same.
               gets(0x585, "80 00 10 00 00 00 02 06"), sends(0x605, "40 18 10 01 00 00 00 00"),
               gets(0x585, "43 18 10 01 E7 05 00 00")});
    EXPECT_EQ(order, (std::vector<std::string>{"7 ok", "5a failed", "5b ok"}));
}

// Calls upload() from inside a completion callback, so the client must tolerate its queue changing
// while it is reporting a result.
TEST(CanopenClient, ARequestQueuedFromACompletionGoesOutAtTheNextStep) {
    Bus bus;
    int done = 0;
    ASSERT_TRUE(bus.client.upload(5, 0x1000, 0, [&](const SdoResult &) {
        ++done;
        bus.client.upload(5, 0x1018, 4, [&](const SdoResult &r) { done += r.ok() ? 10 : 100; });
    }));
    play(bus, {sends(0x605, "40 00 10 00 00 00 00 00"), gets(0x585, "43 00 10 00 01 00 00 00"),
               sends(0x605, "40 18 10 04 00 00 00 00"), gets(0x585, "43 18 10 04 34 12 00 00")});
    // 1 from the first completion and 10 from a successful second one. 1 alone would mean the
    // second never completed, 101 that it failed.
    EXPECT_EQ(done, 11);
}

TEST(CanopenClient, ThePanelsNodeWaitsWhileItIsHeldAndFailsWhenHeldTooLong) {
    CanopenClient::Options options;
    options.held_wait_us = 5000000;
    Bus bus(options);
    bool panel_busy = true;
    // The predicate reads panel_busy each time the client asks, so the test takes or releases the
    // hold just by changing the variable.
    bus.client.set_held([&](uint8_t node) { return node == 1 && panel_busy; });
    ASSERT_TRUE(bus.client.upload(1, 0x1000, 0, bus.record()));
    ASSERT_TRUE(bus.client.upload(2, 0x1000, 0, bus.record()));
    // Node 2 is not held back by the panel's node.
    play(bus, {sends(0x602, "40 00 10 00 00 00 00 00"), gets(0x582, "43 00 10 00 01 00 00 00"), quiet(3000)});
    ASSERT_EQ(bus.results.size(), 1u);
    // Node 1 has waited about 3 s by now, short of the 5 s allowed, so its request is still queued
    // and goes out at the next step.
    panel_busy = false;
    play(bus, {sends(0x601, "40 00 10 00 00 00 00 00"), gets(0x581, "43 00 10 00 02 00 00 00")});
    ASSERT_EQ(bus.results.size(), 2u);
    EXPECT_TRUE(bus.results[1].ok());

    // Held for longer than the wait: it fails, nothing sent.
    panel_busy = true;
    ASSERT_TRUE(bus.client.upload(1, 0x2411, 1, bus.record()));
    // With the 2 ms that play() adds this makes 4992 ms, still below the 5000 ms limit. The next
    // quiet(10) and its 2 ms bring the total to 5004, past it. The 3 s that the earlier request
    // waited do not count towards this one.
    play(bus, {quiet(4990)});
    EXPECT_EQ(bus.results.size(), 2u);
    play(bus, {quiet(10)});
    ASSERT_EQ(bus.results.size(), 3u);
    EXPECT_EQ(bus.results[2].status, Status::not_sent);
    EXPECT_EQ(bus.results[2].line, "node 1, 0x2411 sub 1: not sent: the panel holds node 1's SDO channel for a long "
                                   "operation (release disabled), and did for 5 s");
}

// A request on a node's SDO channel that this client did not send means another client is using
// it. The channel is left alone for a second from that request, while other nodes are served
// without delay.
TEST(CanopenClient, AnotherClientsRequestHoldsTheChannelForASecond) {
    Bus bus;
    // The other client's request is heard at 10.000 s. After the 500 ms wait, node 6's request
    // goes out at 10.501 s, quiet(498) ends at 10.999 s, and node 5's request must follow at
    // 11.000 s, one second after the foreign one.
    bus.now_us = 10000000;
    bus.answer(0x605, "40 00 10 00 00 00 00 00");  // the panel asks node 5
    bus.answer(0x585, "43 00 10 00 01 00 00 00");
    bus.wait_ms(500);
    ASSERT_TRUE(bus.client.upload(5, 0x1018, 1, bus.record()));
    ASSERT_TRUE(bus.client.upload(6, 0x1018, 1, bus.record()));
    // Node 6 at once; node 5 a second after the other client's request.
    play(bus, {sends(0x606, "40 18 10 01 00 00 00 00"), quiet(498), sends(0x605, "40 18 10 01 00 00 00 00"),
               gets(0x585, "43 18 10 01 E7 05 00 00"), gets(0x586, "43 18 10 01 E7 05 00 00")});
    EXPECT_EQ(bus.results.size(), 2u);
}

// Both clients share one pair of identifiers per node, so answers cannot be told apart once a
// foreign request appears. The transfer is dropped and begun again from its first frame, since the
// node's server has moved on to the other request.
TEST(CanopenClient, AnotherClientBreakingATransferStartsItAgainOnceTheChannelIsQuiet) {
    Bus bus;
    ASSERT_TRUE(bus.client.upload(5, 0x1008, 0, bus.record()));
    // The other client's request comes while our segmented upload runs: the answers
    // that follow are its own, and our upload starts over a second later.
    play(bus, {sends(0x605, "40 08 10 00 00 00 00 00"), gets(0x585, "41 08 10 00 03 00 00 00"),
               sends(0x605, "60 00 00 00 00 00 00 00"), gets(0x605, "40 00 10 00 00 00 00 00"),
               gets(0x585, "43 00 10 00 01 00 00 00"), quiet(999), sends(0x605, "40 08 10 00 00 00 00 00"),
               gets(0x585, "41 08 10 00 03 00 00 00"), sends(0x605, "60 00 00 00 00 00 00 00"),
               gets(0x585, "09 41 42 43 00 00 00 00")});
    ASSERT_EQ(bus.results.size(), 1u);
    EXPECT_TRUE(bus.results[0].ok());
    // Just the three bytes of the second attempt; nothing collected before the break may be put in
    // front of them.
    EXPECT_EQ(hex(bus.results[0].data.data(), bus.results[0].data.size()), "41 42 43");

    // Broken every time: it gives up after the restarts, with a reason.
    ASSERT_TRUE(bus.client.upload(5, 0x1000, 0, bus.record()));
    // The first attempt. The loop adds kMaxRestarts more, each sent a second after the previous
    // break and broken again at once.
    std::vector<Line> broken = {sends(0x605, "40 00 10 00 00 00 00 00"), gets(0x605, "40 00 10 00 00 00 00 00")};
    for (unsigned i = 0; i < CanopenClient::kMaxRestarts; ++i) {
        broken.insert(broken.end(), {quiet(999), sends(0x605, "40 00 10 00 00 00 00 00"),
                                     gets(0x605, "40 00 10 00 00 00 00 00")});
    }
    play(bus, broken);
    ASSERT_EQ(bus.results.size(), 2u);
    EXPECT_EQ(bus.results[1].status, Status::not_sent);
    // The fixed 4 counts the first attempt plus the restarts, so this text has to change together
    // with kMaxRestarts.
    EXPECT_EQ(bus.results[1].line,
              "node 5, 0x1000 sub 0: not sent: another client broke the transfer on the node's SDO channel 4 times");
}

// Some hosts show the client its own requests and some do not; either way they must not trigger
// the one-second hold meant for other clients. If an echo were mistaken for a foreign request, the
// sends() line for the second request would find nothing after its 1 ms.
TEST(CanopenClient, OwnFramesSeenOnTheBusAreNotAnotherClients) {
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "the host shows the client its own frames" : "it does not");
        Bus bus;
        bus.echo = echo;
        ASSERT_TRUE(bus.client.upload(5, 0x1000, 0, bus.record()));
        ASSERT_TRUE(bus.client.upload(5, 0x1018, 1, bus.record()));
        // The second request goes out at once after the first: no hold of a second.
        play(bus, {sends(0x605, "40 00 10 00 00 00 00 00"), gets(0x585, "43 00 10 00 01 00 00 00"),
                   sends(0x605, "40 18 10 01 00 00 00 00"), gets(0x585, "43 18 10 01 E7 05 00 00")});
        ASSERT_EQ(bus.results.size(), 2u);
        EXPECT_TRUE(bus.results[0].ok() && bus.results[1].ok());

        // A time-out's abort and the next request go out in one step; both come back.
        ASSERT_TRUE(bus.client.upload(5, 0x1000, 0, bus.record()));
        // Queued behind a request that will time out, so that two own frames on 0x605 are
        // outstanding together. The client has to recognise both echoes, not just that of the
        // latest frame.
        ASSERT_TRUE(bus.client.upload(5, 0x1018, 2, bus.record()));
        play(bus, {sends(0x605, "40 00 10 00 00 00 00 00"), quiet(999), sends(0x605, "80 00 10 00 00 00 04 05"),
                   sends(0x605, "40 18 10 02 00 00 00 00"), gets(0x585, "43 18 10 02 03 00 40 06")});
        ASSERT_EQ(bus.results.size(), 4u);
        EXPECT_EQ(bus.results[2].abort_code, SDO_ABORT_TIMEOUT);
        EXPECT_TRUE(bus.results[3].ok()) << bus.results[3].line;
    }
}

// Uses a client of its own because Bus accepts all frames. The request is offered at 0 and 1000 us
// and refused, then taken at 2000 us: it must be neither lost nor sent twice.
TEST(CanopenClient, AFrameTheChannelRefusesIsSentAgainAtTheNextStep) {
    std::vector<can_frame> sent;
    bool accept = false;
    CanopenClient client([&](const can_frame &f) {
        if (accept) sent.push_back(f);
        return accept;
    });
    // No callback is given; the request is never answered here, so no result is due.
    ASSERT_TRUE(client.upload(5, 0x1000, 0, nullptr));
    client.step(0);
    client.step(1000);
    EXPECT_TRUE(sent.empty());
    accept = true;
    client.step(2000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0]), "605 40 00 10 00 00 00 00 00");
}

struct RefusalCase {
    const char *what;
    bool write;
    uint8_t node;
    uint16_t index;
    uint8_t subindex;
    // Used for writes alone; a read ignores it.
    const char *text;
    // The whole message. It gives the index in hex but the sub-index in decimal, so 0x42 appears
    // as sub 66.
    const char *why;
};

// The typed calls check node-id, access right, type and limits against the EDS before queuing. The
// limit row uses 16384, one more than the high limit of 16383, to test the edge itself.
TEST(CanopenClient, TypedAccessOutsideTheEdsIsRefusedBeforeAnythingIsSent) {
    const RefusalCase cases[] = {
        {"read-only", true, 5, 0x2403, 1, "1",
         "node 5, 0x2403 sub 1 (Calibrated value of channel 1 [V]) is read-only (ro): not written"},
        {"constant", true, 5, 0x1000, 0, "1", "node 5, 0x1000 sub 0 (Device type) is constant (const): not written"},
        {"constant string", true, 5, 0x1008, 0, "X",
         "node 5, 0x1008 sub 0 (Manufacturer device name) is constant (const): not written"},
        {"above the high limit", true, 5, 0x2411, 1, "16384",
         "node 5, 0x2411 sub 1 (Setpoint of channel 1): 16384 is above the EDS's high limit 16383: not written"},
        {"wrong type text", true, 5, 0x2411, 1, "twelve",
         "node 5, 0x2411 sub 1 (Setpoint of channel 1): \"twelve\" is not a number for UNSIGNED16: not written"},
        {"not in the EDS", true, 5, 0x2411, 0x42, "1", "node 5, 0x2411 sub 66: not in the EDS: not written"},
        {"read of a write-only entry", false, 5, 0x5003, 0, "",
         "node 5, 0x5003 sub 0 (Output command) is write-only (wo): not read"},
        {"read of an entry not in the EDS", false, 5, 0x6000, 0, "", "node 5, 0x6000 sub 0: not in the EDS: not read"},
        {"node-id 0", false, 0, 0x1000, 0, "", "node-id 0 is outside 1 to 127"},
        {"node-id 128", true, 128, 0x2411, 1, "1", "node-id 128 is outside 1 to 127"},
    };
    const monitor::Eds &eds = monitor_test::module_eds();
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        Bus bus;
        std::string why;
        bool called = false;
        // The two calls take different callback types but share the contract tested below: a
        // refusal is told through the return value and `why`, and the callback is not run. A
        // caller must not wait for a result after false.
        const bool queued = c.write ? bus.client.write(c.node, eds, c.index, c.subindex, c.text,
                                                        [&](const SdoResult &) { called = true; }, &why)
                                    : bus.client.read(c.node, eds, c.index, c.subindex,
                                                      [&](const TypedResult &) { called = true; }, &why);
        EXPECT_FALSE(queued);
        EXPECT_EQ(why, c.why);
        // A wrongly queued request would show up only at a step, so time has to pass before `sent`
        // is checked.
        bus.wait_ms(10);
        EXPECT_TRUE(bus.sent.empty());
        EXPECT_FALSE(called);
        EXPECT_TRUE(bus.client.idle());
    }
}

// NMT commands bypass the SDO queues: the frames are in `sent` as soon as nmt() returns, without a
// step. The two data bytes are the command and the node-id, where 0, unlike in an SDO request, is
// valid and addresses all nodes.
TEST(CanopenClient, NmtCommandsGoToOneNodeOrAllAndUnknownOnesAreRefused) {
    Bus bus;
    std::string why;
    EXPECT_TRUE(bus.client.nmt(NMT_START_REMOTE_NODE, 5, &why));
    EXPECT_TRUE(bus.client.nmt(NMT_RESET_COMMUNICATION, NMT_ALL_NODES, &why));
    ASSERT_EQ(bus.sent.size(), 2u);
    EXPECT_EQ(hex(bus.sent[0]), "000 01 05");
    EXPECT_EQ(hex(bus.sent[1]), "000 82 00");
    EXPECT_FALSE(bus.client.nmt(0x03, 5, &why));
    EXPECT_EQ(why, "0x03 is not an NMT command");
    EXPECT_FALSE(bus.client.nmt(NMT_STOP_REMOTE_NODE, 128, &why));
    EXPECT_EQ(why, "node-id 128 is outside 0 (all) to 127");
    EXPECT_EQ(bus.sent.size(), 2u);

    // When the channel refuses the frame, nmt() tells the caller at once, whereas a refused SDO
    // request is kept and offered again at the next step.
    CanopenClient refusing([](const can_frame &) { return false; });
    EXPECT_FALSE(refusing.nmt(NMT_STOP_REMOTE_NODE, 0, &why));
    EXPECT_EQ(why, "Stop remote node to all nodes: the channel did not take the frame");
}

// The client against the simulated module on an in-process bus: what the client sends
// reaches the module, what the module sends reaches the client, 1 ms at a time.
struct ModuleBus {
    sim::HvModule module;
    int64_t now_us = 0;
    // Holds what the client sends until run_until() passes it on, so the module does not answer
    // while the client is still inside its own send.
    std::vector<can_frame> to_module;
    CanopenClient client;

    // The condition is never true, so the full 100 ms pass. The module starts up in that time and
    // what it transmits reaches the client before a test makes its first request.
    ModuleBus() : client([this](const can_frame &f) { to_module.push_back(f); return true; }) {
        module.power_on();
        run_until([] { return false; }, 100);
    }
    // Runs until done() or for at most ms.
    void run_until(const std::function<bool()> &done, int ms) {
        for (int t = 0; t < ms && !done(); ++t) {
            client.step(now_us);
            std::vector<can_frame> frames;
            // Emptied before the loop, because on_frame() may make the client send again; such a
            // frame goes to the module in the next round.
            frames.swap(to_module);
            for (const can_frame &f : frames) {
                client.on_frame(now_us, f);
                module.receive(f);
            }
            // The client's clock and the module's must advance together, 1000 us for each module
            // millisecond, or their time-outs would drift apart. The module's frames are then
            // delivered with the new time.
            now_us += 1000;
            module.advance(1);
            for (const can_frame &f : module.take_transmitted()) client.on_frame(now_us, f);
        }
    }
    // Turns the callback into a plain return value. The callback writes to locals of this
    // function, so it has to run before the function returns: an unanswered request is aborted
    // after 1 s, well inside the 3000 ms given.
    TypedResult read(uint16_t index, uint8_t subindex) {
        TypedResult out;
        bool done = false;
        std::string why;
        EXPECT_TRUE(client.read(1, monitor_test::module_eds(), index, subindex, [&](const TypedResult &r) {
            out = r;
            done = true;
        }, &why)) << why;
        run_until([&] { return done; }, 3000);
        EXPECT_TRUE(done);
        return out;
    }
    // The counterpart for writing; the text is converted to the entry's type by means of the EDS,
    // so a value outside its limits fails here before reaching the module.
    SdoResult write(uint16_t index, uint8_t subindex, const char *text) {
        SdoResult out;
        bool done = false;
        std::string why;
        EXPECT_TRUE(client.write(1, monitor_test::module_eds(), index, subindex, text, [&](const SdoResult &r) {
            out = r;
            done = true;
        }, &why)) << why;
        run_until([&] { return done; }, 3000);
        EXPECT_TRUE(done);
        return out;
    }
};

// Checks values against the module's own configuration and storage and not merely against what the
// client reports.
TEST(CanopenClientModule, ReadsIdentityWritesASetpointAndReadsTheDeviceNameSegmented) {
    ModuleBus bus;
    const sim::ModuleConfig &config = bus.module.config();
    // Ordered by sub-index of 0x1018, from 1 to 4, so that sub - 1 picks the matching value.
    const uint32_t identity[] = {config.vendor_id, config.product_code, config.revision, config.serial};
    for (uint8_t sub = 1; sub <= 4; ++sub) {
        const TypedResult r = bus.read(0x1018, sub);
        ASSERT_TRUE(r.sdo.ok()) << r.sdo.line;
        EXPECT_EQ(r.text, std::to_string(identity[sub - 1]));
    }

    const SdoResult w = bus.write(0x2411, 1, "1234");
    ASSERT_TRUE(w.ok()) << w.line;
    EXPECT_EQ(w.line, "node 1, 0x2411 sub 1: written");
    uint32_t stored = 0;
    // Looks into the module directly, without SDO. If writing and reading back shared the same
    // byte-order mistake, the comparison over the bus would still agree; this one would not.
    ASSERT_TRUE(bus.module.read_entry(0x2411, 1, &stored));
    EXPECT_EQ(stored, 1234u);
    const TypedResult back = bus.read(0x2411, 1);
    ASSERT_TRUE(back.sdo.ok()) << back.sdo.line;
    EXPECT_EQ(back.text, "1234");
    // A typed read puts the decoded value into the line in place of the byte count that a raw
    // upload reports.
    EXPECT_EQ(back.sdo.line, "node 1, 0x2411 sub 1: 1234");

    // The name has 26 characters, too many for the four bytes of an expedited answer, so it takes
    // segments of 7, 7, 7 and 5 bytes. The quotes belong to the formatted text.
    const TypedResult name = bus.read(0x1008, 0);
    ASSERT_TRUE(name.sdo.ok()) << name.sdo.line;
    EXPECT_EQ(name.text, "\"TESK HV64 simulated module\"");
}

// Switches on one fault of the simulated module at a time and clears it before the next, so each
// failure has a single cause. All on one bus, to show that a failed transfer does not block later
// ones.
TEST(CanopenClientModule, TheModulesFaultsEndInNamedAbortsAndTheChannelServesAgain) {
    ModuleBus bus;
    bus.module.faults().wrong_toggle = true;
    // Needs an entry long enough for a segmented upload, as an expedited answer has no toggle bit
    // to get wrong.
    TypedResult r = bus.read(0x1008, 0);
    EXPECT_EQ(r.sdo.status, Status::aborted_by_client);
    EXPECT_EQ(r.sdo.abort_code, SDO_ABORT_TOGGLE);
    bus.module.faults().wrong_toggle = false;
    r = bus.read(0x1008, 0);  // the module's server took the abort: a new transfer works
    ASSERT_TRUE(r.sdo.ok()) << r.sdo.line;

    bus.module.faults().abort_enabled = true;
    bus.module.faults().abort_index = 0x2411;
    bus.module.faults().abort_subindex = 2;
    bus.module.faults().abort_code = SDO_ABORT_DEVICE_STATE;
    // The value passes the EDS checks and the request does reach the module, so the reason
    // reported is the module's abort code and not a refusal by the client.
    const SdoResult w = bus.write(0x2411, 2, "5");
    EXPECT_EQ(w.line, "node 1, 0x2411 sub 2: the node aborted: 0x08000022 Data cannot be transferred or stored to "
                      "the application because of the present device state");
    bus.module.faults().abort_enabled = false;

    bus.module.faults().silent_sdo = true;
    // Ends through the client's own 1 s time-out, which read() leaves room for; the result still
    // arrives through the callback.
    r = bus.read(0x1000, 0);
    EXPECT_EQ(r.sdo.status, Status::aborted_by_client);
    EXPECT_EQ(r.sdo.abort_code, SDO_ABORT_TIMEOUT);
}

}  // namespace
