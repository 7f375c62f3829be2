// The socketcand bus between lorvex's channel (ferro's socketcand client, in this
// process) and tesk-sim (a child process, tesk-sim --listen 127.0.0.1:0):
//  - BM_SdoAt9009FramesPerSecond: the channel sends SDO upload requests to the module
//    at 4504.5 per second and the module answers each: 9,009 frames per second on the
//    bus, a full 1 Mbit/s bus of 8-byte frames (111 bits each with stuffing). Every
//    request must be answered, with the right bytes and in order.
//  - BM_RelayAt9009FramesPerSecond: the channel sends 9,009 numbered frames per second;
//    a second client of the same bus must receive every one, in order.
//  - BM_TeskSimIdle: tesk-sim alone, nothing on the bus: its processor time per second.
// Each reports the processor time of tesk-sim and of this process per second of wall
// time; a lost, reordered or refused frame is an error of the benchmark.
// Options after the benchmark library's own: --seconds N (default 10) for each run.
//
// Two more modes, without the benchmark library, for bench/full_bus.py (a full bus from
// one client through tesk-sim to lorvex's channel and python-can's client side by side):
//   tesk_bus_bench --receive PORT        lorvex's channel: counts frames 0x7E0 until the
//                                        end mark 0x7E1, then prints "received N"
//   tesk_bus_bench --send PORT SECONDS   9,009 numbered frames 0x7E0 a second, then 0x7E1
#include <benchmark/benchmark.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_stats.h"
#include "platform/ferro/socketcand.h"

namespace {

constexpr double kBusFramesPerSecond = 9009;
double g_seconds = 10;

// User plus system time of another process, in seconds.
double child_cpu_s(GPid pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class SimProcess {
public:
    bool start() {
        std::vector<gchar *> argv = {const_cast<gchar *>(TESK_SIM_EXE), const_cast<gchar *>("--listen"),
                                     const_cast<gchar *>("127.0.0.1:0"), const_cast<gchar *>("--boot-delay"),
                                     const_cast<gchar *>("0"), nullptr};
        gint out = -1;
        if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_,
                                      nullptr, &out, nullptr, nullptr)) {
            return false;
        }
        char line[256] = {};
        size_t got = 0;
        while (got < sizeof line - 1 && std::strchr(line, '\n') == nullptr) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = read(out, line + got, sizeof line - 1 - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(out);
        const char *colon = std::strrchr(line, ':');
        port_ = colon ? static_cast<uint16_t>(std::atoi(colon + 1)) : 0;
        return port_ != 0;
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            g_spawn_close_pid(pid_);
        }
    }
    uint16_t port() const { return port_; }
    GPid pid() const { return pid_; }

private:
    GPid pid_ = 0;
    uint16_t port_ = 0;
};

std::unique_ptr<ferro::SocketcandChannel> open_channel(const SimProcess &sim, std::string *error) {
    return ferro::open_socketcand({"127.0.0.1", sim.port(), "sim0"}, error);
}

can_frame frame(uint32_t id, uint32_t number) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.length = 8;
    std::memcpy(f.data + 4, &number, 4);
    return f;
}

// Sends `per_second` frames made by make(n) for g_seconds, paced from a 1 ms timeout;
// runs the main loop until done() or 5 s after the last send. Returns false with the
// reason when a send was refused.
template <typename Make, typename Done>
bool pace(ferro::Channel &channel, double per_second, Make make, Done done, uint64_t *sent, std::string *error) {
    const int64_t start = g_get_monotonic_time();
    const int64_t end = start + static_cast<int64_t>(g_seconds * 1e6);
    bool refused = false;
    struct Pacer {
        ferro::Channel *channel;
        double per_second;
        int64_t start, end;
        uint64_t *sent;
        bool *refused;
        std::string *error;
        Make *make;
    } pacer{&channel, per_second, start, end, sent, &refused, error, &make};
    guint source = g_timeout_add_full(
        G_PRIORITY_HIGH, 1,
        [](gpointer data) -> gboolean {
            auto *p = static_cast<Pacer *>(data);
            const int64_t now = std::min(g_get_monotonic_time(), p->end);
            const uint64_t due = static_cast<uint64_t>((now - p->start) * p->per_second / 1e6);
            while (*p->sent < due) {
                if (!p->channel->send((*p->make)(*p->sent), p->error)) {
                    *p->refused = true;
                    return G_SOURCE_CONTINUE;
                }
                ++*p->sent;
            }
            return G_SOURCE_CONTINUE;
        },
        &pacer, nullptr);
    while (g_get_monotonic_time() < end && !refused) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(source);
    const int64_t drain_end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < drain_end && !refused) g_main_context_iteration(nullptr, FALSE);
    return !refused;
}

void report_cpu(benchmark::State &state, GPid sim, double sim_cpu_before, double own_cpu_before, double wall) {
    state.counters["tesk_sim_cpu_percent"] = (child_cpu_s(sim) - sim_cpu_before) / wall * 100;
    state.counters["client_cpu_percent"] = (tesk_bench::process_cpu_s() - own_cpu_before) / wall * 100;
    state.SetIterationTime(wall);
}

void BM_SdoAt9009FramesPerSecond(benchmark::State &state) {
    for (auto _ : state) {
        SimProcess sim;
        std::string error;
        if (!sim.start()) return state.SkipWithError("tesk-sim did not start");
        auto channel = open_channel(sim, &error);
        if (!channel) return state.SkipWithError(error.c_str());
        uint64_t answers = 0, wrong = 0, sent = 0;
        channel->start([&](std::vector<can_frame> &batch) {
            for (const can_frame &f : batch) {
                if (f.identifier != 0x581) continue;
                // 0x1018 sub 1, the vendor ID: 43 18 10 01 E7 05 00 00.
                static const uint8_t want[8] = {0x43, 0x18, 0x10, 0x01, 0xE7, 0x05, 0x00, 0x00};
                if (f.length != 8 || std::memcmp(f.data, want, 8) != 0) ++wrong;
                ++answers;
            }
        });
        const double sim_before = child_cpu_s(sim.pid());
        const double own_before = tesk_bench::process_cpu_s();
        const int64_t t0 = g_get_monotonic_time();
        auto request = [](uint64_t) {
            can_frame f = frame(0x601, 0);
            const uint8_t upload[8] = {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0};
            std::memcpy(f.data, upload, 8);
            return f;
        };
        if (!pace(*channel, kBusFramesPerSecond / 2, request, [&] { return answers >= sent; }, &sent, &error)) {
            return state.SkipWithError(("a request was refused: " + error).c_str());
        }
        const double wall = (g_get_monotonic_time() - t0) / 1e6;
        report_cpu(state, sim.pid(), sim_before, own_before, wall);
        state.counters["bus_frames_per_s"] = static_cast<double>(sent + answers) / g_seconds;
        state.counters["requests"] = static_cast<double>(sent);
        state.counters["lost_answers"] = static_cast<double>(sent - std::min(sent, answers));
        state.counters["wrong_answers"] = static_cast<double>(wrong);
        if (answers != sent || wrong != 0) state.SkipWithError("answers lost or wrong");
    }
}

void BM_RelayAt9009FramesPerSecond(benchmark::State &state) {
    for (auto _ : state) {
        SimProcess sim;
        std::string error;
        if (!sim.start()) return state.SkipWithError("tesk-sim did not start");
        auto sender = open_channel(sim, &error);
        auto receiver = sender ? open_channel(sim, &error) : nullptr;
        if (!receiver) return state.SkipWithError(error.c_str());
        uint64_t received = 0, out_of_order = 0, sent = 0;
        sender->start([](std::vector<can_frame> &) {});
        receiver->start([&](std::vector<can_frame> &batch) {
            for (const can_frame &f : batch) {
                if (f.identifier != 0x7E0) continue;
                uint32_t number = 0;
                std::memcpy(&number, f.data + 4, 4);
                if (number != received) ++out_of_order;
                ++received;
            }
        });
        const double sim_before = child_cpu_s(sim.pid());
        const double own_before = tesk_bench::process_cpu_s();
        const int64_t t0 = g_get_monotonic_time();
        auto numbered = [](uint64_t n) { return frame(0x7E0, static_cast<uint32_t>(n)); };
        if (!pace(*sender, kBusFramesPerSecond, numbered, [&] { return received >= sent; }, &sent, &error)) {
            return state.SkipWithError(("a frame was refused: " + error).c_str());
        }
        const double wall = (g_get_monotonic_time() - t0) / 1e6;
        report_cpu(state, sim.pid(), sim_before, own_before, wall);
        state.counters["bus_frames_per_s"] = static_cast<double>(sent) / g_seconds;
        state.counters["frames"] = static_cast<double>(sent);
        state.counters["lost"] = static_cast<double>(sent - std::min(sent, received));
        state.counters["out_of_order"] = static_cast<double>(out_of_order);
        if (received != sent || out_of_order != 0) state.SkipWithError("frames lost or out of order");
    }
}

void BM_TeskSimIdle(benchmark::State &state) {
    for (auto _ : state) {
        SimProcess sim;
        if (!sim.start()) return state.SkipWithError("tesk-sim did not start");
        g_usleep(200000);  // past the boot-up
        const double before = child_cpu_s(sim.pid());
        g_usleep(static_cast<gulong>(g_seconds * 1e6));
        const double cpu = child_cpu_s(sim.pid()) - before;
        state.SetIterationTime(g_seconds);
        state.counters["tesk_sim_cpu_percent"] = cpu / g_seconds * 100;
        if (cpu / g_seconds >= 0.01) state.SkipWithError("tesk-sim idles at 1 % of a core or more");
    }
}

}  // namespace

// lorvex's socketcand channel as a receiver of its own: what it costs per frame.
int receive_mode(uint16_t port) {
    std::string error;
    auto channel = ferro::open_socketcand({"127.0.0.1", port, "sim0"}, &error);
    if (!channel) {
        std::fprintf(stderr, "tesk_bus_bench: %s\n", error.c_str());
        return 2;
    }
    uint64_t received = 0, out_of_order = 0;
    bool ended = false;
    channel->start([&](std::vector<can_frame> &batch) {
        for (const can_frame &f : batch) {
            if (f.identifier == 0x7E1) ended = true;
            if (f.identifier != 0x7E0) continue;
            uint32_t number = 0;
            std::memcpy(&number, f.data + 4, 4);
            if (number != received) ++out_of_order;
            ++received;
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    while (!ended) g_main_context_iteration(nullptr, TRUE);
    std::printf("received %llu out_of_order %llu\n", static_cast<unsigned long long>(received),
                static_cast<unsigned long long>(out_of_order));
    std::fflush(stdout);
    for (;;) pause();  // measured from outside until it is ended
}

int send_mode(uint16_t port) {
    std::string error;
    auto channel = ferro::open_socketcand({"127.0.0.1", port, "sim0"}, &error);
    if (!channel) {
        std::fprintf(stderr, "tesk_bus_bench: %s\n", error.c_str());
        return 2;
    }
    channel->start([](std::vector<can_frame> &) {});
    uint64_t sent = 0;
    auto numbered = [](uint64_t n) { return frame(0x7E0, static_cast<uint32_t>(n)); };
    if (!pace(*channel, kBusFramesPerSecond, numbered, [] { return true; }, &sent, &error)) {
        std::fprintf(stderr, "tesk_bus_bench: a frame was refused: %s\n", error.c_str());
        return 1;
    }
    can_frame end = frame(0x7E1, 0);
    while (!channel->send(end, &error)) g_main_context_iteration(nullptr, TRUE);
    const int64_t drain = g_get_monotonic_time() + G_USEC_PER_SEC / 2;
    while (g_get_monotonic_time() < drain) g_main_context_iteration(nullptr, FALSE);
    std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--receive") == 0) return receive_mode(static_cast<uint16_t>(std::atoi(argv[2])));
    if (argc == 4 && std::strcmp(argv[1], "--send") == 0) {
        g_seconds = std::atof(argv[3]);
        return send_mode(static_cast<uint16_t>(std::atoi(argv[2])));
    }
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) g_seconds = std::atof(argv[++i]);
    }
    benchmark::RegisterBenchmark("BM_SdoAt9009FramesPerSecond", BM_SdoAt9009FramesPerSecond)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_RelayAt9009FramesPerSecond", BM_RelayAt9009FramesPerSecond)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_TeskSimIdle", BM_TeskSimIdle)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
