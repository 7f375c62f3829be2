// The 20 ms timer of the plug-in and the guard around the tick body.
#include "base/tick.h"

#include "base/waits.h"

busy_guard tick_guard = -1024;  // tick body disabled until the reset
void (*tick_handler)(void) = nullptr;
guint tick_source_id = 0;
static gint64 tick_next_due_us = 0;  // due time of the next tick on the period, 0 for none

// When the tick that runs now was due, or -1 if it does not come from the timer (a
// test calls the callback itself).
static gint64 tick_due_now_us(void) {
    GSource *source = g_main_current_source();
    if (source == NULL || tick_source_id == 0 || g_source_get_id(source) != tick_source_id) return -1;
    return g_source_get_ready_time(source);
}

gboolean tick_timer_callback(gpointer) {
    // The next tick is due one period after this one was due, however late this one
    // runs: a tick up to a period late does not shift the ticks after it. Later than
    // that, the timer starts its period afresh, as GLib's timeout does.
    const gint64 due = tick_due_now_us();
    tick_next_due_us = due >= 0 && g_get_monotonic_time() - due < TICK_US ? due + TICK_US : 0;
    // The wait counts down on every tick, also while the tick body is busy.
    if (wait_ticks > 0) --wait_ticks;
    if (tick_handler) tick_handler();
    return TRUE;
}

void tick_start(void (*handler)(void)) {
    tick_handler = handler;

    tick_source_id = g_timeout_add_full(TICK_PRIORITY, TICK_PERIOD_MS, tick_timer_callback, NULL, NULL);

    wait_guard = -1;
    tick_guard = -1;
}

void tick_keep_period(void) {
    if (tick_next_due_us == 0 || tick_source_id == 0) return;
    GSource *tick = g_main_context_find_source_by_id(NULL, tick_source_id);
    if (tick != NULL && g_source_get_ready_time(tick) > tick_next_due_us) g_source_set_ready_time(tick, tick_next_due_us);
    tick_next_due_us = 0;
}

gboolean tick_stop(void) {
    const gboolean removed = g_source_remove(tick_source_id);
    tick_source_id = 0;
    wait_ticks = 0;  // a wait still in progress ends at its next check
    // A wait asleep in poll wakes now, instead of at an event that may never come.
    g_main_context_wakeup(NULL);
    return removed;
}
