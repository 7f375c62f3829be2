// Counts the plug-in's ticks in a process that loads the shared plug-in. The plug-in
// adds its 20 ms timer with g_timeout_add_full; this executable defines that function
// too and exports it, so the plug-in's call binds here (the executable comes first in
// the global symbol scope). The call is passed on to GLib unchanged, except that the
// plug-in's timer (priority 100, 20 ms, called from the plug-in) runs through a
// counting trampoline. Every other timer goes to GLib untouched.
#ifndef TESK_BENCH_TICK_PROBE_H
#define TESK_BENCH_TICK_PROBE_H

#include <cstdint>

namespace tick_probe {

// Ticks of the plug-in's timer so far (all timers the plug-in added, in turn).
uint64_t ticks();
// Processor time spent inside the plug-in's timer callback, in nanoseconds.
uint64_t tick_cpu_ns();
// True once the plug-in's timer went through the probe.
bool attached();
// The longest time between the starts of two ticks since the last reset, in
// microseconds of monotonic time: how late the main loop let the tick run.
uint64_t max_tick_gap_us();
void reset_max_tick_gap();

// True while the plug-in's timer callback runs (for the allocation counter).
bool in_tick();

}  // namespace tick_probe

#endif
