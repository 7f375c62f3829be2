// Main-loop waits: long operations let the main loop run while the tick counts the
// wanted number of ticks down, so that frames, ticks and user input keep being
// handled. While ticks are owed, each iteration sleeps until the next event (the tick,
// a received frame, input), so a wait keeps no processor busy; the timer stays on its
// 20 ms period through a late wake-up (tick_keep_period). After the last tick one more
// iteration runs without sleeping. Only the outermost wait runs the loop; a nested wait
// returns at once, and so does every wait once release has stopped the timer.
#ifndef TESK_BASE_WAITS_H
#define TESK_BASE_WAITS_H

#include <stdint.h>

#include "base/guard.h"

extern int32_t wait_ticks;    // ticks left of the wait in progress
extern busy_guard wait_guard; // only the outermost wait runs the main loop

void wait_for_ticks(int32_t ticks);
void wait_us(uint32_t us);

#endif
