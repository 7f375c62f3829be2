// Command line of tesk-sim, the simulated HV module as a program:
//   tesk-sim --listen HOST:PORT [--bus-name NAME] [--allow-remote] [MODULE OPTIONS]
//   tesk-sim --bus socketcan:IFACE | socketcand:HOST:PORT/BUS  [MODULE OPTIONS]
// MODULE OPTIONS take --node-id N[,N]... or --nodes FIRST-LAST[,...] for a crate of
// modules on the one bus.
//   tesk-sim --help | --version
// Each option also takes the form --name=VALUE. Read by GOptionContext, as lorvex's.
#ifndef TESK_SIM_PROGRAM_SIM_OPTIONS_H
#define TESK_SIM_PROGRAM_SIM_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/hv_module.h"

namespace sim {

struct ProgramOptions {
    enum class Mode { listen, bus };
    Mode mode = Mode::listen;
    std::string listen_host;  // numeric or a name; IPv6 without brackets
    uint16_t listen_port = 0;
    std::string bus_name = "sim0";
    bool allow_remote = false;
    unsigned max_clients = 64;
    std::string bus;  // for Mode::bus: socketcan:IFACE or socketcand:HOST:PORT/BUS
    ModuleConfig module;  // of the first node; module.node_id is nodes[0]
    // The crate: one module per node-id, in this order (--node-id 1,2,5 or --nodes 1-8).
    // Each is the module of `module` with its own node-id, and serial number
    // module.serial + its position in the list.
    std::vector<uint8_t> nodes{1};
    // Faults of every node (--silent-sdo, ...), and of single nodes of the crate
    // (--fault NODE:FAULT[=VALUE], repeatable), see faults_of().
    Faults faults;
    struct NodeFault {
        uint8_t node = 0;
        std::string fault;  // silent-sdo, no-bootup, stop-heartbeat, wrong-toggle, sdo-delay, abort
        std::string value;  // of sdo-delay and abort
    };
    std::vector<NodeFault> node_faults;
    uint16_t beacon_port = 42000;  // the UDP port the discovery beacon of --listen goes to
    bool beacon = true;            // --no-beacon: announce nothing
    bool help = false;
    bool version = false;
};

struct ProgramParse {
    bool ok = false;
    ProgramOptions options;
    std::string error;  // one line, without the program name, when !ok
};

ProgramParse parse_program_command_line(const std::vector<std::string> &args);  // without argv[0]
std::string program_usage_text();
// The faults of one node of the crate: those of every node, then its own.
Faults faults_of(const ProgramOptions &options, uint8_t node);
std::string program_version_text();

}  // namespace sim

#endif
