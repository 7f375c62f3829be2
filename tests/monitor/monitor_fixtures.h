// Shared pieces of the bus monitoring tests: frames written as hex text, the module's EDS.
#ifndef TESK_TESTS_MONITOR_FIXTURES_H
#define TESK_TESTS_MONITOR_FIXTURES_H

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "base/can_frame.h"
#include "platform/monitor/eds.h"

namespace monitor_test {

// frame(0x601, "40 18 10 01 00 00 00 00"); the length is the number of bytes given
// unless length is set; flags as the host sets them on received frames.
inline can_frame frame(uint32_t id, const std::string &hex, int length = -1, uint8_t flags = 0) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.flags = flags;
    std::istringstream in(hex);
    std::string byte;
    int n = 0;
    while (in >> byte && n < 8) f.data[n++] = uint8_t(std::stoul(byte, nullptr, 16));
    f.length = uint8_t(length < 0 ? n : length);
    return f;
}

inline const monitor::Eds &module_eds() {
    static const monitor::Eds eds = [] {
        monitor::Eds e;
        std::string error;
        if (!e.load_file(TESK_MODULE_EDS, &error)) ADD_FAILURE() << error;
        return e;
    }();
    return eds;
}

}  // namespace monitor_test

#endif
