// Main-loop waits. One iteration of the default main context is what GTK's own
// gtk_main_iteration_do runs, so frames, ticks, redraws and clicks keep being handled
// while a wait runs. While ticks are owed, the iteration sleeps in poll until the next
// event (the tick, a received frame, input) instead of spinning: the waiter costs no
// processor time between events, and every rule of the wait stays as it was.
#include "base/waits.h"

#include <glib.h>

#include "base/tick.h"

int32_t wait_ticks = 0;
busy_guard wait_guard = 0;  // busy until the reset frees it

void wait_for_ticks(int32_t ticks) {
    // Without the timer (the plug-in was released) no tick would count the wait down:
    // it returns at once, and so does a wait that release ends while it runs.
    if (!tick_running()) return;
    if (guard_try(&wait_guard)) {
        wait_ticks = ticks;
        while (wait_ticks > 0 && tick_running()) {
            // A tick that woke late from poll must not push the ticks after it later.
            tick_keep_period();
            g_main_context_iteration(NULL, TRUE);
        }
        // One more iteration, without sleeping: what the last tick made ready (a frame
        // batch, a redraw) is handled before the waiter goes on.
        if (tick_running()) g_main_context_iteration(NULL, FALSE);
    }
    guard_leave(&wait_guard);
}

void wait_us(uint32_t us) { wait_for_ticks(ticks_for_us(us)); }
