// A temporary directory for one test, removed with its contents at the end.
#ifndef TESK_TESTS_HOST_TEMP_DIR_H
#define TESK_TESTS_HOST_TEMP_DIR_H

#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// Ties a scratch directory to the life of an object, and adds small helpers that read, write and
// probe files by path. The constructor makes the directory, file() only builds a name inside it,
// and the destructor deletes the whole tree.
class TempDir {
public:
    TempDir() {
        gchar *dir = g_dir_make_tmp("lorvex-test-XXXXXX", nullptr);
        path_ = dir ? dir : "";
        g_free(dir);
    }
    ~TempDir() {
        // An empty path means the directory was never made, so there is nothing to remove.
        if (!path_.empty()) {
            std::string command = "rm -rf '" + path_ + "'";
            if (std::system(command.c_str()) != 0) {
                // nothing more to do: the directory is under /tmp
            }
        }
    }
    // A copy would remove the same directory a second time.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // An empty file and one that cannot be opened both insert nothing, so both come back as "".
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline bool file_exists(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); }

#endif
