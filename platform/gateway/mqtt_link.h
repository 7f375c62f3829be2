// The connection to the MQTT broker, on libmosquitto: MQTT 3.1.1 or 5, TLS with a CA
// file and an optional client certificate, a user name and password, and a last will.
// libmosquitto's own thread keeps the connection and reconnects with a doubling
// back-off (1 s up to 30 s); the program publishes from its main loop and asks here
// whether a connection was (re)made. Nothing is handed to libmosquitto while the
// broker is away, and at most kMaxOutstanding messages wait to be written or
// acknowledged while it is there, so libmosquitto's queues stay bounded.
#ifndef TESK_PLATFORM_GATEWAY_MQTT_LINK_H
#define TESK_PLATFORM_GATEWAY_MQTT_LINK_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gateway/publisher.h"

namespace gateway {

struct MqttSettings {
    std::string host;
    uint16_t port = 1883;
    int version = 4;  // 4: MQTT 3.1.1, 5: MQTT 5
    std::string client_id;
    unsigned keepalive_s = 30;
    std::string user, password;  // no user: no password either
    std::string cafile, cert, key;  // no cafile: no TLS
    Message will;  // published by the broker when the connection is lost
};

class MqttLink {
public:
    static constexpr size_t kMaxOutstanding = 1000;

    // Connects and waits up to timeout_ms for the broker's acceptance. Null with one
    // line on failure: unreachable, refused connection, TLS failure (a wrong CA), or
    // the broker's refusal (a wrong password). Nothing blocks for long (a host name is
    // still looked up at once): stop_requested (may be empty) is asked about every
    // 100 ms, and once it says yes the attempt ends, null with *error empty.
    static std::unique_ptr<MqttLink> connect(const MqttSettings &settings, int timeout_ms,
                                             const std::function<bool()> &stop_requested, std::string *error);
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // Hands one message to libmosquitto; false with the reason (not connected, too
    // many outstanding, the library's error).
    bool publish(const Message &message, std::string *error);
    bool connected() const;
    // Accepted connections so far; it grows with every return of the broker.
    unsigned connections() const;
    // Messages handed over and not yet written (QoS 0) or acknowledged (QoS 1).
    size_t outstanding() const;
    // What the connection's thread has to say (lost, refused), one line each.
    std::vector<std::string> take_log();
    // Publishes `last` (the status "offline"), waits for it to be acknowledged and
    // disconnects, so that the broker does not send the will; all within timeout_ms.
    // A broker that takes no more data by then (it stopped reading, it is away) has the
    // connection dropped instead, and a line says so (take_log).
    void close(const Message &last, int timeout_ms);

    struct Impl;

private:
    // What the destructor allows the thread when close() was not called.
    static constexpr int kStopMs = 300;
    explicit MqttLink(std::unique_ptr<Impl> impl);
    // Disconnects and ends libmosquitto's thread: by itself before the deadline (true),
    // else cancelled.
    bool stop_thread(std::chrono::steady_clock::time_point deadline);
    std::unique_ptr<Impl> impl_;
};

}  // namespace gateway

#endif
