// Re-entrancy guards: the plug-in runs on the GUI thread only, but its waits spin the
// main loop, so a timer, a frame batch or a click can re-enter code that is already
// running further out on the stack. A guard keeps such re-entered code out.
#ifndef TESK_BASE_GUARD_H
#define TESK_BASE_GUARD_H

#include <stdint.h>

// Re-entrancy counter: -1 free, any other value busy.
//  - try:  guard_try(); own the section only if it returned true; guard_leave() in any case.
//  - hold: guard_hold() ... guard_leave(): keeps every user of the try form out meanwhile.
// A busy section is skipped, never waited for.
typedef int16_t busy_guard;

static inline bool guard_try(busy_guard *guard) { return ++*guard == 0; }
static inline void guard_hold(busy_guard *guard) { ++*guard; }
static inline void guard_leave(busy_guard *guard) { --*guard; }

#endif
