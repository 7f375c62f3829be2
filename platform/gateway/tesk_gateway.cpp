// tesk-gateway: the CANopen nodes of one CAN bus on an MQTT broker, without a display.
// See gateway_options.h for the command line, publisher.h for what is published and
// mqtt_run.h for the broker's side, which lorvex --mqtt shares.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "base/command_line.h"
#include "platform/ferro/ferro.h"
#include "platform/ferro/replay.h"
#include "platform/ferro/socketcand.h"
#include "platform/gateway/gateway_options.h"
#include "platform/gateway/mqtt_run.h"
#include "platform/monitor/csv_recorder.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/eds_location.h"
#include "platform/monitor/node_scan.h"

namespace {

constexpr unsigned kScanStepMs = 10;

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

// Everything the main loop's poll works on besides the broker's run.
struct Run {
    gateway::MqttRun *mqtt = nullptr;
    Bus *bus = nullptr;
    monitor::CsvRecorder *recorder = nullptr;
    bool bus_up = true;
    bool replay_ended = false;
    std::vector<std::string> lines;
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
    if (r.bus->socketcand && r.bus->socketcand->connected() != r.bus_up) {
        r.bus_up = !r.bus_up;
        if (r.bus_up) {
            r.mqtt->on_bus_state("up", "connected again", now);
            say("bus " + r.bus->channel->name() + " connected again");
        }
    }
    if (r.bus->replay && !r.replay_ended && r.bus->replay->finished()) {
        r.replay_ended = true;
        r.mqtt->on_bus_state("ended", r.bus->replay->progress_text(), now);
    }
    r.lines.clear();
    r.mqtt->poll(now, &r.lines);
    for (const std::string &line : r.lines) say(line);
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
    if (!parsed.ok) return command_line::refuse("tesk-gateway", command_line::HelpHint::same_line, parsed.error);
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

    // The files the MQTT options name are looked at before any other is opened: one
    // that will not do ends the start before the recording is created.
    std::string error = gateway::check_mqtt_files(o);
    if (!error.empty()) return fail(error);
    monitor::Eds eds;
    const std::string eds_path = o.eds.empty() ? monitor::default_module_eds_path() : o.eds;
    if (eds_path.empty()) return fail("no EDS found beside the program: give --eds FILE");
    if (!eds.load_file(eds_path, &error)) return fail(error);

    std::unique_ptr<monitor::CsvRecorder> recorder;
    if (!o.record.empty()) {
        recorder = std::make_unique<monitor::CsvRecorder>(eds);
        recorder->set_node(o.record_node);
        if (!recorder->open(o.record, &error)) return fail(error);
    }

    Bus bus;
    if (!open_bus(o.bus, &bus, &error)) return fail(error);

    int status = 0;
    std::vector<std::string> notes;
    std::unique_ptr<gateway::MqttRun> mqtt = gateway::MqttRun::start(o, &eds, "tesk-gateway", o.bus, &error, &notes);
    for (const std::string &line : notes) say(line);
    if (!mqtt) return fail(error);

    Run run;
    run.mqtt = mqtt.get();
    run.bus = &bus;
    run.recorder = recorder.get();

    Scan scan;
    scan.channel = bus.channel.get();
    bus.channel->start(
        [&](std::vector<can_frame> &batch) {
            const int64_t now = g_get_real_time();
            for (const can_frame &f : batch) {
                if (scan.scan.running()) scan.scan.observe(f, now);
                mqtt->on_frame(f, now);
                if (recorder) recorder->record(f, monitor::Direction::received, now);
            }
        },
        [&](const std::string &message) {
            say(message);
            const bool down = bus.socketcand && !bus.socketcand->connected();
            if (down) run.bus_up = false;
            mqtt->on_bus_state(down ? "down" : "error", message, g_get_real_time());
        });
    std::printf("tesk-gateway: %s to %s\n", o.bus.c_str(), mqtt->where().c_str());
    std::fflush(stdout);

    const guint poll = g_timeout_add(mqtt->poll_interval_ms(), on_poll, &run);
    if (o.scan) {
        scan.scan.start(g_get_real_time());
        scan.timer = g_timeout_add(kScanStepMs, on_scan_step, &scan);
    }
    g_main_loop_run(g_loop);
    g_source_remove(poll);
    if (scan.timer != 0) g_source_remove(scan.timer);
    bus.channel->stop();
    on_poll(&run);
    run.lines.clear();
    mqtt->close(&run.lines);  // what is due goes out before the status says offline
    for (const std::string &line : run.lines) say(line);
    std::printf("tesk-gateway: %llu frames received, %llu messages published\n",
                static_cast<unsigned long long>(mqtt->frames()), static_cast<unsigned long long>(mqtt->published()));
    std::fflush(stdout);
    if (recorder && !recorder->close()) {
        const std::string why = recorder->take_error();
        if (!why.empty()) say(why);
        status = 1;
    }
    mqtt.reset();
    g_main_loop_unref(g_loop);
    return status;
}
