// Start and stop of the plug-in, the 20 ms tick, the main-loop waits and the
// re-entrancy guards that keep re-entered code out of running sections.
#ifndef TESK_HOST_LIFECYCLE_H
#define TESK_HOST_LIFECYCLE_H

#include <glib.h>
#include <stdint.h>

// Re-entrancy counter: -1 free, any other value busy.
//  - try:  guard_try(); own the section only if it returned true; guard_leave() in any case.
//  - hold: guard_hold() ... guard_leave(): keeps every user of the try form out meanwhile.
// A busy section is skipped, never waited for.
typedef int16_t busy_guard;

static inline bool guard_try(busy_guard *guard) { return ++*guard == 0; }
static inline void guard_hold(busy_guard *guard) { ++*guard; }
static inline void guard_leave(busy_guard *guard) { --*guard; }

// One tick is 20 ms; a span of us microseconds lasts us / 20000 + 1 ticks, so that a
// wait is never shorter than asked, whatever part of the current tick has passed.
enum { TICK_US = 20000, TICK_PERIOD_MS = 20, TICK_PRIORITY = 100 };
static inline int32_t ticks_for_us(uint32_t us) { return (int32_t)(us / TICK_US + 1); }

extern busy_guard tick_guard;        // body of the tick; -1024 until the reset
extern void (*tick_handler)(void);   // tick body, plugin_tick after the reset
extern guint tick_source_id;         // GLib source of the 20 ms timer
extern int32_t wait_ticks;           // ticks left of the wait in progress
extern busy_guard wait_guard;        // only the outermost wait spins

void reset_plugin_state(void);
gboolean tick_timer_callback(gpointer data);
void plugin_tick(void);
void wait_for_ticks(int32_t ticks);
void wait_us(uint32_t us);

#endif
