// The simulated module's SDO server on a tiny dictionary of its own, for what the
// module's dictionary cannot show: an entry of whole segments, a write-only entry, a
// node that refuses a value, and what reaches the node's store (only a whole value,
// once, at the end of the transfer). Written as traffic scripts: the client's request,
// the server's answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/cia301.h"
#include "sim/sdo_server.h"
#include "tests/fixtures/byte_text.h"

namespace {

using tesk_test::Bytes;

using tesk_test::hex;
using tesk_test::to_hex;

// 0x2000: 14 read-only bytes, two whole segments. 0x2001: a write-only u16.
// 0x2002: a read-write 3-byte entry that refuses FF FF FF as too high.
class TinyNode final : public sim::SdoServerNode {
public:
    // The length of value is the entry's size: sdo_find reports it to the server and sdo_write
    // measures a download against it.
    struct Entry {
        Bytes value;
        bool readable, writable;
    };
    std::map<std::pair<uint16_t, uint8_t>, Entry> entries = {
        {{0x2000, 0}, {hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D"), true, false}},
        {{0x2001, 0}, {hex("00 00"), false, true}},
        {{0x2002, 0}, {hex("00 00 00"), true, true}},
    };
    std::vector<std::string> sent;    // the server's answers
    std::vector<std::string> writes;  // every value the server asked the node to store

    // Returns 0 for a known entry and an abort code otherwise, leaving *entry untouched in that
    // case. The size is narrowed to uint8_t, so an entry added here must stay within 255 bytes.
    uint32_t sdo_find(uint16_t index, uint8_t subindex, sim::SdoEntry *entry) override {
        const auto it = entries.find({index, subindex});
        if (it == entries.end()) return SDO_ABORT_NO_OBJECT;
        entry->size = uint8_t(it->second.value.size());
        entry->readable = it->second.readable;
        entry->writable = it->second.writable;
        return 0;
    }
    // at() throws for a key that is not in the map, so this relies on sdo_find having accepted the
    // same index and subindex first.
    void sdo_read(uint16_t index, uint8_t subindex, Bytes *bytes) override {
        *bytes = entries.at({index, subindex}).value;
    }
    uint32_t sdo_write(uint16_t index, uint8_t subindex, const uint8_t *data, size_t length) override {
        const Bytes value(data, data + length);
        // Recorded before the checks below, so a refused value shows up in writes too. That is how
        // a script can expect FF FF FF here and still read back 00 00 00.
        writes.push_back(to_hex(value));
        Entry &e = entries.at({index, subindex});
        if (length != e.value.size()) return length > e.value.size() ? SDO_ABORT_LENGTH_HIGH : SDO_ABORT_LENGTH_LOW;
        if (value == hex("FF FF FF")) return SDO_ABORT_VALUE_HIGH;
        // Reached after both checks have passed, so a refusal leaves the old value in place.
        e.value = value;
        return 0;
    }
    void sdo_send(const uint8_t data[8]) override { sent.push_back(to_hex(Bytes(data, data + 8))); }
};

struct Exchange {
    const char *request;
    const char *answer;  // "" for none
};

// faults comes last and has a default, so a script that needs no fault can leave it out.
struct Script {
    const char *name;
    std::vector<Exchange> steps;
    std::vector<std::string> writes;  // what reached the node's store, in order
    sim::SdoServerFaults faults = {};
};

// Each script gets a fresh node and server, so no stored value or open transfer carries over to
// the next. A failed ASSERT leaves this function alone; the caller's loop goes on with the
// remaining scripts.
void run(const Script &script) {
    SCOPED_TRACE(script.name);
    TinyNode node;
    sim::SdoServer server(node);
    server.set_faults(script.faults);
    for (const Exchange &step : script.steps) {
        SCOPED_TRACE(step.request);
        // Emptied before the request goes in, so sent holds the answers to this step alone. The
        // answer has to come from within receive(), as nothing here waits for a later one.
        node.sent.clear();
        const Bytes request = hex(step.request);
        server.receive(request.data(), uint8_t(request.size()));
        if (std::string(step.answer).empty()) {
            EXPECT_TRUE(node.sent.empty());
        } else {
            // Must stop the script here: with no answer sent, sent[0] below would read past the
            // end. A second answer to one request fails as well.
            ASSERT_EQ(node.sent.size(), 1u);
            EXPECT_EQ(node.sent[0], step.answer);
        }
    }
    EXPECT_EQ(node.writes, script.writes);
    EXPECT_FALSE(server.in_transfer()) << "every script ends its transfer";
}

// The 14 bytes (0E in the first answer) go out as 7 + 7. The requests alternate 60 and 70, the
// toggle bit being 0x10, and the last answer's 11 is that toggle plus the end mark 0x01. Abort
// codes stand low byte first: 00 00 03 05 is 0x05030000.
TEST(SdoServer, UploadsSegmentTheEntryAndAbortOnTheToggle) {
    sim::SdoServerFaults abort_with_zero;
    abort_with_zero.abort_enabled = true;
    abort_with_zero.abort_index = 0x2000;
    // With the code 0, abort_enabled alone has to trigger the fault; a server that took a zero
    // code for "no fault" would start the upload instead.
    abort_with_zero.abort_code = 0;
    const Script scripts[] = {
        {"two whole segments: the last has no unused byte",
         {{"40 00 20 00 00 00 00 00", "41 00 20 00 0E 00 00 00"},
          {"60 00 00 00 00 00 00 00", "00 00 01 02 03 04 05 06"},
          {"70 00 00 00 00 00 00 00", "11 07 08 09 0A 0B 0C 0D"},
          {"70 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}},  // over: no transfer to name
         {}},
        {"a repeated toggle aborts and ends the upload",
         {{"40 00 20 00 00 00 00 00", "41 00 20 00 0E 00 00 00"},
          {"60 00 00 00 00 00 00 00", "00 00 01 02 03 04 05 06"},
          {"60 00 00 00 00 00 00 00", "80 00 20 00 00 00 03 05"},
          {"70 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}},
         {}},
        {"a write-only entry is not uploaded",
         {{"40 01 20 00 00 00 00 00", "80 01 20 00 01 00 01 06"}},
         {}},
        {"a fault's abort goes out even with the code 0",
         {{"40 00 20 00 00 00 00 00", "80 00 20 00 00 00 00 00"},
          {"60 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}},
         {},
         abort_with_zero},
    };
    for (const Script &s : scripts) run(s);
}

// In a segment's first byte, 0x01 marks the last one and the unused bytes are counted from 0x02
// up: 09 is 4 unused plus the end mark, so 3 data bytes. A first byte of 00 carries all 7, more
// than the 3 of 0x2002, and aborts with writes still empty. The 40 request after a download reads
// the entry back to show what was kept.
TEST(SdoServer, OnlyAWholeValueReachesTheNodeAndItsRefusalIsTheAnswer) {
    const Script scripts[] = {
        {"segmented, size indicated, one segment",
         {{"21 02 20 00 03 00 00 00", "60 02 20 00 00 00 00 00"},
          {"09 AA BB CC 00 00 00 00", "20 00 00 00 00 00 00 00"},
          {"40 02 20 00 00 00 00 00", "47 02 20 00 AA BB CC 00"}},
         {"AA BB CC"}},
        {"expedited without the size: the entry's size is taken from the data area",
         {{"22 02 20 00 11 22 33 44", "60 02 20 00 00 00 00 00"}},
         {"11 22 33"}},
        {"the node refuses the value on the last segment",
         {{"20 02 20 00 00 00 00 00", "60 02 20 00 00 00 00 00"},
          {"09 FF FF FF 00 00 00 00", "80 02 20 00 31 00 09 06"},
          {"40 02 20 00 00 00 00 00", "47 02 20 00 00 00 00 00"}},
         {"FF FF FF"}},
        {"more bytes than the entry holds abort before the node sees any",
         {{"20 02 20 00 00 00 00 00", "60 02 20 00 00 00 00 00"},
          {"00 01 02 03 04 05 06 07", "80 02 20 00 12 00 07 06"},
          {"1B 00 00 00 00 00 00 00", "80 00 00 00 01 00 04 05"}},
         {}},
        {"an indicated size other than the entry's aborts at the initiate",
         {{"21 02 20 00 04 00 00 00", "80 02 20 00 12 00 07 06"},
          {"09 AA BB CC 00 00 00 00", "80 00 00 00 01 00 04 05"}},
         {}},
        {"a client's abort ends the download without an answer",
         {{"20 02 20 00 00 00 00 00", "60 02 20 00 00 00 00 00"},
          {"80 02 20 00 00 00 04 05", ""},
          {"09 AA BB CC 00 00 00 00", "80 00 00 00 01 00 04 05"}},
         {}},
        {"a read-only entry is not written",
         {{"2B 00 20 00 01 00 00 00", "80 00 20 00 02 00 01 06"}},
         {}},
    };
    for (const Script &s : scripts) run(s);
}

}  // namespace
