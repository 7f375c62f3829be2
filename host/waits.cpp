// Main-loop waits: long operations let the GTK main loop run while the tick counts
// the wanted number of ticks down, so that frames, ticks and user input keep being
// handled. Only the outermost wait spins; a nested wait returns at once.
#include <gtk/gtk.h>

#include "host/lifecycle.h"

int32_t wait_ticks = 0;
busy_guard wait_guard = 0;  // busy until the reset frees it

void wait_for_ticks(int32_t ticks) {
    if (guard_try(&wait_guard)) {
        wait_ticks = ticks;
        if (wait_ticks > 0) {
            do {
                gtk_main_iteration_do(FALSE);
            } while (wait_ticks > 0);
        }
        gtk_main_iteration_do(FALSE);
    }
    guard_leave(&wait_guard);
}

void wait_us(uint32_t us) { wait_for_ticks(ticks_for_us(us)); }
