/*
 * Checks the session, trace and screenshot paths against each other and the plug-in before the
 * host writes anything. check_output_paths runs the tests in order and stops at the first problem,
 * writing *error only then. Whether two paths clash is decided by same_file, which asks the file
 * system first and falls back on comparing normalized names. The checks look at files and
 * directories but create and change nothing.
 */
#include "platform/lorvex/output_paths.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/lorvex/session.h"

namespace lorvex {

namespace {

// The path made absolute, without "." and "..", and with its directory's symbolic
// links resolved when the directory exists.
std::string normalized_path(const std::string &path) {
    // A relative path is taken from the current directory.
    gchar *absolute = g_canonicalize_filename(path.c_str(), nullptr);
    std::string result = absolute;
    g_free(absolute);
    gchar *dir = g_path_get_dirname(result.c_str());
    gchar *base = g_path_get_basename(result.c_str());
    // Only the directory is resolved, because the file itself may not exist yet. If /work/out
    // links to /data, "/work/out/a.log" becomes "/data/a.log". When realpath fails, the absolute
    // path is kept.
    if (char *real = realpath(dir, nullptr)) {
        // The root already ends in a slash, so none is added after it.
        result = std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + base;
        // realpath allocates with malloc, so its result goes to free, while the GLib strings go to
        // g_free.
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
    // stat follows symbolic links, so a link and its target count as one file, and so do two hard
    // links.
    if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a_exists != b_exists) return false;
    return normalized_path(a) == normalized_path(b);
}

}  // namespace

// A path that does not exist yet passes the first test and is judged by its directory alone. For a
// bare name such as "shot.png" that directory is ".".
std::string screenshot_path_problem(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return "cannot write screenshot " + path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    }
    gchar *dir = g_path_get_dirname(path.c_str());
    std::string problem;
    // st is filled again here, now for the directory.
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        problem = "cannot write screenshot " + path + ": no directory " + dir;
    } else if (access(dir, W_OK) != 0) {
        problem = "cannot write screenshot " + path + ": " + std::strerror(errno);
    }
    g_free(dir);
    return problem;
}

// The session and plug-in paths are used as they stand in o. An empty one is not replaced by its
// default here, so the caller has to put the defaults in first for them to be compared.
bool check_output_paths(const Options &o, std::string *error) {
    std::string problem = Session::check_path(o.session_path);
    if (!problem.empty()) {
        *error = problem;
        return false;
    }
    const struct {
        const std::string &path;
        const char *option;
    } outputs[] = {{o.trace_path, "--trace"}, {o.screenshot_path, "--screenshot"}};
    for (const auto &out : outputs) {
        // An empty path means the option was not given.
        if (out.path.empty()) continue;
        if (same_file(out.path, o.session_path)) {
            *error = std::string(out.option) + " " + out.path + " is the session file";
            return false;
        }
        if (same_file(out.path, o.plugin_path)) {
            *error = std::string(out.option) + " " + out.path + " is the plug-in";
            return false;
        }
    }
    // The loop compares each output with the inputs only, so the two outputs still have to be
    // compared with each other.
    if (!o.trace_path.empty() && !o.screenshot_path.empty() && same_file(o.trace_path, o.screenshot_path)) {
        *error = "--screenshot " + o.screenshot_path + " is the trace file";
        return false;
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

}  // namespace lorvex
