// tesk-gateway: the CANopen nodes of one CAN bus on an MQTT broker, without a display.
// See gateway_options.h for the command line, publisher.h for what is published and
// mqtt_link.h for the broker's side.
#include <glib-unix.h>
#include <glib.h>
#include <mosquitto.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/ferro/ferro.h"
#include "platform/ferro/replay.h"
#include "platform/ferro/socketcand.h"
#include "platform/gateway/gateway_options.h"
#include "platform/gateway/mqtt_link.h"
#include "platform/gateway/publisher.h"
#include "platform/monitor/csv_recorder.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/eds_location.h"
#include "platform/monitor/node_scan.h"

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr unsigned kScanStepMs = 10;
// Messages handed to the broker's link in one poll at most.
constexpr size_t kPollBudget = 500;

GMainLoop *g_loop = nullptr;

gboolean on_signal(gpointer) {
    if (g_loop) g_main_loop_quit(g_loop);
    return G_SOURCE_CONTINUE;
}

void say(const std::string &line) {
    std::fprintf(stderr, "tesk-gateway: %s\n", line.c_str());
    std::fflush(stderr);
}

int fail(const std::string &line) {
    say(line);
    return 2;
}

struct Bus {
    std::unique_ptr<ferro::Channel> channel;
    ferro::SocketcandChannel *socketcand = nullptr;
    ferro::ReplayChannel *replay = nullptr;
};

bool open_bus(const std::string &bus, Bus *out, std::string *error) {
    if (bus.compare(0, 10, "socketcan:") == 0) {
        out->channel = ferro::open_socketcan(bus.substr(10), error);
    } else if (bus.compare(0, 11, "socketcand:") == 0) {
        ferro::SocketcandAddress address;
        if (!ferro::parse_socketcand_address(bus.substr(11), &address, error)) {
            *error = "invalid --bus '" + bus + "': " + *error;
            return false;
        }
        auto channel = ferro::open_socketcand(address, error);
        out->socketcand = channel.get();
        out->channel = std::move(channel);
    } else {
        ferro::ReplaySource source;
        if (!ferro::parse_replay_source(bus.substr(7), &source, error)) {
            *error = "invalid --bus '" + bus + "': " + *error;
            return false;
        }
        auto channel = ferro::open_replay(source, error);
        out->replay = channel.get();
        out->channel = std::move(channel);
    }
    return out->channel != nullptr;
}

std::string default_client_id() {
    char host[64] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::snprintf(host, sizeof host, "host");
    std::string id = std::string("tesk-gateway-") + host + "-" + std::to_string(getpid());
    for (char &c : id) {
        if (c == '/' || c == '+' || c == '#' || c == ' ') c = '-';
    }
    return id.substr(0, 64);
}

// Everything the main loop's poll works on.
struct Run {
    gateway::Publisher *publisher = nullptr;
    gateway::MqttLink *link = nullptr;
    Bus *bus = nullptr;
    monitor::CsvRecorder *recorder = nullptr;
    gateway::Message online;
    unsigned connections = 0;
    bool bus_up = true;
    bool replay_ended = false;
    uint64_t dropped_reported = 0;
    uint64_t frames = 0;     // received from the bus
    uint64_t published = 0;  // handed to the broker's link
    std::string publish_error;
    std::vector<gateway::Message> out;
};

// The node scan of --scan: its requests go out on the bus, the answers come back in
// the batches, and the publisher takes the identities from them as from any master's.
struct Scan {
    monitor::NodeScan scan;
    ferro::Channel *channel = nullptr;
    guint timer = 0;
    std::string send_error;
};

gboolean on_scan_step(gpointer data) {
    Scan &s = *static_cast<Scan *>(data);
    s.scan.step(g_get_real_time(), false, 0, [&](const can_frame &f) {
        std::string why;
        if (s.channel->send(f, &why)) return true;
        if (why != s.send_error) say("scan: " + why);
        s.send_error = why;
        return false;  // tried again at the next step
    });
    if (s.scan.running()) return G_SOURCE_CONTINUE;
    say("scan: " + std::to_string(s.scan.answered()) + " of 127 node-ids answer SDO");
    s.timer = 0;
    return G_SOURCE_REMOVE;
}

gboolean on_poll(gpointer data) {
    Run &r = *static_cast<Run *>(data);
    const int64_t now = g_get_real_time();
    for (const std::string &line : r.link->take_log()) say(line);
    if (r.bus->socketcand && r.bus->socketcand->connected() != r.bus_up) {
        r.bus_up = !r.bus_up;
        if (r.bus_up) {
            r.publisher->on_bus_state("up", "connected again", now);
            say("bus " + r.bus->channel->name() + " connected again");
        }
    }
    if (r.bus->replay && !r.replay_ended && r.bus->replay->finished()) {
        r.replay_ended = true;
        r.publisher->on_bus_state("ended", r.bus->replay->progress_text(), now);
    }
    const bool connected = r.link->connected();
    const unsigned connections = r.link->connections();
    if (connected && connections != r.connections) {
        // A new session with a broker that may have lost every retained message.
        r.connections = connections;
        r.publisher->mark_all_retained();
        r.link->publish(r.online, nullptr);
    }
    size_t budget = 0;
    if (connected) {
        const size_t waiting = r.link->outstanding();
        budget = waiting < gateway::MqttLink::kMaxOutstanding ? gateway::MqttLink::kMaxOutstanding - waiting : 0;
        if (budget > kPollBudget) budget = kPollBudget;
    }
    r.out.clear();
    r.publisher->poll(now, budget, &r.out);
    for (const gateway::Message &m : r.out) {
        std::string why;
        if (r.link->publish(m, &why)) ++r.published;
        else if (why != r.publish_error) say(why);
        r.publish_error = why;
    }
    if (r.publisher->events_dropped() != r.dropped_reported) {
        say(std::to_string(r.publisher->events_dropped() - r.dropped_reported) +
            " emergencies dropped while the broker could not take them");
        r.dropped_reported = r.publisher->events_dropped();
    }
    if (r.recorder) {
        r.recorder->poll(now);
        const std::string error = r.recorder->take_error();
        if (!error.empty()) say(error);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv) {
    g_set_prgname("tesk-gateway");
    std::vector<std::string> args(argv + 1, argv + argc);
    gateway::GatewayParse parsed = gateway::parse_gateway_command_line(args);
    if (!parsed.ok) {
        std::fprintf(stderr, "tesk-gateway: %s (try 'tesk-gateway --help')\n", parsed.error.c_str());
        return 2;
    }
    const gateway::GatewayOptions &o = parsed.options;
    if (o.help) {
        std::fputs(gateway::gateway_usage_text().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::fputs(gateway::gateway_version_text().c_str(), stdout);
        return 0;
    }

    // The signals first: a SIGTERM while the broker is being reached ends the run too.
    g_loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);

    std::string error;
    monitor::Eds eds;
    const std::string eds_path = o.eds.empty() ? monitor::default_module_eds_path() : o.eds;
    if (eds_path.empty()) return fail("no EDS found beside the program: give --eds FILE");
    if (!eds.load_file(eds_path, &error)) return fail(error);

    gateway::MqttSettings settings;
    settings.host = o.mqtt_host;
    settings.port = o.port();
    settings.version = o.mqtt_version;
    settings.client_id = o.client_id.empty() ? default_client_id() : o.client_id;
    settings.keepalive_s = o.keepalive_s;
    settings.cafile = o.cafile;
    settings.cert = o.cert;
    settings.key = o.key;
    if (!o.user.empty()) {
        std::string warning;
        if (!gateway::read_password_file(o.password_file, &settings.password, &error, &warning)) return fail(error);
        if (!warning.empty()) say(warning);
        settings.user = o.user;
    }
    const std::string status_topic = o.topic + "/status";
    settings.will = gateway::Message{status_topic, "offline", 1, true};

    std::unique_ptr<monitor::CsvRecorder> recorder;
    if (!o.record.empty()) {
        recorder = std::make_unique<monitor::CsvRecorder>(eds);
        recorder->set_node(o.record_node);
        if (!recorder->open(o.record, &error)) return fail(error);
    }

    Bus bus;
    if (!open_bus(o.bus, &bus, &error)) return fail(error);

    mosquitto_lib_init();
    int status = 0;
    {
        std::unique_ptr<gateway::MqttLink> link = gateway::MqttLink::connect(settings, kConnectTimeoutMs, &error);
        if (!link) {
            mosquitto_lib_cleanup();
            return fail(error);
        }
        gateway::PublisherConfig config;
        config.prefix = o.topic;
        config.rate = o.rate;
        config.heartbeat_timeout_us = int64_t(o.heartbeat_timeout_ms) * 1000;
        config.bus = o.bus;
        gateway::Publisher publisher(&eds, config);
        publisher.on_bus_state("up", "open", g_get_real_time());

        Run run;
        run.publisher = &publisher;
        run.link = link.get();
        run.bus = &bus;
        run.recorder = recorder.get();
        run.online = gateway::Message{status_topic, "online", 1, true};

        Scan scan;
        scan.channel = bus.channel.get();
        bus.channel->start(
            [&](std::vector<can_frame> &batch) {
                const int64_t now = g_get_real_time();
                run.frames += batch.size();
                for (const can_frame &f : batch) {
                    if (scan.scan.running()) scan.scan.observe(f, now);
                    publisher.on_frame(f, now);
                    if (recorder) recorder->record(f, monitor::Direction::received, now);
                }
            },
            [&](const std::string &message) {
                say(message);
                const bool down = bus.socketcand && !bus.socketcand->connected();
                if (down) run.bus_up = false;
                publisher.on_bus_state(down ? "down" : "error", message, g_get_real_time());
            });
        std::printf("tesk-gateway: %s to %s:%u, topics %s/...\n", o.bus.c_str(), o.mqtt_host.c_str(),
                    unsigned(settings.port), o.topic.c_str());
        std::fflush(stdout);

        const guint poll = g_timeout_add(gateway::poll_interval_ms(o.rate), on_poll, &run);
        if (o.scan) {
            scan.scan.start(g_get_real_time());
            scan.timer = g_timeout_add(kScanStepMs, on_scan_step, &scan);
        }
        g_main_loop_run(g_loop);
        g_source_remove(poll);
        if (scan.timer != 0) g_source_remove(scan.timer);
        bus.channel->stop();
        on_poll(&run);  // what is due goes out before the status says offline
        link->close(gateway::Message{status_topic, "offline", 1, true}, 2000);
        for (const std::string &line : link->take_log()) say(line);
        std::printf("tesk-gateway: %llu frames received, %llu messages published\n",
                    static_cast<unsigned long long>(run.frames), static_cast<unsigned long long>(run.published));
        std::fflush(stdout);
        if (recorder && !recorder->close()) {
            const std::string why = recorder->take_error();
            if (!why.empty()) say(why);
            status = 1;
        }
    }
    mosquitto_lib_cleanup();
    g_main_loop_unref(g_loop);
    return status;
}
