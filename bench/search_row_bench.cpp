// The bus view's search, row by row, without GTK: FrameHistory::row_contains over a
// history of 1,000,000 frames of a mixed bus, searched for a text that no row holds;
// and FrameDecoder::decode over the same frames in bus order. The mix, a hundred frames
// at a time: 40 PDOs of foreign nodes without an EDS, 30 TPDOs of the module with its
// EDS, 10 SDO frames of the module (expedited uploads and a segmented one, requests and
// answers), 10 heartbeats, 5 emergencies, 5 NMT commands. Figure: ns_per_row, the time
// per row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/module_eds.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/frame_history.h"
#include "tests/fixtures/test_frames.h"

namespace {

using tesk_test::frame;

constexpr size_t kFrames = 1000000;

// Frame n of the mix.
can_frame mixed_frame(size_t n) {
    const unsigned k = unsigned(n % 100);
    const uint8_t b = uint8_t(n * 7), c = uint8_t(n >> 5);
    if (k < 40) return frame(0x180 + 0x100 * uint32_t(k % 4) + 10 + uint32_t(k % 11), {b, c, 1, 2, 3, 4, 5, 6});
    if (k < 70) return frame(0x181 + 0x100 * uint32_t(k % 4), {b, c, uint8_t(b + 1), 0x2E, 0x09, 0xC4, 0x09, 1});
    switch (k) {
    case 70: return frame(0x601, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0});
    case 71: return frame(0x581, {0x43, 0x18, 0x10, 0x01, 0xE7, 0x05, 0, 0});
    case 72: return frame(0x601, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    case 73: return frame(0x581, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0F, 0x00});
    case 74: return frame(0x601, {0x40, 0x08, 0x10, 0x00, 0, 0, 0, 0});  // the device name, segmented
    case 75: return frame(0x581, {0x41, 0x08, 0x10, 0x00, 10, 0, 0, 0});
    case 76: return frame(0x601, {0x60, 0, 0, 0, 0, 0, 0, 0});
    case 77: return frame(0x581, {0x00, 'T', 'E', 'S', 'K', '-', 'H', 'V'});
    case 78: return frame(0x601, {0x70, 0, 0, 0, 0, 0, 0, 0});
    case 79: return frame(0x581, {0x1B, '2', '0', 0, 0, 0, 0, 0});
    default: break;
    }
    if (k < 90) return frame(0x700 + 1 + (k % 3) * 9, {0x05});
    if (k < 95) return frame(0x081 + (k % 2) * 9, {0x00, 0x33, 0x05, 0x80, 0xA9, 0x03, 0, 0});
    return frame(0x000, {uint8_t(k % 2 ? 0x01 : 0x80), uint8_t(k % 3)});
}

monitor::FrameDecoder module_decoder() {
    monitor::FrameDecoder decoder;
    decoder.set_node_eds(1, &module_eds());
    return decoder;
}

void BM_RowContains(benchmark::State &state) {
    monitor::FrameHistory rows(kFrames);
    for (size_t n = 0; n < kFrames; ++n) rows.add(int64_t(n) * 111, monitor::Direction::received, mixed_frame(n));
    rows.publish();
    const monitor::FrameDecoder decoder = module_decoder();
    const std::string folded = monitor::FrameHistory::fold_case("no row holds this");
    monitor::DecodedFrame scratch;
    size_t tested = 0;
    for (auto _ : state) {
        bool hit = false;
        for (size_t i = 0; i < rows.shown_count(); ++i) hit = rows.row_contains(i, folded, decoder, &scratch) || hit;
        benchmark::DoNotOptimize(hit);
        tested += rows.shown_count();
    }
    state.SetItemsProcessed(int64_t(tested));
    state.counters["ns_per_row"] = benchmark::Counter(double(tested), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RowContains)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_DecodeInBusOrder(benchmark::State &state) {
    std::vector<can_frame> frames;
    for (size_t n = 0; n < kFrames; ++n) frames.push_back(mixed_frame(n));
    monitor::FrameDecoder decoder = module_decoder();
    monitor::DecodedFrame out;
    size_t decoded = 0;
    for (auto _ : state) {
        for (const can_frame &f : frames) {
            decoder.decode(f, monitor::Direction::received, &out);
            benchmark::DoNotOptimize(out.text[0]);
        }
        decoded += frames.size();
    }
    state.SetItemsProcessed(int64_t(decoded));
    state.counters["ns_per_row"] = benchmark::Counter(double(decoded), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeInBusOrder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
