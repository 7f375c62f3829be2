// End-to-end figures in the stand-in host: the shared plug-in loaded by lorvex's own
// host code (lorvex_core, in this process), the simulated HV module as its bus, GTK on
// the display that xvfb-run provides.
//  - Find-face bring-up and "Read all (SDO)": wall time and ticks, against the floor
//    that the tick allows (an exchange completes at the earliest on the tick after its
//    answer, so one tick per SDO exchange, plus the 11-tick wait after NMT
//    pre-operational in the bring-up). Exchanges are the requests on 0x600 + node-id in
//    the host's candump trace (aborts not counted).
//  - Idle cost: processor time per second of wall time while nothing but the tick and
//    the node's traffic runs, before the bring-up (no traffic) and after it with the node
//    sending its TPDOs at 200 per second (0x214F = 200).
//  - Memory: resident size after start and over a long run of idle time and read-outs.
//  - The same two operations against a module that holds every SDO answer back 300 ms
//    (each exchange then waits about 15 ticks), once each.
//  Each operation also reports its processor time against its wall time: a wait sleeps
//  in the main loop, so what is left is the work of the frames, ticks and redraws.
// One kind of host runs per process (see host_for): select the benchmarks in groups,
// as scripts/bench.sh does. Options after the benchmark library's own:
// --idle-seconds N (default 10), --long-run-seconds N (default 60), --plugin PATH (another
// build of the plug-in, to compare two trees in the same host; the tick probe needs the
// file name to contain "tesk_engineering").
#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/tick_probe.h"
#include "bench/process_stats.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/workbench/widget_find.h"

namespace {

using tesk_bench::vm_rss_kib;
using tesk_bench::process_cpu_s;

constexpr int kNode = 1;
constexpr int kPreOperationalSettleTicks = 11;  // the bring-up's wait after NMT pre-operational
constexpr uint16_t kTpdoRate = 200;             // 0x214F: the module's highest rate

double g_idle_seconds = 10;
double g_long_run_seconds = 60;
const char *g_plugin_path = TESK_PLUGIN_PATH;
constexpr uint32_t kLateAnswerMs = 300;  // the late module's SDO answer delay
long g_rss_before_gtk = 0;

double monotonic_s() { return (double)g_get_monotonic_time() / 1e6; }

// SDO requests (aborts apart) and aborts the plug-in sent, from the trace written since
// `offset`: lines like "(1702900000.123456) sim0 601#4018100100000000".
struct TraceCount {
    int requests = 0;
    int aborts = 0;
};

TraceCount count_requests(const std::string &path, std::streamoff offset) {
    TraceCount count;
    std::ifstream trace(path);
    trace.seekg(offset);
    char id[8];
    std::snprintf(id, sizeof id, " %03X#", 0x600 + kNode);
    std::string line;
    while (std::getline(trace, line)) {
        const size_t at = line.find(id);
        if (at == std::string::npos || line.size() < at + 7) continue;
        const int byte0 = (int)std::strtol(line.substr(at + 5, 2).c_str(), nullptr, 16);
        if ((byte0 >> 5) == 4) {
            ++count.aborts;
        } else {
            ++count.requests;
        }
    }
    return count;
}

std::streamoff file_size(const std::string &path) {
    std::ifstream file(path, std::ios::ate);
    return file ? (std::streamoff)file.tellg() : 0;
}

enum class HostKind { sim_traced, sim, no_bus };

// One host with the plug-in and the simulated module (or no bus), in a temporary directory.
class BenchHost {
public:
    bool start(HostKind kind, std::string *error) {
        gchar *dir = g_dir_make_tmp("tesk-bench-XXXXXX", nullptr);
        dir_ = dir;
        g_free(dir);
        lorvex::Options options;
        options.plugin_path = g_plugin_path;
        options.bus = kind == HostKind::no_bus ? lorvex::BusKind::none : lorvex::BusKind::sim;
        options.sim_node = kNode;
        options.session_path = dir_ + "/session.ini";
        if (kind == HostKind::sim_traced) options.trace_path = trace_path_ = dir_ + "/trace.log";
        host_ = lorvex::Host::start(options, error);
        if (!host_) return false;
        if (!tick_probe::attached()) {
            *error = "the plug-in's timer did not go through the tick probe";
            return false;
        }
        lorvex::iterate_main_loop_for(200);  // the module boots and sends its boot-up message
        return true;
    }

    ~BenchHost() {
        if (host_) host_->shutdown();
        host_.reset();
        for (const char *name : {"/session.ini", "/trace.log"}) g_remove((dir_ + name).c_str());
        g_rmdir(dir_.c_str());
    }

    lorvex::Host &host() { return *host_; }
    sim::HvModule &module() { return host_->sim()->module(); }
    const std::string &trace_path() const { return trace_path_; }

    // A click, as a user makes it: the handler, with its waits, runs inside.
    bool click(const char *label) {
        return lorvex::click_button(host_->window(), label) == lorvex::ClickResult::clicked;
    }

    // 0x214F written on the bus, as another tool would write it; the module answers,
    // and the plug-in, having no exchange waiting, ignores the answer.
    void set_tpdo_rate(uint16_t rate) {
        can_frame frame;
        std::memset(&frame, 0, sizeof frame);
        frame.identifier = 0x600 + kNode;
        const uint8_t bytes[8] = {0x2B, 0x4F, 0x21, 0x00, (uint8_t)(rate & 0xFF), (uint8_t)(rate >> 8), 0, 0};
        std::memcpy(frame.data, bytes, 8);
        frame.length = 8;
        module().receive(frame);
        lorvex::iterate_main_loop_for(50);
    }

    // The node after a Find: operational, heartbeat and TPDOs on.
    bool node_up() {
        lorvex::iterate_main_loop_for(50);  // the NMT start reaches the module
        uint32_t heartbeat = 0;
        uint32_t enabled = 0;
        return module().nmt_state() == 5 && module().read_entry(0x1017, 0, &heartbeat) && heartbeat != 0 &&
               module().read_entry(0x6423, 0, &enabled) && enabled == 1;
    }

private:
    std::string dir_;
    std::string trace_path_;
    std::unique_ptr<lorvex::Host> host_;
};

// One host per process: the plug-in is loaded once and never unloaded, and it is meant
// to see one lxpg_init. Benchmarks that need another kind of host run in a process of
// their own (scripts/bench.sh runs each group separately).
std::unique_ptr<BenchHost> g_host;
HostKind g_host_kind = HostKind::sim;

BenchHost *host_for(benchmark::State &state, HostKind kind) {
    if (g_host) {
        if (g_host_kind == kind) return g_host.get();
        state.SkipWithError("another kind of host already ran in this process: select this benchmark alone");
        return nullptr;
    }
    g_host = std::make_unique<BenchHost>();
    g_host_kind = kind;
    std::string error;
    if (!g_host->start(kind, &error)) {
        state.SkipWithError(("cannot start the host: " + error).c_str());
        return nullptr;
    }
    return g_host.get();
}

// Runs one long operation by its button, per iteration, and reports ticks against the floor.
// The module's SDO answers are held back by answer_delay_ms while the operation runs.
void run_operation(benchmark::State &state, const char *button, int fixed_wait_ticks, bool bring_up_first,
                   uint32_t answer_delay_ms = 0) {
    BenchHost *bench = host_for(state, HostKind::sim_traced);
    if (bench == nullptr) return;
    if (bring_up_first && !(bench->click("Find") && bench->node_up())) {
        state.SkipWithError("the bring-up before the read-out failed");
        return;
    }
    double ticks = 0;
    double exchanges = 0;
    double aborts = 0;
    double wall_total = 0;
    double cpu_total = 0;
    for (auto _ : state) {
        const std::streamoff offset = file_size(bench->trace_path());
        bench->module().faults().sdo_delay_ms = answer_delay_ms;
        const uint64_t ticks_before = tick_probe::ticks();
        const double cpu_before = process_cpu_s();
        const double start = monotonic_s();
        const bool clicked = bench->click(button);
        const double wall = monotonic_s() - start;
        const double cpu = process_cpu_s() - cpu_before;
        const uint64_t ticks_taken = tick_probe::ticks() - ticks_before;
        bench->module().faults().sdo_delay_ms = 0;
        state.SetIterationTime(wall);
        const TraceCount count = count_requests(bench->trace_path(), offset);
        if (!clicked || count.requests == 0) {
            state.SkipWithError("the button could not be clicked or sent no request");
            return;
        }
        ticks += (double)ticks_taken;
        wall_total += wall;
        cpu_total += cpu;
        exchanges += count.requests;
        aborts += count.aborts;
    }
    if (!bring_up_first && !bench->node_up()) {
        state.SkipWithError("the bring-up did not leave the node operational");
        return;
    }
    const double n = (double)state.iterations();
    const double floor = exchanges / n + fixed_wait_ticks;
    state.counters["ticks"] = ticks / n;
    state.counters["sdo_exchanges"] = exchanges / n;
    state.counters["floor_ticks"] = floor;
    state.counters["ticks_over_floor"] = ticks / n / floor;
    state.counters["ms_per_tick"] = ticks > 0 ? wall_total * 1000 / ticks : 0;
    state.counters["aborts"] = aborts / n;
    state.counters["cpu_ms"] = cpu_total * 1000 / n;
    state.counters["cpu_share_pct"] = wall_total > 0 ? cpu_total * 100 / wall_total : 0;
}

void BM_FindBringUp(benchmark::State &state) {
    run_operation(state, "Find", kPreOperationalSettleTicks, false);
}

void BM_ReadAll(benchmark::State &state) { run_operation(state, "Read all (SDO)", 0, true); }

// Against a module that answers 300 ms late: the floor counters still count one tick
// per exchange, so ticks_over_floor shows the ticks spent waiting for the answers.
void BM_FindBringUpLateModule(benchmark::State &state) {
    run_operation(state, "Find", kPreOperationalSettleTicks, false, kLateAnswerMs);
}

void BM_ReadAllLateModule(benchmark::State &state) {
    run_operation(state, "Read all (SDO)", 0, true, kLateAnswerMs);
}

// Processor time per second of wall time while the main loop only waits for events.
void measure_idle(benchmark::State &state, BenchHost *bench) {
    for (auto _ : state) {
        const uint64_t ticks_before = tick_probe::ticks();
        const uint64_t tick_cpu_before = tick_probe::tick_cpu_ns();
        const uint64_t frames_before = bench->host().frames_delivered();
        const double cpu_before = process_cpu_s();
        const double start = monotonic_s();
        lorvex::iterate_main_loop_for((int)(g_idle_seconds * 1000));
        const double wall = monotonic_s() - start;
        const double cpu = process_cpu_s() - cpu_before;
        state.SetIterationTime(wall);
        state.counters["cpu_ms_per_s"] = cpu * 1000 / wall;
        state.counters["tick_cpu_ms_per_s"] = (double)(tick_probe::tick_cpu_ns() - tick_cpu_before) / 1e6 / wall;
        state.counters["ticks_per_s"] = (double)(tick_probe::ticks() - ticks_before) / wall;
        state.counters["frames_in_per_s"] = (double)(bench->host().frames_delivered() - frames_before) / wall;
    }
}

// The host with the plug-in and no bus: the tick and the main loop alone.
void BM_IdleNoBus(benchmark::State &state) {
    BenchHost *bench = host_for(state, HostKind::no_bus);
    if (bench == nullptr) return;
    measure_idle(state, bench);
}

// The node booted, pre-operational and silent; the simulated bus runs.
void BM_IdleNoTraffic(benchmark::State &state) {
    BenchHost *bench = host_for(state, HostKind::sim);
    if (bench == nullptr) return;
    measure_idle(state, bench);
}

void BM_IdleTpdo200(benchmark::State &state) {
    BenchHost *bench = host_for(state, HostKind::sim);
    if (bench == nullptr) return;
    bench->set_tpdo_rate(kTpdoRate);
    if (!(bench->click("Find") && bench->node_up())) {
        state.SkipWithError("the bring-up failed");
        return;
    }
    lorvex::iterate_main_loop_for(500);
    measure_idle(state, bench);
}

// Resident size over a long run: idle time with TPDOs at 200 per second and a
// "Read all (SDO)" every 5 seconds. Growth is the last sample against the first one
// taken after the first read-out, so that what GTK sets up once is not counted.
void BM_MemoryLongRun(benchmark::State &state) {
    const long before_host = vm_rss_kib();
    BenchHost *bench = host_for(state, HostKind::sim);
    if (bench == nullptr) return;
    const long after_start = vm_rss_kib();
    bench->set_tpdo_rate(kTpdoRate);
    if (!(bench->click("Find") && bench->node_up())) {
        state.SkipWithError("the bring-up failed");
        return;
    }
    const long after_bringup = vm_rss_kib();
    for (auto _ : state) {
        const double start = monotonic_s();
        long baseline = -1;
        long peak = 0;
        long last = 0;
        int read_outs = 0;
        while (monotonic_s() - start < g_long_run_seconds) {
            if (!bench->click("Read all (SDO)")) {
                state.SkipWithError("Read all (SDO) could not be clicked");
                return;
            }
            ++read_outs;
            for (int second = 0; second < 5; ++second) {
                lorvex::iterate_main_loop_for(1000);
                last = vm_rss_kib();
                if (baseline < 0) baseline = last;
                if (last > peak) peak = last;
            }
        }
        state.SetIterationTime(monotonic_s() - start);
        state.counters["rss_kib_before_gtk"] = (double)g_rss_before_gtk;
        state.counters["rss_kib_before_host"] = (double)before_host;
        state.counters["rss_kib_after_start"] = (double)after_start;
        state.counters["rss_kib_after_bringup"] = (double)after_bringup;
        state.counters["rss_kib_end"] = (double)last;
        state.counters["rss_kib_peak"] = (double)peak;
        state.counters["growth_kib"] = (double)(last - baseline);
        state.counters["read_outs"] = read_outs;
    }
}

void register_benchmarks() {
    benchmark::RegisterBenchmark("BM_FindBringUp", BM_FindBringUp)
        ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReadAll", BM_ReadAll)
        ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FindBringUpLateModule", BM_FindBringUpLateModule)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ReadAllLateModule", BM_ReadAllLateModule)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_IdleNoBus", BM_IdleNoBus)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_IdleNoTraffic", BM_IdleNoTraffic)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_IdleTpdo200", BM_IdleTpdo200)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_MemoryLongRun", BM_MemoryLongRun)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

}  // namespace

int main(int argc, char **argv) {
    g_rss_before_gtk = vm_rss_kib();
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--idle-seconds") == 0) g_idle_seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--long-run-seconds") == 0) g_long_run_seconds = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--plugin") == 0) g_plugin_path = argv[++i];
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "tesk_host_bench: cannot open a display: run it under xvfb-run -a\n");
        return 1;
    }
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    g_host.reset();
    benchmark::Shutdown();
    return 0;
}
