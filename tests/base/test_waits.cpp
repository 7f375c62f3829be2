// The main-loop waits on the real 20 ms GLib timer (no virtual clock): a wait sleeps
// in poll between events, and still handles a frame, a click and the release while it
// sleeps, ends one iteration after its last tick, and keeps the tick on its period.
#include <gtest/gtest.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "base/tick.h"
#include "base/waits.h"

namespace {

// What the tick body saw: ticks so far, and for each tick when it was due and how
// late it ran (monotonic microseconds).
struct TickLog {
    std::atomic<int> ticks{0};
    std::vector<gint64> due;
    std::vector<gint64> late;
    void (*also)() = nullptr;  // extra work of the tick body
};
TickLog g_log;

void logging_tick() {
    GSource *source = g_main_current_source();
    const gint64 due = source != nullptr ? g_source_get_ready_time(source) : -1;
    g_log.due.push_back(due);
    g_log.late.push_back(g_get_monotonic_time() - due);
    ++g_log.ticks;
    if (g_log.also) g_log.also();
}

// Counts main-loop iterations: GLib prepares every source once per iteration.
int g_iterations = 0;
gboolean count_prepare(GSource *, gint *timeout) {
    ++g_iterations;
    *timeout = -1;
    return FALSE;
}
GSourceFuncs g_counter_funcs = {count_prepare, nullptr, nullptr, nullptr, nullptr, nullptr};

class RealTimerWait : public ::testing::Test {
protected:
    void SetUp() override {
        counter_ = g_source_new(&g_counter_funcs, sizeof(GSource));
        g_source_attach(counter_, nullptr);
        tick_start(&logging_tick);
    }
    void TearDown() override {
        if (tick_running()) tick_stop();
        g_source_destroy(counter_);
        g_source_unref(counter_);
    }
    GSource *counter_ = nullptr;
};

TEST_F(RealTimerWait, SleepsBetweenTicksAndCountsThemAll) {
    const int before = g_iterations;
    wait_for_ticks(10);
    EXPECT_EQ(g_log.ticks.load(), 10);
    EXPECT_EQ(wait_ticks, 0);
    // A sleeping wait wakes for each tick (and for little else here); a spinning one
    // runs thousands of iterations per tick.
    EXPECT_LE(g_iterations - before, 10 * 3 + 2);
}

TEST_F(RealTimerWait, KeepsTheTickOnItsPeriodAfterALateWakeUp) {
    wait_for_ticks(15);
    ASSERT_EQ(g_log.due.size(), 15u);
    // Each tick inside the wait is due one period after the one before was due, however
    // late that one ran, unless it ran a whole period late (then the period restarts).
    for (size_t i = 1; i < g_log.due.size(); ++i) {
        if (g_log.late[i - 1] >= TICK_US) continue;
        EXPECT_EQ(g_log.due[i] - g_log.due[i - 1], TICK_US) << "tick " << i << ", the one before ran "
                                                            << g_log.late[i - 1] << " us late";
    }
}

// What the last tick makes ready is handled before the wait returns, and the wait
// returns one iteration after that tick.
int g_iteration_of_last_tick = -1;
bool g_last_tick_idle_ran = false;

TEST_F(RealTimerWait, EndsOneIterationAfterItsLastTick) {
    g_log.also = [] {
        if (wait_ticks != 0 || g_iteration_of_last_tick >= 0) return;
        g_iteration_of_last_tick = g_iterations;
        g_idle_add(
            [](gpointer) -> gboolean {
                g_last_tick_idle_ran = true;
                return FALSE;
            },
            nullptr);
    };
    wait_for_ticks(4);
    ASSERT_GE(g_iteration_of_last_tick, 0);
    EXPECT_EQ(g_iterations - g_iteration_of_last_tick, 1);
    EXPECT_TRUE(g_last_tick_idle_ran);
}

// A frame from outside the process (another thread writes a pipe, as a channel's socket
// becomes readable) wakes the sleeping wait and is handled before the next tick.
struct FramePipe {
    int fds[2] = {-1, -1};
    std::atomic<int> written_at_tick{-1};
    std::vector<int> handled_at_tick;
    std::vector<int> sent_at_tick;
};
FramePipe g_pipe;

gboolean on_frame(gint fd, GIOCondition, gpointer) {
    char byte = 0;
    if (read(fd, &byte, 1) == 1) {
        g_pipe.handled_at_tick.push_back(g_log.ticks.load());
        g_pipe.sent_at_tick.push_back(g_pipe.written_at_tick.load());
    }
    return TRUE;
}

TEST_F(RealTimerWait, AFrameArrivingWhileItSleepsIsHandledWithinTheSameTick) {
    ASSERT_EQ(pipe(g_pipe.fds), 0);
    const guint watch = g_unix_fd_add(g_pipe.fds[0], G_IO_IN, on_frame, nullptr);
    std::thread sender([] {
        // Five frames, each a few milliseconds after a tick, into the middle of the
        // 20 ms the wait sleeps.
        for (int sent = 0, last = -1; sent < 5;) {
            const int now = g_log.ticks.load();
            if (now >= 2 && now != last && now % 3 == 0) {
                last = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
                g_pipe.written_at_tick = g_log.ticks.load();
                const char byte = 'f';
                if (write(g_pipe.fds[1], &byte, 1) == 1) ++sent;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    wait_for_ticks(20);
    sender.join();
    g_source_remove(watch);
    close(g_pipe.fds[0]);
    close(g_pipe.fds[1]);
    EXPECT_EQ(g_log.ticks.load(), 20);
    ASSERT_EQ(g_pipe.handled_at_tick.size(), 5u);
    EXPECT_EQ(g_pipe.handled_at_tick, g_pipe.sent_at_tick);
}

// lxpg_release from a source that runs during the wait: the wait returns right after
// that dispatch, without waiting for another event, and a wait started after it
// returns at once.
int g_iterations_at_release = -1;

TEST_F(RealTimerWait, ReleaseWhileItSleepsEndsItAtOnce) {
    g_timeout_add(50, [](gpointer) -> gboolean {
        g_iterations_at_release = g_iterations;
        tick_stop();
        return FALSE;
    }, nullptr);
    wait_for_ticks(100);
    EXPECT_FALSE(tick_running());
    EXPECT_EQ(wait_ticks, 0);
    EXPECT_LT(g_log.ticks.load(), 10);
    ASSERT_GE(g_iterations_at_release, 0);
    EXPECT_EQ(g_iterations, g_iterations_at_release);
    EXPECT_EQ(wait_guard, -1);

    const int before = g_iterations;
    wait_for_ticks(5);
    EXPECT_EQ(g_iterations, before);
}

// A release while the wait sleeps in poll, from a thread of the host's own: the wait
// wakes then, rather than sleeping on until the tick it was waiting for. That tick is
// put off by seconds here, so that waking for it cannot pass for waking at the release.
gint64 g_put_off_until = 0;
std::atomic<bool> g_tick_put_off{false};

TEST_F(RealTimerWait, ReleaseFromAnotherThreadWakesTheSleepingWait) {
    g_timeout_add(5, [](gpointer) -> gboolean {
        g_put_off_until = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
        g_source_set_ready_time(g_main_context_find_source_by_id(nullptr, tick_source_id), g_put_off_until);
        g_tick_put_off = true;
        return FALSE;
    }, nullptr);
    std::thread host([] {
        while (!g_tick_put_off) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the wait is asleep by now
        tick_stop();
    });
    wait_for_ticks(1000);
    const gint64 returned = g_get_monotonic_time();
    host.join();
    ASSERT_TRUE(g_tick_put_off);
    EXPECT_FALSE(tick_running());
    EXPECT_LT(returned, g_put_off_until) << "the wait slept on until the tick it waited for was due";
}

TEST_F(RealTimerWait, AWaitStartedInsideASleepingWaitReturnsAtOnce) {
    static int nested_iterations = -1;
    static int nested_ticks = -1;
    g_timeout_add(30, [](gpointer) -> gboolean {
        const int iterations = g_iterations;
        const int ticks = g_log.ticks.load();
        wait_for_ticks(10);
        nested_iterations = g_iterations - iterations;
        nested_ticks = g_log.ticks.load() - ticks;
        return FALSE;
    }, nullptr);
    wait_for_ticks(5);
    EXPECT_EQ(nested_iterations, 0);
    EXPECT_EQ(nested_ticks, 0);
    EXPECT_EQ(g_log.ticks.load(), 5);
}

// Input during a wait: a key pressed through the X server while the wait sleeps is
// handled before the wait ends. A key, sent to the window itself, since the tests of a
// parallel run share one X server: a button press would go where the pointer is.
int g_key_at_tick = -1;

TEST_F(RealTimerWait, AKeyWhileItSleepsIsHandled) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 40);
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget *, GdkEventKey *, gpointer) -> gboolean {
                         if (g_key_at_tick < 0) g_key_at_tick = g_log.ticks.load();
                         return TRUE;
                     }),
                     nullptr);
    gtk_widget_show_all(window);
    // Generous bounds: the X server is shared with the other tests of a parallel run.
    for (int i = 0; i < 5000 && !(gtk_widget_get_mapped(window) && gdk_window_is_viewable(window->window)); ++i) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    ASSERT_TRUE(gtk_widget_get_mapped(window));
    static GtkWidget *target = window;
    g_log.ticks = 0;  // the ticks of the wait alone
    // The key goes to the X server from a timer; its events come back over the X
    // connection while the wait sleeps.
    g_timeout_add(60, [](gpointer) -> gboolean {
        Display *display = GDK_WINDOW_XDISPLAY(target->window);
        for (int type : {KeyPress, KeyRelease}) {
            XEvent event;
            std::memset(&event, 0, sizeof event);
            event.xkey.type = type;
            event.xkey.display = display;
            event.xkey.window = GDK_WINDOW_XID(target->window);
            event.xkey.root = GDK_WINDOW_XID(gdk_get_default_root_window());
            event.xkey.keycode = XKeysymToKeycode(display, XK_space);
            event.xkey.same_screen = True;
            XSendEvent(display, event.xkey.window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
        }
        XFlush(display);
        return FALSE;
    }, nullptr);
    wait_for_ticks(150);
    EXPECT_EQ(g_log.ticks.load(), 150);
    EXPECT_GE(g_key_at_tick, 1);
    EXPECT_LT(g_key_at_tick, 150);
    gtk_widget_destroy(window);
}

}  // namespace
