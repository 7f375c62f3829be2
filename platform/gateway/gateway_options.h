// Command line of tesk-gateway, the bus on an MQTT broker:
//   tesk-gateway --bus socketcan:IFACE | socketcand:HOST:PORT/BUS | replay:FILE[,speed=N]
//                --mqtt HOST[:PORT] --topic PREFIX [--eds FILE] [--rate N]
//                [--heartbeat-timeout MS] [--record FILE.csv [--record-node N]] [--scan]
//                [--mqtt-version 3.1.1|5] [--client-id ID] [--keepalive S]
//                [--user NAME --password-file FILE] [--cafile FILE [--cert FILE --key FILE]]
//   tesk-gateway --help | --version
// Read by GOptionContext, as lorvex's and tesk-sim's; each option also takes the form
// --name=VALUE. The MQTT options are mqtt_options.h's, which lorvex shares.
#ifndef TESK_PLATFORM_GATEWAY_GATEWAY_OPTIONS_H
#define TESK_PLATFORM_GATEWAY_GATEWAY_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gateway/mqtt_options.h"

namespace gateway {

// The MQTT options (mqtt_options.h) and the gateway's own.
struct GatewayOptions : MqttOptions {
    std::string bus;          // as given: socketcan:can0, socketcand:..., replay:...
    std::string eds;          // "" for the module's EDS beside the program
    std::string record;
    uint8_t record_node = 1;
    bool scan = false;        // one node scan at the start (the only frames the gateway sends)
    bool help = false;
    bool version = false;
};

struct GatewayParse {
    bool ok = false;
    GatewayOptions options;
    std::string error;  // one line, without the program name, when !ok
};

GatewayParse parse_gateway_command_line(const std::vector<std::string> &args);  // without argv[0]
std::string gateway_usage_text();
std::string gateway_version_text();

}  // namespace gateway

#endif
