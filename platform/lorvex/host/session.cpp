#include "platform/lorvex/host/session.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lorvex {

Session::Session(std::string path, std::string group)
    : path_(std::move(path)), group_(std::move(group)), file_(g_key_file_new()) {}

Session::~Session() { g_key_file_free(file_); }

std::string Session::group_for(const char *plugin_name) {
    std::string group;
    for (const char *p = plugin_name ? plugin_name : ""; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        group += (c == '[' || c == ']' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
    }
    if (group.empty() || !g_utf8_validate(group.c_str(), -1, nullptr)) group = "plugin";
    return group;
}

namespace {

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

enum class ReadResult { ok, missing, not_regular, bad };

// Reads a regular file of at most `limit` bytes. The open never blocks (O_NONBLOCK:
// a FIFO that slipped in after check_path is seen by fstat, not read), and what is
// not a regular file is never read.
ReadResult read_regular_file(const std::string &path, long limit, std::string *text, std::string *reason) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int code = errno;
        *reason = std::strerror(code);
        return code == ENOENT ? ReadResult::missing : ReadResult::bad;
    }
    struct stat st;
    ReadResult result = ReadResult::ok;
    if (fstat(fd, &st) != 0) {
        *reason = std::strerror(errno);
        result = ReadResult::bad;
    } else if (!S_ISREG(st.st_mode)) {
        *reason = kind_of(st.st_mode);
        result = ReadResult::not_regular;
    } else if (st.st_size > limit) {
        *reason = "larger than " + std::to_string(limit / 1024) + " KiB";
        result = ReadResult::bad;
    } else {
        text->clear();
        char buffer[8192];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *reason = std::strerror(errno);
                result = ReadResult::bad;
                break;
            }
            if (n == 0) break;
            text->append(buffer, static_cast<size_t>(n));
            if (static_cast<long>(text->size()) > limit) {  // grew while being read
                *reason = "larger than " + std::to_string(limit / 1024) + " KiB";
                result = ReadResult::bad;
                break;
            }
        }
    }
    close(fd);
    return result;
}

}  // namespace

std::string Session::check_path(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // A path whose links go round in a circle names no file that could be read or
        // replaced: left as it is, like the other paths that are no regular file.
        if (errno == ELOOP) return "session path " + path + " is a loop of symbolic links, not a regular file";
        return std::string();
    }
    if (S_ISREG(st.st_mode)) return std::string();
    return "session path " + path + " is " + kind_of(st.st_mode) + ", not a regular file";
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
    if (read == ReadResult::ok) {
        GError *err = nullptr;
        if (g_key_file_load_from_data(file_, text.data(), text.size(),
                                      static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), &err)) {
            return true;
        }
        reason = err->message;
        g_error_free(err);
        g_key_file_free(file_);
        file_ = g_key_file_new();
    }

    // Keep the bad file for whoever wants to look at it; pick a name not yet taken.
    std::string aside;
    for (int n = 1; n <= 9 && aside.empty(); ++n) {
        std::string candidate = path_ + ".bad" + (n == 1 ? std::string() : "." + std::to_string(n));
        if (!g_file_test(candidate.c_str(), G_FILE_TEST_EXISTS)) aside = candidate;
    }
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
    gchar **keys = g_key_file_get_keys(file_, group_.c_str(), &count, nullptr);
    if (keys == nullptr) return result;
    for (gsize i = 0; i < count; ++i) {
        gchar *value = g_key_file_get_string(file_, group_.c_str(), keys[i], nullptr);
        if (value != nullptr) result.emplace_back(keys[i], value);
        g_free(value);
    }
    g_strfreev(keys);
    return result;
}

bool Session::set(const std::string &key, const std::string &value, std::string *error) {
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

void Session::set_host_value(const std::string &key, const std::string &value) {
    g_key_file_set_string(file_, kHostGroup, key.c_str(), value.c_str());
}

bool Session::save(std::string *error) {
    if (!writable_) {
        *error = "session not saved: " + path_ + " is unreadable and was left in place";
        return false;
    }
    gchar *dir = g_path_get_dirname(path_.c_str());
    int made = g_mkdir_with_parents(dir, 0700);
    int code = errno;
    std::string dir_text = dir;
    g_free(dir);
    if (made != 0) {
        *error = "cannot create session directory " + dir_text + ": " + std::strerror(code);
        return false;
    }
    gsize length = 0;
    gchar *data = g_key_file_to_data(file_, &length, nullptr);
    GError *err = nullptr;
    bool ok = g_file_set_contents(path_.c_str(), data, static_cast<gssize>(length), &err);
    g_free(data);
    if (!ok) {
        *error = std::string("cannot write session: ") + err->message;
        g_error_free(err);
    }
    return ok;
}

}  // namespace lorvex
