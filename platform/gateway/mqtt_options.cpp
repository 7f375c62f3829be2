/*
 * Turns the MQTT part of a command line into a checked MqttOptions in three stages. While the line
 * is parsed, on_value() judges each value alone and stores it, so options may come in any order.
 * check_mqtt_options() then looks at how the stored values fit together, and check_mqtt_files()
 * tries the files they name. The last two return an empty string for success, else the message to
 * show. Nothing here connects to the broker, and the password is not kept in MqttOptions, just the
 * path of its file.
 */
#include "platform/gateway/mqtt_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file_open.h"

namespace gateway {

// The length is limited before the loop so that v cannot overflow: ten digits give at most
// 9999999999, far below the 64-bit limit. Leading zeros count as digits, so "0000000005" is 5 but
// one more zero is refused. *value is written on success only.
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

namespace {

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT.
bool parse_mqtt_address(const std::string &text, MqttOptions *o) {
    std::string host, port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port. "[::1]:1883"
    // has its ']' at index 4, so the host is the three characters "::1" and the port is what
    // follows index 5. "[]" is refused by close == 1, and "[::1]:" by the empty port.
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
        // Without a colon, substr(0, npos) takes the whole text as the host and port stays empty.
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            port = text.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (host.empty() || host.find_first_of(" \t/") != std::string::npos) return false;
    for (const char c : host) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;  // a control character
    }
    uint64_t p = 0;
    // A missing port leaves p at 0, which MqttOptions::port() later turns into 1883 or 8883; it
    // cannot be settled here because --cafile may still follow on the line. A port typed as 0 is
    // therefore refused, since it would read as "not given". *o is written after this last check,
    // so a refused address leaves it as it was.
    if (!port.empty() && (!parse_unsigned(port, 65535, &p) || p == 0)) return false;
    o->mqtt_host = host;
    o->mqtt_port = uint16_t(p);
    return true;
}

// GLib calls this once for each option of kEntries it meets, with the group's data as the
// MqttOptions. FALSE with *error set ends the parse. An option given twice keeps its last value.
gboolean on_value(const gchar *name, const gchar *value, gpointer data, GError **error) {
    MqttOptions &o = *static_cast<MqttOptions *>(data);
    const std::string option = name;
    const std::string text = value != nullptr ? value : "";
    // Kept for check_mqtt_options(), which names this option when --mqtt is absent.
    if (o.first_given.empty()) o.first_given = option;
    if (command_line::refuse_empty(name, value, error)) return FALSE;
    const auto invalid = [&](const std::string &what) {
        return command_line::bad_value(error, "invalid " + option + " '" + text + "': " + what);
    };
    uint64_t number = 0;
    if (option == "--mqtt") {
        if (!parse_mqtt_address(text, &o)) return invalid("give HOST or HOST:PORT, e.g. 127.0.0.1:1883 or [::1]:1883");
    } else if (option == "--topic") {
        std::string why;
        if (!check_topic_prefix(text, &why)) return invalid(why);
        o.topic = text;
    } else if (option == "--rate") {
        char *end = nullptr;
        errno = 0;
        const double r = std::strtod(text.c_str(), &end);
        // errno catches overflow, end == text.c_str() a text without a number, and *end trailing
        // characters such as "2x". The range is written as a negated "inside" test so that NaN,
        // for which every comparison is false, is refused too.
        if (errno || end == text.c_str() || *end || !(r >= 0.1 && r <= 1000)) {
            return invalid("give messages per second and node, 0.1 to 1000");
        }
        o.rate = r;
    } else if (option == "--heartbeat-timeout") {
        // 0 passes as the request for three periods; 1 to 9 are refused.
        if (!parse_unsigned(text, 600000, &number) || (number != 0 && number < 10)) {
            return invalid("give milliseconds from 10 to 600000, or 0 for three heartbeat periods");
        }
        o.heartbeat_timeout_ms = uint32_t(number);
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

// GOptionEntry holds its target as a gpointer, so the callback needs the cast. The names carry no
// dashes here, but GLib passes them to on_value() with "--" in front, as its comparisons expect.
#define MQTT_VALUE(name, text, arg) \
    {name, 0, 0, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(on_value), text, arg}

const GOptionEntry kEntries[] = {
    MQTT_VALUE("mqtt", "Publish the bus to this MQTT broker (port default 1883, 8883 with --cafile)", "HOST[:PORT]"),
    MQTT_VALUE("topic", "Topic prefix, e.g. lab/crate1", "PREFIX"),
    MQTT_VALUE("rate", "Value messages per second and node, 0.1 to 1000 (default 2)", "N"),
    MQTT_VALUE("heartbeat-timeout", "A heartbeat missing this long is lost (default 0: three periods)", "MS"),
    MQTT_VALUE("mqtt-version", "MQTT protocol version: 3.1.1 or 5 (default 3.1.1)", "VERSION"),
    MQTT_VALUE("client-id", "MQTT client identifier (default PROGRAM-HOSTNAME-PID)", "ID"),
    MQTT_VALUE("keepalive", "MQTT keep-alive, 5 to 3600 (default 30)", "S"),
    MQTT_VALUE("user", "User name at the broker", "NAME"),
    MQTT_VALUE("password-file", "File whose first line is the user's password", "FILE"),
    MQTT_VALUE("cafile", "TLS: the CA certificates that sign the broker's certificate", "FILE"),
    MQTT_VALUE("cert", "TLS: this client's certificate (with --key)", "FILE"),
    MQTT_VALUE("key", "TLS: this client's private key (with --cert)", "FILE"),
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

}  // namespace

void add_mqtt_options(command_line::Context *context, MqttOptions *options, bool in_main) {
    context->add_group("mqtt", "MQTT options:", "Show the MQTT options", kEntries, options, in_main);
}

// The order decides which message the user sees, as the first problem found is returned. With
// required false and no --mqtt, a line without MQTT options is sound, but a lone "--topic
// lab/crate1" is answered with "option '--topic' needs '--mqtt'".
std::string check_mqtt_options(const MqttOptions &o, bool required) {
    if (!required && !o.enabled()) {
        return o.first_given.empty() ? std::string() : "option '" + o.first_given + "' needs '--mqtt'";
    }
    if (!o.enabled()) return "no broker: give --mqtt HOST[:PORT]";
    if (o.topic.empty()) return "no topic prefix: give --topic PREFIX, e.g. lab/crate1";
    // The two differ when exactly one is given; the inner test then picks the message naming the
    // one that is missing. The certificate and key below work alike.
    if (o.password_file.empty() != o.user.empty()) {
        return o.user.empty() ? "option '--password-file' needs '--user'" : "option '--user' needs '--password-file'";
    }
    if (o.cert.empty() != o.key.empty()) {
        return o.cert.empty() ? "option '--key' needs '--cert'" : "option '--cert' needs '--key'";
    }
    // The pair check above has passed, so a certificate here implies a key as well.
    if (!o.cert.empty() && o.cafile.empty()) {
        return "option '--cert' needs '--cafile' (the broker's certificate is checked too)";
    }
    if (!o.password_file.empty() && !o.tls() && !is_loopback_host(o.mqtt_host)) {
        return "a password to broker " + o.mqtt_host + " would go in the clear: give --cafile for TLS";
    }
    return std::string();
}

// The empty prefix must be caught first, because front() and back() further down need at least one
// character. error may be null when just the verdict is wanted.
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
    // Through the one open of a user's file: a FIFO is refused without blocking.
    char buffer[kMaxPasswordFileBytes];
    size_t length = 0;
    struct stat st = {};
    const char *problem = nullptr;
    const int read = file_read_small(path.c_str(), buffer, sizeof buffer, &length, &st, &problem);
    std::string text(buffer, read == 0 ? length : 0);
    // The buffer held the secret: clear it before it goes out of scope.
    volatile char *p = buffer;
    // Through the volatile pointer the writes must be carried out; plain ones could be optimised
    // away, as buffer is not read again. This stands before the returns below, so it happens on
    // failure as well.
    for (size_t i = 0; i < length; ++i) p[i] = 0;
    if (read == FILE_OPEN_FAILED) {
        *error = "cannot read password file " + path + ": " + problem;
        return false;
    }
    if (read != 0) {
        *error = "password file " + path + " is no regular file of at most 4 KiB";
        return false;
    }
    if (warning) {
        warning->clear();
        // Any permission bit for group or others counts: mode 0640 leaves 040 and warns, 0600
        // leaves 0. It is a warning only, and the password is still read.
        if (st.st_mode & (S_IRWXG | S_IRWXO)) {
            *warning = "password file " + path + " can be read by others: chmod 600 it";
        }
    }
    // "secret\r\nnote" is cut at the LF to "secret\r", then loses its CR. One CR at most is
    // dropped and blanks are kept, since they may belong to the password. A file without any LF is
    // taken whole.
    const size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) {
        *error = "password file " + path + " has an empty first line";
        return false;
    }
    *password = text;
    return true;
}

// The password read here is dropped; the call serves to report a bad file early. Its warning is
// not asked for, so that it is not given twice when MqttRun::start() reads the file again.
std::string check_mqtt_files(const MqttOptions &o) {
    if (!o.password_file.empty()) {
        std::string password, error;
        if (!read_password_file(o.password_file, &password, &error, nullptr)) return error;
    }
    // libmosquitto opens the TLS files itself, with a blocking open: each is looked at
    // here first, so that a FIFO or a directory never reaches it.
    const struct {
        const char *option;
        // A reference into o, so the table is valid only during this call.
        const std::string &path;
    } tls_files[] = {{"--cafile", o.cafile}, {"--cert", o.cert}, {"--key", o.key}};
    for (const auto &f : tls_files) {
        if (f.path.empty()) continue;
        const char *problem = nullptr;
        const int fd = file_open_regular(f.path.c_str(), nullptr, &problem);
        if (fd < 0) return std::string("cannot read ") + f.option + " " + f.path + ": " + problem;
        ::close(fd);
    }
    return std::string();
}

// Compares the spelling and looks nothing up, so another name for this machine counts as elsewhere
// and needs TLS for a password.
bool is_loopback_host(const std::string &host) {
    return host == "localhost" || host == "::1" || host.compare(0, 4, "127.") == 0;
}

}  // namespace gateway
