// tesk-sim: the simulated HV module as a program of its own, on a socketcand bus it
// serves (--listen) or on a bus that ferro opens (--bus). See sim_options.h.
#include <glib-unix.h>
#include <glib.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>

#include "base/command_line.h"
#include "platform/ferro/ferro.h"
#include "platform/ferro/open_bus.h"
#include "sim/program/beacon.h"
#include "sim/program/loop_poll.h"
#include "sim/program/module_driver.h"
#include "sim/program/sim_options.h"
#include "sim/program/socketcand_server.h"

namespace {

// Global because on_signal is registered with no user data; main sets it before installing the
// handlers.
GMainLoop *g_loop = nullptr;

gboolean on_signal(gint fd, GIOCondition, gpointer) {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    if (g_loop) g_main_loop_quit(g_loop);
    return G_SOURCE_CONTINUE;
}

// SIGINT and SIGTERM end the loop through a signalfd in the loop's own wait. GLib's
// signal sources would start a second thread, and with two threads every system call
// on a descriptor pays for the shared descriptor table.
int watch_signals(std::string *error) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        *error = std::string("cannot block SIGINT and SIGTERM: ") + std::strerror(errno);
        return -1;
    }
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot watch SIGINT and SIGTERM: ") + std::strerror(errno);
        return -1;
    }
    g_unix_fd_add(fd, G_IO_IN, on_signal, nullptr);
    return fd;
}

void say(const std::string &line) {
    std::fprintf(stderr, "tesk-sim: %s\n", line.c_str());
    std::fflush(stderr);
}

// What one run holds: the bus it serves or joins and the crate on it.
struct Sim {
    explicit Sim(const sim::ProgramOptions &options) : o(options) {}
    const sim::ProgramOptions &o;
    std::unique_ptr<sim::SocketcandServer> server;  // --listen
    std::unique_ptr<sim::BeaconSender> beacon;      // --listen without --no-beacon
    std::unique_ptr<ferro::Channel> channel;        // --bus
    std::string last_send_error;
    std::unique_ptr<sim::ModuleDriver> driver;
};

// The crate: one module per node-id, all on the one bus, driven by one clock; the
// serial numbers count up from the first.
void make_crate(Sim &s, const sim::ModuleDriver::Output &output) {
    const sim::ProgramOptions &o = s.o;
    s.driver = std::make_unique<sim::ModuleDriver>(output);
    for (size_t i = 0; i < o.nodes.size(); ++i) {
        sim::ModuleConfig config = o.module;
        config.node_id = o.nodes[i];
        config.serial = o.module.serial + static_cast<uint32_t>(i);
        s.driver->add(config, sim::faults_of(o, o.nodes[i]));
    }
}

// "node 5" or "nodes 1,2,3", for the first line.
std::string node_text(const std::vector<uint8_t> &nodes) {
    std::string text = nodes.size() == 1 ? "node " : "nodes ";
    for (size_t i = 0; i < nodes.size(); ++i) text += (i ? "," : "") + std::to_string(nodes[i]);
    return text;
}

// The beacon that announces the served bus; the bus is served without it when it
// cannot be sent.
void start_beacon(Sim &s) {
    const sim::ProgramOptions &o = s.o;
    sim::BeaconConfig config;
    config.host = o.listen_host;
    config.port = s.server->port();
    config.bus = o.bus_name;
    // The address it listens on, as bound (numeric): a name such as "localhost"
    // given to --listen is loopback too.
    config.remote = o.allow_remote && !sim::is_loopback_address(s.server->host());
    config.beacon_port = o.beacon_port;
    std::string error;
    s.beacon = sim::BeaconSender::start(config, say, &error);
    if (!s.beacon) say(error + "; the bus is served without it");
}

// --listen: the crate on a socketcand bus it serves. False with the line in *error
// when it cannot listen.
bool serve_bus(Sim &s, std::string *error) {
    const sim::ProgramOptions &o = s.o;
    sim::ServerLimits limits;
    limits.max_clients = o.max_clients;
    s.server = sim::SocketcandServer::listen(o.listen_host, o.listen_port, o.allow_remote, o.bus_name, error, limits);
    if (!s.server) {
        if (!o.allow_remote && error->find("not a loopback address") != std::string::npos) {
            *error += ": add --allow-remote to serve the bus to other machines";
        }
        return false;
    }
    // The loop watches only the server's descriptors and the signals' from here on,
    // and the server forgets each one it closes (see loop_poll.h). With --bus, ferro's
    // channel opens and closes its own, so that loop keeps GLib's poll.
    std::string why;
    if (!sim::use_epoll_in_main_loop(&why)) say(why + "; waiting in poll");
    make_crate(s, [&s](const std::vector<can_frame> &frames) { s.server->broadcast(frames); });
    s.server->set_frame_sink([&s](const can_frame &f) { s.driver->receive(f); });
    s.server->set_log(say);
    // The modules' source first: at a wake-up they share, the module's frames go out
    // before the beacon that rides along.
    s.driver->start();
    if (o.beacon) start_beacon(s);
    std::printf("tesk-sim: %s on socketcand bus %s at %s\n", node_text(o.nodes).c_str(), o.bus_name.c_str(),
                s.server->address().c_str());
    return true;
}

// --bus: the crate on a bus that ferro opens. False with the line in *error when the
// bus cannot be opened.
bool join_bus(Sim &s, std::string *error) {
    ferro::BusChannel bus;
    if (!ferro::open_bus(s.o.bus, &bus, error)) return false;
    s.channel = std::move(bus.channel);
    make_crate(s, [&s](const std::vector<can_frame> &frames) {
        for (const can_frame &f : frames) {
            std::string why;
            if (!s.channel->send(f, &why) && why != s.last_send_error) say(why);
            s.last_send_error = why;
        }
    });
    s.channel->start(
        [&s](std::vector<can_frame> &batch) {
            for (const can_frame &f : batch) s.driver->receive(f);
        },
        [](const std::string &message) { say(message); });
    s.driver->start();
    std::printf("tesk-sim: %s on %s\n", node_text(s.o.nodes).c_str(), s.o.bus.c_str());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    g_set_prgname("tesk-sim");
    std::vector<std::string> args(argv + 1, argv + argc);
    sim::ProgramParse parsed = sim::parse_program_command_line(args);
    if (!parsed.ok) return command_line::refuse("tesk-sim", command_line::HelpHint::same_line, parsed.error);
    const sim::ProgramOptions &o = parsed.options;
    if (o.help) {
        std::fputs(sim::program_usage_text().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::fputs(sim::program_version_text().c_str(), stdout);
        return 0;
    }

    g_loop = g_main_loop_new(nullptr, FALSE);
    std::string error;
    const int signal_fd = watch_signals(&error);
    if (signal_fd < 0) {
        std::fprintf(stderr, "tesk-sim: %s\n", error.c_str());
        return 2;
    }
    Sim s(o);
    const bool started = o.mode == sim::ProgramOptions::Mode::listen ? serve_bus(s, &error) : join_bus(s, &error);
    if (!started) {
        std::fprintf(stderr, "tesk-sim: %s\n", error.c_str());
        return 2;
    }
    std::fflush(stdout);

    g_main_loop_run(g_loop);
    if (s.channel) s.channel->stop();
    s.driver.reset();
    s.beacon.reset();
    s.server.reset();
    s.channel.reset();
    g_main_loop_unref(g_loop);
    sim::forget_polled_descriptor(signal_fd);
    ::close(signal_fd);
    return 0;
}
