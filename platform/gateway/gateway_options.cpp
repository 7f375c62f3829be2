/*
 * Turns tesk-gateway's command line into a GatewayOptions through GLib's option parser. The entry
 * table names on_value and on_scan as callbacks, which store each option as it is met, and
 * line_problem then judges the options together. parse_args runs these steps in that order, both
 * for a real command line and to produce the usage text.
 */
#include "platform/gateway/gateway_options.h"

#include <glib.h>

#include "base/command_line.h"

namespace gateway {

namespace {

// Serves every option of the table that takes a value. GLib passes the name with its dashes, and
// as no short letters are defined for these, comparing the long forms is enough. A repeated option
// overwrites the earlier value.
gboolean on_value(const gchar *name, const gchar *value, gpointer data, GError **error) {
    // data is the pointer given to set_main_group, so that has to be a GatewayOptions and not its
    // MqttOptions base.
    GatewayOptions &o = *static_cast<GatewayOptions *>(data);
    const std::string option = name;
    if (command_line::refuse_empty(name, value, error)) return FALSE;
    const std::string text = value;
    const auto invalid = [&](const std::string &what) {
        return command_line::bad_value(error, "invalid " + option + " '" + text + "': " + what);
    };
    uint64_t number = 0;
    if (option == "--bus") {
        // Only the prefix is checked here; the text is kept whole, prefix included, and
        // line_problem looks at the prefix again.
        if (text.compare(0, 10, "socketcan:") != 0 && text.compare(0, 11, "socketcand:") != 0 &&
            text.compare(0, 7, "replay:") != 0) {
            return invalid("use socketcan:IFACE, socketcand:HOST:PORT/BUS or replay:FILE");
        }
        o.bus = text;
    } else if (option == "--eds") {
        o.eds = text;
    } else if (option == "--record") {
        o.record = text;
    } else if (option == "--record-node") {
        // The upper limit goes to parse_unsigned, the lower one is tested here to refuse 0. A
        // number up to 127 fits the uint8_t.
        if (!parse_unsigned(text, 127, &number) || number < 1) return invalid("give a node-id from 1 to 127");
        o.record_node = uint8_t(number);
    }
    return TRUE;
}

// The entry is marked as taking no argument, so there is no value to look at.
gboolean on_scan(const gchar *, const gchar *, gpointer data, GError **) {
    static_cast<GatewayOptions *>(data)->scan = true;
    return TRUE;
}

// GLib keeps the callback in an untyped pointer, hence the cast: the compiler will not notice a
// function with the wrong signature.
#define GW_VALUE(name, text, arg) \
    {name, 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_value), text, arg}
#define GW_FLAG(name, letter, callback, text) \
    {name, letter, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(callback), text, nullptr}
// The null name tells GLib where the table ends, so this entry must stay last.
#define GW_END {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}

const GOptionEntry kMainEntries[] = {
    command_line::ending_option("help", 'h', "Show this text and exit"),
    command_line::ending_option("version", 0, "Show the version and exit"),
    GW_VALUE("bus", "The CAN bus: socketcan:IFACE, socketcand:HOST:PORT/BUS or replay:FILE[,speed=N]", "BUS"),
    GW_VALUE("eds", "The module's EDS (default tesk-hv.eds beside the program or in ../share/tesk-engineering/)",
             "FILE"),
    GW_VALUE("record", "Record the PDO values of one node as CSV, as lorvex records", "FILE.csv"),
    GW_VALUE("record-node", "The node --record records (default 1)", "N"),
    GW_FLAG("scan", 0, on_scan, "Scan node-ids 1 to 127 by SDO once at the start, to publish the identity of silent nodes too"),
    GW_END,
};

const char kParameters[] = "--bus BUS --mqtt HOST[:PORT] --topic PREFIX";
const char kSummary[] = "Publish the CANopen nodes of a CAN bus to an MQTT broker.";
const char kDescription[] =
    "Per node: the NMT state, heartbeat loss and return and the identity (retained),\n"
    "emergencies, and the PDO values decoded through the EDS (docs/mqtt.md).\n"
    "\n"
    "Runs until SIGINT or SIGTERM (exit status 0, or 1 when the recording is\n"
    "incomplete). Exit status 2: a bad command line, a bus, EDS or broker that cannot\n"
    "be used at the start (refused, unreachable, a wrong password or certificate).\n";

// What the options read together lack or forbid; "" when the line is sound.
std::string line_problem(const GatewayOptions &o) {
    // The first problem found is the one reported, so a missing bus comes before anything wrong
    // with the MQTT options.
    if (o.bus.empty()) return "no bus: give --bus socketcan:IFACE, socketcand:HOST:PORT/BUS or replay:FILE";
    const std::string mqtt_problem = check_mqtt_options(o, true);
    if (!mqtt_problem.empty()) return mqtt_problem;
    if (o.record.empty() && o.record_node != 1) return "option '--record-node' needs '--record'";
    if (o.scan && o.bus.compare(0, 7, "replay:") == 0) return "option '--scan' needs a bus to send on, not a replay";
    return std::string();
}

GatewayParse parse_args(const std::vector<std::string> &args, std::string *help_text) {
    GatewayParse result;
    // A reference into the result: the callbacks write straight into what is returned.
    GatewayOptions &o = result.options;
    command_line::Context context("tesk-gateway", kParameters, kSummary, kDescription);
    // The entries have to be registered before parse() and help_text(), which both work from them.
    context.set_main_group(kMainEntries, &o);
    add_mqtt_options(&context, &o, false);
    const command_line::Outcome outcome = context.parse(args);
    o.help = outcome.ended_by == "--help";
    o.version = outcome.ended_by == "--version";
    // After --help or --version the rest of the line is not looked at.
    result.error = !outcome.ok ? outcome.error : outcome.ended_by.empty() ? line_problem(o) : std::string();
    // With --help or --version ok is true even though no bus was given, so a caller must look at
    // those two flags before using the other options.
    result.ok = result.error.empty();
    if (help_text != nullptr) *help_text = context.help_text(false, nullptr);
    return result;
}

}  // namespace

GatewayParse parse_gateway_command_line(const std::vector<std::string> &args) { return parse_args(args, nullptr); }

std::string gateway_usage_text() {
    std::string text;
    // Parses a line holding just --help and drops the result, so the text comes from the same
    // tables as a real run.
    parse_args({"--help"}, &text);
    return text;
}

std::string gateway_version_text() {
    return std::string("tesk-gateway ") + TESK_GATEWAY_VERSION +
           "\nThe CANopen nodes of a CAN bus on an MQTT broker.\n";
}

}  // namespace gateway
