// What the benchmarks and the soak run read about their own process.
#ifndef TESK_BENCH_PROCESS_STATS_H
#define TESK_BENCH_PROCESS_STATS_H

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tesk_bench {

// User plus system processor time of this process, in seconds.
inline double process_cpu_s() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
}

// Resident set size of this process in KiB, or -1 if /proc does not tell.
inline long vm_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace tesk_bench

#endif
