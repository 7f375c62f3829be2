// The host's session: a GKeyFile in which each plug-in's keys live in a group named
// after the plug-in. Other groups, and comments, survive a save. A file that cannot be
// read or parsed, or is larger than kMaxFileSize, is renamed aside (FILE.bad,
// FILE.bad.2, ...) and never overwritten; the session then starts empty. Only a
// regular file is ever read, renamed or replaced: a directory, device node, FIFO or
// socket at the path is refused by check_path() and left as it is.
#ifndef TESK_PLATFORM_LORVEX_HOST_SESSION_H
#define TESK_PLATFORM_LORVEX_HOST_SESSION_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/lorvex/workbench/settings.h"

typedef struct _GKeyFile GKeyFile;

namespace lorvex {

class Session : public Settings {
public:
    Session(std::string path, std::string group);
    ~Session() override;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Larger than this, a session file is taken as corrupt and not read into memory.
    static constexpr long kMaxFileSize = 1024 * 1024;

    // Empty when the path is missing or a regular file (symbolic links followed);
    // otherwise the one-line reason why the session cannot live there.
    static std::string check_path(const std::string &path);

    // Missing file: empty session, no warning. Not a regular file: *warning says so,
    // nothing is touched and the session will not be saved. Unreadable or corrupt: *warning says so
    // and where the file went; the session is empty. Returns true when the file was read.
    bool load(std::string *warning);

    // The keys of our group, in file order, with their text values.
    std::vector<std::pair<std::string, std::string>> entries() const;
    // False, with the reason, for a key that a key file cannot hold.
    bool set(const std::string &key, const std::string &value, std::string *error);
    // Writes the whole file atomically (temporary file and rename, base/file_replace.h),
    // creating its directory; a failed save leaves the old file as it was. Refused when
    // a bad file could not be moved aside.
    bool save(std::string *error);
    // Removes the temporary files that saves of this session killed before their rename
    // left beside it: only entries of the writer's own pattern, only regular files, only
    // those last written before started_us (microseconds of the real clock). "" when
    // there were none, else the one line that names what was removed (or could not be).
    std::string remove_stray_temporaries(int64_t started_us) const;

    // The host's own keys (window size, pane positions, ...), in the group kHostGroup
    // beside the plug-in's: "" for a key not stored.
    static constexpr const char *kHostGroup = "lorvex";
    std::string host_value(const std::string &key) const override;
    void set_host_value(const std::string &key, const std::string &value) override;
    // A host key of the file at `path` read before the session is loaded (the bus,
    // which is opened before the plug-in starts); "" when the file cannot be read, with
    // nothing touched: load() reports and moves aside what is wrong with it.
    static std::string peek_host_value(const std::string &path, const std::string &key);

    bool writable() const { return writable_; }
    const std::string &path() const { return path_; }
    const std::string &group() const { return group_; }

    // A group name that a key file can hold, made from the plug-in's name.
    static std::string group_for(const char *plugin_name);

private:
    std::string path_;
    std::string group_;
    GKeyFile *file_;
    bool writable_ = true;
};

}  // namespace lorvex

#endif
