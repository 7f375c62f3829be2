// The options that put a bus on an MQTT broker, shared by tesk-gateway and lorvex:
//   --mqtt HOST[:PORT] --topic PREFIX [--rate N] [--heartbeat-timeout MS]
//   [--mqtt-version 3.1.1|5] [--client-id ID] [--keepalive S]
//   [--user NAME --password-file FILE] [--cafile FILE [--cert FILE --key FILE]]
// add_mqtt_options() adds them as a group to a program's command line
// (base/command_line.h); check_mqtt_options() is the check of the whole once the line
// was read. The password is only ever read from a file, and goes only to this machine
// without TLS.
#ifndef TESK_PLATFORM_GATEWAY_MQTT_OPTIONS_H
#define TESK_PLATFORM_GATEWAY_MQTT_OPTIONS_H

#include <cstdint>
#include <string>

#include "base/command_line.h"

namespace gateway {

struct MqttOptions {
    std::string mqtt_host;    // "" when --mqtt was not given; IPv6 without brackets
    uint16_t mqtt_port = 0;   // 0: 1883, or 8883 with TLS
    std::string topic;        // the prefix, without a trailing '/'
    double rate = 2.0;        // value messages per second and node
    uint32_t heartbeat_timeout_ms = 0;  // 0: three periods as seen on the bus
    int mqtt_version = 4;     // 4: MQTT 3.1.1, 5: MQTT 5
    std::string client_id;    // "" for PROGRAM-HOSTNAME-PID
    unsigned keepalive_s = 30;
    std::string user;
    std::string password_file;
    std::string cafile, cert, key;
    std::string first_given;  // the first of these options on the line ("--topic"), "" for none

    bool enabled() const { return !mqtt_host.empty(); }
    bool tls() const { return !cafile.empty(); }
    uint16_t port() const { return mqtt_port ? mqtt_port : (tls() ? 8883 : 1883); }
};

// A decimal number of 1 to 10 digits, nothing else, at most max: in *value.
bool parse_unsigned(const std::string &text, uint64_t max, uint64_t *value);

// Adds the group "mqtt" to a program's command line; its options are read into
// *options, which must outlive the parse. in_main: they are listed with the program's
// own in the help of the main group, else in a section of their own.
void add_mqtt_options(command_line::Context *context, MqttOptions *options, bool in_main);

// The options together: the broker and the topic (required: for a program that is
// nothing without them; else an MQTT option without --mqtt is refused), the user with
// its password file, the client certificate with its key and a CA, and no password in
// the clear to a broker elsewhere. "" when sound, else one line.
std::string check_mqtt_options(const MqttOptions &options, bool required);

// A topic prefix MQTT can publish below: 1 to 200 bytes, no wildcard ('+', '#'), no
// empty level, no leading or trailing '/', no NUL. False with the reason.
bool check_topic_prefix(const std::string &prefix, std::string *error);
// The password: the first line of the file (a trailing CR LF or LF dropped). The file
// must be a regular file of at most 4 KiB with a non-empty first line. False with the
// reason; *warning is set when the file can be read by others than its owner.
bool read_password_file(const std::string &path, std::string *password, std::string *error,
                        std::string *warning);
constexpr size_t kMaxPasswordFileBytes = 4096;
// The files the options name, looked at before anything is opened or connected: the
// password file read as read_password_file() reads it, the CA, certificate and key
// each a regular file that can be opened for reading. "" when they are, else one line.
std::string check_mqtt_files(const MqttOptions &options);
// 127.0.0.0/8, ::1 and "localhost": where a password in the clear stays on this machine.
bool is_loopback_host(const std::string &host);

}  // namespace gateway

#endif
