#include "sim/program/sim_options.h"

#include <cstdlib>

namespace sim {

namespace {

// Decimal, or hex with 0x; at most `max`.
bool parse_number(const std::string &text, uint64_t max, uint64_t *value) {
    if (text.empty()) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 10) return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    if (v > max) return false;
    *value = v;
    return true;
}

// Hex without a prefix (object dictionary style) or with 0x.
bool parse_hex_field(const std::string &text, uint64_t max, uint64_t *value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parse_number(text, max, value);
    return parse_number("0x" + text, max, value);
}

bool parse_abort(const std::string &text, Faults *faults) {
    const size_t first = text.find(':');
    if (first == std::string::npos) return false;
    const size_t second = text.find(':', first + 1);
    uint64_t index = 0, sub = 0, code = faults->abort_code;
    if (!parse_hex_field(text.substr(0, first), 0xFFFF, &index)) return false;
    const std::string sub_text = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!parse_hex_field(sub_text, 0xFF, &sub)) return false;
    if (second != std::string::npos && !parse_hex_field(text.substr(second + 1), 0xFFFFFFFFu, &code)) return false;
    faults->abort_enabled = true;
    faults->abort_index = static_cast<uint16_t>(index);
    faults->abort_subindex = static_cast<uint8_t>(sub);
    faults->abort_code = static_cast<uint32_t>(code);
    return true;
}

bool parse_listen(const std::string &text, ProgramOptions *o) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    uint64_t p = 0;
    if (host.empty() || port.empty() || (port[0] == '0' && port.size() > 1)) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    if (!parse_number(port, 65535, &p)) return false;
    o->listen_host = host;
    o->listen_port = static_cast<uint16_t>(p);
    return true;
}

}  // namespace

ProgramParse parse_program_command_line(const std::vector<std::string> &args) {
    ProgramParse result;
    ProgramOptions &o = result.options;
    bool have_listen = false;
    bool have_bus = false;
    static const char *const kFlags[] = {"--allow-remote", "--silent-sdo", "--no-bootup", "--stop-heartbeat",
                                         "--wrong-toggle"};
    static const char *const kWithValue[] = {"--listen",     "--bus",        "--bus-name", "--node-id",
                                             "--boot-delay", "--device-type", "--vendor-id", "--product-code",
                                             "--revision",   "--serial",     "--abort",    "--sdo-delay",
                                             "--max-clients"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            result.ok = true;
            return result;
        }
        if (arg.compare(0, 2, "--") != 0 || arg.size() == 2) {
            result.error = arg.size() > 1 && arg[0] == '-' ? "unknown option '" + arg + "'"
                                                           : "unexpected argument '" + arg + "'";
            return result;
        }
        std::string name = arg;
        std::string value;
        const size_t eq = arg.find('=');
        const bool inline_value = eq != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        bool flag = false, with_value = false;
        for (const char *f : kFlags) flag = flag || name == f;
        for (const char *f : kWithValue) with_value = with_value || name == f;
        if (!flag && !with_value) {
            result.error = "unknown option '" + name + "'";
            return result;
        }
        if (flag) {
            if (inline_value) {
                result.error = "option '" + name + "' takes no value";
                return result;
            }
            if (name == "--allow-remote") o.allow_remote = true;
            else if (name == "--silent-sdo") o.faults.silent_sdo = true;
            else if (name == "--no-bootup") o.faults.no_bootup = true;
            else if (name == "--stop-heartbeat") o.faults.heartbeat_stopped = true;
            else if (name == "--wrong-toggle") o.faults.wrong_toggle = true;
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                result.error = "option '" + name + "' needs a value";
                return result;
            }
            value = args[++i];
        }
        if (value.empty()) {
            result.error = "option '" + name + "' needs a non-empty value";
            return result;
        }
        uint64_t number = 0;
        auto invalid = [&](const std::string &what) {
            result.error = "invalid " + name + " '" + value + "': " + what;
            return result;
        };
        if (name == "--listen") {
            if (!parse_listen(value, &o)) return invalid("give HOST:PORT, e.g. 127.0.0.1:29536 or [::1]:0");
            have_listen = true;
        } else if (name == "--bus") {
            if (value.compare(0, 10, "socketcan:") != 0 && value.compare(0, 11, "socketcand:") != 0) {
                return invalid("use socketcan:IFACE or socketcand:HOST:PORT/BUS");
            }
            o.bus = value;
            have_bus = true;
        } else if (name == "--bus-name") {
            if (value.size() > 16 || value.find_first_of(" <>\t") != std::string::npos) {
                return invalid("give 1 to 16 characters without blanks or brackets");
            }
            o.bus_name = value;
        } else if (name == "--max-clients") {
            if (!parse_number(value, 1024, &number) || number < 1) return invalid("give a number from 1 to 1024");
            o.max_clients = static_cast<unsigned>(number);
        } else if (name == "--node-id") {
            if (!parse_number(value, 127, &number) || number < 1) return invalid("give a number from 1 to 127");
            o.module.node_id = static_cast<uint8_t>(number);
        } else if (name == "--boot-delay" || name == "--sdo-delay") {
            if (!parse_number(value, 600000, &number)) return invalid("give milliseconds from 0 to 600000");
            if (name == "--boot-delay") o.module.boot_delay_ms = static_cast<uint32_t>(number);
            else o.faults.sdo_delay_ms = static_cast<uint32_t>(number);
        } else if (name == "--abort") {
            if (!parse_abort(value, &o.faults)) {
                return invalid("give INDEX:SUB[:CODE] in hex, e.g. 2411:01 or 6412:01:06090030");
            }
        } else {
            if (!parse_number(value, 0xFFFFFFFFu, &number)) return invalid("give a 32-bit number (decimal or 0x hex)");
            const uint32_t v = static_cast<uint32_t>(number);
            if (name == "--device-type") o.module.device_type = v;
            else if (name == "--vendor-id") o.module.vendor_id = v;
            else if (name == "--product-code") o.module.product_code = v;
            else if (name == "--revision") o.module.revision = v;
            else if (name == "--serial") o.module.serial = v;
        }
    }
    if (have_listen == have_bus) {
        result.error = have_listen ? "give either --listen or --bus, not both"
                                   : "no bus: give --listen HOST:PORT or --bus BUS";
        return result;
    }
    if (have_bus && (o.allow_remote || o.bus_name != "sim0" || o.max_clients != 64)) {
        result.error = std::string("option '") +
                       (o.allow_remote ? "--allow-remote" : o.bus_name != "sim0" ? "--bus-name" : "--max-clients") +
                       "' needs '--listen'";
        return result;
    }
    o.mode = have_listen ? ProgramOptions::Mode::listen : ProgramOptions::Mode::bus;
    result.ok = true;
    return result;
}

std::string program_usage_text() {
    return "Usage: tesk-sim --listen HOST:PORT [OPTION]...\n"
           "   or: tesk-sim --bus BUS [OPTION]...\n"
           "Run the simulated 64-channel HV module (a CANopen node) on a CAN bus.\n"
           "\n"
           "Bus:\n"
           "  --listen HOST:PORT     serve one socketcand bus over TCP (port 0: a free port,\n"
           "                         printed on the first line of standard output)\n"
           "  --bus-name NAME        name of that bus (default sim0)\n"
           "  --allow-remote         allow a --listen address other than loopback\n"
           "  --max-clients N        clients served at once, 1 to 1024 (default 64)\n"
           "  --bus socketcan:IFACE  join a SocketCAN interface (e.g. vcan0)\n"
           "  --bus socketcand:HOST:PORT/BUS   join a bus of a socketcand server\n"
           "\n"
           "Module:\n"
           "  --node-id N            node-id, 1 to 127 (default 1)\n"
           "  --boot-delay MS        power-on or reset to boot-up message (default 30)\n"
           "  --device-type N        0x1000 (default 0x000C0191)\n"
           "  --vendor-id N          0x1018 sub 1 (default 0x000005E7)\n"
           "  --product-code N       0x1018 sub 2 (default 0x06400003)\n"
           "  --revision N           0x1018 sub 3 (default 0x00010004)\n"
           "  --serial N             0x1018 sub 4 (default 0x00001234)\n"
           "  Numbers are decimal, or hex with 0x.\n"
           "\n"
           "Faults:\n"
           "  --silent-sdo           never answer SDO requests\n"
           "  --no-bootup            send no boot-up message\n"
           "  --abort INDEX:SUB[:CODE]  abort every access to this object (hex; code\n"
           "                         default 08000000)\n"
           "  --sdo-delay MS         hold every SDO answer back this long\n"
           "  --wrong-toggle         segment answers carry the wrong toggle bit\n"
           "  --stop-heartbeat       the heartbeat producer stays silent\n"
           "\n"
           "  --help                 show this text and exit\n"
           "\n"
           "Runs until SIGINT or SIGTERM (exit status 0). Exit status 2: a bad command\n"
           "line, or a bus that cannot be opened.\n";
}

}  // namespace sim
