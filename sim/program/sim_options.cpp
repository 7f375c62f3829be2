/*
 * Turns the command line of tesk-sim into a ProgramOptions or a single error text. The options
 * tables name on_value or on_flag as the callback; these check each value as it is read and store
 * it through the ParseState shared by one parse. Rules that depend on several options wait for
 * line_problem, once the line has been read, because options may come in any order. Faults have
 * two layers: those of every node go straight into the options' fault set, those of one node stay
 * as text until faults_of lays them over a copy of that set.
 */
#include "sim/program/sim_options.h"

#include <glib.h>

#include "base/command_line.h"
#include "base/hex.h"

namespace sim {

namespace {

// Decimal, or hex with 0x; at most `max`.
bool parse_number(const std::string &text, uint64_t max, uint64_t *value) {
    // On failure *value keeps what it held, which parse_abort relies on for its default code.
    if (text.empty()) return false;
    // A bare "0x" is too short to count as hex, so it is read as decimal and refused at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Ten digits stay below 2^40 in hex and 10^10 in decimal, so the sum cannot overflow 64 bits
    // before it is compared with max. The limit counts leading zeros too: "00000000001" is
    // refused.
    if (digits.empty() || digits.size() > 10) return false;
    uint64_t v = 0;
    for (char c : digits) {
        const int d = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    if (v > max) return false;
    *value = v;
    return true;
}

// Hex without a prefix (object dictionary style) or with 0x.
bool parse_hex_field(const std::string &text, uint64_t max, uint64_t *value) {
    // The prefix decides only the spelling, not the base: "10" and "0x10" both give 16. An empty
    // field becomes a bare "0x", which parse_number refuses.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return parse_number(text, max, value);
    return parse_number("0x" + text, max, value);
}

// Splits INDEX:SUB[:CODE] at its first two colons and writes to *faults only once every field has
// been read, so a bad value leaves the set as it was. "2411:01" gives index 0x2411, subindex 1 and
// the code already in the set.
bool parse_abort(const std::string &text, Faults *faults) {
    const size_t first = text.find(':');
    if (first == std::string::npos) return false;
    const size_t second = text.find(':', first + 1);
    uint64_t index = 0, sub = 0, code = faults->abort_code;
    if (!parse_hex_field(text.substr(0, first), 0xFFFF, &index)) return false;
    // With no second colon the subindex runs to the end of the text. A third colon would land in
    // the code field and be refused there as a non-digit.
    const std::string sub_text = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (!parse_hex_field(sub_text, 0xFF, &sub)) return false;
    if (second != std::string::npos && !parse_hex_field(text.substr(second + 1), 0xFFFFFFFFu, &code)) return false;
    faults->abort_enabled = true;
    faults->abort_index = static_cast<uint16_t>(index);
    faults->abort_subindex = static_cast<uint8_t>(sub);
    faults->abort_code = static_cast<uint32_t>(code);
    return true;
}

// Only the form is checked here; whether the host is an address, a name or loopback is not looked
// at. Port 0 is accepted, and *o changes only on success.
bool parse_listen(const std::string &text, ProgramOptions *o) {
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        // Brackets keep an IPv6 address's own colons apart from the port's: in "[::1]:0" the "]:"
        // is at 4, so the host is the three characters from 1, "::1", and the port starts at 6.
        const size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // Requires exactly one colon, the first and the last being the same. An IPv6 address
        // without brackets is refused, since its port could not be told apart.
        if (colon == std::string::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    uint64_t p = 0;
    // Refusing a leading zero also keeps out the hex form parse_number would take, such as "0x50";
    // "0" alone passes.
    if (host.empty() || port.empty() || (port[0] == '0' && port.size() > 1)) return false;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
    }
    if (!parse_number(port, 65535, &p)) return false;
    o->listen_host = host;
    o->listen_port = static_cast<uint16_t>(p);
    return true;
}

// "5", "1,2,5"; with ranges also "1-8" and "1-4,9". Node-ids 1 to 127, each once.
bool parse_node_list(const std::string &text, bool ranges, std::vector<uint8_t> *out, std::string *why) {
    // Collected apart from *out, which is replaced only when the whole list is good. Order is kept
    // as given: "1-4,9" yields 1, 2, 3, 4, 9. *why is filled for a duplicate only; other failures
    // leave it empty and the caller words the message.
    std::vector<uint8_t> nodes;
    bool seen[128] = {};
    size_t start = 0;
    // The test is <= so that a trailing comma, as in "1,", yields one more, empty item, which
    // parse_number refuses; an empty text fails the same way.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Without ranges a dash is not looked for, so "1-8" goes to parse_number whole and fails
        // at the '-'.
        const size_t dash = ranges ? item.find('-') : std::string::npos;
        uint64_t first = 0, last = 0;
        // With no dash, substr(0, npos) is the whole item. The limit of 127 also keeps each id
        // within seen[].
        if (!parse_number(item.substr(0, dash), 127, &first) || first < 1) return false;
        last = first;
        if (dash != std::string::npos && (!parse_number(item.substr(dash + 1), 127, &last) || last < first)) {
            return false;
        }
        for (uint64_t id = first; id <= last; ++id) {
            // Overlapping ranges are caught here as well: "1-4,3" stops at node 3.
            if (seen[id]) {
                *why = "node " + std::to_string(id) + " is given twice";
                return false;
            }
            seen[id] = true;
            nodes.push_back(static_cast<uint8_t>(id));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    *out = nodes;
    return true;
}

// Applies one fault by its option's name ("silent-sdo", "sdo-delay", ...) to *faults.
// "" when done, else what the value should have been.
std::string apply_fault(const std::string &fault, const std::string &value, Faults *faults) {
    // The flag faults share one check that no value came with them. Both the options for every
    // node and --fault end in this function, so a new flag fault needs its name here and in a
    // branch below.
    const bool flag = fault == "silent-sdo" || fault == "no-bootup" || fault == "stop-heartbeat" ||
                      fault == "wrong-toggle";
    if (flag && !value.empty()) return "fault '" + fault + "' takes no value";
    if (fault == "silent-sdo") faults->silent_sdo = true;
    else if (fault == "no-bootup") faults->no_bootup = true;
    else if (fault == "stop-heartbeat") faults->heartbeat_stopped = true;
    else if (fault == "wrong-toggle") faults->wrong_toggle = true;
    else if (fault == "sdo-delay") {
        uint64_t number = 0;
        // The same upper limit as --sdo-delay in on_value; the two should change together.
        if (!parse_number(value, 600000, &number)) return "give sdo-delay=MS, milliseconds from 0 to 600000";
        faults->sdo_delay_ms = static_cast<uint32_t>(number);
    } else if (fault == "abort") {
        if (!parse_abort(value, faults)) return "give abort=INDEX:SUB[:CODE] in hex, e.g. abort=2411:01";
    } else {
        return "unknown fault '" + fault + "': give silent-sdo, no-bootup, stop-heartbeat, wrong-toggle, "
               "sdo-delay=MS or abort=INDEX:SUB[:CODE]";
    }
    return std::string();
}

// --fault NODE:FAULT[=VALUE]; checked at once against a scratch set of faults.
bool parse_node_fault(const std::string &text, ProgramOptions::NodeFault *out, std::string *why) {
    // For "2:sdo-delay=500" the node is 2, the fault "sdo-delay" and the value "500".
    const size_t colon = text.find(':');
    uint64_t node = 0;
    if (colon == std::string::npos || !parse_number(text.substr(0, colon), 127, &node) || node < 1) {
        *why = "give NODE:FAULT[=VALUE], e.g. 3:silent-sdo or 2:sdo-delay=500";
        return false;
    }
    const std::string rest = text.substr(colon + 1);
    const size_t eq = rest.find('=');
    out->node = static_cast<uint8_t>(node);
    // Kept as text and not as a Faults, because a later option may still change the common faults.
    // The text is applied again in faults_of, when these are final.
    out->fault = rest.substr(0, eq);
    out->value = eq == std::string::npos ? std::string() : rest.substr(eq + 1);
    // The scratch set is thrown away; applying the fault to it only shows whether name and value
    // are good, while the user's option can still be quoted in the message.
    Faults scratch;
    *why = apply_fault(out->fault, out->value, &scratch);
    return why->empty();
}

// What the option callbacks fill in while GOptionContext reads the line.
struct ParseState {
    // The have_ fields record that an option was given, which the stored values cannot tell from a
    // default.
    ProgramOptions *options = nullptr;
    bool have_listen = false;
    bool have_bus = false;
    bool have_nodes = false;
};

// GLib calls this with the option's name as typed, dashes included, hence the comparisons with
// "--listen" and so on. FALSE with *error set ends the parse.
gboolean on_value(const gchar *name, const gchar *value, gpointer data, GError **error) {
    auto *state = static_cast<ParseState *>(data);
    ProgramOptions &o = *state->options;
    const std::string option = name;
    // Comes before the std::string is built from value, and lets the branches below assume at
    // least one character.
    if (command_line::refuse_empty(name, value, error)) return FALSE;
    const std::string text = value;
    const auto invalid = [&](const std::string &what) {
        return command_line::bad_value(error, "invalid " + option + " '" + text + "': " + what);
    };
    uint64_t number = 0;
    if (option == "--listen") {
        if (!parse_listen(text, &o)) return invalid("give HOST:PORT, e.g. 127.0.0.1:29536 or [::1]:0");
        state->have_listen = true;
    } else if (option == "--bus") {
        // The colon is part of each prefix, so "socketcand:" does not pass as "socketcan:". What
        // follows the prefix is not checked here.
        if (text.compare(0, 10, "socketcan:") != 0 && text.compare(0, 11, "socketcand:") != 0) {
            return invalid("use socketcan:IFACE or socketcand:HOST:PORT/BUS");
        }
        o.bus = text;
        state->have_bus = true;
    } else if (option == "--bus-name") {
        if (text.size() > 16 || text.find_first_of(" <>\t") != std::string::npos) {
            return invalid("give 1 to 16 characters without blanks or brackets");
        }
        o.bus_name = text;
    } else if (option == "--max-clients") {
        if (!parse_number(text, 1024, &number) || number < 1) return invalid("give a number from 1 to 1024");
        o.max_clients = static_cast<unsigned>(number);
    } else if (option == "--node-id" || option == "--nodes") {
        const bool ranges = option == "--nodes";
        std::string why;
        // --node-id and --nodes fill the same list, so they share one flag: either may be given
        // once, and not both.
        if (state->have_nodes) return command_line::bad_value(error, "give --node-id or --nodes once");
        if (!parse_node_list(text, ranges, &o.nodes, &why)) {
            return invalid(!why.empty() ? why : ranges ? "give node-ids from 1 to 127, e.g. 1-8 or 1-4,9"
                                                       : "give a number from 1 to 127");
        }
        state->have_nodes = true;
        // A successful parse leaves at least one node, so front() exists. The module's own node-id
        // is the first one listed, not the lowest: "5,2" gives 5.
        o.module.node_id = o.nodes.front();
    } else if (option == "--boot-delay" || option == "--sdo-delay") {
        if (!parse_number(text, 600000, &number)) return invalid("give milliseconds from 0 to 600000");
        if (option == "--boot-delay") o.module.boot_delay_ms = static_cast<uint32_t>(number);
        else o.faults.sdo_delay_ms = static_cast<uint32_t>(number);
    } else if (option == "--fault") {
        ProgramOptions::NodeFault fault;
        std::string why;
        if (!parse_node_fault(text, &fault, &why)) return invalid(why);
        o.node_faults.push_back(fault);
    } else if (option == "--beacon-port") {
        if (!parse_number(text, 65535, &number) || number < 1) return invalid("give a UDP port from 1 to 65535");
        o.beacon_port = static_cast<uint16_t>(number);
    } else if (option == "--abort") {
        if (!parse_abort(text, &o.faults)) return invalid("give INDEX:SUB[:CODE] in hex, e.g. 2411:01 or 6412:01:06090030");
    } else {
        // The remaining options are plain 32-bit values. An option added to a table with SIM_VALUE
        // but given no branch ends up here and is accepted without being stored.
        if (!parse_number(text, 0xFFFFFFFFu, &number)) return invalid("give a 32-bit number (decimal or 0x hex)");
        const uint32_t v = static_cast<uint32_t>(number);
        if (option == "--device-type") o.module.device_type = v;
        else if (option == "--vendor-id") o.module.vendor_id = v;
        else if (option == "--product-code") o.module.product_code = v;
        else if (option == "--revision") o.module.revision = v;
        else if (option == "--serial") o.module.serial = v;
    }
    return TRUE;
}

// Serves the options that take no value. Names it does not know itself lose their "--" and go to
// apply_fault, so a flag in kFaultEntries must be spelled exactly like its fault.
gboolean on_flag(const gchar *name, const gchar *, gpointer data, GError **error) {
    ProgramOptions &o = *static_cast<ParseState *>(data)->options;
    const std::string option = name;
    if (option == "--allow-remote") {
        o.allow_remote = true;
    } else if (option == "--no-beacon") {
        o.beacon = false;
    } else {
        // A fault of every node (--silent-sdo, ...): the fault of the same name.
        const std::string why = apply_fault(option.substr(2), std::string(), &o.faults);
        if (!why.empty()) return command_line::bad_value(error, why);
    }
    return TRUE;
}

// GOptionEntry holds a callback as a gpointer, hence the cast; the compiler therefore does not
// check the callback's signature against GOptionArgFunc.
#define SIM_VALUE(name, text, arg) \
    {name, 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_value), text, arg}
#define SIM_FLAG(name, letter, callback, text) \
    {name, letter, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(callback), text, nullptr}
// GLib reads a table up to the entry with a null name, so each table must end with this.
#define SIM_END {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}

// These two end the parse instead of storing anything; parse_args learns which one it was from the
// outcome's ended_by.
const GOptionEntry kMainEntries[] = {
    command_line::ending_option("help", 'h', "Show this text and exit"),
    command_line::ending_option("version", 0, "Show the version and exit"),
    SIM_END,
};

// The defaults named in these texts are words only. The values for the name, beacon port and
// client limit also stand as literals in line_problem.
const GOptionEntry kBusEntries[] = {
    SIM_VALUE("listen", "Serve one socketcand bus over TCP (port 0: a free port, printed on the first line of "
                        "standard output)", "HOST:PORT"),
    SIM_VALUE("bus-name", "Name of that bus (default sim0)", "NAME"),
    SIM_FLAG("allow-remote", 0, on_flag, "Allow a --listen address other than loopback"),
    SIM_FLAG("no-beacon", 0, on_flag, "Send no socketcand discovery beacon for the --listen bus"),
    SIM_VALUE("beacon-port", "UDP port of the discovery beacon (default 42000); to loopback only unless "
                             "--allow-remote, then broadcast", "PORT"),
    SIM_VALUE("max-clients", "Clients served at once, 1 to 1024 (default 64)", "N"),
    SIM_VALUE("bus", "Join a bus: socketcan:IFACE (e.g. vcan0) or socketcand:HOST:PORT/BUS", "BUS"),
    SIM_END,
};

const GOptionEntry kModuleEntries[] = {
    SIM_VALUE("node-id", "Node-id, 1 to 127 (default 1); a list for a crate: 1,2,5", "N[,N]..."),
    SIM_VALUE("nodes", "A crate of modules: node-ids FIRST to LAST, e.g. 1-8 (serials counting up from --serial)",
              "FIRST-LAST"),
    SIM_VALUE("boot-delay", "Power-on or reset to boot-up message (default 30)", "MS"),
    SIM_VALUE("device-type", "0x1000 (default 0x000C0191)", "N"),
    SIM_VALUE("vendor-id", "0x1018 sub 1 (default 0x000005E7)", "N"),
    SIM_VALUE("product-code", "0x1018 sub 2 (default 0x06400003)", "N"),
    SIM_VALUE("revision", "0x1018 sub 3 (default 0x00010004)", "N"),
    SIM_VALUE("serial", "0x1018 sub 4 (default 0x00001234)", "N"),
    SIM_END,
};

const GOptionEntry kFaultEntries[] = {
    SIM_FLAG("silent-sdo", 0, on_flag, "Never answer SDO requests (every node)"),
    SIM_FLAG("no-bootup", 0, on_flag, "Send no boot-up message (every node)"),
    SIM_VALUE("abort", "Abort every access to this object (hex; code default 08000000; every node)",
              "INDEX:SUB[:CODE]"),
    SIM_VALUE("sdo-delay", "Hold every SDO answer back this long (every node)", "MS"),
    SIM_FLAG("wrong-toggle", 0, on_flag, "Segment answers carry the wrong toggle bit (every node)"),
    SIM_FLAG("stop-heartbeat", 0, on_flag, "The heartbeat producer stays silent (every node)"),
    SIM_VALUE("fault", "One fault of one node of the crate, repeatable: FAULT is silent-sdo, no-bootup, "
                       "stop-heartbeat, wrong-toggle, sdo-delay=MS or abort=INDEX:SUB[:CODE]",
              "NODE:FAULT[=VALUE]"),
    SIM_END,
};

const char kParameters[] = "--listen HOST:PORT | --bus BUS";
const char kSummary[] = "Run the simulated 64-channel HV module (a CANopen node) on a CAN bus.";
const char kDescription[] =
    "Numbers are decimal, or hex with 0x. The fault options without a node apply to\n"
    "every node of the crate; --fault 3:silent-sdo to node 3 alone.\n"
    "\n"
    "Runs until SIGINT or SIGTERM (exit status 0). Exit status 2: a bad command\n"
    "line, or a bus that cannot be opened.\n";

// A --fault for a node that is not in the crate. "" when there is none.
std::string node_fault_problem(const ProgramOptions &o) {
    // Runs after the parse because --nodes may follow --fault on the line. The first fault whose
    // node is missing is the one reported.
    for (const ProgramOptions::NodeFault &f : o.node_faults) {
        bool in_crate = false;
        for (uint8_t node : o.nodes) in_crate = in_crate || node == f.node;
        if (!in_crate) {
            return "invalid --fault '" + std::to_string(f.node) + ":" + f.fault +
                   "': node " + std::to_string(f.node) + " is not one of the simulated nodes";
        }
    }
    return std::string();
}

// What the options read together lack or forbid; "" when the line is sound.
std::string line_problem(const ParseState &state) {
    const ProgramOptions &o = *state.options;
    // Equal means both or neither were given; exactly one bus must be chosen.
    if (state.have_listen == state.have_bus) {
        return state.have_listen ? "give either --listen or --bus, not both" : "no bus: give --listen HOST:PORT or --bus BUS";
    }
    const std::string fault_problem = node_fault_problem(o);
    if (!fault_problem.empty()) return fault_problem;
    // Use is recognised by a value that differs from the default, so the literals here and below
    // must match ProgramOptions' defaults; otherwise a plain --bus line would be refused.
    if (state.have_bus && (!o.beacon || o.beacon_port != 42000)) {
        return std::string("option '") + (!o.beacon ? "--no-beacon" : "--beacon-port") + "' needs '--listen'";
    }
    if (state.have_bus && (o.allow_remote || o.bus_name != "sim0" || o.max_clients != 64)) {
        return std::string("option '") +
               (o.allow_remote ? "--allow-remote" : o.bus_name != "sim0" ? "--bus-name" : "--max-clients") +
               "' needs '--listen'";
    }
    return std::string();
}

// Parses the line; the help text is made from the same context.
ProgramParse parse_args(const std::vector<std::string> &args, std::string *help_text) {
    ProgramParse result;
    ParseState state;
    // The callbacks write straight into result through this pointer, so result must outlive the
    // parse.
    state.options = &result.options;
    command_line::Context context("tesk-sim", kParameters, kSummary, kDescription);
    context.set_main_group(kMainEntries, &state);
    context.add_group("bus", "Bus:", "Show the bus options", kBusEntries, &state, false);
    context.add_group("module", "Module:", "Show the module's options", kModuleEntries, &state, false);
    context.add_group("faults", "Faults:", "Show the fault options", kFaultEntries, &state, false);
    const command_line::Outcome outcome = context.parse(args);

    ProgramOptions &o = result.options;
    o.help = outcome.ended_by == "--help";
    o.version = outcome.ended_by == "--version";
    // After --help or --version the rest of the line is not looked at.
    result.error = !outcome.ok ? outcome.error : outcome.ended_by.empty() ? line_problem(state) : std::string();
    // The mode is set only for a line without error. After --help or --version it follows whatever
    // was read before them, and is listen if no --bus was.
    result.ok = result.error.empty();
    if (result.ok) o.mode = state.have_bus ? ProgramOptions::Mode::bus : ProgramOptions::Mode::listen;
    if (help_text != nullptr) *help_text = context.help_text(false, nullptr);
    return result;
}

}  // namespace

ProgramParse parse_program_command_line(const std::vector<std::string> &args) { return parse_args(args, nullptr); }

std::string program_usage_text() {
    std::string text;
    // The --help argument ends the parse before line_problem would ask for a bus; only the text is
    // used, the result is dropped.
    parse_args({"--help"}, &text);
    return text;
}

// Starts from the faults of every node and applies this node's own in the order given, so the
// particular one wins: with --sdo-delay 100 and --fault 2:sdo-delay=500, node 2 waits 500 ms and
// the others 100. A repeated fault takes its last value. A node without its own faults gets the
// common set unchanged.
Faults faults_of(const ProgramOptions &options, uint8_t node) {
    Faults faults = options.faults;
    for (const ProgramOptions::NodeFault &f : options.node_faults) {
        if (f.node == node) apply_fault(f.fault, f.value, &faults);  // checked when it was read
    }
    return faults;
}

std::string program_version_text() {
    return std::string("tesk-sim ") + TESK_SIM_VERSION +
           "\nThe simulated 64-channel HV module, a CANopen node, on a CAN bus.\n";
}

}  // namespace sim
