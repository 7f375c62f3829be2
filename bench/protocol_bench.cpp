// Protocol benchmarks, without GTK and without a display: the receive path, the SDO
// codec and the bookkeeping of one SDO exchange. The plug-in state is started with
// reset_plugin_state (its 20 ms timer is added but never runs: no main loop turns),
// node 1 is selected and its SDO channel derived, and an upload of 0x1018 sub 1 waits
// for its answer while frames are received.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "bench/bench_host_stub.h"
#include "canopen/rx_dispatch.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "plugin/lifecycle.h"
#include "model/device_state.h"
#include "tests/fixtures/test_frames.h"

namespace {

// A classical CAN bus at 1 Mbit/s carries 8-byte data frames with 11-bit identifiers:
// 111 bits each (frame and interframe space) without stuff bits, 135 with the most
// stuff bits the frame can carry.
constexpr double kBusFramesNoStuffing = 1e6 / 111.0;   // about 9,009 frames/s
constexpr double kBusFramesMostStuffing = 1e6 / 135.0; // about 7,407 frames/s

constexpr uint8_t kNode = 1;

using tesk_test::frame;

// The answer the waiting upload expects: expedited, 4 bytes, 0x1018 sub 1.
can_frame upload_answer() { return frame(0x580 + kNode, {0x43, 0x18, 0x10, 0x01, 0xE7, 0x05, 0, 0}); }

// A full bus as our node and its neighbours fill it, 64 frames: our node's TPDO1..4
// (4 of each, as at 200 transmissions per second with both channel PDOs), its heartbeat
// and SDO answers; other nodes' PDOs, heartbeats and SDO answers; NMT and SYNC; and
// remote and 29-bit frames on our identifiers, which are dropped by their flags.
std::vector<can_frame> bus_mix() {
    std::vector<can_frame> mix;
    for (int k = 0; k < 4; ++k) {
        const uint8_t channel = (uint8_t)(1 + 2 * k);
        mix.push_back(frame(0x180 + kNode, {channel, 0x10, 0x20, 0x00, (uint8_t)(channel + 1), 0xF0, 0xFF, 0xFF}));
        mix.push_back(frame(0x280 + kNode, {0x00, 0x00, 0xC0, 0x3F, channel}));
        mix.push_back(frame(0x380 + kNode, {35, 0, 0, 0, 34, 0, 0, 0}));
        mix.push_back(frame(0x480 + kNode, {0x40, 0xD4, 0x01, 0x00, 0xC4, 0x09, 24, 1}));
    }
    mix.push_back(frame(0x700 + kNode, {0x05}));
    mix.push_back(frame(0x700 + kNode, {0x05}));
    mix.push_back(upload_answer());
    mix.push_back(upload_answer());  // a second answer finds the exchange finished
    for (int k = 0; k < 6; ++k) {
        const uint8_t other = (uint8_t)(2 + k * 20);
        mix.push_back(frame(0x180 + other, {1, 2, 3, 4, 5, 6, 7, 8}));
        mix.push_back(frame(0x280 + other, {1, 2, 3, 4, 5}));
        mix.push_back(frame(0x380 + other, {1, 2, 3, 4, 5, 6, 7, 8}));
        mix.push_back(frame(0x480 + other, {1, 2, 3, 4, 5, 6, 7, 8}));
    }
    for (int k = 0; k < 8; ++k) mix.push_back(frame(0x700 + 3 + k, {0x05}));
    for (int k = 0; k < 4; ++k) mix.push_back(frame(0x580 + 10 + k, {0x60, 0x17, 0x10, 0, 0, 0, 0, 0}));
    mix.push_back(frame(0x000, {0x01, 0x00}));
    mix.push_back(frame(0x080, {}));
    for (uint32_t id : {0x181u, 0x581u, 0x481u}) {
        mix.push_back(frame(id, {0x80, 0, 0, 0, 0, 0, 0, 0}, CAN_FLAG_EXTENDED));
        mix.push_back(frame(id, {}, CAN_FLAG_REMOTE));
    }
    return mix;
}

// Every frame one of our node's TPDOs: the most work per frame the receive path does.
std::vector<can_frame> own_tpdos() {
    std::vector<can_frame> all;
    const std::vector<can_frame> mix = bus_mix();
    for (const can_frame &f : mix) {
        if (f.flags == 0 && f.identifier >= 0x181 && f.identifier <= 0x4FF && (f.identifier & 0x7F) == kNode) {
            all.push_back(f);
        }
    }
    std::vector<can_frame> batch;
    while (batch.size() < 64) batch.push_back(all[batch.size() % all.size()]);
    return batch;
}

sdo_exchange waiting_upload() {
    sdo_exchange exchange{};
    exchange.answer_cs = SDO_SCS_INITIATE_UPLOAD;
    exchange.msg.cs = SDO_CCS_INITIATE_UPLOAD;
    exchange.msg.index = 0x1018;
    exchange.msg.subindex = 1;
    return exchange;
}

// The plug-in as after a bring-up of node 1, its watchdog running, an upload waiting.
bool start_plugin_state() {
    reset_plugin_state();
    device_state.node_id = kNode;
    device_state.heartbeat_period_ms = 1200;
    device_state.new_channel_data = DATA_SHOWN;
    device_state.new_tpdo3 = DATA_SHOWN;
    device_state.new_tpdo4 = DATA_SHOWN;
    derive_sdo_cob_ids();
    sdo_exchange exchange = waiting_upload();
    sdo_slot_start(&exchange);
    return exchange.status == SDO_IN_PROGRESS;
}

// Each batch finds the upload waiting, as when the next exchange has started.
inline void rearm_waiting_exchange() {
    sdo_slot_state = SDO_IN_PROGRESS;
    sdo_ticks_left = SDO_SLOT_FREE_TICKS;
}

// Frames per second of processor time, and that rate as a multiple of a full 1 Mbit/s
// bus (the benchmark library prints rate counters per second, so the ratios are taken
// here from the loop's own processor time, which is what its rates are based on).
double thread_cpu_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void report_frame_rate(benchmark::State &state, int64_t frames, double seconds) {
    state.SetItemsProcessed(frames);
    state.counters["frames_per_s"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
    const double rate = seconds > 0 ? (double)frames / seconds : 0;
    state.counters["x_bus_9009"] = rate / kBusFramesNoStuffing;
    state.counters["x_bus_7407"] = rate / kBusFramesMostStuffing;
}

void run_receive(benchmark::State &state, std::vector<can_frame> frames) {
    const int batch = (int)state.range(0);
    if (!start_plugin_state()) {
        state.SkipWithError("the SDO exchange did not start");
        return;
    }
    // The frames in batches of the given size, taken round the mix.
    std::vector<can_frame> ring;
    while ((int)ring.size() < batch * (int)frames.size()) ring.push_back(frames[ring.size() % frames.size()]);
    const int batches = (int)(ring.size() / (size_t)batch);
    int next = 0;
    int64_t received = 0;
    device_state.new_tpdo4 = DATA_SHOWN;
    const double start = thread_cpu_s();
    for (auto _ : state) {
        rearm_waiting_exchange();
        receive_frames(&ring[(size_t)next * (size_t)batch], batch);
        received += batch;
        if (++next == batches) next = 0;
    }
    const double seconds = thread_cpu_s() - start;
    benchmark::DoNotOptimize(device_state);
    // Once every frame has been through, our node's TPDO4 must have been stored.
    if (received >= (int64_t)ring.size() && device_state.new_tpdo4 != DATA_NEW) {
        state.SkipWithError("the node's TPDO4 was not taken");
    }
    report_frame_rate(state, received, seconds);
}

void BM_ReceiveBusMix(benchmark::State &state) { run_receive(state, bus_mix()); }
BENCHMARK(BM_ReceiveBusMix)->Arg(1)->Arg(64);

void BM_ReceiveOwnTpdos(benchmark::State &state) { run_receive(state, own_tpdos()); }
BENCHMARK(BM_ReceiveOwnTpdos)->Arg(1)->Arg(64);

// ---- SDO codec ----

std::vector<sdo_msg> requests() {
    std::vector<sdo_msg> msgs;
    sdo_msg m{};
    m.cs = SDO_CCS_INITIATE_DOWNLOAD;  // expedited 2-byte write of 0x1017
    m.index = 0x1017;
    m.n = 2;
    m.e = 1;
    m.sc = 1;
    m.data[0] = 0xE8;
    m.data[1] = 0x03;
    msgs.push_back(m);
    m = sdo_msg{};
    m.cs = SDO_CCS_INITIATE_UPLOAD;
    m.index = 0x2402;
    m.subindex = 7;
    msgs.push_back(m);
    m = sdo_msg{};
    m.cs = SDO_CCS_DOWNLOAD_SEGMENT;
    m.t = 1;
    m.n = 3;
    m.sc = 1;
    for (uint8_t i = 0; i < 7; ++i) m.data[i] = (uint8_t)(0x30 + i);
    msgs.push_back(m);
    m = sdo_msg{};
    m.cs = SDO_CCS_UPLOAD_SEGMENT;
    m.t = 1;
    msgs.push_back(m);
    m = sdo_msg{};
    m.cs = SDO_CS_ABORT;
    m.index = 0x2411;
    m.subindex = 5;
    m.data[3] = 0x05;
    m.data[2] = 0x04;
    msgs.push_back(m);
    return msgs;
}

// Answers of every kind the server sends: expedited and segmented initiate upload,
// upload segments, download answers, an abort.
std::vector<std::vector<uint8_t>> answers() {
    return {
        {0x43, 0x18, 0x10, 0x01, 0xE7, 0x05, 0x00, 0x00},
        {0x41, 0x08, 0x10, 0x00, 0x0C, 0x00, 0x00, 0x00},
        {0x10, 'H', 'V', '-', '6', '4', ' ', 'm'},
        {0x0B, 'o', 'd', 'u', 'l', 'e', 0, 0},
        {0x60, 0x17, 0x10, 0x00, 0, 0, 0, 0},
        {0x30, 0, 0, 0, 0, 0, 0, 0},
        {0x80, 0x11, 0x24, 0x05, 0x00, 0x00, 0x02, 0x06},
    };
}

void BM_SdoEncode(benchmark::State &state) {
    const std::vector<sdo_msg> msgs = requests();
    uint8_t bytes[8];
    size_t i = 0;
    for (auto _ : state) {
        sdo_encode(&msgs[i], bytes);
        benchmark::DoNotOptimize(bytes);
        if (++i == msgs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdoEncode);

void BM_SdoDecode(benchmark::State &state) {
    const std::vector<std::vector<uint8_t>> all = answers();
    sdo_msg msg;
    size_t i = 0;
    for (auto _ : state) {
        sdo_decode(all[i].data(), &msg);
        benchmark::DoNotOptimize(msg);
        if (++i == all.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SdoDecode);

// One exchange's bookkeeping without the wait: the slot taken and the request queued
// and handed to the host, the answer matched, the result collected and the slot freed.
void BM_SdoExchangeBookkeeping(benchmark::State &state) {
    reset_plugin_state();
    device_state.node_id = kNode;
    derive_sdo_cob_ids();
    const can_frame answer = upload_answer();
    const uint64_t sent_before = bench_frames_sent;
    int64_t completed = 0;
    for (auto _ : state) {
        sdo_exchange exchange = waiting_upload();
        sdo_slot_start(&exchange);
        sdo_on_answer(&answer);
        sdo_slot_poll(&exchange);
        completed += exchange.status == SDO_OK;
        benchmark::DoNotOptimize(exchange);
    }
    if (completed != (int64_t)state.iterations() ||
        bench_frames_sent - sent_before != (uint64_t)state.iterations()) {
        state.SkipWithError("an exchange did not complete with exactly one request");
    }
    state.SetItemsProcessed(completed);
    state.counters["exchanges_per_s"] = benchmark::Counter((double)completed, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SdoExchangeBookkeeping);

}  // namespace

BENCHMARK_MAIN();
