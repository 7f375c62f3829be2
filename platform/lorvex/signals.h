// The host's answer to SIGINT and SIGTERM: the run ends as if the window were closed.
#ifndef TESK_PLATFORM_LORVEX_SIGNALS_H
#define TESK_PLATFORM_LORVEX_SIGNALS_H

namespace lorvex {

// SIGINT and SIGTERM: from the first call on, a signal ends the host cleanly, like
// closing the window. A Host that is starting stops at its next step (before the
// plug-in is started: start() returns null with an empty *error; after: the session
// is restored and the run ends at once, saving it). Call it once, first thing in main.
void install_termination_handlers();
bool termination_requested();

}  // namespace lorvex

#endif
