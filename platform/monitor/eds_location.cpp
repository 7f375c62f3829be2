/*
 * Looks for the module's EDS near the running executable, found through /proc/self/exe, and
 * returns the first readable candidate or an empty string.
 */
#include "platform/monitor/eds_location.h"

#include <unistd.h>

namespace monitor {

std::vector<std::string> module_eds_candidates(const std::string &dir) {
    return {dir + "/" + kModuleEdsName, dir + "/../share/tesk-engineering/" + kModuleEdsName};
}

std::string find_module_eds(const std::string &dir) {
    for (const std::string &c : module_eds_candidates(dir))
        if (::access(c.c_str(), R_OK) == 0) return c;
    return "";
}

std::string default_module_eds_path() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    // readlink() writes no terminating null, so the length comes from its result.
    std::string exe(buffer, size_t(n));
    const size_t slash = exe.rfind('/');
    return find_module_eds(slash == std::string::npos ? "." : exe.substr(0, slash));
}

}  // namespace monitor
