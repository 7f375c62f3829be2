// Main-loop waits: long operations let the main loop run while the tick counts the
// wanted number of ticks down, so that frames, ticks and user input keep being
// handled. Only the outermost wait spins; a nested wait returns at once.
#ifndef TESK_BASE_WAITS_H
#define TESK_BASE_WAITS_H

#include <stdint.h>

#include "base/guard.h"

extern int32_t wait_ticks;    // ticks left of the wait in progress
extern busy_guard wait_guard; // only the outermost wait spins

void wait_for_ticks(int32_t ticks);
void wait_us(uint32_t us);

#endif
