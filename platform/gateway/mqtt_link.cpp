#include "platform/gateway/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace gateway {

struct MqttLink::Impl {
    mosquitto *mosq = nullptr;
    int version = 4;
    bool threaded = false;
    mutable std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
    bool answered = false;  // a CONNACK came, accepting or refusing
    int refusal = 0;
    unsigned connections = 0;
    size_t outstanding = 0;
    std::vector<std::string> log;
    std::string last_error_log;  // libmosquitto's last error line (TLS reasons)
    int close_mid = -1;
    bool close_acknowledged = false;
    bool closing = false;       // the program's own disconnect: no "reconnecting"
    bool disconnected = false;  // the thread has closed the connection since

    // The caller holds the lock. Beyond 64 lines new ones are dropped until take_log() empties the
    // list.
    void say(const std::string &line) {
        if (log.size() < 64) log.push_back(line);
    }
    // MQTT 5 has its own reason codes, so the same number needs another table there.
    std::string refusal_text(int rc) const {
        return version == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    }

    static void on_connect(mosquitto *, void *self, int rc) {
        Impl &d = *static_cast<Impl *>(self);
        std::lock_guard<std::mutex> guard(d.lock);
        d.answered = true;
        if (rc == 0) {
            d.connected = true;
            ++d.connections;
            d.outstanding = 0;  // a new session: what was in flight is gone or sent again
            if (d.connections > 1) d.say("connected to the broker again");
        } else {
            d.refusal = rc;
            d.say("the broker refused the connection: " + d.refusal_text(rc));
        }
        d.changed.notify_all();
    }
    static void on_disconnect(mosquitto *, void *self, int rc) {
        Impl &d = *static_cast<Impl *>(self);
        std::lock_guard<std::mutex> guard(d.lock);
        const bool was = d.connected;
        d.connected = false;
        d.disconnected = true;
        if (rc != 0 && was && !d.closing) d.say(std::string("connection to the broker lost (") + mosquitto_strerror(rc) +
                                  "); reconnecting");
        d.changed.notify_all();
    }
    static void on_publish(mosquitto *, void *self, int mid) {
        Impl &d = *static_cast<Impl *>(self);
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.outstanding) --d.outstanding;
        if (mid == d.close_mid) d.close_acknowledged = true;
        d.changed.notify_all();
    }
    static void on_log(mosquitto *, void *self, int level, const char *text) {
        if (level != MOSQ_LOG_ERR || text == nullptr) return;
        Impl &d = *static_cast<Impl *>(self);
        std::lock_guard<std::mutex> guard(d.lock);
        d.last_error_log = text;
    }

    // The protocol version, the callbacks, the back-off of the reconnections, the last
    // will, the user and the TLS files of `s`; false with the line in *error.
    bool set_up(const MqttSettings &s, std::string *error);
    // Starts the connection to the broker without waiting for it; false with the line
    // in *error.
    bool start_connection(const MqttSettings &s, const std::string &where, std::string *error);
    // "cannot connect to WHERE: why" for libmosquitto's rc, with the TLS reason it logged.
    std::string connect_failure(const std::string &where, int rc);
    // Waits until the socket is connected, before `end`; false with the line in *error
    // when the connection is refused or does not come, with *error empty when stopped.
    bool await_socket(const std::string &where, int timeout_ms, std::chrono::steady_clock::time_point end,
                      const std::function<bool()> &stop_requested, std::string *error);
    // Runs the client here until the broker's CONNACK, so that a refusal is an error of
    // the start; false with the line in *error when it refuses, fails or does not answer,
    // with *error empty when stopped.
    bool await_acceptance(const std::string &where, int timeout_ms, const std::function<bool()> &stop_requested,
                          std::string *error);
};

MqttLink::MqttLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttLink::~MqttLink() {
    stop_thread(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopMs));
    mosquitto_destroy(impl_->mosq);
}

bool MqttLink::Impl::set_up(const MqttSettings &s, std::string *error) {
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, s.version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq, &Impl::on_connect);
    mosquitto_disconnect_callback_set(mosq, &Impl::on_disconnect);
    mosquitto_publish_callback_set(mosq, &Impl::on_publish);
    mosquitto_log_callback_set(mosq, &Impl::on_log);
    mosquitto_reconnect_delay_set(mosq, 1, 30, true);
    int rc = mosquitto_will_set(mosq, s.will.topic.c_str(), int(s.will.payload.size()), s.will.payload.data(),
                                s.will.qos, s.will.retain);
    if (rc == MOSQ_ERR_SUCCESS && !s.user.empty()) {
        rc = mosquitto_username_pw_set(mosq, s.user.c_str(), s.password.c_str());
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc);
        return false;
    }
    if (s.cafile.empty()) return true;
    rc = mosquitto_tls_set(mosq, s.cafile.c_str(), nullptr, s.cert.empty() ? nullptr : s.cert.c_str(),
                           s.key.empty() ? nullptr : s.key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = "cannot use the TLS files (--cafile " + s.cafile +
                 (s.cert.empty() ? "" : ", --cert " + s.cert + ", --key " + s.key) + "): " +
                 (rc == MOSQ_ERR_INVAL ? "a file is missing or unreadable" : mosquitto_strerror(rc));
        return false;
    }
    return true;
}

bool MqttLink::Impl::start_connection(const MqttSettings &s, const std::string &where, std::string *error) {
    // The TCP connection (and a TLS handshake) goes on in the loop of await_acceptance,
    // where a signal can end the wait; the CONNECT waits in libmosquitto's queue.
    const int rc = mosquitto_connect_async(mosq, s.host.c_str(), s.port, int(s.keepalive_s));
    if (rc == MOSQ_ERR_SUCCESS) return true;
    *error = connect_failure(where, rc);
    return false;
}

std::string MqttLink::Impl::connect_failure(const std::string &where, int rc) {
    std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (rc == MOSQ_ERR_TLS && !last_error_log.empty()) why = "TLS: " + last_error_log;
    }
    return "cannot connect to " + where + ": " + why;
}

namespace {

std::string no_answer(const std::string &where, int timeout_ms) {
    return "no answer from " + where + " within " + std::to_string(timeout_ms / 1000) + " s";
}

bool stopped(const std::function<bool()> &stop_requested, std::string *error) {
    if (!stop_requested || !stop_requested()) return false;
    error->clear();
    return true;
}

}  // namespace

bool MqttLink::Impl::await_socket(const std::string &where, int timeout_ms, std::chrono::steady_clock::time_point end,
                                  const std::function<bool()> &stop_requested, std::string *error) {
    const int fd = mosquitto_socket(mosq);
    for (;;) {
        if (stopped(stop_requested, error)) return false;
        pollfd p{fd, POLLOUT, 0};
        const int n = poll(&p, 1, 100);
        if (n < 0 && errno != EINTR) {
            *error = "cannot connect to " + where + ": " + std::strerror(errno);
            return false;
        }
        if (n > 0) {
            // Writable: connected, or the connection failed and SO_ERROR says why.
            int failure = 0;
            socklen_t length = sizeof failure;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
            if (failure == 0) return true;
            *error = "cannot connect to " + where + ": " + std::strerror(failure);
            return false;
        }
        if (std::chrono::steady_clock::now() > end) {
            *error = no_answer(where, timeout_ms);
            return false;
        }
    }
}

bool MqttLink::Impl::await_acceptance(const std::string &where, int timeout_ms,
                                      const std::function<bool()> &stop_requested, std::string *error) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!await_socket(where, timeout_ms, end, stop_requested, error)) return false;
    for (;;) {
        if (stopped(stop_requested, error)) return false;
        const int rc = mosquitto_loop(mosq, 100, 1);
        if (rc == MOSQ_ERR_TLS) {
            // The handshake failed (a wrong CA), as the blocking connect said it.
            *error = connect_failure(where, rc);
            return false;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (answered) break;
        if (rc != MOSQ_ERR_SUCCESS) {
            std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            if (!last_error_log.empty()) why += " (" + last_error_log + ")";
            *error = "connection to " + where + " failed: " + why;
            return false;
        }
        if (std::chrono::steady_clock::now() > end) {
            *error = no_answer(where, timeout_ms);
            return false;
        }
    }
    if (!connected) {
        *error = where + " refused the connection: " + refusal_text(refusal);
        return false;
    }
    return true;
}

bool MqttLink::stop_thread(std::chrono::steady_clock::time_point deadline) {
    Impl &d = *impl_;
    if (!d.threaded) return true;
    bool connected = false;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        d.closing = true;
        d.disconnected = false;
        connected = d.connected;
    }
    // The DISCONNECT goes out behind what still waits to be written; the thread closes
    // the connection once it is written, and ends. A broker that stopped reading takes
    // none of it (the socket stays full until the keep-alive runs out), and while the
    // broker is away the thread sleeps before its next reconnect or waits in it: then
    // the thread is cancelled, and the broker sends the will ("offline") when it sees
    // the connection go.
    mosquitto_disconnect(d.mosq);
    bool ended = false;
    if (connected) {
        std::unique_lock<std::mutex> guard(d.lock);
        ended = d.changed.wait_until(guard, deadline, [&] { return d.disconnected; });
    }
    mosquitto_loop_stop(d.mosq, !ended);
    d.threaded = false;
    return ended || !connected;
}

std::unique_ptr<MqttLink> MqttLink::connect(const MqttSettings &s, int timeout_ms,
                                            const std::function<bool()> &stop_requested, std::string *error) {
    auto impl = std::make_unique<Impl>();
    Impl &d = *impl;
    d.version = s.version;
    const std::string where = "MQTT broker " + s.host + ":" + std::to_string(s.port);
    d.mosq = mosquitto_new(s.client_id.c_str(), true, &d);
    if (!d.mosq) {
        *error = "cannot create an MQTT client: out of memory";
        return nullptr;
    }
    std::unique_ptr<MqttLink> link(new MqttLink(std::move(impl)));
    if (!d.set_up(s, error) || !d.start_connection(s, where, error) ||
        !d.await_acceptance(where, timeout_ms, stop_requested, error)) {
        return nullptr;
    }
    d.log.clear();
    const int rc = mosquitto_loop_start(d.mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = std::string("cannot start the MQTT client's thread: ") + mosquitto_strerror(rc);
        return nullptr;
    }
    d.threaded = true;
    return link;
}

// Returns true once libmosquitto has taken the message, not when the broker has it. error may be
// null.
bool MqttLink::publish(const Message &m, std::string *error) {
    Impl &d = *impl_;
    {
        std::lock_guard<std::mutex> guard(d.lock);
        if (!d.connected) {
            if (error) *error = "not connected to the broker";
            return false;
        }
        if (d.outstanding >= kMaxOutstanding) {
            if (error) *error = "too many messages wait for the broker";
            return false;
        }
        ++d.outstanding;  // before the call: the thread may see the message written first
    }
    const int rc = mosquitto_publish(d.mosq, nullptr, m.topic.c_str(), int(m.payload.size()), m.payload.data(),
                                     m.qos, m.retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> guard(d.lock);
        // A new connection may have reset the count to 0 since it was raised, hence the test.
        if (d.outstanding) --d.outstanding;
        if (error) *error = std::string("cannot publish ") + m.topic + ": " + mosquitto_strerror(rc);
        return false;
    }
    return true;
}

bool MqttLink::connected() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->connected;
}

unsigned MqttLink::connections() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->connections;
}

size_t MqttLink::outstanding() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->outstanding;
}

// Hands over the lines and leaves the list empty, so each line is returned once and there is room
// for new ones.
std::vector<std::string> MqttLink::take_log() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    std::vector<std::string> out;
    out.swap(impl_->log);
    return out;
}

void MqttLink::close(const Message &last, int timeout_ms) {
    Impl &d = *impl_;
    if (!d.threaded) return;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeout_ms);
    // Two thirds of the time for the acknowledgement, the rest for the DISCONNECT.
    const auto acknowledged_by = start + std::chrono::milliseconds(timeout_ms * 2 / 3);
    int mid = -1;
    bool sent = false;
    {
        std::unique_lock<std::mutex> guard(d.lock);
        if (d.connected) {
            // Hold the lock over the call, so that the acknowledgement cannot come before close_mid is set.
            sent = mosquitto_publish(d.mosq, &mid, last.topic.c_str(), int(last.payload.size()), last.payload.data(),
                                     last.qos, last.retain) == MOSQ_ERR_SUCCESS;
            if (sent) {
                d.close_mid = mid;
                d.changed.wait_until(guard, acknowledged_by, [&] { return d.close_acknowledged; });
            }
        }
    }
    if (!stop_thread(deadline)) {
        std::lock_guard<std::mutex> guard(d.lock);
        d.say("the broker did not take the last messages within " + std::to_string(timeout_ms) +
              " ms: connection dropped; its last will says offline");
    }
}

}  // namespace gateway
