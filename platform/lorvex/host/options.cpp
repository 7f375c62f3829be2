#include "platform/lorvex/host/options.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/command_line.h"
#include "platform/ferro/socketcan_codec.h"
#include "platform/gateway/mqtt_options.h"
#include "platform/lorvex/host/network_bus.h"

namespace lorvex {

namespace {

using command_line::bad_value;

constexpr double kMaxWaitSeconds = 3600.0;

bool parse_node(const std::string &text, int *node) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    int value = std::atoi(text.c_str());
    if (value < 1 || value > 127) return false;
    *node = value;
    return true;
}

bool parse_wait(const std::string &text, double *seconds) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    }
    char *end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(value)) return false;
    if (value < 0 || value > kMaxWaitSeconds) return false;
    *seconds = value;
    return true;
}

// What the option callbacks fill in while GOptionContext reads the line.
struct ParseState {
    Options *options = nullptr;
    bool wait_given = false;
};

// --eds FILE names the module's EDS; --eds NODE=FILE (NODE 1 to 127, decimal) the EDS
// of another device at that node. A file whose name starts with digits and '=' is
// given with a directory ("./10=x.eds").
bool parse_eds_option(const std::string &text, Options *o, std::string *problem) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits >= text.size() || text[digits] != '=') {
        if (!o->eds_path.empty()) {
            *problem = "option '--eds' names the module's EDS twice ('" + o->eds_path + "', '" + text + "')";
            return false;
        }
        o->eds_path = text;
        return true;
    }
    const std::string number = text.substr(0, digits);
    const std::string path = text.substr(digits + 1);
    const int node = digits <= 3 ? std::atoi(number.c_str()) : 0;
    if (node < 1 || node > 127) {
        *problem = "invalid --eds '" + text + "': node-id " + number + " is outside 1 to 127";
        return false;
    }
    if (path.empty()) {
        *problem = "invalid --eds '" + text + "': no file after '" + number + "='";
        return false;
    }
    for (const Options::NodeEds &e : o->node_eds) {
        if (e.node == node) {
            *problem = "option '--eds' names an EDS for node " + number + " twice";
            return false;
        }
    }
    o->node_eds.push_back({node, path});
    return true;
}

gboolean on_value(const gchar *name, const gchar *value, gpointer data, GError **error) {
    auto *state = static_cast<ParseState *>(data);
    Options &o = *state->options;
    const std::string option = name;
    if (command_line::refuse_empty(name, value, error)) return FALSE;
    const std::string text = value;
    std::string problem;
    if (option == "--plugin") {
        o.plugin_path = text;
    } else if (option == "--bus") {
        if (!parse_bus(text, &o, &problem)) return bad_value(error, problem);
        o.bus_given = true;
    } else if (option == "--session") {
        o.session_path = text;
    } else if (option == "--trace") {
        o.trace_path = text;
    } else if (option == "--record") {
        o.record_path = text;
    } else if (option == "--eds") {
        if (!parse_eds_option(text, &o, &problem)) return bad_value(error, problem);
    } else if (option == "--record-every") {
        // Sampled recording: whole milliseconds, at most an hour.
        char *end = nullptr;
        const unsigned long ms = std::strtoul(text.c_str(), &end, 10);
        if (end == text.c_str() || *end != '\0' || text[0] == '-' || ms < 1 || ms > 3600000) {
            return bad_value(error, "invalid --record-every '" + text + "': give milliseconds from 1 to 3600000");
        }
        o.record_every_ms = unsigned(ms);
    } else if (option == "--bitrate") {
        // Bits per second of a classic CAN bus.
        char *end = nullptr;
        errno = 0;
        const unsigned long long bits = std::strtoull(text.c_str(), &end, 10);
        if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || bits < 1000 || bits > 1000000) {
            return bad_value(error, "invalid --bitrate '" + text + "': give bits per second from 1000 to 1000000, e.g. 500000");
        }
        o.bit_rate = uint32_t(bits);
    } else if (option == "--history") {
        // The frame history's size: whole frames, within the history's limits.
        char *end = nullptr;
        errno = 0;
        const unsigned long long frames = std::strtoull(text.c_str(), &end, 10);
        if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-' || frames < 16 ||
            frames > 200000000ull) {
            return bad_value(error, "invalid --history '" + text + "': give a number of frames from 16 to 200000000");
        }
        o.history_frames = size_t(frames);
    } else if (option == "--screenshot") {
        o.screenshot_path = text;
    } else if (option == "--click") {
        o.clicks.push_back(text);
    } else if (option == "--wait") {
        if (!parse_wait(text, &o.wait_seconds)) {
            return bad_value(error, "invalid --wait '" + text + "': give seconds from 0 to 3600");
        }
        state->wait_given = true;
    }
    return TRUE;
}

// --beacon-port PORT: the UDP port --bus socketcand: and the bus dialog listen on.
gboolean on_discovery_value(const gchar *, const gchar *value, gpointer data, GError **error) {
    Options &o = *static_cast<ParseState *>(data)->options;
    const std::string text = value != nullptr ? value : "";
    int port = 0;
    bool digits = !text.empty() && text.size() <= 5 && text[0] != '0';
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) port = std::atoi(text.c_str());
    if (port < 1 || port > 65535) {
        return bad_value(error, "invalid --beacon-port '" + text + "': give a UDP port from 1 to 65535");
    }
    o.beacon_port = static_cast<uint16_t>(port);
    return TRUE;
}

gboolean on_no_bus_view(const gchar *, const gchar *, gpointer data, GError **) {
    static_cast<ParseState *>(data)->options->show_panes = false;
    return TRUE;
}

#define LORVEX_VALUE(name, letter, text, arg) \
    {name, letter, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_value), text, arg}
#define LORVEX_FLAG(name, letter, callback, text) \
    {name, letter, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(callback), text, nullptr}

const GOptionEntry kEntries[] = {
    LORVEX_VALUE("plugin", 0, "Plug-in to load (default: libtesk_engineering.so beside lorvex)", "PATH"),
    LORVEX_VALUE("bus", 0, "CAN bus: sim[:NODE], socketcan:IFACE, socketcand:HOST:PORT/BUS, replay:FILE[,speed=N] or none (default: sim:1)", "BUS"),
    {"beacon-port", 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_discovery_value),
     "UDP port where socketcand beacons are heard, for --bus socketcand: (default 42000)", "PORT"},
    LORVEX_VALUE("session", 0, "Session key file (default: $XDG_CONFIG_HOME/lorvex/session.ini)", "FILE"),
    LORVEX_VALUE("trace", 0, "Write every frame, both directions, in candump log format", "FILE"),
    LORVEX_VALUE("record", 0, "Record the PDO values of the panel's node as CSV (also a toggle in the window)", "FILE.csv"),
    LORVEX_VALUE("eds", 0, "The module's EDS (default: tesk-hv.eds as installed); NODE=FILE: the EDS of another device at NODE, repeatable", "[NODE=]FILE"),
    LORVEX_VALUE("record-every", 0, "With --record (and in the Record dialog): one CSV row every MS ms with the latest value of every object", "MS"),
    LORVEX_VALUE("bitrate", 0, "The bus's bit rate for the bus load, where the interface does not tell it (default: the SocketCAN interface's, else 1000000)", "BITS"),
    LORVEX_VALUE("history", 0, "Frames the bus view keeps (default 10000000: 200 MB, 240 MB with a filter)", "FRAMES"),
    LORVEX_FLAG("no-bus-view", 0, on_no_bus_view, "Start with the bus view, node list and plot hidden"),
    LORVEX_VALUE("screenshot", 0, "After start, run the clicks, wait, save a PNG of the window, exit", "FILE"),
    LORVEX_VALUE("click", 0, "Click the button labelled TEXT (blanks ignored); repeatable", "TEXT"),
    LORVEX_VALUE("wait", 0, "Time between the last click and the screenshot (default 1)", "SECONDS"),
    command_line::ending_option("help", 'h', "Show the help of lorvex's options and exit"),
    command_line::ending_option("help-all", 0, "Show the help of all options, GTK's too, and exit"),
    command_line::ending_option("help-gtk", 0, "Show the help of GTK's options and exit"),
    command_line::ending_option("version", 0, "Show the version and exit"),
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

const char kSummary[] = "Load a CAN plug-in, show its panel in a window and connect it to a CAN bus.";
const char kDescription[] =
    "Buses:\n"
    "  sim[:NODE]        simulated HV module at node-id NODE (1-127, default 1)\n"
    "  socketcan:IFACE   raw CAN socket on interface IFACE (e.g. can0)\n"
    "  socketcand:HOST:PORT/BUS\n"
    "                    bus BUS of a socketcand server (tesk-sim --listen, or a socketcand\n"
    "                    daemon in front of a CAN interface)\n"
    "  socketcand:       the one socketcand bus announced by a discovery beacon within 3 s\n"
    "  replay:FILE[,speed=N]\n"
    "                    play a candump log into the panel, N times as fast; frames from\n"
    "                    the plug-in are refused\n"
    "  none              no bus: frames sent by the plug-in are refused\n"
    "\n"
    "MQTT: with --mqtt HOST[:PORT] --topic PREFIX lorvex publishes the nodes of the\n"
    "bus as tesk-gateway does (docs/mqtt.md), with the same MQTT options.\n"
    "\n"
    "Exit status: 0 on success; 1 when the trace or the recording is incomplete (a\n"
    "write error stopped it; the run went on); 2 on a bad command line, a plug-in\n"
    "that cannot be loaded, a bus, display or MQTT broker that cannot be used, a session, trace or screenshot\n"
    "path that cannot be used, a failed click or a screenshot that cannot be written.\n";

// What the options read together lack or forbid; "" when the line is sound. --click and
// --wait belong to the screenshot script: without --screenshot they would do nothing,
// so they are refused.
std::string line_problem(const ParseState &state) {
    const Options &o = *state.options;
    if (o.screenshot_path.empty() && !o.clicks.empty()) return "option '--click' needs '--screenshot'";
    if (o.screenshot_path.empty() && state.wait_given) return "option '--wait' needs '--screenshot'";
    return gateway::check_mqtt_options(o.mqtt, false);
}

// Reads a line with lorvex's options, the MQTT group and, when with_gtk, GTK's group;
// run parses it with the context. The help text is made from the same context.
template <class Run>
ParseResult parse(bool with_gtk, Run run) {
    ParseResult result;
    ParseState state;
    state.options = &result.options;
    command_line::Context context("lorvex", nullptr, kSummary, kDescription);
    context.set_main_group(kEntries, &state);
    gateway::add_mqtt_options(&context, &result.options.mqtt, true);
    GOptionGroup *gtk_group = with_gtk ? gtk_get_option_group(FALSE) : nullptr;
    if (gtk_group != nullptr) context.add_foreign_group(gtk_group);
    const command_line::Outcome outcome = run(context);

    Options &o = result.options;
    const std::string &ended_by = outcome.ended_by;
    o.version = ended_by == "--version";
    o.help = !ended_by.empty() && !o.version;
    // After a help option or --version the rest of the line is not looked at.
    result.error = !outcome.ok ? outcome.error : ended_by.empty() ? line_problem(state) : std::string();
    result.ok = result.error.empty();
    if (!result.ok || !o.help) return result;
    if (ended_by == "--help-all") {
        result.help_text = context.help_text(false, nullptr);
    } else if (ended_by == "--help-gtk" && gtk_group != nullptr) {
        result.help_text = context.help_text(false, gtk_group);
    } else {
        result.help_text = context.help_text(true, nullptr);
    }
    return result;
}

}  // namespace

bool parse_bus(const std::string &text, Options *options, std::string *error) {
    bool handled = false;
    const bool network_ok = parse_network_bus(text, options, error, &handled);
    if (handled) return network_ok;
    if (text == "none") {
        options->bus = BusKind::none;
        return true;
    }
    if (text == "sim") {
        options->bus = BusKind::sim;
        options->sim_node = 1;
        return true;
    }
    if (text.compare(0, 4, "sim:") == 0) {
        int node = 0;
        if (!parse_node(text.substr(4), &node)) {
            *error = "invalid node-id in --bus '" + text + "': give a number from 1 to 127";
            return false;
        }
        options->bus = BusKind::sim;
        options->sim_node = node;
        return true;
    }
    if (text.compare(0, 10, "socketcan:") == 0) {
        std::string iface = text.substr(10);
        std::string problem = ferro::check_interface_name(iface);
        if (!problem.empty()) {
            *error = "invalid --bus '" + text + "': " + problem;
            return false;
        }
        options->bus = BusKind::socketcan;
        options->interface = iface;
        return true;
    }
    *error = "invalid --bus '" + text + "': use sim, sim:NODE, socketcan:IFACE or none "
             "(or socketcand:HOST:PORT/BUS, replay:FILE[,speed=N])";
    return false;
}

ParseResult parse_command_line(const std::vector<std::string> &args) {
    return parse(false, [&](command_line::Context &context) { return context.parse(args); });
}

ParseResult parse_command_line_with_gtk(int *argc, char ***argv) {
    return parse(true, [&](command_line::Context &context) { return context.parse(argc, argv); });
}

std::string usage_text() { return parse_command_line(std::vector<std::string>{"--help"}).help_text; }

std::string version_text() {
    return std::string("lorvex ") + LORVEX_VERSION +
           "\nStand-in host for CAN bus plug-ins (plug-in interface 0x00000300).\n";
}

std::string default_session_path() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char *home = std::getenv("HOME");
        base = std::string(home != nullptr && home[0] != '\0' ? home : g_get_home_dir()) + "/.config";
    }
    return base + "/lorvex/session.ini";
}

std::string default_plugin_path() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string dir = ".";
    if (n > 0) {
        buffer[n] = '\0';
        gchar *d = g_path_get_dirname(buffer);
        dir = d;
        g_free(d);
    }
    // The build tree has the plug-in beside lorvex; an install puts it in
    // lib/tesk-engineering/ beside bin/.
    const std::string beside = dir + "/libtesk_engineering.so";
    const std::string installed = dir + "/../" TESK_INSTALL_PLUGIN_DIR "/libtesk_engineering.so";
    if (!g_file_test(beside.c_str(), G_FILE_TEST_EXISTS) && g_file_test(installed.c_str(), G_FILE_TEST_EXISTS)) {
        return installed;
    }
    return beside;
}

std::string bus_option_text(const Options &o) {
    switch (o.bus) {
    case BusKind::sim:
        return "sim:" + std::to_string(o.sim_node);
    case BusKind::socketcan:
        return "socketcan:" + o.interface;
    case BusKind::socketcand:
        return o.socketcand.host.empty() ? std::string("socketcand:") : "socketcand:" + ferro::describe(o.socketcand);
    case BusKind::replay: {
        std::ostringstream text;
        text << "replay:" << o.replay.path;
        if (o.replay.speed != 1.0) text << ",speed=" << o.replay.speed;
        return text.str();
    }
    case BusKind::none:
        return "none";
    }
    return "none";
}

std::string bus_description(const Options &o) {
    switch (o.bus) {
    case BusKind::sim:
        return "Bus: simulated HV module, node-id " + std::to_string(o.sim_node) + " (sim0)";
    case BusKind::socketcan:
        return "Bus: SocketCAN " + o.interface;
    case BusKind::socketcand:
    case BusKind::replay:
        return network_bus_description(o);
    case BusKind::none:
        return "No bus: frames from the plug-in are refused";
    }
    return std::string();
}

}  // namespace lorvex
