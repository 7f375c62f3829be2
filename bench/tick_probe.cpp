/*
 * The exported g_timeout_add_full swaps a matching timer's callback for counting_tick and keeps
 * the original callback and data in g_probe. Each counted tick updates the file's globals around a
 * call to that original, and the tick_probe functions read them. The globals have no lock, so
 * readers belong on the thread that runs the timer.
 */
#include "bench/tick_probe.h"

#include <dlfcn.h>
#include <glib.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The plug-in's timer: what lifecycle.cpp adds.
constexpr gint kTickPriority = 100;
constexpr guint kTickIntervalMs = 20;

struct Probe {
    GSourceFunc function = nullptr;
    gpointer data = nullptr;
};

Probe g_probe;
uint64_t g_ticks = 0;
uint64_t g_tick_cpu_ns = 0;
bool g_attached = false;
// -1 means no earlier tick: the next one only sets the baseline and records no gap.
int64_t g_last_tick_us = -1;
uint64_t g_max_gap_us = 0;
bool g_in_tick = false;

uint64_t thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

gboolean counting_tick(gpointer) {
    ++g_ticks;
    const int64_t now = g_get_monotonic_time();
    // Gaps run from start to start: ticks at 100000 and 123000 give 23000, kept only if it exceeds
    // the maximum.
    if (g_last_tick_us >= 0 && uint64_t(now - g_last_tick_us) > g_max_gap_us) g_max_gap_us = uint64_t(now - g_last_tick_us);
    g_last_tick_us = now;
    const uint64_t before = thread_cpu_ns();
    g_in_tick = true;
    // The callback's result goes back to GLib, so a timer that ends itself still ends.
    const gboolean again = g_probe.function(g_probe.data);
    g_in_tick = false;
    g_tick_cpu_ns += thread_cpu_ns() - before;
    return again;
}

bool called_from_plugin(const void *address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    return std::strstr(info.dli_fname, "tesk_engineering") != nullptr;
}

using timeout_add_full_fn = guint (*)(gint, guint, GSourceFunc, gpointer, GDestroyNotify);

timeout_add_full_fn glib_timeout_add_full() {
    // RTLD_NEXT searches past this executable; finding its own definition would recurse without
    // end.
    static timeout_add_full_fn real =
        reinterpret_cast<timeout_add_full_fn>(dlsym(RTLD_NEXT, "g_timeout_add_full"));
    if (real == nullptr) {
        std::fprintf(stderr, "tick probe: g_timeout_add_full not found in GLib\n");
        std::abort();
    }
    return real;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) guint g_timeout_add_full(
    gint priority, guint interval, GSourceFunc function, gpointer data, GDestroyNotify notify) {
    // The return address is read here, since inside a helper it could point into this executable.
    if (priority == kTickPriority && interval == kTickIntervalMs && notify == nullptr &&
        called_from_plugin(__builtin_return_address(0))) {
        g_probe.function = function;
        g_probe.data = data;
        g_attached = true;
        return glib_timeout_add_full()(priority, interval, counting_tick, nullptr, nullptr);
    }
    return glib_timeout_add_full()(priority, interval, function, data, notify);
}

namespace tick_probe {

uint64_t ticks() { return g_ticks; }
uint64_t tick_cpu_ns() { return g_tick_cpu_ns; }
bool attached() { return g_attached; }
uint64_t max_tick_gap_us() { return g_max_gap_us; }
void reset_max_tick_gap() {
    g_max_gap_us = 0;
    g_last_tick_us = -1;
}

bool in_tick() { return g_in_tick; }

}  // namespace tick_probe
