// Command line of the stand-in host:
//   lorvex [--plugin PATH] [--bus sim[:NODE] | socketcan:IFACE | socketcand:HOST:PORT/BUS |
//          replay:FILE[,speed=N] | none] [--session FILE]
//          [--trace FILE] [--screenshot FILE] [--click TEXT]... [--wait SECONDS] [--help]
// Each option also takes the form --name=VALUE.
#ifndef TESK_PLATFORM_LORVEX_OPTIONS_H
#define TESK_PLATFORM_LORVEX_OPTIONS_H

#include <string>
#include <vector>

#include "platform/ferro/replay.h"
#include "platform/ferro/socketcand.h"
#include "sim/hv_module.h"

namespace lorvex {

enum class BusKind { sim, socketcan, socketcand, replay, none };

struct Options {
    std::string plugin_path;   // empty: default_plugin_path()
    BusKind bus = BusKind::sim;
    int sim_node = 1;          // node-id of the simulated module, 1 to 127
    sim::ModuleConfig sim_module;  // the simulated module's identity and limits (node_id: sim_node)
    std::string interface;     // SocketCAN interface name
    ferro::SocketcandAddress socketcand;  // for BusKind::socketcand
    ferro::ReplaySpec replay;             // for BusKind::replay
    std::string session_path;  // empty: default_session_path()
    std::string trace_path;    // empty: no trace
    std::string screenshot_path;
    std::vector<std::string> clicks;  // button labels, clicked in order after start
    double wait_seconds = 1.0;        // before the screenshot
    bool help = false;
};

struct ParseResult {
    bool ok = false;
    Options options;
    std::string error;  // one line, without the program name, when !ok
};

ParseResult parse_command_line(const std::vector<std::string> &args);  // args without argv[0]
ParseResult parse_command_line(int argc, char **argv);

std::string usage_text();

// $XDG_CONFIG_HOME/lorvex/session.ini, or ~/.config/lorvex/session.ini when
// XDG_CONFIG_HOME is unset, empty or relative. Read from the environment at each call.
std::string default_session_path();

// libtesk_engineering.so in the directory of the running executable (/proc/self/exe).
std::string default_plugin_path();

}  // namespace lorvex

#endif
