// Counts heap allocations on the main thread of a benchmark process. The executable
// defines malloc, calloc, realloc and the aligned forms and exports them, so that every
// library in the process (GLib, GTK, the plug-in) binds to them; each passes the call on
// to the C library. While counting is armed, a call is counted, and, when classifying,
// attributed to the first module on its call stack that is not an allocator or a
// wrapper of one (the C library, libstdc++, GLib and GObject): the plug-in, the toolkit
// (GTK, GDK, Pango, cairo, X), the host (this executable: lorvex's host code and the
// simulated bus) or GLib's main loop itself, when only wrappers are on the stack or the
// walk meets the loop's dispatch first (a nested iteration inside a wait of the plug-in
// is the loop's work, not the plug-in's). So
// g_timeout_add called by the plug-in counts as the plug-in's, gtk_entry_set_text's copy
// of the text as the toolkit's. Calls made while the plug-in's tick runs are also
// counted on their own (tick_probe::in_tick).
#ifndef TESK_BENCH_ALLOC_COUNTER_H
#define TESK_BENCH_ALLOC_COUNTER_H

#include <cstdint>
#include <cstdio>

namespace alloc_counter {

enum Owner { owner_plugin, owner_toolkit, owner_host, owner_glib, owner_count };

struct Counts {
    uint64_t total = 0;    // every counted call on the main thread
    uint64_t in_tick = 0;  // of these, while the plug-in's tick ran
    uint64_t by_owner[owner_count] = {};          // when classifying
    uint64_t in_tick_by_owner[owner_count] = {};  // when classifying
};

// Starts counting on the calling thread (the GTK main thread) from zero. With
// `classify`, every counted call also walks its stack (slow: not for CPU figures).
void arm(bool classify);
void disarm();
Counts counts();
const char *owner_name(int owner);
// Writes the call stacks of the first allocations attributed to the plug-in.
void print_plugin_stacks(FILE *out);

}  // namespace alloc_counter

#endif
