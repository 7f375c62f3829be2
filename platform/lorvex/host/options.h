// Command line of the stand-in host, read with GOptionContext:
//   lorvex [--plugin PATH] [--bus sim[:NODE] | socketcan:IFACE | socketcand:HOST:PORT/BUS |
//          replay:FILE[,speed=N] | none] [--session FILE]
//          [--trace FILE] [--record FILE.csv] [--eds FILE] [--no-bus-view]
//          [--screenshot FILE] [--click TEXT]... [--wait SECONDS]
//          [--mqtt HOST[:PORT] --topic PREFIX [MQTT OPTION]...]
//          [--help | --help-all | --help-gtk | --version] [GTK OPTION]...
// Each option also takes the form --name=VALUE. GTK's own options (--display, ...) are
// read when the GTK group is given (the executable); the help options and --version
// end the parse where they stand, so that what follows them is not looked at. The MQTT
// options are tesk-gateway's own group (platform/gateway/mqtt_options.h).
#ifndef TESK_PLATFORM_LORVEX_HOST_OPTIONS_H
#define TESK_PLATFORM_LORVEX_HOST_OPTIONS_H

#include <string>
#include <vector>

#include "platform/ferro/replay.h"
#include "platform/ferro/socketcand.h"
#include "platform/gateway/mqtt_options.h"
#include "sim/hv_module.h"

namespace lorvex {

enum class BusKind { sim, socketcan, socketcand, replay, none };

struct Options {
    std::string plugin_path;   // empty: default_plugin_path()
    BusKind bus = BusKind::sim;
    bool bus_given = false;    // --bus was on the command line (else the session's bus)
    int sim_node = 1;          // node-id of the simulated module, 1 to 127
    sim::ModuleConfig sim_module;  // the simulated module's identity and limits (node_id: sim_node)
    std::string interface;     // SocketCAN interface name
    ferro::SocketcandAddress socketcand;  // for BusKind::socketcand; host "": the bus announced
    uint16_t beacon_port = 42000;         // --beacon-port: where socketcand beacons are heard
    ferro::ReplaySource replay;             // for BusKind::replay
    std::string session_path;  // empty: default_session_path()
    std::string trace_path;    // empty: no trace
    std::string screenshot_path;
    std::vector<std::string> clicks;  // button labels, clicked in order after start
    double wait_seconds = 1.0;        // before the screenshot
    std::string record_path;   // --record FILE.csv: the selected node's PDO values; empty: none
    std::string eds_path;      // --eds FILE: the module's EDS; empty: the one installed
    struct NodeEds {
        int node = 0;          // 1 to 127
        std::string path;
    };
    std::vector<NodeEds> node_eds;  // --eds NODE=FILE, repeatable: another device's EDS
    gateway::MqttOptions mqtt;  // --mqtt and the rest: publish the bus as tesk-gateway does
    bool show_panes = true;    // --no-bus-view: start with the bus view, nodes and plot hidden
    // --history FRAMES: frames the bus view's history keeps (monitor::FrameHistory).
    size_t history_frames = 10000000;
    // --record-every MS: a CSV row every MS ms with the latest values; 0: one per PDO.
    unsigned record_every_ms = 0;
    // --bitrate BITS: the bus's bit rate for the bus load where the channel cannot tell
    // it (all but a SocketCAN controller); 0: not given.
    uint32_t bit_rate = 0;
    bool help = false;     // one of the help options: print help_text, exit 0
    bool version = false;  // --version: print version_text(), exit 0
};

struct ParseResult {
    bool ok = false;
    Options options;
    std::string error;      // one line, without the program name, when !ok
    std::string help_text;  // when options.help: the help asked for
};

// args without argv[0]; GTK's options are unknown here.
ParseResult parse_command_line(const std::vector<std::string> &args);
// The program's command line with GTK's option group (gtk_get_option_group(FALSE)):
// initialises GTK without opening a display; the parsed arguments are removed from
// argv.
ParseResult parse_command_line_with_gtk(int *argc, char ***argv);

// The text of --help (the host's own options and the MQTT ones, without GTK's).
std::string usage_text();
// "lorvex VERSION" and a line saying what it is.
std::string version_text();

// The one piece of the command line each --bus kind is read by: "none", "sim",
// "sim:NODE", "socketcan:IFACE". False with a one-line reason.
bool parse_bus(const std::string &text, Options *options, std::string *error);

// The bus of `options` as --bus takes it: "sim:1", "socketcan:can0",
// "socketcand:HOST:PORT/BUS", "replay:FILE,speed=N", "none".
std::string bus_option_text(const Options &options);

// The status bar's first line for the bus of `options`.
std::string bus_description(const Options &options);

// $XDG_CONFIG_HOME/lorvex/session.ini, or ~/.config/lorvex/session.ini when
// XDG_CONFIG_HOME is unset, empty or relative. Read from the environment at each call.
std::string default_session_path();

// libtesk_engineering.so in the directory of the running executable (/proc/self/exe),
// or, when it is not there, in ../lib/tesk-engineering/ from it (an install; the
// library directory as the install rules name it, e.g. lib/x86_64-linux-gnu).
std::string default_plugin_path();

}  // namespace lorvex

#endif
