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
#include "platform/ferro/open_bus.h"
#include "platform/ferro/replay.h"
#include "platform/ferro/socketcand.h"
#include "platform/gateway/gateway_options.h"
#include "platform/gateway/mqtt_run.h"
#include "platform/monitor/csv_recorder.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/eds_location.h"
#include "platform/monitor/node_scan.h"

namespace {

// The interval in milliseconds of the timer that drives on_scan_step(), so a scan gets up to 100
// steps a second.
constexpr unsigned kScanStepMs = 10;

GMainLoop *g_loop = nullptr;

// GLib calls this from the main loop, not in signal context, so ordinary calls are allowed here.
// G_SOURCE_CONTINUE keeps the source installed, so a second signal is still caught rather than
// killing the process during shutdown.
gboolean on_signal(gpointer) {
    if (g_loop) g_main_loop_quit(g_loop);
    return G_SOURCE_CONTINUE;
}

// Whether SIGINT or SIGTERM came, for the start, which does not run the main loop: a
// source of each on a context of its own, looked at without blocking. GLib tells every
// source of a signal, so on_signal still ends the main loop afterwards.
class SignalWatch {
public:
    SignalWatch() : context_(g_main_context_new()) {
        for (int signal_number : {SIGINT, SIGTERM}) {
            GSource *source = g_unix_signal_source_new(signal_number);
            g_source_set_callback(source, &SignalWatch::on_seen, &seen_, nullptr);
            g_source_attach(source, context_);
            g_source_unref(source);
        }
    }
    ~SignalWatch() { g_main_context_unref(context_); }  // destroys the sources with it
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    bool seen() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        return seen_;
    }

private:
    static gboolean on_seen(gpointer seen) {
        *static_cast<bool *>(seen) = true;
        return G_SOURCE_CONTINUE;
    }
    GMainContext *context_;
    bool seen_ = false;
};

void say(const std::string &line) {
    std::fprintf(stderr, "tesk-gateway: %s\n", line.c_str());
    std::fflush(stderr);
}

int fail(const std::string &line) {
    say(line);
    return 2;
}

// Everything the main loop's poll works on besides the broker's run.
struct Run {
    gateway::MqttRun *mqtt = nullptr;
    ferro::BusChannel *bus = nullptr;
    monitor::CsvRecorder *recorder = nullptr;
    bool bus_up = true;
    bool replay_ended = false;
    std::vector<std::string> lines;
};

// The node scan of --scan: its requests go out on the bus, the answers come back in
// the batches, and the publisher takes the identities from them as from any master's;
// but not from an answer to 0x1000 that comes after the scan has ended: that node is
// not in the count on stderr (a late answer while the scan runs is counted).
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
        // A refused send is tried again every 10 ms, so the same reason is printed once and not at
        // each step.
        if (why != s.send_error) say("scan: " + why);
        s.send_error = why;
        return false;  // tried again at the next step
    });
    if (s.scan.running()) return G_SOURCE_CONTINUE;
    say("scan: " + std::to_string(s.scan.answered()) + " of 127 node-ids answer SDO");
    // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared first; main() removes
    // the timer at exit only when the id isn't 0.
    s.timer = 0;
    return G_SOURCE_REMOVE;
}

gboolean on_poll(gpointer data) {
    Run &r = *static_cast<Run *>(data);
    const int64_t now = g_get_real_time();
    // Acts on a change only. A loss is published by the message callback in main(), which also
    // clears bus_up; here the flag just follows a loss, and "up" is published when the connection
    // returns.
    if (r.bus->socketcand && r.bus->socketcand->connected() != r.bus_up) {
        r.bus_up = !r.bus_up;
        if (r.bus_up) {
            r.mqtt->on_bus_state("up", "connected again", now);
            say("bus " + r.bus->channel->name() + " connected again");
        }
    }
    // replay_ended makes this happen once. The end of a replay doesn't quit the main loop: the
    // gateway keeps serving the broker until a signal comes.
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

// What one run holds, in the order it is made (and unmade in reverse).
struct Gateway {
    monitor::Eds eds;
    std::unique_ptr<monitor::CsvRecorder> recorder;
    ferro::BusChannel bus;
    std::unique_ptr<gateway::MqttRun> mqtt;
    Run run;
    Scan scan;
};

// The files the MQTT options name, the EDS, the recording, the bus and the broker, in
// that order. The files are looked at before any other is opened: one that will not do
// ends the start before the recording is created. False with the line in *error, or
// with *error empty when a signal ended the wait for the broker.
bool open_gateway(const gateway::GatewayOptions &o, SignalWatch *signals, Gateway *g, std::string *error) {
    *error = gateway::check_mqtt_files(o);
    if (!error->empty()) return false;
    const std::string eds_path = o.eds.empty() ? monitor::default_module_eds_path() : o.eds;
    if (eds_path.empty()) {
        *error = "no EDS found beside the program: give --eds FILE";
        return false;
    }
    if (!g->eds.load_file(eds_path, error)) return false;
    if (!o.record.empty()) {
        g->recorder = std::make_unique<monitor::CsvRecorder>(g->eds);
        g->recorder->set_node(o.record_node);
        if (!g->recorder->open(o.record, error)) return false;
    }
    if (!ferro::open_bus(o.bus, &g->bus, error)) return false;
    std::vector<std::string> notes;
    g->mqtt = gateway::MqttRun::start(
        o, &g->eds, "tesk-gateway", o.bus, [signals] { return signals->seen(); }, error, &notes);
    for (const std::string &line : notes) say(line);
    if (!g->mqtt) return false;
    g->run.mqtt = g->mqtt.get();
    g->run.bus = &g->bus;
    g->run.recorder = g->recorder.get();
    g->scan.channel = g->bus.channel.get();
    return true;
}

// From here on every frame of the bus goes to the scan, the broker's run and the
// recording, and every problem of the bus to the broker as the bus's state.
void start_bus(Gateway &g) {
    g.bus.channel->start(
        [&g](std::vector<can_frame> &batch) {
            const int64_t now = g_get_real_time();
            for (const can_frame &f : batch) {
                // An answer to the scan that came after it had ended and counted its
                // nodes: the node is not among them, so it gets no identity from it.
                const bool unasked = g.scan.scan.observe(f, now);
                if (!unasked) g.mqtt->on_frame(f, now);
                if (g.recorder) g.recorder->record(f, monitor::Direction::received, now);
            }
        },
        [&g](const std::string &message) {
            say(message);
            const bool down = g.bus.socketcand && !g.bus.socketcand->connected();
            if (down) g.run.bus_up = false;
            g.mqtt->on_bus_state(down ? "down" : "error", message, g_get_real_time());
        });
}

// The poll and the scan's steps as timers of the main loop, until a signal ends it.
void run_loop(const gateway::GatewayOptions &o, Gateway &g) {
    const guint poll = g_timeout_add(g.mqtt->poll_interval_ms(), on_poll, &g.run);
    if (o.scan) {
        g.scan.scan.start(g_get_real_time());
        g.scan.timer = g_timeout_add(kScanStepMs, on_scan_step, &g.scan);
    }
    g_main_loop_run(g_loop);
    g_source_remove(poll);
    if (g.scan.timer != 0) g_source_remove(g.scan.timer);
}

// The bus stopped, a last poll, the broker's run closed and the recording too; the
// exit status: 1 when the recording is incomplete.
int finish(Gateway &g) {
    g.bus.channel->stop();
    on_poll(&g.run);
    g.run.lines.clear();
    g.mqtt->close(&g.run.lines);  // what is due goes out before the status says offline
    for (const std::string &line : g.run.lines) say(line);
    std::printf("tesk-gateway: %llu frames received, %llu messages published\n",
                static_cast<unsigned long long>(g.mqtt->frames()),
                static_cast<unsigned long long>(g.mqtt->published()));
    std::fflush(stdout);
    int status = 0;
    if (g.recorder && !g.recorder->close()) {
        const std::string why = g.recorder->take_error();
        if (!why.empty()) say(why);
        status = 1;
    }
    g.mqtt.reset();
    return status;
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

    // The signals first: one while the broker is being reached ends the start (SignalWatch),
    // one later the main loop.
    g_loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    SignalWatch signals;

    Gateway g;
    std::string error;
    if (!open_gateway(o, &signals, &g, &error)) {
        if (error.empty()) return 0;  // a signal while the broker was being reached
        return fail(error);
    }
    start_bus(g);
    std::printf("tesk-gateway: %s to %s\n", o.bus.c_str(), g.mqtt->where().c_str());
    std::fflush(stdout);
    run_loop(o, g);
    const int status = finish(g);
    g_main_loop_unref(g_loop);
    return status;
}
