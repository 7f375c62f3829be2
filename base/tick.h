// The plug-in's 20 ms tick: its timing constants, the GLib timer that drives it and
// the guard around its body. The body itself (the CANopen services' steps and the
// panel's refresh) is installed from above as tick_handler.
#ifndef TESK_BASE_TICK_H
#define TESK_BASE_TICK_H

#include <glib.h>
#include <stdint.h>

#include "base/guard.h"

// One tick is 20 ms; a span of us microseconds lasts us / 20000 + 1 ticks, so that a
// wait is never shorter than asked, whatever part of the current tick has passed.
enum { TICK_US = 20000, TICK_PERIOD_MS = 20, TICK_PRIORITY = 100 };
static inline int32_t ticks_for_us(uint32_t us) { return (int32_t)(us / TICK_US + 1); }

extern busy_guard tick_guard;        // body of the tick; -1024 until the reset
extern void (*tick_handler)(void);   // tick body, installed by tick_start
extern guint tick_source_id;         // GLib source of the 20 ms timer

// The timer's callback: counts the wait in progress down, then runs the tick body.
gboolean tick_timer_callback(gpointer data);

// Installs the tick body, adds the 20 ms timer and frees the waits and the tick body
// (the last steps of the plug-in's reset).
void tick_start(void (*handler)(void));

// GLib's timeout re-arms from the time its dispatch began, and a main loop that sleeps
// in poll wakes up to a millisecond after the due time (poll counts whole
// milliseconds), so each tick would come that much later than the one before. Called
// before a sleeping iteration, this puts the timer back on its 20 ms period: the tick
// after a late one is due one period after the late one was due.
void tick_keep_period(void);

// Removes the timer (lxpg_release) and returns the result of the removal. From here on
// no tick comes, so every wait returns at once: an operation still on the stack unwinds
// with its failure instead of waiting in the main loop for ticks that never come.
gboolean tick_stop(void);

// True from tick_start until tick_stop: ticks are coming.
static inline bool tick_running(void) { return tick_source_id != 0; }

#endif
