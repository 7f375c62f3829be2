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
#include "platform/ferro/socketcand.h"
#include "sim/program/beacon.h"
#include "sim/program/loop_poll.h"
#include "sim/program/module_driver.h"
#include "sim/program/sim_options.h"
#include "sim/program/socketcand_server.h"

namespace {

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

std::unique_ptr<ferro::Channel> open_bus(const std::string &bus, std::string *error) {
    if (bus.compare(0, 10, "socketcan:") == 0) return ferro::open_socketcan(bus.substr(10), error);
    ferro::SocketcandAddress address;
    if (!ferro::parse_socketcand_address(bus.substr(11), &address, error)) {
        *error = "invalid --bus '" + bus + "': " + *error;
        return nullptr;
    }
    return ferro::open_socketcand(address, error);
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
    std::unique_ptr<sim::SocketcandServer> server;
    std::unique_ptr<sim::BeaconSender> beacon;
    std::unique_ptr<ferro::Channel> channel;
    std::string last_send_error;
    // The crate: one module per node-id, all on the one bus, driven by one clock.
    std::unique_ptr<sim::ModuleDriver> driver;
    const auto make_driver = [&](const sim::ModuleDriver::Output &output) {
        driver = std::make_unique<sim::ModuleDriver>(output);
        for (size_t i = 0; i < o.nodes.size(); ++i) {
            sim::ModuleConfig config = o.module;
            config.node_id = o.nodes[i];
            config.serial = o.module.serial + static_cast<uint32_t>(i);
            driver->add(config, sim::faults_of(o, o.nodes[i]));
        }
    };
    const auto receive = [&](const can_frame &f) { driver->receive(f); };
    std::string node_text = o.nodes.size() == 1 ? "node " : "nodes ";
    for (size_t i = 0; i < o.nodes.size(); ++i) node_text += (i ? "," : "") + std::to_string(o.nodes[i]);

    if (o.mode == sim::ProgramOptions::Mode::listen) {
        sim::ServerLimits limits;
        limits.max_clients = o.max_clients;
        server = sim::SocketcandServer::listen(o.listen_host, o.listen_port, o.allow_remote, o.bus_name, &error,
                                               limits);
        if (!server) {
            if (!o.allow_remote && error.find("not a loopback address") != std::string::npos) {
                error += ": add --allow-remote to serve the bus to other machines";
            }
            std::fprintf(stderr, "tesk-sim: %s\n", error.c_str());
            return 2;
        }
        // The loop watches only the server's descriptors and the signals' from here on,
        // and the server forgets each one it closes (see loop_poll.h). With --bus, ferro's
        // channel opens and closes its own, so that loop keeps GLib's poll.
        if (!sim::use_epoll_in_main_loop(&error)) say(error + "; waiting in poll");
        make_driver([&](const std::vector<can_frame> &frames) {
            server->broadcast(frames);
        });
        server->set_frame_sink(receive);
        server->set_log(say);
        // The modules' source first: at a wake-up they share, the module's frames go out
        // before the beacon that rides along.
        driver->start();
        if (o.beacon) {
            sim::BeaconConfig config;
            config.host = o.listen_host;
            config.port = server->port();
            config.bus = o.bus_name;
            // The address it listens on, as bound (numeric): a name such as "localhost"
            // given to --listen is loopback too.
            config.remote = o.allow_remote && !sim::is_loopback_address(server->host());
            config.beacon_port = o.beacon_port;
            beacon = sim::BeaconSender::start(config, say, &error);
            if (!beacon) say(error + "; the bus is served without it");
        }
        std::printf("tesk-sim: %s on socketcand bus %s at %s\n", node_text.c_str(), o.bus_name.c_str(),
                    server->address().c_str());
    } else {
        channel = open_bus(o.bus, &error);
        if (!channel) {
            std::fprintf(stderr, "tesk-sim: %s\n", error.c_str());
            return 2;
        }
        make_driver([&](const std::vector<can_frame> &frames) {
            for (const can_frame &f : frames) {
                std::string why;
                if (!channel->send(f, &why) && why != last_send_error) say(why);
                last_send_error = why;
            }
        });
        channel->start(
            [&](std::vector<can_frame> &batch) {
                for (const can_frame &f : batch) receive(f);
            },
            [](const std::string &message) { say(message); });
        driver->start();
        std::printf("tesk-sim: %s on %s\n", node_text.c_str(), o.bus.c_str());
    }
    std::fflush(stdout);

    g_main_loop_run(g_loop);
    if (channel) channel->stop();
    driver.reset();
    beacon.reset();
    server.reset();
    channel.reset();
    g_main_loop_unref(g_loop);
    sim::forget_polled_descriptor(signal_fd);
    ::close(signal_fd);
    return 0;
}
