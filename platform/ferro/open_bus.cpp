#include "platform/ferro/open_bus.h"

#include "platform/ferro/replay.h"
#include "platform/ferro/socketcand.h"

namespace ferro {

bool open_bus(const std::string &text, BusChannel *out, std::string *error) {
    if (text.compare(0, 10, "socketcan:") == 0) {
        out->channel = open_socketcan(text.substr(10), error);
    } else if (text.compare(0, 11, "socketcand:") == 0) {
        SocketcandAddress address;
        if (!parse_socketcand_address(text.substr(11), &address, error)) {
            *error = "invalid --bus '" + text + "': " + *error;
            return false;
        }
        auto channel = open_socketcand(address, error);
        out->socketcand = channel.get();
        out->channel = std::move(channel);
    } else if (text.compare(0, 7, "replay:") == 0) {
        ReplaySource source;
        if (!parse_replay_source(text.substr(7), &source, error)) {
            *error = "invalid --bus '" + text + "': " + *error;
            return false;
        }
        auto channel = open_replay(source, error);
        out->replay = channel.get();
        out->channel = std::move(channel);
    } else {
        *error = "invalid --bus '" + text + "': use socketcan:IFACE, socketcand:HOST:PORT/BUS or replay:FILE";
        return false;
    }
    return out->channel != nullptr;
}

}  // namespace ferro
