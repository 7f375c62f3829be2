// The socketcand discovery beacon of tesk-sim --listen: every two seconds (the first
// at once) a UDP datagram to port 42000 announcing the bus's name and the server's TCP
// URL, as the daemon announces its buses. A beacon that falls due goes out at the next
// time the program wakes anyway (the module's frames), and wakes it by itself only
// when nothing else has within an eighth of the interval: no wake-up of its own while
// the bus has traffic. A server on loopback announces to this
// machine only (127.255.255.255); with --allow-remote the beacon is broadcast to the
// local network (255.255.255.255).
#ifndef TESK_SIM_PROGRAM_BEACON_H
#define TESK_SIM_PROGRAM_BEACON_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

struct BeaconConfig {
    std::string host;      // the server's listening address as given (numeric or a name)
    uint16_t port = 0;     // its TCP port
    std::string bus;       // its bus name
    bool remote = false;   // broadcast to the network, not to loopback only
    uint16_t beacon_port = 42000;
    unsigned interval_ms = 2000;
};

class BeaconSender {
public:
    using Log = std::function<void(const std::string &line)>;
    // Opens the UDP socket and sends the first beacon; null with the reason.
    static std::unique_ptr<BeaconSender> start(const BeaconConfig &config, Log log, std::string *error);
    ~BeaconSender();
    BeaconSender(const BeaconSender &) = delete;
    BeaconSender &operator=(const BeaconSender &) = delete;

    // The datagram as it is sent.
    const std::string &text() const { return text_; }
    unsigned sent() const { return sent_; }

private:
    struct DueSource;
    BeaconSender() = default;
    void send();

    int fd_ = -1;
    DueSource *source_ = nullptr;
    int64_t due_us_ = 0;  // monotonic time the next beacon falls due
    int64_t interval_us_ = 0;
    std::string text_;
    uint32_t destination_ = 0;  // IPv4, host order
    uint16_t beacon_port_ = 0;
    unsigned sent_ = 0;
    std::string last_error_;
    Log log_;
};

}  // namespace sim

#endif
