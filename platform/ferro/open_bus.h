// The bus a program's --bus option names, opened: socketcan:IFACE,
// socketcand:HOST:PORT/BUS or replay:FILE[,speed=N]. tesk-sim and tesk-gateway open
// their bus through it, after their command line has checked the prefix; lorvex reads
// its --bus into its options and opens it from there (its network_bus.h).
#ifndef TESK_PLATFORM_FERRO_OPEN_BUS_H
#define TESK_PLATFORM_FERRO_OPEN_BUS_H

#include <memory>
#include <string>

#include "platform/ferro/ferro.h"

namespace ferro {

class ReplayChannel;
class SocketcandChannel;

struct BusChannel {
    std::unique_ptr<Channel> channel;
    SocketcandChannel *socketcand = nullptr;  // the channel, when it is socketcand's
    ReplayChannel *replay = nullptr;          // the channel, when it is a replay
};

// Opens the bus `text` names into *out. False with one line in *error: an address or a
// replay source that does not read ("invalid --bus 'TEXT': ..."), a bus that cannot be
// opened (the channel's own reason), or a text of none of the three kinds.
bool open_bus(const std::string &text, BusChannel *out, std::string *error);

}  // namespace ferro

#endif
