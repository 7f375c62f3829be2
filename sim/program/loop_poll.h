// The main loop of tesk-sim --listen waits in epoll_wait instead of poll. GLib hands
// its poll function the same few descriptors at every iteration (its wake-up, the
// listening socket, the clients); poll looks at each of them and hooks it onto a wait
// queue and off again at every wake-up, epoll keeps them registered and looks only at
// the ones that became ready. The registrations follow GLib's set when it changes.
//
// Every descriptor the loop watches must be given to forget_polled_descriptor() before
// it is closed: its number may come back as another file, which epoll would not know.
#ifndef TESK_SIM_PROGRAM_LOOP_POLL_H
#define TESK_SIM_PROGRAM_LOOP_POLL_H

#include <string>

namespace sim {

// Installs the epoll wait on the default main context; false with the reason (the
// loop then keeps GLib's poll).
bool use_epoll_in_main_loop(std::string *error);
// The loop no longer watches fd, which is about to be closed. Harmless without the
// epoll wait or for a descriptor never watched.
void forget_polled_descriptor(int fd);

}  // namespace sim

#endif
