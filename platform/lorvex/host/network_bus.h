// The buses of lorvex that are not in this machine's kernel or process:
//   --bus socketcand:                  the one socketcand bus announced by a beacon
//   --bus socketcand:HOST:PORT/BUS     a CAN bus behind a socketcand server (tesk-sim
//                                      --listen, or the daemon in front of a real interface)
//   --bus replay:FILE[,speed=N]        a candump log played into the panel
#ifndef TESK_PLATFORM_LORVEX_HOST_NETWORK_BUS_H
#define TESK_PLATFORM_LORVEX_HOST_NETWORK_BUS_H

#include <memory>
#include <string>

#include "platform/ferro/ferro.h"

namespace lorvex {

struct Options;

// Parses a --bus value of these kinds into *options. *handled is false when the text
// is none of them (the caller goes on with its own kinds); otherwise the result says
// whether it is valid, with the reason in *error.
bool parse_network_bus(const std::string &text, Options *options, std::string *error, bool *handled);

// Opens the bus of options->bus (socketcand or replay); null with one line on failure.
// A socketcand bus without an address (--bus socketcand:) is the one bus announced by
// a discovery beacon within 3 s; its address is then written into options->socketcand.
std::unique_ptr<ferro::Channel> open_network_bus(Options *options, std::string *error);

// The status bar's first line for the bus.
std::string network_bus_description(const Options &options);

// Follows a socketcand bus through the problem reports of its channel. While the bus
// was down, a node on it may have reset itself without the panel seeing its boot-up
// message, so the panel may still hold it as checked: the report that the bus is back
// says so, and that Find checks the node again. The host does not press Find itself.
class NetworkBusWatch {
public:
    // The line to show for `report` from `channel`, the bus of `options`: the report
    // itself, with the note about the node when it tells of the bus coming back.
    std::string line_for(const Options &options, const ferro::Channel &channel, const std::string &report);
    // A newly started channel: no outage seen yet.
    void restart() { down_ = false; }

private:
    bool down_ = false;
};

}  // namespace lorvex

#endif
