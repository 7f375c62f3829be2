// Fuzz target: the bus view's path for every frame, with the module's EDS: the frame
// decoder, the row store, the node list and the recorder. The input is a sequence of
// 14-byte records:
//   byte 0: bit 0 sent by this host, bit 1 remote, bit 2 29-bit identifier;
//           bit 3 publish the rows after this frame, bit 4 toggle the pause,
//           bit 5 set the filter (node from data byte 0, kinds from data bytes 1 and 2),
//           bit 6 clear the rows, bit 7 reset the decoder
//   bytes 1..4: identifier, little-endian; byte 5: length (any value); bytes 6..13: data
//
// Checks:
//  - every decoded text ends inside its buffer; kind and node are in range;
//  - the store never shows more rows than it keeps, nor keeps more than its capacity;
//    the shown rows pass the filter and come in the order they were added;
//  - a node the node list counts as heard was named by the frame that was observed;
//  - the recorder writes to /dev/null without an error.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/monitor/frame_history.h"
#include "platform/monitor/csv_recorder.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/node_table.h"

namespace {

const monitor::Eds &module_eds() {
    static const monitor::Eds eds = [] {
        monitor::Eds e;
        std::string error;
        if (!e.load_file(TESK_MODULE_EDS, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        return e;
    }();
    return eds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tesk_fuzz::Input in(data, size);
    monitor::FrameDecoder decoder(&module_eds());
    monitor::FrameHistory store(32);
    monitor::NodeTable nodes;
    monitor::CsvRecorder recorder(module_eds());
    TESK_FUZZ_CHECK(recorder.open("/dev/null", nullptr), 0);
    recorder.set_node(1);
    int64_t time_us = 0;
    while (!in.empty()) {
        const uint8_t control = in.byte();
        can_frame f;
        std::memset(&f, 0, sizeof f);
        f.identifier = uint32_t(in.u16()) | uint32_t(in.u16()) << 16;
        f.length = in.byte();
        in.bytes(f.data, 8);
        f.flags = uint8_t((control & 0x02 ? CAN_FLAG_REMOTE : 0) | (control & 0x04 ? CAN_FLAG_EXTENDED : 0));
        if (!(f.flags & CAN_FLAG_EXTENDED)) f.identifier &= 0x7FF;  // as the host delivers them
        const monitor::Direction direction = control & 0x01 ? monitor::Direction::sent : monitor::Direction::received;
        time_us += 111;

        monitor::DecodedFrame d;
        decoder.decode(f, direction, &d);
        TESK_FUZZ_CHECK(std::memchr(d.text, '\0', sizeof d.text) != nullptr, 0);
        TESK_FUZZ_CHECK(unsigned(d.kind) < monitor::kFrameKindCount, unsigned(d.kind));
        TESK_FUZZ_CHECK(d.node <= 127, d.node);
        store.add(time_us, direction, f);
        // The history's kind and node, from the identifier and data alone, are the decoder's.
        uint8_t node = 0;
        TESK_FUZZ_CHECK(monitor::classify_frame(f, &node) == d.kind, unsigned(d.kind));
        TESK_FUZZ_CHECK(node == d.node, node);

        const uint8_t heard = nodes.observe(f, direction, time_us);
        if (heard) {
            TESK_FUZZ_CHECK(heard == (f.identifier & 0x7F), heard);
            TESK_FUZZ_CHECK(nodes.node(heard).last_heard_us == time_us, heard);
        }
        recorder.record(f, direction, time_us);
        recorder.poll(time_us);
        (void)nodes.silence_hint(uint8_t(f.data[7] & 0x7F), time_us);

        if (control & 0x10) store.set_paused(!store.paused());
        if (control & 0x20) {
            monitor::HistoryFilter filter;
            filter.node = int(f.data[0] % 129) - 1;
            filter.kinds = uint32_t(f.data[1] | f.data[2] << 8);
            filter.directions = uint8_t(f.data[3] & 3);
            std::vector<monitor::IdRule> rules;
            const std::string text(reinterpret_cast<const char *>(f.data + 4), 4);
            if (monitor::parse_id_rules(text, &rules, nullptr)) filter.ids = rules;
            store.set_filter(filter);
        }
        if (control & 0x40) store.clear();
        if (control & 0x80) decoder.reset();
        if (control & 0x08) store.publish();

        TESK_FUZZ_CHECK(store.kept_count() <= store.capacity(), store.kept_count());
        const size_t held = store.first_held();
        TESK_FUZZ_CHECK(held <= store.shown_count(), held);
        TESK_FUZZ_CHECK(store.shown_count() - held <= store.kept_count(), store.shown_count());
        // The overwritten rows are the first ones; every other row is a frame the ring
        // holds, one the filter lets through.
        for (size_t i = 0; i < store.shown_count(); ++i) {
            const monitor::HistoryRow row = store.shown(i);
            TESK_FUZZ_CHECK(row.held == (i >= held), i);
            if (row.held) TESK_FUZZ_CHECK(store.filter().matches(row), i);
            if (i > 0) TESK_FUZZ_CHECK(store.shown(i - 1).sequence < row.sequence, i);
        }
    }
    // The decoding on demand of every shown row, and a search over them.
    for (size_t i = 0; i < store.shown_count(); ++i) {
        monitor::DecodedFrame d;
        store.decode(i, decoder, &d);
        TESK_FUZZ_CHECK(std::memchr(d.text, '\0', sizeof d.text) != nullptr, i);
    }
    size_t found = 0;
    if (store.find("node", 0, true, decoder, &found)) TESK_FUZZ_CHECK(found < store.shown_count(), found);
    TESK_FUZZ_CHECK(recorder.close(), 0);
    return 0;
}
