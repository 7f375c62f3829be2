/*
 * Runs one bus-to-broker session from the program's main loop. MqttRun::start() checks the
 * options, builds the settings and connects; from then on on_frame() and on_bus_state() feed the
 * publisher, and poll() moves what it has due to the link, within a budget. close() sends the last
 * messages and the "offline" status, after which poll() does nothing. Lines for the user are
 * collected in vectors supplied by the caller, which may be null.
 */
#include "platform/gateway/mqtt_run.h"

#include <glib.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>

namespace gateway {

std::string default_client_id(const std::string &program) {
    char host[64] = {};
    // The array starts zeroed and its last byte is never offered to gethostname(), so a truncated
    // name still ends in NUL. A failed or empty name becomes "host".
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::snprintf(host, sizeof host, "host");
    std::string id = program + "-" + host + "-" + std::to_string(getpid());
    for (char &c : id) {
        if (c == '/' || c == '+' || c == '#' || c == ' ' || c == '\t') c = '-';
    }
    // The same limit of 64 characters that --client-id has.
    return id.substr(0, 64);
}

std::unique_ptr<MqttRun> MqttRun::start(const MqttOptions &o, const monitor::Eds *eds, const std::string &program,
                                        const std::string &bus, const std::function<bool()> &stop_requested,
                                        std::string *error, std::vector<std::string> *notes) {
    std::string problem = check_mqtt_options(o, true);
    if (problem.empty()) problem = check_mqtt_files(o);
    if (!problem.empty()) {
        *error = problem;
        return nullptr;
    }
    MqttSettings settings;
    settings.host = o.mqtt_host;
    settings.port = o.port();
    settings.version = o.mqtt_version;
    settings.client_id = o.client_id.empty() ? default_client_id(program) : o.client_id;
    settings.keepalive_s = o.keepalive_s;
    settings.cafile = o.cafile;
    settings.cert = o.cert;
    settings.key = o.key;
    if (!o.user.empty()) {
        std::string warning;
        if (!read_password_file(o.password_file, &settings.password, error, &warning)) return nullptr;
        if (!warning.empty() && notes) notes->push_back(warning);
        settings.user = o.user;
    }
    const std::string status_topic = o.topic + "/status";
    // The will and offline_ are one message, so subscribers see the same "offline" whether the
    // connection is lost or close() ends it.
    settings.will = Message{status_topic, "offline", 1, true};

    PublisherConfig config;
    config.prefix = o.topic;
    config.rate = o.rate;
    config.heartbeat_timeout_us = int64_t(o.heartbeat_timeout_ms) * 1000;
    config.bus = bus;
    // Must come before MqttLink::connect(): the constructor initialises libmosquitto. If
    // connecting fails, the destructor finds no link_ and just undoes that.
    std::unique_ptr<MqttRun> run(new MqttRun(eds, config));
    run->online_ = Message{status_topic, "online", 1, true};
    run->offline_ = settings.will;
    run->poll_interval_ = gateway::poll_interval_ms(o.rate);
    // A colon can only mean IPv6, as the brackets and port were split off in parsing. They are put
    // back for display, e.g. "[::1]:1883, topics lab/crate1/...".
    const bool ipv6 = o.mqtt_host.find(':') != std::string::npos;
    run->where_ = (ipv6 ? "[" + o.mqtt_host + "]" : o.mqtt_host) + ":" + std::to_string(settings.port) +
                  ", topics " + o.topic + "/...";

    run->link_ = MqttLink::connect(settings, kConnectTimeoutMs, stop_requested, error);
    if (!run->link_) return nullptr;
    run->publisher_.on_bus_state("up", "open", g_get_real_time());
    return run;
}

MqttRun::MqttRun(const monitor::Eds *eds, const PublisherConfig &config) : publisher_(eds, config) {
    mosquitto_lib_init();  // counted by libmosquitto: the destructor's cleanup matches it
}

// The link is destroyed by hand because members would otherwise go after this body, when the
// library is already cleaned up.
MqttRun::~MqttRun() {
    if (link_) {
        close(nullptr);
        link_.reset();
    }
    mosquitto_lib_cleanup();
}

void MqttRun::on_frame(const can_frame &frame, int64_t time_us) {
    ++frames_;
    publisher_.on_frame(frame, time_us);
}

void MqttRun::on_bus_state(const std::string &state, const std::string &text, int64_t time_us) {
    publisher_.on_bus_state(state, text, time_us);
}

bool MqttRun::connected() const { return link_ && !closed_ && link_->connected(); }

void MqttRun::poll(int64_t now, std::vector<std::string> *lines) {
    if (!link_ || closed_) return;
    const auto say = [&](const std::string &line) {
        if (lines) lines->push_back(line);
    };
    for (const std::string &line : link_->take_log()) say(line);
    const bool connected = link_->connected();
    const unsigned connections = link_->connections();
    // The count is compared, not just the flag: a connection lost and regained between two polls
    // looks connected both times, yet the broker may have sent the will, so "online" must be
    // repeated.
    if (connected && connections != connections_) {
        // A new session with a broker that may have lost every retained message.
        connections_ = connections;
        publisher_.mark_all_retained();
        link_->publish(online_, nullptr);
    }
    size_t budget = 0;
    if (connected) {
        const size_t waiting = link_->outstanding();
        // With 990 waiting the budget is 10; at 1000 or more it is 0, and the test keeps the
        // unsigned subtraction from wrapping. It is taken after "online" was handed over.
        budget = waiting < MqttLink::kMaxOutstanding ? MqttLink::kMaxOutstanding - waiting : 0;
        if (budget > kPollBudget) budget = kPollBudget;
    }
    out_.clear();
    publisher_.poll(now, budget, &out_);
    for (const Message &m : out_) {
        std::string why;
        if (link_->publish(m, &why)) ++published_;
        else if (why != publish_error_) say(why);
        publish_error_ = why;
    }
    // Only the increase is told: 12 reported and 15 now gives "3 emergencies dropped".
    if (publisher_.events_dropped() != dropped_reported_) {
        say(std::to_string(publisher_.events_dropped() - dropped_reported_) +
            " emergencies dropped while the broker could not take them");
        dropped_reported_ = publisher_.events_dropped();
    }
}

void MqttRun::close(std::vector<std::string> *lines) {
    if (!link_ || closed_) return;
    // Must precede closed_ = true, which makes poll() return at once. The flag also turns a second
    // close(), such as the destructor's, into a no-op.
    poll(g_get_real_time(), lines);  // what is due goes out before the status says offline
    closed_ = true;
    link_->close(offline_, kCloseTimeoutMs);
    // Read once more because closing the link can add a line, and poll() will no longer fetch it.
    for (const std::string &line : link_->take_log()) {
        if (lines) lines->push_back(line);
    }
}

}  // namespace gateway
