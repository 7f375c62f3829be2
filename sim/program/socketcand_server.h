// A socketcand server with one bus: what tesk-sim --listen serves. It speaks the
// daemon's protocol ("< hi >", "< open BUS >", "< rawmode >", "< send ... >",
// "< frame ... >", "< echo >") to any number of clients, and joins them like a real
// bus: a frame a client sends reaches the frame sink (the module) and every other
// client in raw mode; a frame broadcast() by the module reaches every client in raw
// mode. A client that breaks the protocol's framing, floods the bus, keeps sending
// malformed messages, stops reading or does not open the bus in time is cut off with a
// line to the log; every client's buffers are bounded. The limit of clients counts
// those that have opened the bus, so clients that connect and never speak cannot keep
// others out. When the process runs out of file descriptors the server stops accepting,
// says so once, and accepts again when a descriptor is free.
#ifndef TESK_SIM_PROGRAM_SOCKETCAND_SERVER_H
#define TESK_SIM_PROGRAM_SOCKETCAND_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/can_frame.h"

namespace sim {

struct ServerLimits {
    // Clients that have opened the bus.
    size_t max_clients = 64;
    // Clients that have connected and not opened the bus yet; when these places are all
    // taken, the one that has waited longest makes room for a new one.
    size_t max_handshakes = 64;
    // A client that has not opened the bus this long after it connected is cut off.
    unsigned handshake_timeout_ms = 5000;
    // Bytes waiting for one client; past this it is taken as not reading. A second of
    // a full 1 Mbit/s bus is about 400 KiB of frame messages.
    size_t max_output_bytes = 1024 * 1024;
    // Frames one client may send: on average (twice what a 1 Mbit/s bus carries) and
    // in one burst.
    double max_frames_per_second = 20000;
    double burst_frames = 10000;
    // Malformed or unknown messages a client may send before it is cut off.
    int max_bad_messages = 32;
};

class SocketcandServer {
public:
    using FrameSink = std::function<void(const can_frame &frame)>;
    using Log = std::function<void(const std::string &line)>;

    // Listens on host:port (port 0: a free one, see port()). Only loopback addresses
    // unless allow_remote. Null with the reason on failure.
    static std::unique_ptr<SocketcandServer> listen(const std::string &host, uint16_t port, bool allow_remote,
                                                    const std::string &bus, std::string *error,
                                                    const ServerLimits &limits = ServerLimits());
    ~SocketcandServer();
    SocketcandServer(const SocketcandServer &) = delete;
    SocketcandServer &operator=(const SocketcandServer &) = delete;

    uint16_t port() const;
    const std::string &bus() const;
    // "127.0.0.1:29536" or "[::1]:29536".
    std::string address() const;
    const std::string &host() const;  // the numeric address it listens on

    void set_frame_sink(FrameSink sink);
    void set_log(Log log);

    // A frame put on the bus by the module goes to every client in raw mode.
    void broadcast(const can_frame &frame);
    // Frames the module put on the bus at once: each client gets them in one write.
    void broadcast(const std::vector<can_frame> &frames);

    size_t client_count() const;      // connected, in any state
    size_t raw_client_count() const;  // in raw mode
    uint64_t clients_cut_off() const;
    // accept() has failed for want of a descriptor; the server waits for one.
    bool accepting_paused() const;

    struct Impl;

private:
    explicit SocketcandServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// True for 127.0.0.0/8 and ::1 (and IPv4-mapped 127.x), given as numeric text.
bool is_loopback_address(const std::string &numeric_host);

}  // namespace sim

#endif
