#include "platform/gateway/gateway_options.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace gateway {

namespace {

bool parse_unsigned(const std::string &text, uint64_t max, uint64_t *value) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > max) return false;
    *value = v;
    return true;
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT.
bool parse_mqtt_address(const std::string &text, GatewayOptions *o) {
    std::string host, port;
    if (text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close == 1) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
            if (port.empty()) return false;
        }
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string::npos && text.rfind(':') != colon) return false;  // IPv6 needs brackets
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            port = text.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (host.empty() || host.find_first_of(" \t/") != std::string::npos) return false;
    uint64_t p = 0;
    if (!port.empty() && (!parse_unsigned(port, 65535, &p) || p == 0)) return false;
    o->mqtt_host = host;
    o->mqtt_port = uint16_t(p);
    return true;
}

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
    } else if (option == "--mqtt") {
        if (!parse_mqtt_address(text, &o)) return invalid("give HOST or HOST:PORT, e.g. 127.0.0.1:1883 or [::1]:1883");
    } else if (option == "--topic") {
        std::string why;
        if (!check_topic_prefix(text, &why)) return invalid(why);
        o.topic = text;
    } else if (option == "--rate") {
        char *end = nullptr;
        errno = 0;
        const double r = std::strtod(text.c_str(), &end);
        if (errno || end == text.c_str() || *end || !(r >= 0.1 && r <= 1000)) {
            return invalid("give messages per second and node, 0.1 to 1000");
        }
        o.rate = r;
    } else if (option == "--heartbeat-timeout") {
        if (!parse_unsigned(text, 600000, &number) || (number != 0 && number < 10)) {
            return invalid("give milliseconds from 10 to 600000, or 0 for three heartbeat periods");
        }
        o.heartbeat_timeout_ms = uint32_t(number);
    } else if (option == "--record") {
        o.record = text;
    } else if (option == "--record-node") {
        if (!parse_unsigned(text, 127, &number) || number < 1) return invalid("give a node-id from 1 to 127");
        o.record_node = uint8_t(number);
    } else if (option == "--mqtt-version") {
        if (text == "3.1.1" || text == "4") o.mqtt_version = 4;
        else if (text == "5") o.mqtt_version = 5;
        else return invalid("give 3.1.1 or 5");
    } else if (option == "--client-id") {
        if (text.size() > 64 || text.find_first_of(" \t\r\n/+#") != std::string::npos) {
            return invalid("give 1 to 64 characters without blanks, '/', '+' or '#'");
        }
        o.client_id = text;
    } else if (option == "--keepalive") {
        if (!parse_unsigned(text, 3600, &number) || number < 5) return invalid("give seconds from 5 to 3600");
        o.keepalive_s = unsigned(number);
    } else if (option == "--user") {
        if (text.size() > 256) return invalid("at most 256 characters");
        o.user = text;
    } else if (option == "--password-file") {
        o.password_file = text;
    } else if (option == "--cafile") {
        o.cafile = text;
    } else if (option == "--cert") {
        o.cert = text;
    } else if (option == "--key") {
        o.key = text;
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
    GW_VALUE("mqtt", "The MQTT broker (port default 1883, 8883 with --cafile)", "HOST[:PORT]"),
    GW_VALUE("topic", "Topic prefix, e.g. lab/crate1", "PREFIX"),
    GW_VALUE("rate", "Value messages per second and node, 0.1 to 1000 (default 2)", "N"),
    GW_VALUE("heartbeat-timeout", "A heartbeat missing this long is lost (default 0: three periods)", "MS"),
    GW_VALUE("record", "Record the PDO values of one node as CSV, as lorvex records", "FILE.csv"),
    GW_VALUE("record-node", "The node --record records (default 1)", "N"),
    GW_FLAG("scan", 0, on_scan, "Scan node-ids 1 to 127 by SDO once at the start, to publish the identity of silent nodes too"),
    GW_END,
};

const GOptionEntry kMqttEntries[] = {
    GW_VALUE("mqtt-version", "MQTT protocol version: 3.1.1 or 5 (default 3.1.1)", "VERSION"),
    GW_VALUE("client-id", "MQTT client identifier (default tesk-gateway-HOSTNAME-PID)", "ID"),
    GW_VALUE("keepalive", "MQTT keep-alive, 5 to 3600 (default 30)", "S"),
    GW_VALUE("user", "User name at the broker", "NAME"),
    GW_VALUE("password-file", "File whose first line is the user's password", "FILE"),
    GW_VALUE("cafile", "TLS: the CA certificates that sign the broker's certificate", "FILE"),
    GW_VALUE("cert", "TLS: this client's certificate (with --key)", "FILE"),
    GW_VALUE("key", "TLS: this client's private key (with --cert)", "FILE"),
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

const GOptionEntry *flag_with_value(int argc, char **argv, std::string *name) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") return nullptr;
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) continue;
        for (const GOptionEntry *e = kMainEntries; e->long_name != nullptr; ++e) {
            if ((e->flags & G_OPTION_FLAG_NO_ARG) && arg.compare(0, eq, std::string("--") + e->long_name) == 0 &&
                eq == std::strlen(e->long_name) + 2) {
                *name = arg.substr(0, eq);
                return e;
            }
        }
    }
    return nullptr;
}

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
    GOptionGroup *mqtt = g_option_group_new("mqtt", "MQTT:", "Show the MQTT options", &state, nullptr);
    g_option_group_add_entries(mqtt, kMqttEntries);
    g_option_context_add_group(context, mqtt);

    GError *error = nullptr;
    std::string flag;
    if (flag_with_value(*argc, *argv, &flag) != nullptr) {
        g_set_error(&error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "option '%s' takes no value", flag.c_str());
    }
    bool parsed = error == nullptr && g_option_context_parse(context, argc, argv, &error);
    GatewayOptions &o = result.options;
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
    } else if (o.mqtt_host.empty()) {
        fail("no broker: give --mqtt HOST[:PORT]");
    } else if (o.topic.empty()) {
        fail("no topic prefix: give --topic PREFIX, e.g. lab/crate1");
    } else if (o.password_file.empty() != o.user.empty()) {
        fail(o.user.empty() ? "option '--password-file' needs '--user'" : "option '--user' needs '--password-file'");
    } else if (o.cert.empty() != o.key.empty()) {
        fail(o.cert.empty() ? "option '--key' needs '--cert'" : "option '--cert' needs '--key'");
    } else if (!o.cert.empty() && o.cafile.empty()) {
        fail("option '--cert' needs '--cafile' (the broker's certificate is checked too)");
    } else if (!o.password_file.empty() && !o.tls() && !is_loopback_host(o.mqtt_host)) {
        fail("a password to broker " + o.mqtt_host + " would go in the clear: give --cafile for TLS");
    } else if (o.record.empty() && o.record_node != 1) {
        fail("option '--record-node' needs '--record'");
    } else if (o.scan && o.bus.compare(0, 7, "replay:") == 0) {
        fail("option '--scan' needs a bus to send on, not a replay");
    }
    if (error != nullptr) g_error_free(error);
    result.ok = parsed;
    if (help_text != nullptr) {
        gchar *text = g_option_context_get_help(context, FALSE, nullptr);
        *help_text = text;
        g_free(text);
    }
    g_option_context_free(context);
    return result;
}

GatewayParse parse_args(const std::vector<std::string> &args, std::string *help_text) {
    std::vector<gchar *> argv;
    argv.push_back(g_strdup("tesk-gateway"));
    for (const std::string &a : args) argv.push_back(g_strdup(a.c_str()));
    argv.push_back(nullptr);
    std::vector<gchar *> owned(argv.begin(), argv.end() - 1);
    int argc = static_cast<int>(args.size() + 1);
    gchar **array = argv.data();
    GatewayParse result = parse(&argc, &array, help_text);
    for (gchar *a : owned) g_free(a);
    return result;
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

bool check_topic_prefix(const std::string &prefix, std::string *error) {
    const char *why = nullptr;
    if (prefix.empty() || prefix.size() > 200) why = "give 1 to 200 bytes";
    else if (prefix.find_first_of("+#") != std::string::npos) why = "no wildcards '+' or '#' in a topic to publish to";
    else if (prefix.find('\0') != std::string::npos) why = "no NUL in a topic";
    else if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string::npos)
        why = "no empty topic level (a leading, trailing or double '/')";
    else if (prefix[0] == '$') why = "topics starting with '$' belong to the broker";
    if (why && error) *error = why;
    return why == nullptr;
}

bool read_password_file(const std::string &path, std::string *password, std::string *error,
                        std::string *warning) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = "cannot read password file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
        ::close(fd);
        *error = "password file " + path + " is no regular file of at most 4 KiB";
        return false;
    }
    if (warning) {
        warning->clear();
        if (st.st_mode & (S_IRWXG | S_IRWXO)) {
            *warning = "password file " + path + " can be read by others: chmod 600 it";
        }
    }
    char buffer[4097];
    ssize_t total = 0;
    while (total < 4096) {
        const ssize_t n = ::read(fd, buffer + total, size_t(4096 - total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += n;
    }
    ::close(fd);
    std::string text(buffer, size_t(total));
    const size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // The buffer held the secret: clear it before it goes out of scope.
    volatile char *p = buffer;
    for (ssize_t i = 0; i < total; ++i) p[i] = 0;
    if (text.empty()) {
        *error = "password file " + path + " has an empty first line";
        return false;
    }
    *password = text;
    return true;
}

bool is_loopback_host(const std::string &host) {
    return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

}  // namespace gateway
