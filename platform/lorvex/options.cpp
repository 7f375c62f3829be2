/*
 * Turns the argument list into an Options value or a one-line error, and works out where the
 * session file and plug-in are by default. The argv overload only copies the arguments and hands
 * them to the vector overload, which reads them left to right and stops at the first error. The
 * small parsers for node-id, bus and wait time write their results only once the text has been
 * accepted. An omitted path stays empty in Options; the default paths are separate functions that
 * the caller applies.
 */
#include "platform/lorvex/options.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/ferro/socketcan_codec.h"

namespace lorvex {

namespace {

// The error text for --wait spells this limit out as 3600, so the two have to change together.
constexpr double kMaxWaitSeconds = 3600.0;

// Accepts digits only, so signs and blanks fail. The limit of three characters also keeps atoi far
// from overflow: "007" gives 7, "128" fails on the range and "0007" on its length.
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

// Checks the exact words first, then the prefixes. On failure it fills *error and leaves *options
// as it was.
bool parse_bus(const std::string &text, Options *options, std::string *error) {
    if (text == "none") {
        options->bus = BusKind::none;
        return true;
    }
    if (text == "sim") {
        options->bus = BusKind::sim;
        // Set even though it is the default, so that "--bus sim:5 --bus sim" ends with node 1 and
        // not 5.
        options->sim_node = 1;
        return true;
    }
    // The comparison is limited to the prefix and copes with shorter texts. A bare "sim:" gets
    // this far and fails in parse_node, which refuses an empty number.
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
        // An empty result means the name is acceptable; otherwise it is the reason, which goes
        // into the message.
        std::string problem = ferro::check_interface_name(iface);
        if (!problem.empty()) {
            *error = "invalid --bus '" + text + "': " + problem;
            return false;
        }
        options->bus = BusKind::socketcan;
        options->interface = iface;
        return true;
    }
    *error = "invalid --bus '" + text + "': use sim, sim:NODE, socketcan:IFACE or none";
    return false;
}

// The character check comes first because strtod would also take signs, exponents, hexadecimal
// numbers, "inf" and "nan".
bool parse_wait(const std::string &text, double *seconds) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.')) return false;
    }
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    // The whole text has to be used up: for "1.2.3" strtod stops early, and for "." it converts
    // nothing, so in both cases *end is not the terminator.
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(value)) return false;
    if (value < 0 || value > kMaxWaitSeconds) return false;
    *seconds = value;
    return true;
}

}  // namespace

// result.ok stays false until the end or until --help, so each early return reports failure. The
// options then hold whatever was read before the error and are not meant to be used. A repeated
// option replaces its earlier value, except --click, which collects.
ParseResult parse_command_line(const std::vector<std::string> &args) {
    ParseResult result;
    Options &o = result.options;
    bool wait_given = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // An error in an earlier argument has already returned, so help wins only over what
        // follows it.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
            result.ok = true;
            return result;  // --help wins over everything after it
        }
        // Takes no value and is matched whole; "--no-bus-view=1" falls through and is reported as
        // unknown.
        if (arg == "--no-bus-view") {
            o.show_panes = false;
            continue;
        }
        // Catches everything that is not a long option with a name. "-x" and a bare "--" are
        // called unknown options, while "file", an empty argument and a single "-" are called
        // unexpected arguments.
        if (arg.compare(0, 2, "--") != 0 || arg.size() == 2) {
            result.error = arg.size() > 1 && arg[0] == '-' ? "unknown option '" + arg + "'"
                                                           : "unexpected argument '" + arg + "'";
            return result;
        }
        std::string name = arg;
        std::string value;
        bool inline_value = false;
        // Splits at the first equals sign only, so "--trace=a=b" gives the value "a=b".
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inline_value = true;
        }
        // Each name here needs its branch in the chain below; without one the option would be
        // accepted and its value dropped.
        static const char *const kWithValue[] = {"--plugin", "--bus", "--session", "--trace",
                                                 "--screenshot", "--click", "--wait",
                                                 "--record", "--eds"};
        bool known = false;
        for (const char *k : kWithValue) known = known || name == k;
        if (!known) {
            result.error = "unknown option '" + name + "'";
            return result;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                result.error = "option '" + name + "' needs a value";
                return result;
            }
            // Takes the next argument whatever it looks like and moves i past it, so "--trace
            // --help" names a file "--help" and does not ask for help.
            value = args[++i];
        }
        // Empty strings in Options stand for "default" or "none", so an empty value would silently
        // act as if the option had not been given.
        if (value.empty()) {
            result.error = "option '" + name + "' needs a non-empty value";
            return result;
        }

        if (name == "--plugin") {
            o.plugin_path = value;
        } else if (name == "--bus") {
            // parse_bus writes its message straight into result.error, and ok is still false.
            if (!parse_bus(value, &o, &result.error)) return result;
        } else if (name == "--session") {
            o.session_path = value;
        } else if (name == "--trace") {
            o.trace_path = value;
        } else if (name == "--record") {
            o.record_path = value;
        } else if (name == "--eds") {
            o.eds_path = value;
        } else if (name == "--screenshot") {
            o.screenshot_path = value;
        } else if (name == "--click") {
            o.clicks.push_back(value);
        } else if (name == "--wait") {
            if (!parse_wait(value, &o.wait_seconds)) {
                result.error = "invalid --wait '" + value + "': give seconds from 0 to 3600";
                return result;
            }
            wait_given = true;
        }
    }
    // Checked after the loop so that --wait may come before --screenshot. The separate flag is
    // needed because wait_seconds has a default and cannot tell whether the option was given.
    if (wait_given && o.screenshot_path.empty()) {
        result.error = "option '--wait' needs '--screenshot'";
        return result;
    }
    result.ok = true;
    return result;
}

ParseResult parse_command_line(int argc, char **argv) {
    std::vector<std::string> args;
    // Starts at 1 to skip the program name; an argc of 0 gives an empty list.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse_command_line(args);
}

// Written by hand and not derived from the parser, so a new option or default has to be entered
// here as well.
std::string usage_text() {
    return "Usage: lorvex [OPTION]...\n"
           "Load a CAN plug-in, show its panel in a window and connect it to a CAN bus.\n"
           "\n"
           "  --plugin PATH       plug-in to load (default: libtesk_engineering.so beside lorvex)\n"
           "  --bus BUS           sim[:NODE]       simulated HV module at node-id NODE (1-127, default 1)\n"
           "                      socketcan:IFACE  raw CAN socket on interface IFACE (e.g. can0)\n"
           "                      none             no bus: frames sent by the plug-in are refused\n"
           "                      (default: sim:1)\n"
           "  --session FILE      session key file (default: $XDG_CONFIG_HOME/lorvex/session.ini)\n"
           "  --trace FILE        write every frame, both directions, in candump log format\n"
           "  --record FILE.csv   record the PDO values of the panel's node as CSV (also a\n"
           "                      toggle in the window)\n"
           "  --eds FILE          the module's EDS (default: tesk-hv.eds as installed)\n"
           "  --no-bus-view       start with the bus view, node list and plot hidden\n"
           "  --screenshot FILE   after start, run the clicks, wait, save a PNG of the window, exit\n"
           "  --click TEXT        click the button labelled TEXT (blanks ignored); repeatable\n"
           "  --wait SECONDS      time between the last click and the screenshot (default 1)\n"
           "  --help              show this text and exit\n"
           "\n"
           "Exit status: 0 on success, 1 on a failure while running (a trace or recording left\n"
           "incomplete), 2 on a bad command line, a plug-in that cannot be loaded, a bus or\n"
           "file that cannot be opened or a failed click.\n";
}

// Only builds the path and neither checks nor creates anything. With XDG_CONFIG_HOME set to "/cfg"
// it gives "/cfg/lorvex/session.ini"; with "cfg" the variable is ignored and HOME is used.
std::string default_session_path() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char *home = std::getenv("HOME");
        // An empty HOME is treated like a missing one, since it would otherwise put the file under
        // "/.config".
        base = std::string(home != nullptr && home[0] != '\0' ? home : g_get_home_dir()) + "/.config";
    }
    return base + "/lorvex/session.ini";
}

std::string default_plugin_path() {
    char buffer[4096];
    // readlink does not terminate the string, so one byte is held back for the zero written below.
    // If the link cannot be read, the current directory is used.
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
    // The macro has to be a string literal, as it is joined to its neighbours at compile time. For
    // an executable in /opt/bin the path starts with "/opt/bin/../".
    const std::string installed = dir + "/../" TESK_INSTALL_PLUGIN_DIR "/libtesk_engineering.so";
    // The installed path is chosen only if it exists and the one beside the program does not. When
    // neither exists the result is the path beside the program, so a caller still has a name to
    // report.
    if (!g_file_test(beside.c_str(), G_FILE_TEST_EXISTS) && g_file_test(installed.c_str(), G_FILE_TEST_EXISTS)) {
        return installed;
    }
    return beside;
}

}  // namespace lorvex
