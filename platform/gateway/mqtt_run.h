// The run of a bus on an MQTT broker, shared by tesk-gateway and lorvex: the
// publisher (publisher.h) and the broker's link (mqtt_link.h) together. The program
// feeds it every frame of the bus and polls it from its main loop every
// poll_interval_ms(); nothing here blocks but start() (the broker's acceptance, up to
// kConnectTimeoutMs, or until the program is asked to stop) and close() (the "offline"
// status, up to kCloseTimeoutMs).
//
//   auto run = gateway::MqttRun::start(options, &eds, "lorvex", "sim0", stop, &error, &notes);
//   run->on_frame(frame, now_us);                 // each frame, both directions
//   run->poll(g_get_real_time(), &lines);          // from a timer of the main loop
//   run->close(&lines);                            // at the end
//
// The broker going away later is a line from poll(); the link reconnects with
// back-off and the latest states go out again on its return.
#ifndef TESK_PLATFORM_GATEWAY_MQTT_RUN_H
#define TESK_PLATFORM_GATEWAY_MQTT_RUN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/can_frame.h"
#include "platform/gateway/mqtt_link.h"
#include "platform/gateway/mqtt_options.h"
#include "platform/gateway/publisher.h"
#include "platform/monitor/eds.h"

namespace gateway {

class MqttRun {
public:
    static constexpr int kConnectTimeoutMs = 5000;
    // The whole of close(): a SIGTERM ends the program within a second, also when the
    // broker stopped reading.
    static constexpr int kCloseTimeoutMs = 600;
    // Messages handed to the broker's link in one poll at most.
    static constexpr size_t kPollBudget = 500;

    // Reads the password file, connects to the broker of `options` (checked with
    // check_mqtt_options, its files with check_mqtt_files before libmosquitto opens
    // them) as PROGRAM-HOSTNAME-PID unless a client id was given, and
    // publishes the status "online" with the last will "offline" on PREFIX/status.
    // `bus` names the bus in PREFIX/bus. The EDS (may be nullptr: no values) must
    // outlive the run. Null with one line in *error; warnings (a password file others
    // can read) go to *notes. stop_requested (may be empty) is asked about every 100 ms
    // while the broker is being reached (a SIGTERM came): once it says yes, the start
    // ends at once, null with *error empty.
    static std::unique_ptr<MqttRun> start(const MqttOptions &options, const monitor::Eds *eds,
                                          const std::string &program, const std::string &bus,
                                          const std::function<bool()> &stop_requested, std::string *error,
                                          std::vector<std::string> *notes);
    ~MqttRun();  // close() if not done, without its lines
    MqttRun(const MqttRun &) = delete;
    MqttRun &operator=(const MqttRun &) = delete;

    // A frame of the bus, received or sent, at time_us (microseconds since the epoch).
    void on_frame(const can_frame &frame, int64_t time_us);
    // The bus is "up", "down", in "error" or "ended" (a replay), with a text.
    void on_bus_state(const std::string &state, const std::string &text, int64_t time_us);

    // Publishes what is due at now_us, as much as the link takes; what there is to
    // say (the broker lost or back, a refused publish, emergencies dropped while the
    // broker was away) is appended to *lines, one line each.
    void poll(int64_t now_us, std::vector<std::string> *lines);
    // A last poll, the status "offline", and the connection closed. Once.
    void close(std::vector<std::string> *lines);

    // How often poll() should run, from --rate.
    unsigned poll_interval_ms() const { return poll_interval_; }
    bool connected() const;
    uint64_t frames() const { return frames_; }
    uint64_t published() const { return published_; }
    const std::string &where() const { return where_; }  // "HOST:PORT, topics PREFIX/..."

private:
    MqttRun(const monitor::Eds *eds, const PublisherConfig &config);

    Publisher publisher_;
    std::unique_ptr<MqttLink> link_;
    Message online_, offline_;
    unsigned poll_interval_ = 50;
    unsigned connections_ = 0;
    uint64_t dropped_reported_ = 0;
    uint64_t frames_ = 0;
    uint64_t published_ = 0;
    std::string publish_error_;
    std::string where_;
    std::vector<Message> out_;
    bool closed_ = false;
};

// PROGRAM-HOSTNAME-PID, at most 64 characters, without '/', '+', '#' or blanks.
std::string default_client_id(const std::string &program);

}  // namespace gateway

#endif
