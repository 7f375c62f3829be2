#include "platform/lorvex/host/network_bus.h"

#include "platform/ferro/replay.h"
#include "platform/ferro/socketcand.h"
#include "platform/ferro/socketcand_discovery.h"
#include "platform/lorvex/host/options.h"
#include "platform/lorvex/host/signals.h"

namespace lorvex {

namespace {
// How long --bus socketcand: listens for beacons; the daemon sends one every few
// seconds, tesk-sim every two.
constexpr int kDiscoveryMs = 3000;
// Added to the report of a socketcand bus that is back after an outage.
constexpr const char *kBusBackNodeNote = "the node may have restarted meanwhile: Find checks it again";
}  // namespace

bool parse_network_bus(const std::string &text, Options *options, std::string *error, bool *handled) {
    *handled = false;
    std::string why;
    if (text == "socketcand:") {
        // No address: the bus is the one socketcand beacon heard at the start.
        *handled = true;
        options->bus = BusKind::socketcand;
        options->socketcand = ferro::SocketcandAddress();
        options->socketcand.host.clear();
        return true;
    }
    if (text.compare(0, 11, "socketcand:") == 0) {
        *handled = true;
        if (!ferro::parse_socketcand_address(text.substr(11), &options->socketcand, &why)) {
            *error = "invalid --bus '" + text + "': " + why;
            return false;
        }
        options->bus = BusKind::socketcand;
        return true;
    }
    if (text.compare(0, 7, "replay:") == 0) {
        *handled = true;
        if (!ferro::parse_replay_source(text.substr(7), &options->replay, &why)) {
            *error = "invalid --bus '" + text + "': " + why;
            return false;
        }
        options->bus = BusKind::replay;
        return true;
    }
    return true;
}

std::unique_ptr<ferro::Channel> open_network_bus(Options *announced, std::string *error) {
    const Options &options = *announced;
    if (options.bus == BusKind::socketcand) {
        // SIGINT or SIGTERM during the handshake ends the start at once.
        ferro::SocketcandTiming timing;
        timing.cancelled = [] { return termination_requested(); };
        if (options.socketcand.host.empty() &&
            !ferro::discover_one_bus(options.beacon_port, kDiscoveryMs, &announced->socketcand, error)) {
            return nullptr;
        }
        return ferro::open_socketcand(options.socketcand, error, timing);
    }
    if (options.bus == BusKind::replay) return ferro::open_replay(options.replay, error);
    *error = "not a network bus";
    return nullptr;
}

std::string network_bus_description(const Options &options) {
    if (options.bus == BusKind::socketcand) return "Bus: socketcand " + ferro::describe(options.socketcand);
    if (options.bus == BusKind::replay) {
        return "Bus: replay of " + options.replay.path + " (the panel's requests are refused)";
    }
    return std::string();
}

std::string NetworkBusWatch::line_for(const Options &options, const ferro::Channel &channel,
                                      const std::string &report) {
    if (options.bus != BusKind::socketcand) return report;
    // The channel reports a loss after it closed the connection, each failed attempt
    // while it stays down, and its return once the bus is open again: a report from a
    // connected channel after one from a disconnected channel is the return.
    const bool up = static_cast<const ferro::SocketcandChannel &>(channel).connected();
    const bool back = up && down_;
    down_ = !up;
    return back ? report + "; " + kBusBackNodeNote : report;
}

}  // namespace lorvex
