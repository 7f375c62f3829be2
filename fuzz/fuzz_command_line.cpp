// Fuzz target: the command line of the stand-in host, and the same line read by tesk-sim
// and tesk-gateway, all three through base/command_line.h. The input is the argument
// list without the program name, the arguments separated by NUL bytes (at most 64 of
// them).
//
// Checks:
//  - a rejected command line comes with an error of one line, in each program;
//  - a line the host accepts holds only values it can use (node-id 1 to 127, a wait of
//    0 to 3600 s only with a screenshot, an interface name for SocketCAN), and written
//    back out as options it parses to the same options again; a help option comes
//    with its text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/gateway/gateway_options.h"
#include "platform/lorvex/host/options.h"
#include "sim/program/sim_options.h"

namespace {

// Equal as the host uses them: the node-id counts only on the simulated bus and the
// interface only on SocketCAN (a later --bus leaves the other's field as it was).
bool same(const lorvex::Options &a, const lorvex::Options &b) {
    if (a.bus != b.bus) return false;
    if (a.bus == lorvex::BusKind::sim && a.sim_node != b.sim_node) return false;
    if (a.bus == lorvex::BusKind::socketcan && a.interface != b.interface) return false;
    if (a.bus == lorvex::BusKind::socketcand &&
        (a.socketcand.host != b.socketcand.host || a.socketcand.port != b.socketcand.port ||
         a.socketcand.bus != b.socketcand.bus)) {
        return false;
    }
    if (a.bus == lorvex::BusKind::replay && (a.replay.path != b.replay.path || a.replay.speed != b.replay.speed)) {
        return false;
    }
    return a.plugin_path == b.plugin_path && a.session_path == b.session_path && a.trace_path == b.trace_path &&
           a.screenshot_path == b.screenshot_path && a.clicks == b.clicks && a.wait_seconds == b.wait_seconds &&
           a.show_panes == b.show_panes && a.help == b.help;
}

// The exact decimal expansion of the wait, which reads back as the same double.
std::string decimal(double value) {
    std::vector<char> text(1200);
    std::snprintf(text.data(), text.size(), "%.1100f", value);
    return text.data();
}

// The options as a command line, each option in its --name VALUE form.
std::vector<std::string> command_line_of(const lorvex::Options &o) {
    std::vector<std::string> args;
    auto add = [&](const char *name, const std::string &value) {
        args.push_back(name);
        args.push_back(value);
    };
    if (!o.plugin_path.empty()) add("--plugin", o.plugin_path);
    switch (o.bus) {
    case lorvex::BusKind::sim: add("--bus", "sim:" + std::to_string(o.sim_node)); break;
    case lorvex::BusKind::socketcan: add("--bus", "socketcan:" + o.interface); break;
    case lorvex::BusKind::socketcand:
        // No host: the bus announced by a discovery beacon, written as "socketcand:" alone.
        add("--bus", o.socketcand.host.empty() ? std::string("socketcand:") : "socketcand:" + ferro::describe(o.socketcand));
        break;
    case lorvex::BusKind::replay: add("--bus", "replay:" + o.replay.path + ",speed=" + decimal(o.replay.speed)); break;
    case lorvex::BusKind::none: add("--bus", "none"); break;
    }
    if (!o.session_path.empty()) add("--session", o.session_path);
    if (!o.trace_path.empty()) add("--trace", o.trace_path);
    if (!o.screenshot_path.empty()) {
        add("--screenshot", o.screenshot_path);
        add("--wait", decimal(o.wait_seconds));
    }
    for (const std::string &click : o.clicks) add("--click", click);
    if (!o.show_panes) args.push_back("--no-bus-view");
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size && args.size() <= 64; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back().push_back((char)data[i]);
        }
    }
    if (args.size() > 64) args.resize(64);

    const auto one_line = [](const std::string &error) {
        return !error.empty() && error.find('\n') == std::string::npos;
    };
    const sim::ProgramParse sim_parsed = sim::parse_program_command_line(args);
    if (!sim_parsed.ok) TESK_FUZZ_CHECK(one_line(sim_parsed.error), (long)sim_parsed.error.size());
    const gateway::GatewayParse gateway_parsed = gateway::parse_gateway_command_line(args);
    if (!gateway_parsed.ok) TESK_FUZZ_CHECK(one_line(gateway_parsed.error), (long)gateway_parsed.error.size());

    const lorvex::ParseResult parsed = lorvex::parse_command_line(args);
    if (!parsed.ok) {
        TESK_FUZZ_CHECK(one_line(parsed.error), (long)parsed.error.size());
        return 0;
    }
    const lorvex::Options &o = parsed.options;
    if (o.help) TESK_FUZZ_CHECK(!parsed.help_text.empty(), 0);
    if (o.help || o.version) return 0;
    if (o.bus == lorvex::BusKind::sim) TESK_FUZZ_CHECK(o.sim_node >= 1 && o.sim_node <= 127, o.sim_node);
    if (o.bus == lorvex::BusKind::socketcan) TESK_FUZZ_CHECK(!o.interface.empty(), 0);
    TESK_FUZZ_CHECK(std::isfinite(o.wait_seconds) && o.wait_seconds >= 0 && o.wait_seconds <= 3600,
                    (long)o.wait_seconds);
    if (o.screenshot_path.empty()) TESK_FUZZ_CHECK(o.wait_seconds == 1.0, (long)o.wait_seconds);

    const lorvex::ParseResult again = lorvex::parse_command_line(command_line_of(o));
    TESK_FUZZ_CHECK(again.ok, (long)again.error.size());
    TESK_FUZZ_CHECK(same(again.options, o), 0);
    return 0;
}
