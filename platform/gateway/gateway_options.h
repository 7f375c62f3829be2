// Command line of tesk-gateway, the bus on an MQTT broker:
//   tesk-gateway --bus socketcan:IFACE | socketcand:HOST:PORT/BUS | replay:FILE[,speed=N]
//                --mqtt HOST[:PORT] --topic PREFIX [--eds FILE] [--rate N]
//                [--heartbeat-timeout MS] [--record FILE.csv [--record-node N]] [--scan]
//                [--mqtt-version 3.1.1|5] [--client-id ID] [--keepalive S]
//                [--user NAME --password-file FILE] [--cafile FILE [--cert FILE --key FILE]]
//   tesk-gateway --help | --version
// Read by GOptionContext, as lorvex's and tesk-sim's; each option also takes the form
// --name=VALUE. The password is only ever read from a file.
#ifndef TESK_PLATFORM_GATEWAY_GATEWAY_OPTIONS_H
#define TESK_PLATFORM_GATEWAY_GATEWAY_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace gateway {

struct GatewayOptions {
    std::string bus;          // as given: socketcan:can0, socketcand:..., replay:...
    std::string eds;          // "" for the module's EDS beside the program
    std::string mqtt_host;    // IPv6 without brackets
    uint16_t mqtt_port = 0;   // 0: 1883, or 8883 with TLS
    std::string topic;        // the prefix, without a trailing '/'
    double rate = 2.0;        // value messages per second and node
    uint32_t heartbeat_timeout_ms = 0;  // 0: three periods as seen on the bus
    std::string record;
    uint8_t record_node = 1;
    bool scan = false;        // one node scan at the start (the only frames the gateway sends)
    int mqtt_version = 4;     // 4: MQTT 3.1.1, 5: MQTT 5
    std::string client_id;    // "" for tesk-gateway-HOSTNAME-PID
    unsigned keepalive_s = 30;
    std::string user;
    std::string password_file;
    std::string cafile, cert, key;
    bool help = false;
    bool version = false;

    bool tls() const { return !cafile.empty(); }
    uint16_t port() const { return mqtt_port ? mqtt_port : (tls() ? 8883 : 1883); }
};

struct GatewayParse {
    bool ok = false;
    GatewayOptions options;
    std::string error;  // one line, without the program name, when !ok
};

GatewayParse parse_gateway_command_line(const std::vector<std::string> &args);  // without argv[0]
std::string gateway_usage_text();
std::string gateway_version_text();

// A topic prefix MQTT can publish below: 1 to 200 bytes, no wildcard ('+', '#'), no
// empty level, no leading or trailing '/', no NUL. False with the reason.
bool check_topic_prefix(const std::string &prefix, std::string *error);
// The password: the first line of the file (a trailing CR LF or LF dropped). The file
// must be a regular file of at most 4 KiB with a non-empty first line. False with the
// reason; *warning is set when the file can be read by others than its owner.
bool read_password_file(const std::string &path, std::string *password, std::string *error,
                        std::string *warning);
// 127.0.0.0/8, ::1 and "localhost": where a password in the clear stays on this machine.
bool is_loopback_host(const std::string &host);

}  // namespace gateway

#endif
