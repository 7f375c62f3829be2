#include "platform/gateway/gateway_options.h"

#include <glib.h>

#include "base/command_line.h"

namespace gateway {

namespace {

struct ParseState {
    GatewayOptions *options = nullptr;
};

GQuark stop_quark() { return g_quark_from_static_string("tesk-gateway-parse-stop"); }

gboolean bad_value(GError **error, const std::string &text) {
    g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, text.c_str());
    return FALSE;
}

gboolean on_value(const gchar *name, const gchar *value, gpointer data, GError **error) {
    GatewayOptions &o = *static_cast<ParseState *>(data)->options;
    const std::string option = name;
    const std::string text = value != nullptr ? value : "";
    if (text.empty()) return bad_value(error, "option '" + option + "' needs a non-empty value");
    const auto invalid = [&](const std::string &what) {
        return bad_value(error, "invalid " + option + " '" + text + "': " + what);
    };
    uint64_t number = 0;
    if (option == "--bus") {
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
        if (!parse_unsigned(text, 127, &number) || number < 1) return invalid("give a node-id from 1 to 127");
        o.record_node = uint8_t(number);
    }
    return TRUE;
}

gboolean on_help(const gchar *, const gchar *, gpointer data, GError **error) {
    static_cast<ParseState *>(data)->options->help = true;
    g_set_error_literal(error, stop_quark(), 0, "stop");
    return FALSE;
}

gboolean on_scan(const gchar *, const gchar *, gpointer data, GError **) {
    static_cast<ParseState *>(data)->options->scan = true;
    return TRUE;
}

gboolean on_version(const gchar *, const gchar *, gpointer data, GError **error) {
    static_cast<ParseState *>(data)->options->version = true;
    g_set_error_literal(error, stop_quark(), 0, "stop");
    return FALSE;
}

#define GW_VALUE(name, text, arg) \
    {name, 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_value), text, arg}
#define GW_FLAG(name, letter, callback, text) \
    {name, letter, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(callback), text, nullptr}
#define GW_END {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}

const GOptionEntry kMainEntries[] = {
    GW_FLAG("help", 'h', on_help, "Show this text and exit"),
    GW_FLAG("version", 0, on_version, "Show the version and exit"),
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

GatewayParse parse(int *argc, char ***argv, std::string *help_text) {
    GatewayParse result;
    ParseState state;
    state.options = &result.options;

    GOptionContext *context = g_option_context_new(kParameters);
    g_option_context_set_help_enabled(context, FALSE);
    g_option_context_set_summary(context, kSummary);
    g_option_context_set_description(context, kDescription);
    GOptionGroup *main_group = g_option_group_new("tesk-gateway", "tesk-gateway", "Show the options", &state, nullptr);
    g_option_group_add_entries(main_group, kMainEntries);
    g_option_context_set_main_group(context, main_group);
    g_option_context_add_group(context, mqtt_option_group(&result.options, false));

    GError *error = nullptr;
    std::string flag;
    if (command_line::flag_with_value(*argc, *argv, {kMainEntries, mqtt_option_entries()}, &flag) != nullptr) {
        g_set_error(&error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "option '%s' takes no value", flag.c_str());
    }
    bool parsed = error == nullptr && g_option_context_parse(context, argc, argv, &error);
    GatewayOptions &o = result.options;
    std::string mqtt_problem;
    const auto fail = [&](const std::string &why) {
        result.error = why;
        parsed = false;
    };
    if (!parsed && error != nullptr && error->domain == stop_quark()) {
        parsed = true;
    } else if (!parsed) {
        result.error = error != nullptr ? error->message : "cannot read the command line";
    } else if (*argc > 1) {
        const bool dashes = std::string((*argv)[1]) == "--" && *argc > 2;
        fail(std::string("unexpected argument '") + (*argv)[dashes ? 2 : 1] + "'");
    } else if (o.bus.empty()) {
        fail("no bus: give --bus socketcan:IFACE, socketcand:HOST:PORT/BUS or replay:FILE");
    } else if (!(mqtt_problem = check_mqtt_options(o, true)).empty()) {
        fail(mqtt_problem);
    } else if (o.record.empty() && o.record_node != 1) {
        fail("option '--record-node' needs '--record'");
    } else if (o.scan && o.bus.compare(0, 7, "replay:") == 0) {
        fail("option '--scan' needs a bus to send on, not a replay");
    }
    if (error != nullptr) g_error_free(error);
    result.ok = parsed;
    if (help_text != nullptr) *help_text = command_line::help_text(context, false, nullptr);
    g_option_context_free(context);
    return result;
}

GatewayParse parse_args(const std::vector<std::string> &args, std::string *help_text) {
    return command_line::parse_strings("tesk-gateway", args,
                                       [&](int *argc, char ***argv) { return parse(argc, argv, help_text); });
}

}  // namespace

GatewayParse parse_gateway_command_line(const std::vector<std::string> &args) { return parse_args(args, nullptr); }

std::string gateway_usage_text() {
    std::string text;
    parse_args({"--help"}, &text);
    return text;
}

std::string gateway_version_text() {
    return std::string("tesk-gateway ") + TESK_GATEWAY_VERSION +
           "\nThe CANopen nodes of a CAN bus on an MQTT broker.\n";
}

}  // namespace gateway
