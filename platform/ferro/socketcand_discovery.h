// The socketcand discovery beacon: a daemon announces itself every few seconds with a
// UDP datagram to port 42000 holding one XML element,
//   <CANBeacon name="HOST" type="SocketCAN" description="socketcand">
//     <URL>can://127.0.0.1:29536</URL><Bus name="can0"/><Bus name="can1"/>
//   </CANBeacon>
// This file writes that datagram (for tesk-sim), reads it (strictly, bounded, without
// an XML library: anything else is refused with a reason), and listens for beacons.
#ifndef TESK_PLATFORM_FERRO_SOCKETCAND_DISCOVERY_H
#define TESK_PLATFORM_FERRO_SOCKETCAND_DISCOVERY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ferro/socketcand.h"

namespace ferro {

constexpr uint16_t kBeaconPort = 42000;
// A beacon longer than this is refused; so is one with more buses.
constexpr size_t kMaxBeaconBytes = 2048;
constexpr size_t kMaxBeaconBuses = 32;

struct Beacon {
    std::string name;         // the announcing host's name
    std::string type;         // "SocketCAN" for the daemon; may be empty
    std::string description;  // may be empty
    std::string host;         // of the URL: a name, IPv4 or IPv6 (without brackets)
    uint16_t port = 0;
    std::vector<std::string> buses;
};

// The datagram for `beacon`. Names are written as given: they must be valid for
// parse_beacon() (no '"', '<', '>', '&'), which check_beacon() tells.
std::string format_beacon(const Beacon &beacon);
// "" when format_beacon(beacon) would be read back as it is, else the reason.
std::string check_beacon(const Beacon &beacon);
// Reads one datagram. False with the reason in *error (one line) when it is not a
// beacon as format_beacon writes it (blanks between the elements allowed, attributes in
// any order, unknown attributes of CANBeacon ignored).
bool parse_beacon(const char *data, size_t size, Beacon *out, std::string *error);

// One bus heard announced: the address to give open_socketcand().
struct AnnouncedBus {
    SocketcandAddress address;
    std::string announced_by;  // the beacon's name
};
// "socketcand:HOST:PORT/BUS" as --bus takes it.
std::string bus_option(const AnnouncedBus &bus);

// A UDP socket that hears beacons on `port` of every address (SO_REUSEADDR: several
// listeners on one machine each get every broadcast). Non-blocking; the caller polls
// fd() or calls wait().
class BeaconListener {
public:
    static std::unique_ptr<BeaconListener> open(uint16_t port, std::string *error);
    ~BeaconListener();
    BeaconListener(const BeaconListener &) = delete;
    BeaconListener &operator=(const BeaconListener &) = delete;

    int fd() const { return fd_; }
    // Reads every datagram waiting and adds the buses of the valid beacons to the
    // buses heard (each bus once). Malformed datagrams are counted, their last reason
    // kept. A URL with a wildcard host (0.0.0.0, ::) takes the sender's address.
    void read_pending();
    // Waits up to ms, reading beacons as they come.
    void listen_for(int ms);
    const std::vector<AnnouncedBus> &buses() const { return buses_; }
    unsigned malformed() const { return malformed_; }
    const std::string &last_problem() const { return last_problem_; }

private:
    explicit BeaconListener(int fd) : fd_(fd) {}
    int fd_;
    std::vector<AnnouncedBus> buses_;
    unsigned malformed_ = 0;
    std::string last_problem_;
};

// Listens `ms` on `port` and picks the one bus heard. False with one line when none
// or several were heard (naming them, to be given with --bus), or the port cannot be
// opened.
bool discover_one_bus(uint16_t port, int ms, SocketcandAddress *out, std::string *error);

}  // namespace ferro

#endif
