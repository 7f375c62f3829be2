// The 20 ms timer of the plug-in and the guard around the tick body.
#include "base/tick.h"

#include "base/waits.h"

busy_guard tick_guard = -1024;  // tick body disabled until the reset
void (*tick_handler)(void) = nullptr;
guint tick_source_id = 0;

gboolean tick_timer_callback(gpointer) {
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

gboolean tick_stop(void) {
    const gboolean removed = g_source_remove(tick_source_id);
    tick_source_id = 0;
    wait_ticks = 0;  // a wait still in progress ends at its next check
    return removed;
}
