// The bus view's cost per frame, without GTK: decoding with the module's EDS, adding
// the row, the node list and the CSV recorder (to /dev/null) on every frame, as the
// host's receive path would run them; the history's add() alone, into a ring that has
// wrapped; and the GUI's batch, publish(), of a quarter second of a full bus.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/monitor/bus_statistics.h"
#include "platform/monitor/frame_history.h"
#include "platform/monitor/csv_recorder.h"
#include "bench/module_eds.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/frame_decoder.h"
#include "platform/monitor/node_table.h"
#include "tests/fixtures/test_frames.h"

namespace {

// A classical CAN bus at 1 Mbit/s: 8-byte frames with 11-bit identifiers, 111 bits each
// without stuff bits.
constexpr double kBusFrames = 1e6 / 111.0;  // about 9,009 frames/s

using tesk_test::frame;

// The module's own traffic at a high TPDO rate with SDO and heartbeats in between, and
// foreign PDOs of other nodes.
std::vector<can_frame> bus_mix() {
    return {
        frame(0x181, {3, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0x80}), frame(0x381, {35, 0, 0, 0, 34, 0, 0, 0}),
        frame(0x481, {0xE0, 0x2E, 0, 0, 0xC4, 0x09, 0x18, 1}), frame(0x601, {0x40, 0x18, 0x10, 1, 0, 0, 0, 0}),
        frame(0x581, {0x43, 0x18, 0x10, 1, 0xE7, 5, 0, 0}), frame(0x701, {0x05}),
        frame(0x18A, {1, 2, 3, 4, 5, 6, 7, 8}), frame(0x28B, {1, 2, 3, 4, 5, 6, 7, 8}),
        frame(0x081, {0x80, 0x33, 0x05, 0xE8, 0x6E, 3, 0, 0}), frame(0x000, {0x01, 0x00}),
    };
}

double thread_cpu_s() {
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_FramePath(benchmark::State &state) {
    const std::vector<can_frame> frames = bus_mix();
    monitor::FrameHistory store;
    monitor::BusStatistics statistics;
    monitor::NodeTable nodes;
    monitor::CsvRecorder recorder(module_eds());
    if (!recorder.open("/dev/null", nullptr)) state.SkipWithError("cannot open /dev/null");
    size_t i = 0;
    int64_t t = 0;
    const double start = thread_cpu_s();
    for (auto _ : state) {
        const can_frame &f = frames[i++ % frames.size()];
        t += 111;
        store.add(t, monitor::Direction::received, f);
        statistics.on_frame(f, monitor::Direction::received, t);
        nodes.observe(f, monitor::Direction::received, t);
        recorder.record(f, monitor::Direction::received, t);
        recorder.poll(t);
        if (store.pending() == 2253) store.publish();  // a quarter second of a full bus
        benchmark::DoNotOptimize(store.frames_total());
    }
    const double seconds = thread_cpu_s() - start;
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // How many full buses one core could follow: frames per second of processor time
    // over 9,009 (taken here, as the library prints rate counters per second).
    state.counters["x_bus_9009"] = seconds > 0 ? double(state.iterations()) / seconds / kBusFrames : 0;
}
BENCHMARK(BM_FramePath);

// add() alone, a ring of `range(0)` frames that wraps over and over, published a
// quarter second of a full bus at a time (the rows it overwrites are published ones).
void BM_HistoryAdd(benchmark::State &state) {
    const std::vector<can_frame> frames = bus_mix();
    monitor::FrameHistory store(size_t(state.range(0)));
    size_t i = 0;
    int64_t t = 0;
    for (auto _ : state) {
        t += 111;
        store.add(t, monitor::Direction::received, frames[i++ % frames.size()]);
        if (store.pending() == 2253) store.publish();
    }
    benchmark::DoNotOptimize(store.frames_total());
    state.counters["frames_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HistoryAdd)->Arg(1 << 16)->Arg(1000);

void BM_PublishQuarterSecondOfFullBus(benchmark::State &state) {
    const std::vector<can_frame> frames = bus_mix();
    monitor::FrameHistory store;
    const size_t batch = size_t(kBusFrames / 4);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < batch; ++i)
            store.add(int64_t(i), monitor::Direction::received, frames[i % frames.size()]);
        state.ResumeTiming();
        benchmark::DoNotOptimize(store.publish());
    }
    state.counters["rows_per_batch"] = double(batch);
}
BENCHMARK(BM_PublishQuarterSecondOfFullBus);

}  // namespace

BENCHMARK_MAIN();
