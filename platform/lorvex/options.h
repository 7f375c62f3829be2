// Command line of the stand-in host:
//   lorvex [--plugin PATH] [--bus sim[:NODE] | socketcan:IFACE | none] [--session FILE]
//          [--trace FILE] [--record FILE.csv] [--eds FILE] [--no-bus-view]
//          [--screenshot FILE] [--click TEXT]... [--wait SECONDS] [--help]
// Each option also takes the form --name=VALUE.
#ifndef TESK_PLATFORM_LORVEX_OPTIONS_H
#define TESK_PLATFORM_LORVEX_OPTIONS_H

#include <string>
#include <vector>

#include "sim/hv_module.h"

namespace lorvex {

enum class BusKind { sim, socketcan, none };

struct Options {
    std::string plugin_path;   // empty: default_plugin_path()
    BusKind bus = BusKind::sim;
    int sim_node = 1;          // node-id of the simulated module, 1 to 127
    sim::ModuleConfig sim_module;  // the simulated module's identity and limits (node_id: sim_node)
    std::string interface;     // SocketCAN interface name
    std::string session_path;  // empty: default_session_path()
    std::string trace_path;    // empty: no trace
    std::string screenshot_path;
    std::vector<std::string> clicks;  // button labels, clicked in order after start
    double wait_seconds = 1.0;        // before the screenshot
    std::string record_path;   // --record FILE.csv: the selected node's PDO values; empty: none
    std::string eds_path;      // --eds FILE: the module's EDS; empty: the one installed
    bool show_panes = true;    // --no-bus-view: start with the bus view, nodes and plot hidden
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

// libtesk_engineering.so in the directory of the running executable (/proc/self/exe),
// or, when it is not there, in ../lib/tesk-engineering/ from it (an install; the
// library directory as the install rules name it, e.g. lib/x86_64-linux-gnu).
std::string default_plugin_path();

}  // namespace lorvex

#endif
