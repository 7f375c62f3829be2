/*
 * Keeps plug-in and host settings in groups of one in-memory GLib key file, which load() fills
 * from disk and save() writes back whole. The setters change memory only, so nothing reaches the
 * disk before save(). load() and peek_host_value() share one size-limited reader; in load() its
 * result decides whether the session starts empty, the file is renamed aside or saving is turned
 * off. writable_ carries that last decision to save(), so load() has to run first. Leftover
 * temporaries are cleared separately, by comparing their modification time with the start of the
 * run.
 */
#include "platform/lorvex/host/session.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/file_open.h"
#include "base/file_replace.h"

namespace lorvex {

// The key file exists from construction on, so entries(), set() and save() work on an empty
// session even if load() finds nothing.
Session::Session(std::string path, std::string group)
    : path_(std::move(path)), group_(std::move(group)), file_(g_key_file_new()) {}

Session::~Session() { g_key_file_free(file_); }

// Replaces brackets and control bytes one for one, so "A[1]" becomes "A_1_". Two names that differ
// only in such bytes therefore share a group.
std::string Session::group_for(const char *plugin_name) {
    std::string group;
    for (const char *p = plugin_name ? plugin_name : ""; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
        group += (c == '[' || c == ']' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
    }
    // A null or empty name, or one that is not UTF-8, falls back to one fixed group name as a
    // whole.
    if (group.empty() || !g_utf8_validate(group.c_str(), -1, nullptr)) group = "plugin";
    return group;
}

namespace {

enum class ReadResult { ok, missing, not_regular, bad };

// Reads a regular file of at most `limit` bytes through the one open of a user's file:
// it never blocks (a FIFO that slipped in after check_path is seen, not read), and
// what is not a regular file is never read. *reason names the kind of what is there.
ReadResult read_regular_file(const std::string &path, long limit, std::string *text, std::string *reason) {
    // The string serves as the read buffer at full limit size and is cut to the length read below.
    text->assign(static_cast<size_t>(limit), '\0');
    size_t length = 0;
    struct stat st = {};
    const char *problem = nullptr;
    const int read = file_read_small(path.c_str(), &(*text)[0], text->size(), &length, &st, &problem);
    // Saved at once, since the string work that follows may change errno.
    const int code = errno;
    text->resize(length);
    switch (read) {
    case 0: return ReadResult::ok;
    // st starts zeroed, so a mode of 0 means no file type was obtained; the reader's own text is
    // then the reason.
    case FILE_OPEN_NOT_REGULAR:
        *reason = st.st_mode != 0 ? file_kind_text(st.st_mode) : problem;
        return ReadResult::not_regular;
    case FILE_OPEN_TOO_LARGE:
        *reason = "larger than " + std::to_string(limit / 1024) + " KiB";
        return ReadResult::bad;
    default:
        *reason = problem;
        // Only ENOENT counts as missing, which load() passes over without a warning; other errors,
        // such as EACCES, are bad.
        return code == ENOENT ? ReadResult::missing : ReadResult::bad;
    }
}

}  // namespace

std::string Session::check_path(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // A path whose links go round in a circle names no file that could be read or
        // replaced: left as it is, like the other paths that are no regular file.
        if (errno == ELOOP) return "session path " + path + " is a loop of symbolic links, not a regular file";
        // Other stat failures are not reported here, whether the file is absent or out of reach;
        // load() and save() meet them later.
        return std::string();
    }
    if (S_ISREG(st.st_mode)) return std::string();
    return "session path " + path + " is " + file_kind_text(st.st_mode) + ", not a regular file";
}

bool Session::load(std::string *warning) {
    std::string text;
    std::string reason;
    ReadResult read = read_regular_file(path_, kMaxFileSize, &text, &reason);
    if (read == ReadResult::missing) return false;
    if (read == ReadResult::not_regular) {
        writable_ = false;
        *warning = "session path " + path_ + " is " + reason +
                   ", not a regular file; left as it is, the session will not be saved";
        return false;
    }
    // A failed parse falls through to the renaming below, joining files that could not be read or
    // were too large.
    if (read == ReadResult::ok) {
        GError *err = nullptr;
        // Comments are kept in memory because save() rewrites the file from this object alone.
        if (g_key_file_load_from_data(file_, text.data(), text.size(),
                                      static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), &err)) {
            return true;
        }
        reason = err->message;
        g_error_free(err);
        // A fresh object ensures that nothing from the failed parse can show up in entries() or be
        // saved.
        g_key_file_free(file_);
        file_ = g_key_file_new();
    }

    // Keep the bad file for whoever wants to look at it; pick a name not yet taken.
    std::string aside;
    // Tries FILE.bad, then FILE.bad.2 up to FILE.bad.9. With all nine taken, aside stays empty and
    // no rename is attempted.
    for (int n = 1; n <= 9 && aside.empty(); ++n) {
        std::string candidate = path_ + ".bad" + (n == 1 ? std::string() : "." + std::to_string(n));
        if (!g_file_test(candidate.c_str(), G_FILE_TEST_EXISTS)) aside = candidate;
    }
    // A successful rename frees the path, so writable_ stays true and the next save() creates a
    // new file.
    if (!aside.empty() && g_rename(path_.c_str(), aside.c_str()) == 0) {
        *warning = "session file " + path_ + " is unreadable (" + reason + "); kept as " + aside +
                   ", starting with defaults";
    } else {
        writable_ = false;
        *warning = "session file " + path_ + " is unreadable (" + reason +
                   ") and cannot be moved aside; starting with defaults, the session will not be saved";
    }
    return false;
}

std::vector<std::pair<std::string, std::string>> Session::entries() const {
    std::vector<std::pair<std::string, std::string>> result;
    gsize count = 0;
    // Null when the group does not exist, as in a new session; the result is then empty, not an
    // error.
    gchar **keys = g_key_file_get_keys(file_, group_.c_str(), &count, nullptr);
    if (keys == nullptr) return result;
    for (gsize i = 0; i < count; ++i) {
        gchar *value = g_key_file_get_string(file_, group_.c_str(), keys[i], nullptr);
        // A key whose value GLib cannot return as a string is left out of the list.
        if (value != nullptr) result.emplace_back(keys[i], value);
        g_free(value);
    }
    g_strfreev(keys);
    return result;
}

bool Session::set(const std::string &key, const std::string &value, std::string *error) {
    // Refuses keys that would not read back the same: key "a=b" with value "1" would be stored as
    // "a=b=1" and read as key "a" with value "b=1".
    const bool bad_key = key.empty() || key.find_first_of("=[]\n\r#") != std::string::npos ||
                         key.front() == ' ' || key.back() == ' ' ||
                         !g_utf8_validate(key.c_str(), -1, nullptr);
    if (bad_key) {
        *error = "session key '" + key + "' cannot be stored";
        return false;
    }
    if (!g_utf8_validate(value.c_str(), -1, nullptr)) {
        *error = "value of session key '" + key + "' is not UTF-8 text";
        return false;
    }
    g_key_file_set_string(file_, group_.c_str(), key.c_str(), value.c_str());
    return true;
}

std::string Session::host_value(const std::string &key) const {
    gchar *value = g_key_file_get_string(file_, kHostGroup, key.c_str(), nullptr);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

// Works on a key file of its own, so no Session is needed or changed. Absent, unreadable and
// unparsable files all give the same empty string as an absent key.
std::string Session::peek_host_value(const std::string &path, const std::string &key) {
    std::string text;
    std::string reason;
    if (read_regular_file(path, kMaxFileSize, &text, &reason) != ReadResult::ok) return std::string();
    GKeyFile *file = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar *stored = g_key_file_get_string(file, kHostGroup, key.c_str(), nullptr);
        if (stored) value = stored;
        g_free(stored);
    }
    g_key_file_free(file);
    return value;
}

// Unlike set(), this checks neither key nor value, so callers must pass ones a key file can hold.
void Session::set_host_value(const std::string &key, const std::string &value) {
    g_key_file_set_string(file_, kHostGroup, key.c_str(), value.c_str());
}

bool Session::save(std::string *error) {
    if (!writable_) {
        *error = "session not saved: " + path_ + " is unreadable and was left in place";
        return false;
    }
    gchar *dir = g_path_get_dirname(path_.c_str());
    // Mode 0700 applies only to directories created here; an existing directory counts as success.
    int made = g_mkdir_with_parents(dir, 0700);
    // Taken before the string copy and g_free(), which could overwrite errno.
    int code = errno;
    std::string dir_text = dir;
    g_free(dir);
    if (made != 0) {
        *error = "cannot create session directory " + dir_text + ": " + std::strerror(code);
        return false;
    }
    gsize length = 0;
    gchar *data = g_key_file_to_data(file_, &length, nullptr);
    const char *problem = nullptr;
    const bool ok = file_write_whole(path_.c_str(), data, length, &problem) == 0;
    g_free(data);
    if (!ok) *error = "cannot write session " + path_ + ": " + problem;
    return ok;
}

std::string Session::remove_stray_temporaries(int64_t started_us) const {
    char target[PATH_MAX];
    const char *problem = nullptr;
    // The search runs in the directory of the target that this call yields, which need not be that
    // of path_.
    if (file_replace_target(path_.c_str(), target, &problem) != 0) return std::string();
    gchar *dir_name = g_path_get_dirname(target);
    gchar *base = g_path_get_basename(target);
    std::string removed;
    std::string failed;
    if (GDir *dir = g_dir_open(dir_name, 0, nullptr)) {
        while (const gchar *name = g_dir_read_name(dir)) {
            if (!file_replace_is_temporary(name, base)) continue;
            gchar *stray_name = g_build_filename(dir_name, name, nullptr);
            const std::string stray = stray_name;
            g_free(stray_name);
            // Only a regular file (never what a link names) from before this run: a
            // save of another run on the same session may be writing a newer one.
            struct stat st;
            if (lstat(stray.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // Brought to microseconds to match started_us: 5 s and 2500 ns give 5000002. A file
            // stamped exactly at started_us is kept.
            const int64_t modified_us = int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
            if (modified_us >= started_us) continue;
            if (g_unlink(stray.c_str()) == 0) {
                removed += (removed.empty() ? "" : ", ") + stray;
            } else {
                failed += (failed.empty() ? "" : ", ") + stray + " (" + std::strerror(errno) + ")";
            }
        }
        g_dir_close(dir);
    }
    const std::string what = "the temporary files an interrupted save of session " + path_ + " left: ";
    std::string line;
    if (!removed.empty()) line = "removed " + what + removed;
    // With both lists filled, the second part is joined on with a semicolon, without repeating the
    // description of the files.
    if (!failed.empty()) line += (line.empty() ? "cannot remove " + what : "; cannot remove ") + failed;
    g_free(dir_name);
    g_free(base);
    return line;
}

}  // namespace lorvex
