/*
 * Each exported allocation function reports to count() and then passes the request to a __libc_
 * entry point. arm() clears the results, records the calling thread and opens the gate that
 * count() tests; when classifying, classify() also walks the stack to choose an owner, and the
 * first plug-in stacks are kept for print_plugin_stacks(). The shared tallies have no lock,
 * because count() turns away other threads before touching them.
 */
#include "bench/alloc_counter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "bench/tick_probe.h"

extern "C" {
// Entry points of glibc itself; calling malloc by its usual name from the replacements would lead
// back into them.
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

constexpr int kMaxFrames = 48;
constexpr int kKeptStacks = 8;

// The frames sit in a fixed array, so recording and copying a stack needs no heap.
struct Stack {
    int depth = 0;
    int first = 0;  // the caller of the allocator
    void *frames[kMaxFrames];
};

bool g_armed = false;
bool g_classify = false;
pthread_t g_thread;
thread_local bool t_inside = false;  // the counter's own work allocates too
alloc_counter::Counts g_counts;
Stack g_plugin_stacks[kKeptStacks];
int g_plugin_stack_count = 0;

// Matches part of the path, so "/libc.so" also finds libc.so.6; the leading slash ties the match
// to the start of a file name.
bool module_is(const char *path, const char *name) { return std::strstr(path, name) != nullptr; }

// Wrappers of the allocator: skipped when looking for who asked.
bool is_wrapper(const char *path) {
    return module_is(path, "/libc.so") || module_is(path, "/libstdc++") || module_is(path, "/libglib-2.0") ||
           module_is(path, "/libgobject-2.0") || module_is(path, "/libgcc_s");
}

// Each allocation function exported below needs its name here. Without a match classify() starts
// at frame 0, inside this module, and the call would count as the host's.
bool is_entry(const char *name) {
    static const char *const entries[] = {"malloc", "calloc", "realloc", "memalign", "aligned_alloc",
                                          "posix_memalign"};
    for (const char *entry : entries) {
        if (std::strcmp(name, entry) == 0) return true;
    }
    return false;
}

int classify(Stack *stack) {
    stack->depth = backtrace(stack->frames, kMaxFrames);
    Dl_info self;
    // The load address of this module, against which later frames are compared to recognise the
    // host.
    dladdr(reinterpret_cast<void *>(&classify), &self);
    // Start above our own allocator function (malloc, calloc, ...) on the stack.
    int first = 0;
    for (int i = 0; i < stack->depth && first == 0; ++i) {
        Dl_info info;
        if (dladdr(stack->frames[i], &info) != 0 && info.dli_sname != nullptr && is_entry(info.dli_sname)) {
            // With frames classify, count, malloc, g_malloc, plug-in, malloc is at index 2 and
            // first becomes 3; g_malloc is then skipped as a wrapper and the plug-in is the owner.
            first = i + 1;
        }
    }
    stack->first = first;
    for (int i = first; i < stack->depth; ++i) {
        Dl_info info;
        if (dladdr(stack->frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
        if (is_wrapper(info.dli_fname)) {
            // Reached through the main loop's dispatch: the loop's own bookkeeping (or a
            // GLib source), not whoever iterates the loop.
            if (info.dli_sname != nullptr && std::strncmp(info.dli_sname, "g_main_", 7) == 0) {
                return alloc_counter::owner_glib;
            }
            continue;
        }
        if (module_is(info.dli_fname, "tesk_engineering")) return alloc_counter::owner_plugin;
        if (info.dli_fbase == self.dli_fbase) return alloc_counter::owner_host;
        // No name is checked here, so a library that is_wrapper() does not list also counts as
        // toolkit.
        return alloc_counter::owner_toolkit;
    }
    return alloc_counter::owner_glib;
}

void count() {
    // t_inside stops the recursion that would follow if the stack walk allocated and came back
    // through malloc.
    if (!g_armed || t_inside || !pthread_equal(pthread_self(), g_thread)) return;
    t_inside = true;
    const bool in_tick = tick_probe::in_tick();
    ++g_counts.total;
    if (in_tick) ++g_counts.in_tick;
    if (g_classify) {
        Stack stack;
        const int owner = classify(&stack);
        ++g_counts.by_owner[owner];
        if (in_tick) ++g_counts.in_tick_by_owner[owner];
        // Later plug-in calls are still counted, but their stacks are not kept.
        if (owner == alloc_counter::owner_plugin && g_plugin_stack_count < kKeptStacks) {
            g_plugin_stacks[g_plugin_stack_count++] = stack;
        }
    }
    t_inside = false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void *malloc(size_t size) {
    // Counted before the attempt, so a request that fails is included.
    count();
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void *calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void *realloc(void *pointer, size_t size) {
    count();
    return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) void *memalign(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void *aligned_alloc(size_t alignment, size_t size) {
    count();
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void **out, size_t alignment, size_t size) {
    // Rejected alignments return uncounted: with 8-byte pointers, 4 is too small, and 24 is no
    // power of two (24 & 23 is 16).
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    count();
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

namespace alloc_counter {

void arm(bool classify_calls) {
    if (classify_calls) {
        // backtrace() loads the unwinder on its first call; do that before counting.
        void *frames[4];
        backtrace(frames, 4);
    }
    g_counts = Counts();
    g_plugin_stack_count = 0;
    g_classify = classify_calls;
    g_thread = pthread_self();
    // Set last, so that a first arm() opens the gate only once the tallies and the thread are in
    // place.
    g_armed = true;
}

void disarm() { g_armed = false; }

// Returns a copy; the figures survive disarm() and last until the next arm().
Counts counts() { return g_counts; }

const char *owner_name(int owner) {
    static const char *const names[owner_count] = {"plugin", "toolkit", "host", "glib"};
    return owner >= 0 && owner < owner_count ? names[owner] : "?";
}

void print_plugin_stacks(FILE *out) {
    const bool was_armed = g_armed;
    // Output may allocate, so counting pauses here and returns to its earlier state at the end,
    // which allows printing in mid-measurement.
    g_armed = false;
    for (int s = 0; s < g_plugin_stack_count; ++s) {
        std::fprintf(out, "plug-in allocation %d:\n", s + 1);
        for (int i = g_plugin_stacks[s].first; i < g_plugin_stacks[s].depth; ++i) {
            Dl_info info;
            const void *pc = g_plugin_stacks[s].frames[i];
            if (dladdr(pc, &info) != 0) {
                // The offset from the module's load base stays the same when the library is loaded
                // at another address, so it can be looked up in the module's symbols.
                std::fprintf(out, "  %s+0x%zx %s\n", info.dli_fname ? info.dli_fname : "?",
                             (size_t)((const char *)pc - (const char *)info.dli_fbase),
                             info.dli_sname ? info.dli_sname : "");
            }
        }
    }
    std::fflush(out);
    g_armed = was_armed;
}

}  // namespace alloc_counter
