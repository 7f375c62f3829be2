// The socketcand channel: a CAN bus reached over TCP through a socketcand daemon (or
// any server of its protocol, such as tesk-sim --listen), opened in raw mode.
//   auto channel = ferro::open_socketcand(address, &error);   // blocks for the handshake
// Opening connects, waits for "< hi >", opens the bus and switches to raw mode; every
// problem on the way is one line in *error. Afterwards the channel lives in the GLib
// main loop: a lost connection is reported through the ErrorHandler, send() refuses
// while it is down, and the channel reconnects by itself with a growing back-off
// (non-blocking connect, the handshake read from the main loop).
#ifndef TESK_PLATFORM_FERRO_SOCKETCAND_H
#define TESK_PLATFORM_FERRO_SOCKETCAND_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ferro/ferro.h"

namespace ferro {

// The daemon's default port.
constexpr uint16_t kSocketcandPort = 29536;

struct SocketcandAddress {
    std::string host;  // a name or a numeric address (IPv6 without the brackets)
    uint16_t port = kSocketcandPort;
    std::string bus;   // the bus name on the server, e.g. can0
};

// "HOST:PORT/BUS", "[IPV6]:PORT/BUS" or "HOST/BUS" (port 29536). False with the
// reason when a part is missing or wrong.
bool parse_socketcand_address(const std::string &text, SocketcandAddress *out, std::string *error);
// "HOST:PORT/BUS" as the user wrote it (brackets around IPv6 addresses).
std::string describe(const SocketcandAddress &address);

struct SocketcandTiming {
    int handshake_timeout_ms = 3000;  // connect plus handshake
    int retry_first_ms = 250;         // first reconnection attempt after a loss
    int retry_max_ms = 5000;          // the back-off doubles up to this
    // Asked at least ten times a second while open_socketcand() waits for the
    // handshake: true ends the wait at once, null with *error empty (a program that
    // was told to stop).
    std::function<bool()> cancelled;
};

class SocketcandChannel;

// Connects and opens the bus. Null with one line on failure: the host cannot be
// resolved, the connection is refused or times out, the server refuses the bus
// ("< error ... >"), or it answers something that is not the protocol.
std::unique_ptr<SocketcandChannel> open_socketcand(const SocketcandAddress &address, std::string *error,
                                                   const SocketcandTiming &timing = SocketcandTiming());

class SocketcandChannel : public Channel {
public:
    ~SocketcandChannel() override;
    const std::string &name() const override;
    // Refuses remote frames (the protocol cannot carry them), frames while the
    // connection is down, and frames when the server has stopped reading.
    bool send(const can_frame &frame, std::string *error) override;
    void start(FrameHandler frames, ErrorHandler errors = nullptr) override;
    void stop() override;

    // The bus is open in raw mode now.
    bool connected() const;
    // Times the connection was lost since it was opened.
    unsigned losses() const;

    struct Impl;

private:
    explicit SocketcandChannel(std::unique_ptr<Impl> impl);
    friend std::unique_ptr<SocketcandChannel> open_socketcand(const SocketcandAddress &, std::string *,
                                                              const SocketcandTiming &);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ferro

#endif
