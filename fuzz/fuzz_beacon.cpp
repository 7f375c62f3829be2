// Fuzz target: the socketcand discovery beacon reader, with the datagram as input.
//
// Checks:
//  - a datagram is refused with a one-line reason, or read into a beacon that the
//    writer accepts (check_beacon) and that reads back to itself after writing;
//  - nothing the reader accepts holds more buses than the bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ferro/socketcand_discovery.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz_beacon: %s: %s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    ferro::Beacon beacon;
    std::string error;
    if (!ferro::parse_beacon(input.data(), input.size(), &beacon, &error)) {
        if (error.empty() || error.find('\n') != std::string::npos) fail("refusal without a one-line reason", input);
        return 0;
    }
    if (beacon.buses.empty() || beacon.buses.size() > ferro::kMaxBeaconBuses) fail("bus count out of bounds", input);
    const std::string problem = ferro::check_beacon(beacon);
    if (!problem.empty()) fail(("accepted beacon the writer refuses: " + problem).c_str(), input);
    const std::string written = ferro::format_beacon(beacon);
    ferro::Beacon again;
    if (!ferro::parse_beacon(written.data(), written.size(), &again, &error)) fail(error.c_str(), written);
    if (again.name != beacon.name || again.type != beacon.type || again.description != beacon.description ||
        again.host != beacon.host || again.port != beacon.port || again.buses != beacon.buses) {
        fail("written beacon reads back differently", written);
    }
    return 0;
}
