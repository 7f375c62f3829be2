// The host's answer to SIGINT and SIGTERM: the run ends as if the window were closed;
// and to the X server going away under it: the session is saved, the plug-in released.
#ifndef TESK_PLATFORM_LORVEX_HOST_SIGNALS_H
#define TESK_PLATFORM_LORVEX_HOST_SIGNALS_H

#include <string>

namespace lorvex {

// SIGINT and SIGTERM: from the first call on, a signal ends the host cleanly, like
// closing the window. A Host that is starting stops at its next step (before the
// plug-in is started: start() returns null with an empty *error; after: the session
// is restored and the run ends at once, saving it). Call it once, first thing in main.
void install_termination_handlers();
bool termination_requested();

// When the connection to the X server breaks (the server was stopped or killed, e.g.
// xvfb-run's server by the same Ctrl+C), Xlib calls this handler instead of GDK's,
// which prints "Fatal IO error" and exits at once. The running Host saves the session,
// releases the plug-in and closes its files, then the process exits: with status 0
// and nothing said when SIGINT or SIGTERM asked for the end before, else with one
// line on stderr and status 1. Call it once the display is open (GDK installs its own
// handler while opening it).
void install_display_lost_handler();

// The line and the exit status of a lost display, for `display` (e.g. ":99").
std::string display_lost_message(const std::string &display);
constexpr int kDisplayLostStatus = 1;

}  // namespace lorvex

#endif
