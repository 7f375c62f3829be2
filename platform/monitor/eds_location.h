// Where the module's EDS file lies beside the program that reads it: in the build
// tree and in the install tree.
#ifndef TESK_PLATFORM_MONITOR_EDS_LOCATION_H
#define TESK_PLATFORM_MONITOR_EDS_LOCATION_H

#include <string>
#include <vector>

namespace monitor {

// The module's EDS file name.
constexpr const char kModuleEdsName[] = "tesk-hv.eds";

// Where the module's EDS is looked for, in this order, given the directory of the
// running executable:
//  1. beside the executable (the build tree: CMake copies data/tesk-hv.eds to the top
//     build directory, beside lorvex);
//  2. ../share/tesk-engineering/ from there (the install tree: bin/ and share/).
std::vector<std::string> module_eds_candidates(const std::string &executable_dir);
// The first candidate that exists, or "" if none does.
std::string find_module_eds(const std::string &executable_dir);
// find_module_eds() for the running executable (/proc/self/exe).
std::string default_module_eds_path();

}  // namespace monitor

#endif
