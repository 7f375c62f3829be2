// The one writer of a whole file: the new contents replace the old file only once they
// are all written; a failure at any step (a full disk, a directory or a file we may not
// write, a directory put in the way before the rename) leaves the old file byte for
// byte and no temporary file; and the temporary file's name is one the cleanup knows.
#include "base/file_replace.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fixtures/in_child.h"

namespace {

// Each test gets a directory of its own, so names_in() on it lists exactly what the saves left
// there and a stray temporary file shows as an extra name.
class FileReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/file_replace_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // mkdtemp makes the directory 0700. Left so, a child without privileges would fail on the
        // way to every target, and the cases would show that instead of the refusal they are
        // after.
        chmod(dir_.c_str(), 0755);  // an unprivileged child reaches what lies inside
    }
    void TearDown() override {
        // A case that stops early may leave a directory at 0555, from which rm could not remove
        // the entries, so write permission is given back first.
        std::string command = "chmod -R u+w '" + dir_ + "' && rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    static void write_file(const std::string &p, const std::string &text) {
        FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    static std::string read_file(const std::string &p) {
        std::string text;
        FILE *f = std::fopen(p.c_str(), "r");
        // No test writes this text, so a lost file is told apart from an empty one when the
        // contents are compared.
        if (!f) return "(missing)";
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
        return text;
    }
    // The names in a directory, sorted, without "." and "..".
    static std::vector<std::string> names_in(const std::string &dir) {
        // A directory that cannot be opened gives an empty list too. The sort below is needed
        // because readdir promises no order, while the tests compare whole lists.
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static mode_t mode_of(const std::string &p) {
        struct stat st = {};
        // lstat looks at the link itself, which the symbolic link check depends on; a missing path
        // gives 0, which is no file type.
        return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
    }
    std::string dir_;
};

TEST_F(FileReplaceTest, ANewFileReplacesTheOldOneKeepingItsPermissionsAndLinks) {
    const std::string log = path("view.log");
    // The longer old text would leave its tail behind "new" if the bytes were written over it
    // without truncation.
    write_file(log, "old contents, longer than the new");
    ASSERT_EQ(chmod(log.c_str(), 0640), 0);
    struct stat before = {};
    ASSERT_EQ(stat(log.c_str(), &before), 0);
    const char *problem = nullptr;
    ASSERT_EQ(file_write_whole(log.c_str(), "new", 3, &problem), 0) << problem;
    struct stat after = {};
    ASSERT_EQ(stat(log.c_str(), &after), 0);
    EXPECT_EQ(read_file(log), "new");
    // The old file exists until the rename, so a temporary file beside it cannot have the same
    // inode number.
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed into place, not the old one rewritten";
    EXPECT_EQ(after.st_mode & 0777, 0640u);

    // A file that was not there is made with 0666 less the umask.
    const mode_t mask = umask(022);
    // Null size is a valid save: it makes an empty file. The umask is set for the whole process,
    // hence fixed before the call and put back after it; 0666 less 022 gives 0644.
    ASSERT_EQ(file_write_whole(path("fresh.png").c_str(), "", 0, &problem), 0) << problem;
    umask(mask);
    EXPECT_EQ(mode_of(path("fresh.png")) & 0777, 0644u);

    // Through a symbolic link the file it names is replaced; the link stays.
    ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
    write_file(path("real/session.ini"), "old");
    // The link's text is relative, so it has to be resolved from the link's directory and not from
    // the working directory.
    ASSERT_EQ(symlink("real/session.ini", path("link.ini").c_str()), 0);
    ASSERT_EQ(file_write_whole(path("link.ini").c_str(), "[g]\n", 4, &problem), 0) << problem;
    EXPECT_TRUE(S_ISLNK(mode_of(path("link.ini"))));
    EXPECT_EQ(read_file(path("real/session.ini")), "[g]\n");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"fresh.png", "link.ini", "real", "view.log"}));
    EXPECT_EQ(names_in(path("real")), std::vector<std::string>{"session.ini"}) << "no temporary file left";
}

TEST_F(FileReplaceTest, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    const std::string old = "(1.000000) can0 181#0102030405060708 R\n(2.000000) can0 181#0102030405060708 R\n";
    const std::string data(4096, 'x');  // more than the size limit, in one write
    // whole makes the single call; the other two open and write by hand, so that the case can step
    // in before the commit.
    enum class Step { whole, abandoned, directory_put_in_the_way };
    const struct {
        const char *what;
        const char *dir;     // made in the test's directory, holding the old file
        // The modes separate the two refusals: 0555 with a 0666 file fails only for the directory,
        // 0777 with a 0444 file only for the file. A rename needs no write permission on the file
        // it replaces, so the second must be refused by a check of its own.
        mode_t dir_mode;
        mode_t file_mode;
        // The full disk is played by a file size limit, which is why its row expects the text of
        // EFBIG and not of ENOSPC.
        ChildLimits limits;
        Step step;
        std::string problem;
        int result;
    } cases[] = {
        {"a full disk", "full", 0755, 0644, {16, false}, Step::whole, std::strerror(EFBIG), FILE_OPEN_FAILED},
        {"a directory we may not write in", "ro", 0555, 0666, {-1, true}, Step::whole, std::strerror(EACCES),
         FILE_OPEN_FAILED},
        {"a file we may not write", "rw", 0777, 0444, {-1, true}, Step::whole, std::strerror(EACCES),
         FILE_OPEN_FAILED},
        {"a save given up after writing", "given-up", 0755, 0644, {}, Step::abandoned, "", 0},
        {"a directory put at the target before the rename", "raced", 0755, 0644, {}, Step::directory_put_in_the_way,
         std::strerror(EISDIR), FILE_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = path(c.dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // The old file: or, for the race, a file beside the target that must stay alone.
        const std::string target = dir + (c.step == Step::directory_put_in_the_way ? "/new.log" : "/view.log");
        const std::string kept = dir + "/view.log";
        write_file(kept, old);
        ASSERT_EQ(chmod(kept.c_str(), c.file_mode), 0);
        // The directory's mode comes last, since 0555 set earlier could stop the old file from
        // being made.
        ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        const ChildEnd end = InChild::run(c.limits, [&](InChild &) -> std::string {
            const char *problem = "";
            if (c.step == Step::whole) {
                const int result = file_write_whole(target.c_str(), data.data(), data.size(), &problem);
                return std::to_string(result) + " " + problem;
            }
            struct file_replace r;
            // These prefixes match no expected text, so a failure before the step under test fails
            // the case and names where it happened.
            if (file_replace_open(&r, target.c_str(), &problem) < 0) return std::string("open: ") + problem;
            if (file_replace_write(&r, data.data(), data.size(), &problem) != 0) return std::string("write: ") + problem;
            if (c.step == Step::abandoned) {
                file_replace_abandon(&r);
                // Result 0, a space and an empty problem, the same form as the other returns.
                return "0 ";
            }
            // The target is still free at the open and the write, so only the rename meets the
            // directory, and renaming a file onto a directory fails with EISDIR.
            if (mkdir(target.c_str(), 0755) != 0 || mkdir((target + "/inside").c_str(), 0755) != 0) return "mkdir";
            const int result = file_replace_commit(&r, &problem) == 0 ? 0 : FILE_OPEN_FAILED;
            return std::to_string(result) + " " + problem;
        });
        // Going past a file size limit raises SIGXFSZ, which by default kills the process; such an
        // end is reported here and not as a wrong text.
        ASSERT_TRUE(end.exited) << "signal " << end.signal;
        EXPECT_EQ(end.text, std::to_string(c.result) + " " + c.problem);
        chmod(dir.c_str(), 0755);
        EXPECT_EQ(read_file(kept), old) << "the old file byte for byte";
        std::vector<std::string> expected = {"view.log"};
        if (c.step == Step::directory_put_in_the_way) expected.insert(expected.begin(), "new.log");
        EXPECT_EQ(names_in(dir), expected) << "no temporary file left";
    }
}

TEST_F(FileReplaceTest, TheTemporaryFileLiesBesideTheTargetUnderANameOnlyItsSavesGive) {
    // The dots, six characters and "tmp" add 12 to a name: 250 becomes 262, over the NAME_MAX of
    // 255, so this name has to be shortened and still be recognised.
    const std::string long_name(250, 'n');
    for (const std::string &name : {std::string("session.ini"), std::string(".lorvexrc"), long_name}) {
        SCOPED_TRACE(name.substr(0, 20));
        struct file_replace r;
        const char *problem = nullptr;
        ASSERT_GE(file_replace_open(&r, path(name).c_str(), &problem), 0) << problem;
        const std::vector<std::string> names = names_in(dir_);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(dir_ + "/" + names[0], r.temp);
        EXPECT_LE(names[0].size(), size_t(NAME_MAX));
        EXPECT_TRUE(S_ISREG(mode_of(r.temp)));
        EXPECT_TRUE(file_replace_is_temporary(names[0].c_str(), name.c_str())) << names[0];
        file_replace_abandon(&r);
        EXPECT_TRUE(names_in(dir_).empty());
    }
    // A match is a dot, the target's name, a dot, six letters or digits and ".tmp", with nothing
    // before or after. The entry with "bad" would belong to a target called session.ini.bad.
    const struct {
        const char *entry;
        bool temporary;
    } entries[] = {
        {".session.ini.Ab12Cd.tmp", true},
        {".session.ini.000000.tmp", true},
        {"session.ini.Ab12Cd", false},         // GLib's own temporary name: may be a user's file
        {".session.ini.Ab12C.tmp", false},     // five letters
        {".session.ini.Ab12Cde.tmp", false},   // seven
        {".session.ini.Ab-2Cd.tmp", false},
        {".session.ini.Ab12Cd.tmp~", false},
        {".session.ini.Ab12Cd.tmpx", false},
        {".session.ini.bad.Ab12Cd.tmp", false},
        {".other.ini.Ab12Cd.tmp", false},
        {"session.ini", false},
        {".session.in.Ab12Cd.tmp", false},
    };
    for (const auto &e : entries) {
        EXPECT_EQ(file_replace_is_temporary(e.entry, "session.ini") != 0, e.temporary) << e.entry;
    }
}

}  // namespace
