// The bus view's cost at a full bus, in the stand-in host: the shared plug-in with the
// simulated module brought up (TPDOs at 200 per second), and beside it a full bus of
// other nodes' traffic, 9,009 frames per second (8-byte frames at 1 Mbit/s), delivered
// through the host's receive path as a channel delivers it, in batches from the main
// loop. Figures over --seconds N (default 10) of wall time:
//  - cpu_ms_per_s: processor time of the whole host per second;
//  - tick_ms: the plug-in's mean tick period (20 ms nominal) and tick_gap_max_ms the
//    longest gap between two ticks; tick_cpu_us: processor time per tick;
//  - loop_late_max_ms: the most that a 10 ms timer of the main loop ran late, i.e. how
//    long the window did not respond at worst (the view's refresh included);
//  - frames_in_per_s: frames delivered per second (bus and module together).
// Three groups, one host per process (scripts/bench.sh runs each on its own):
//   BM_FullBusViewShown   the bus view, node list and plot shown and refreshing;
//   BM_FullBusViewHidden  the same traffic with the panes hidden (--no-bus-view);
//   BM_NoForeignTraffic   the view shown, only the module's own traffic.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/process_stats.h"
#include "bench/tick_probe.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/workbench/widget_find.h"

namespace {

constexpr double kBusFramesPerSecond = 1e6 / 111.0;  // 8-byte frames, 11-bit identifiers, 1 Mbit/s
constexpr int kNode = 1;
constexpr uint16_t kTpdoRate = 200;
double g_seconds = 10;

double monotonic_s() { return double(g_get_monotonic_time()) / 1e6; }

// Other nodes' traffic: their four TPDOs from nodes 10 to 29 and now and then a
// heartbeat; nothing for node 1.
class ForeignTraffic {
public:
    explicit ForeignTraffic(lorvex::Host &host) : host_(host) {}
    void start() {
        start_us_ = g_get_monotonic_time();
        sent_ = 0;
        source_ = g_timeout_add(2, &ForeignTraffic::on_timer, this);
    }
    void stop() {
        if (source_) g_source_remove(source_);
        source_ = 0;
    }
    uint64_t sent() const { return sent_; }

private:
    static gboolean on_timer(gpointer self) {
        static_cast<ForeignTraffic *>(self)->deliver_due();
        return G_SOURCE_CONTINUE;
    }
    void deliver_due() {
        const double elapsed = double(g_get_monotonic_time() - start_us_) / 1e6;
        const uint64_t due = uint64_t(elapsed * kBusFramesPerSecond);
        batch_.clear();
        while (sent_ < due) {
            can_frame f;
            std::memset(&f, 0, sizeof f);
            const uint32_t node = 10 + uint32_t(sent_ % 20);
            if (sent_ % 500 == 0) {
                f.identifier = 0x700 + node;
                f.length = 1;
                f.data[0] = 0x05;
            } else {
                f.identifier = 0x180 + 0x100 * uint32_t((sent_ / 20) % 4) + node;
                f.length = 8;
                for (int i = 0; i < 8; ++i) f.data[i] = uint8_t(sent_ >> (i * 4));
            }
            batch_.push_back(f);
            ++sent_;
        }
        if (!batch_.empty()) host_.receive_batch(batch_);
    }

    lorvex::Host &host_;
    std::vector<can_frame> batch_;
    int64_t start_us_ = 0;
    uint64_t sent_ = 0;
    unsigned source_ = 0;
};

// How late a 10 ms timer runs: the main loop's worst response time.
class LatenessProbe {
public:
    void start() {
        expected_us_ = g_get_monotonic_time() + 10000;
        max_late_us_ = 0;
        source_ = g_timeout_add(10, &LatenessProbe::on_timer, this);
    }
    void stop() {
        if (source_) g_source_remove(source_);
        source_ = 0;
    }
    double max_late_ms() const { return double(max_late_us_) / 1000; }

private:
    static gboolean on_timer(gpointer data) {
        auto *self = static_cast<LatenessProbe *>(data);
        const int64_t now = g_get_monotonic_time();
        if (now - self->expected_us_ > self->max_late_us_) self->max_late_us_ = now - self->expected_us_;
        self->expected_us_ = now + 10000;
        return G_SOURCE_CONTINUE;
    }
    int64_t expected_us_ = 0;
    int64_t max_late_us_ = 0;
    unsigned source_ = 0;
};

struct BenchHost {
    std::string dir;
    std::unique_ptr<lorvex::Host> host;
    ~BenchHost() {
        if (host) host->shutdown();
        host.reset();
        g_remove((dir + "/session.ini").c_str());
        g_rmdir(dir.c_str());
    }
};
std::unique_ptr<BenchHost> g_bench;

lorvex::Host *start_host(benchmark::State &state, bool panes) {
    if (g_bench) {
        state.SkipWithError("a host already ran in this process: select one benchmark alone");
        return nullptr;
    }
    g_bench = std::make_unique<BenchHost>();
    gchar *dir = g_dir_make_tmp("lorvex-view-bench-XXXXXX", nullptr);
    g_bench->dir = dir;
    g_free(dir);
    lorvex::Options options;
    options.plugin_path = TESK_PLUGIN_PATH;
    options.eds_path = TESK_MODULE_EDS;
    options.bus = lorvex::BusKind::sim;
    options.sim_node = kNode;
    options.session_path = g_bench->dir + "/session.ini";
    options.show_panes = panes;
    std::string error;
    g_bench->host = lorvex::Host::start(options, &error);
    if (!g_bench->host || !tick_probe::attached()) {
        state.SkipWithError(("cannot start the host: " + error).c_str());
        return nullptr;
    }
    lorvex::Host &host = *g_bench->host;
    gtk_window_resize(GTK_WINDOW(host.window()), 1366, 712);
    lorvex::iterate_main_loop_for(200);
    // The module's TPDO rate, written as another tool would write it, then the bring-up.
    can_frame rate;
    std::memset(&rate, 0, sizeof rate);
    rate.identifier = 0x600 + kNode;
    const uint8_t bytes[8] = {0x2B, 0x4F, 0x21, 0x00, uint8_t(kTpdoRate & 0xFF), uint8_t(kTpdoRate >> 8), 0, 0};
    std::memcpy(rate.data, bytes, 8);
    rate.length = 8;
    host.sim()->module().receive(rate);
    lorvex::iterate_main_loop_for(50);
    if (lorvex::click_button(host.window(), "Find") != lorvex::ClickResult::clicked) {
        state.SkipWithError("Find could not be clicked");
        return nullptr;
    }
    lorvex::iterate_main_loop_for(500);
    if (host.sim()->module().nmt_state() != 5) {
        state.SkipWithError("the bring-up did not leave the node operational");
        return nullptr;
    }
    host.workspace()->plot().set_channel(0, 1);
    host.workspace()->plot().set_channel(1, 2);
    return &host;
}

void run(benchmark::State &state, bool panes, bool foreign) {
    lorvex::Host *host = start_host(state, panes);
    if (host == nullptr) return;
    ForeignTraffic traffic(*host);
    LatenessProbe lateness;
    for (auto _ : state) {
        if (foreign) traffic.start();
        lateness.start();
        lorvex::iterate_main_loop_for(1000);  // the bus fills the view's ring first
        tick_probe::reset_max_tick_gap();
        const uint64_t ticks_before = tick_probe::ticks();
        const uint64_t tick_cpu_before = tick_probe::tick_cpu_ns();
        const uint64_t frames_before = host->frames_delivered();
        const double cpu_before = tesk_bench::process_cpu_s();
        const double start = monotonic_s();
        lateness.start();
        lorvex::iterate_main_loop_for(int(g_seconds * 1000));
        const double wall = monotonic_s() - start;
        const double cpu = tesk_bench::process_cpu_s() - cpu_before;
        lateness.stop();
        traffic.stop();
        const double ticks = double(tick_probe::ticks() - ticks_before);
        state.SetIterationTime(wall);
        state.counters["cpu_ms_per_s"] = cpu * 1000 / wall;
        state.counters["tick_ms"] = ticks > 0 ? wall * 1000 / ticks : 0;
        state.counters["tick_gap_max_ms"] = double(tick_probe::max_tick_gap_us()) / 1000;
        state.counters["tick_cpu_us"] = ticks > 0 ? double(tick_probe::tick_cpu_ns() - tick_cpu_before) / 1000 / ticks : 0;
        state.counters["loop_late_max_ms"] = lateness.max_late_ms();
        state.counters["frames_in_per_s"] = double(host->frames_delivered() - frames_before) / wall;
        state.counters["rows_kept"] = double(host->monitor().rows().kept_count());
    }
    if (host->sim()->module().nmt_state() != 5) state.SkipWithError("the node did not stay operational");
}

void BM_FullBusViewShown(benchmark::State &state) { run(state, true, true); }
void BM_FullBusViewHidden(benchmark::State &state) { run(state, false, true); }
void BM_NoForeignTraffic(benchmark::State &state) { run(state, true, false); }

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) g_seconds = std::atof(argv[++i]);
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "lorvex_view_bench: cannot open a display: run it under xvfb-run -a\n");
        return 1;
    }
    for (auto [name, function] : {std::pair{"BM_FullBusViewShown", &BM_FullBusViewShown},
                                  std::pair{"BM_FullBusViewHidden", &BM_FullBusViewHidden},
                                  std::pair{"BM_NoForeignTraffic", &BM_NoForeignTraffic}}) {
        benchmark::RegisterBenchmark(name, function)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    g_bench.reset();
    benchmark::Shutdown();
    return 0;
}
