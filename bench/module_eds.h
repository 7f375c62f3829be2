// The module's EDS for the benchmarks that decode with it (TESK_MODULE_EDS names the file
// beside the sources), read once; a file that cannot be read is said and the EDS stays
// empty, so the figures then say so by what they decode.
#ifndef TESK_BENCH_MODULE_EDS_H
#define TESK_BENCH_MODULE_EDS_H

#include <cstdio>
#include <string>

#include "platform/monitor/eds.h"

inline const monitor::Eds &module_eds() {
    static const monitor::Eds eds = [] {
        monitor::Eds e;
        std::string error;
        if (!e.load_file(TESK_MODULE_EDS, &error)) std::fprintf(stderr, "%s\n", error.c_str());
        return e;
    }();
    return eds;
}

#endif
