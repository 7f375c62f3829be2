#include "platform/lorvex/host/output_paths.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file_open.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/host/session.h"
#include "platform/monitor/eds_location.h"

namespace lorvex {

namespace {

// The path made absolute, without "." and "..", and with its directory's symbolic
// links resolved when the directory exists.
std::string normalized_path(const std::string &path) {
    gchar *absolute = g_canonicalize_filename(path.c_str(), nullptr);
    std::string result = absolute;
    g_free(absolute);
    gchar *dir = g_path_get_dirname(result.c_str());
    gchar *base = g_path_get_basename(result.c_str());
    if (char *real = realpath(dir, nullptr)) {
        result = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + base;
        std::free(real);
    }
    g_free(dir);
    g_free(base);
    return result;
}

// Whether two paths name one file: the same device and inode when both exist, the
// same normalized path otherwise.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa;
    struct stat sb;
    const bool a_exists = stat(a.c_str(), &sa) == 0;
    const bool b_exists = stat(b.c_str(), &sb) == 0;
    if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a_exists != b_exists) return false;
    return normalized_path(a) == normalized_path(b);
}

}  // namespace

std::string screenshot_path_problem(const std::string &path) {
    // The picture replaces the file by a rename, never through an open of it: what is
    // there must be a regular file, or nothing.
    if (const char *refused = file_output_problem(path.c_str())) return "cannot write screenshot " + path + ": " + refused;
    struct stat st;
    gchar *dir = g_path_get_dirname(path.c_str());
    std::string problem;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        problem = "cannot write screenshot " + path + ": no directory " + dir;
    } else if (access(dir, W_OK) != 0) {
        problem = "cannot write screenshot " + path + ": " + std::strerror(errno);
    }
    g_free(dir);
    return problem;
}

namespace {

// A file the host reads or writes, with the words that name it in a refusal.
struct FileInUse {
    std::string path;
    const char *label;  // how a refusal names it as the file written: "--record"
    const char *role;   // how it is named as the file it would destroy: "the recording"
    bool written;
};

// Every file of the run: the outputs first, in the order their refusals are reported,
// then what is only read. Paths that are empty (no such option) are left out.
std::vector<FileInUse> files_in_use(const Options &o, const std::string &recording) {
    std::vector<FileInUse> files;
    auto add = [&files](const std::string &path, const char *label, const char *role, bool written) {
        if (!path.empty()) files.push_back({path, label, role, written});
    };
    add(o.session_path, "session file", "the session file", true);
    add(o.trace_path, "--trace", "the trace file", true);
    add(o.screenshot_path, "--screenshot", "the screenshot", true);
    add(o.record_path, "--record", "the recording", true);
    if (recording != o.record_path) add(recording, "the recording", "the recording", true);
    add(o.plugin_path, "--plugin", "the plug-in", false);
    add(o.eds_path.empty() ? monitor::default_module_eds_path() : o.eds_path, "--eds", "the EDS file", false);
    for (const Options::NodeEds &e : o.node_eds) add(e.path, "--eds", "an EDS file", false);
    if (o.bus == BusKind::replay) add(o.replay.path, "--bus replay", "the replay log", false);
    return files;
}

}  // namespace

bool check_output_paths(const Options &o, std::string *error) {
    std::string problem = Session::check_path(o.session_path);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    // Each file written against every file named before it and every file only read:
    // writing it would destroy the other.
    const std::vector<FileInUse> files = files_in_use(o, std::string());
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i].written) continue;
        for (size_t j = 0; j < files.size(); ++j) {
            if (j == i || (j > i && files[j].written)) continue;
            if (same_file(files[i].path, files[j].path)) {
                *error = std::string(files[i].label) + " " + files[i].path + " is " + files[j].role;
                return false;
            }
        }
    }
    if (!o.screenshot_path.empty()) {
        problem = screenshot_path_problem(o.screenshot_path);
        if (!problem.empty()) {
            *error = problem;
            return false;
        }
    }
    return true;
}

std::string path_in_use_problem(const std::string &path, const Options &o, const std::string &recording) {
    for (const FileInUse &file : files_in_use(o, recording)) {
        if (same_file(path, file.path)) return path + " is " + file.role + " of this run; not saved";
    }
    return std::string();
}

std::string save_path_problem(const std::string &path) {
    Host *host = Host::current();
    if (host == nullptr) return std::string();
    Monitor &m = host->monitor();
    return path_in_use_problem(path, host->options(), m.recording() ? m.recording_path() : std::string());
}

}  // namespace lorvex
