// Reading what the stub plug-in (plugins/stub_plugin.c) wrote to $STUB_PLUGIN_LOG.
#ifndef TESK_TESTS_HOST_STUB_LOG_H
#define TESK_TESTS_HOST_STUB_LOG_H

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

// Loads a log file as separate lines and picks lines out by exact match or by prefix, so a test
// reads once and queries the copy. A file that cannot be opened gives an empty vector, since
// read_file then returns an empty string.
inline std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Lines that begin with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::vector<std::string> &lines,
                                               const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        // The compare covers at most prefix.size() characters, so a line shorter than the prefix
        // never matches.
        if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
}

#endif
