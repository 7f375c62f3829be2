// Fuzz target: the stand-in host's session file. The input is the file's content.
//
// Checks:
//  - a file that loads gives the plug-in's entries; saving the session and loading the
//    saved file gives the same keys in the same order, and the same value for every
//    value without backslashes and carriage returns (GLib reads those of a hand-written
//    file in its own way: an escape it does not know is dropped, and a CR before the line
//    end counts as part of the line end, so each save and load peels such characters
//    off the end of a value);
//  - a file that does not load is moved aside to FILE.bad with its content unchanged,
//    the session starts empty, and a later save writes a fresh FILE without touching
//    FILE.bad.
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/lorvex/host/session.h"

namespace {

const std::string &work_dir() {
    static const std::string dir = [] {
        const char *base = g_file_test("/dev/shm", G_FILE_TEST_IS_DIR) ? "/dev/shm" : g_get_tmp_dir();
        std::string pattern = std::string(base) + "/tesk-fuzz-session-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (g_mkdtemp(buffer.data()) == nullptr) std::abort();
        return std::string(buffer.data());
    }();
    return dir;
}

std::string read_file(const std::string &path, bool *ok) {
    gchar *contents = nullptr;
    gsize length = 0;
    *ok = g_file_get_contents(path.c_str(), &contents, &length, nullptr);
    std::string text = *ok ? std::string(contents, length) : std::string();
    g_free(contents);
    return text;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// What a save must keep of a file that someone wrote by hand.
bool kept_by_save(const Entries &before, const Entries &after) {
    if (before.size() != after.size()) return false;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].first != after[i].first) return false;
        const std::string &value = before[i].second;
        if (value.find_first_of("\\\r") == std::string::npos && value != after[i].second) return false;
    }
    return true;
}

Entries save_and_reload(lorvex::Session &session, const std::string &path, const std::string &group) {
    std::string error;
    TESK_FUZZ_CHECK(session.save(&error), error.size());
    lorvex::Session reread(path, group);
    std::string warning;
    TESK_FUZZ_CHECK(reread.load(&warning), warning.size());
    return reread.entries();
}

void remove_all(const std::string &dir) {
    for (const char *name : {"/session.ini", "/session.ini.bad"}) g_remove((dir + name).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string dir = work_dir();
    const std::string path = dir + "/session.ini";
    const std::string group = lorvex::Session::group_for("Tesk Engineering");
    remove_all(dir);
    const std::string input(reinterpret_cast<const char *>(data), size);
    if (!g_file_set_contents(path.c_str(), input.data(), (gssize)input.size(), nullptr)) std::abort();

    lorvex::Session session(path, group);
    std::string warning;
    const bool loaded = session.load(&warning);
    const auto entries = session.entries();
    bool ok = false;

    if (loaded) {
        TESK_FUZZ_CHECK(warning.empty(), warning.size());
        const Entries once = save_and_reload(session, path, group);
        TESK_FUZZ_CHECK(kept_by_save(entries, once), (long)entries.size());
    } else {
        TESK_FUZZ_CHECK(!warning.empty(), 0);
        TESK_FUZZ_CHECK(entries.empty(), (long)entries.size());
        TESK_FUZZ_CHECK(!g_file_test(path.c_str(), G_FILE_TEST_EXISTS), 0);
        TESK_FUZZ_CHECK(read_file(path + ".bad", &ok) == input && ok, (long)input.size());
        // The session starts empty and saves a fresh file; the bad one stays as it was.
        std::string error;
        TESK_FUZZ_CHECK(session.set("ps_nodesel", "5", &error), error.size());
        TESK_FUZZ_CHECK(session.save(&error), error.size());
        lorvex::Session reread(path, group);
        TESK_FUZZ_CHECK(reread.load(&warning), 0);
        TESK_FUZZ_CHECK(reread.entries().size() == 1, (long)reread.entries().size());
        TESK_FUZZ_CHECK(read_file(path + ".bad", &ok) == input && ok, (long)input.size());
    }
    remove_all(dir);
    return 0;
}
