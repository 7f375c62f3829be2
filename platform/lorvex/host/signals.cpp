#include "platform/lorvex/host/signals.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/lorvex/host/host.h"

namespace lorvex {

namespace {

volatile sig_atomic_t g_termination_signal = 0;
struct sigaction g_chained_actions[2];

int signal_slot(int signal_number) { return signal_number == SIGINT ? 0 : 1; }

// Runs before GLib's own handler of the signal, which then wakes the main loop.
void on_termination_signal(int signal_number, siginfo_t *info, void *context) {
    g_termination_signal = signal_number;
    const struct sigaction &next = g_chained_actions[signal_slot(signal_number)];
    if (next.sa_flags & SA_SIGINFO) {
        if (next.sa_sigaction != nullptr) next.sa_sigaction(signal_number, info, context);
    } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN && next.sa_handler != nullptr) {
        next.sa_handler(signal_number);
    }
}

gboolean on_termination_source(gpointer) {
    // Like closing the window: waits for the plug-in if it has disabled release.
    if (Host *host = Host::current()) host->request_close();
    return G_SOURCE_CONTINUE;
}

// Xlib calls this once the connection is broken; it must not return (Xlib would exit
// on its own). Every later request on the display is dropped by Xlib, so what the
// shutdown still asks of GTK does no harm; the window is left to the dead server.
int on_display_lost(Display *display) {
    static bool handling = false;
    if (handling) _exit(kDisplayLostStatus);
    handling = true;
    const bool asked = termination_requested();
    const std::string name = display != nullptr && DisplayString(display) != nullptr ? DisplayString(display) : "";
    int status = kDisplayLostStatus;
    std::string error;
    Host *host = Host::current();
    if (host != nullptr) status = host->abandon_display(&error);
    if (asked) {
        // The end was asked for, and the server went with it (the same Ctrl+C): an
        // ordinary end, as if the window had been closed.
        if (status != 0 && !error.empty()) std::fprintf(stderr, "lorvex: %s\n", error.c_str());
    } else {
        std::fprintf(stderr, "lorvex: %s%s\n", display_lost_message(name).c_str(),
                     host != nullptr ? "; session saved, plug-in released" : "");
        status = kDisplayLostStatus;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

}  // namespace

std::string display_lost_message(const std::string &display) {
    return "lost the connection to the X server" + (display.empty() ? std::string() : " " + display);
}

void install_display_lost_handler() { XSetIOErrorHandler(on_display_lost); }

void install_termination_handlers() {
    g_unix_signal_add(SIGINT, on_termination_source, nullptr);
    g_unix_signal_add(SIGTERM, on_termination_source, nullptr);
    for (int signal_number : {SIGINT, SIGTERM}) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = on_termination_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, &g_chained_actions[signal_slot(signal_number)]);
    }
    // A trace or recording on a pipe whose reader went away fails its write with EPIPE,
    // a write error of that output; SIGPIPE would end the host before it saved the
    // session and released the plug-in.
    signal(SIGPIPE, SIG_IGN);
}

bool termination_requested() { return g_termination_signal != 0; }

}  // namespace lorvex
