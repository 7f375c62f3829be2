// Opening a user's file without blocking: the regular file is kept, a FIFO, a directory
// or a missing file is refused with the text the readers and the recorder print; a
// small file is read whole within its bound, and a save makes only a regular file.
#include "base/file_open.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class FileOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/file_open_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A FIFO open that blocks would hang the case: the alarm ends it as a failure.
        alarm(10);
    }
    void TearDown() override {
        alarm(0);
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    void write_file(const std::string &p, const char *text) const {
        FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    std::string dir_;
};

TEST_F(FileOpenTest, ReadingKeepsOnlyARegularFile) {
    write_file(path("log"), "12345");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: an open() would block
    const struct {
        std::string path;
        int result;
        std::string problem;
    } cases[] = {
        {path("log"), 0, ""},
        {path("fifo"), FILE_OPEN_NOT_REGULAR, "not a regular file"},
        {dir_, FILE_OPEN_NOT_REGULAR, "is a directory"},
        {path("missing"), FILE_OPEN_FAILED, std::strerror(ENOENT)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st = {};
        const char *problem = nullptr;
        const int fd = file_open_regular(c.path.c_str(), &st, &problem);
        if (c.result == 0) {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(st.st_size, 5);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "a kept file reads blocking again";
            char buffer[8] = {};
            EXPECT_EQ(read(fd, buffer, sizeof buffer), 5);
            close(fd);
        } else {
            EXPECT_EQ(fd, c.result);
            ASSERT_NE(problem, nullptr);
            EXPECT_EQ(std::string(problem), c.problem);
        }
    }
}

TEST_F(FileOpenTest, WritingTruncatesAFileAndRefusesAFifoWithoutReader) {
    write_file(path("old.csv"), "old contents");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const char *problem = nullptr;

    int fd = file_open_for_writing(path("old.csv").c_str(), &problem);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    struct stat st = {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 0) << "a regular file is truncated";
    close(fd);

    fd = file_open_for_writing(path("new.csv").c_str(), &problem);
    ASSERT_GE(fd, 0) << "a missing file is created";
    close(fd);

    problem = nullptr;
    EXPECT_EQ(file_open_for_writing(path("fifo").c_str(), &problem), -1);
    ASSERT_NE(problem, nullptr);
    EXPECT_STREQ(problem, "a FIFO without a reader");

    // With a reader the FIFO is taken, and stays non-blocking for the writer.
    const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fd = file_open_for_writing(path("fifo").c_str(), &problem);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    close(reader);

    problem = nullptr;
    EXPECT_EQ(file_open_for_writing(path("no/such/dir.csv").c_str(), &problem), -1);
    ASSERT_NE(problem, nullptr);
    EXPECT_STREQ(problem, std::strerror(ENOENT));
}

TEST_F(FileOpenTest, ReadingASmallFileWholeIsBounded) {
    write_file(path("eight"), "12345678");
    write_file(path("empty"), "");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        size_t capacity;
        int result;
        std::string text;     // what was read, for a file taken
        std::string problem;  // for a file refused
        mode_t kind;          // the status given back, also for a refusal
    } cases[] = {
        {path("eight"), 8, 0, "12345678", "", S_IFREG},  // exactly the bound
        {path("eight"), 64, 0, "12345678", "", S_IFREG},
        {path("empty"), 8, 0, "", "", S_IFREG},
        {path("eight"), 7, FILE_OPEN_TOO_LARGE, "", "larger than the bound", S_IFREG},
        // Its size says 0 but it has more to read than the bound: seen while reading.
        {"/proc/self/status", 16, FILE_OPEN_TOO_LARGE, "", "larger than the bound", S_IFREG},
        {path("fifo"), 8, FILE_OPEN_NOT_REGULAR, "", "not a regular file", S_IFIFO},
        {"/dev/zero", 8, FILE_OPEN_NOT_REGULAR, "", "not a regular file", S_IFCHR},
        {dir_, 8, FILE_OPEN_NOT_REGULAR, "", "is a directory", S_IFDIR},
        {path("missing"), 8, FILE_OPEN_FAILED, "", std::strerror(ENOENT), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " in " + std::to_string(c.capacity));
        std::string buffer(c.capacity, '\0');
        size_t length = 99;
        struct stat st = {};
        const char *problem = nullptr;
        const int result = file_read_small(c.path.c_str(), &buffer[0], c.capacity, &length, &st, &problem);
        const int code = errno;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
        if (c.result == 0) {
            EXPECT_EQ(buffer.substr(0, length), c.text);
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_EQ(std::string(problem), c.problem);
        }
        if (c.result == FILE_OPEN_FAILED) {
            EXPECT_EQ(code, ENOENT) << "errno tells a missing file";
        }
    }
}

TEST_F(FileOpenTest, ASaveCreatesOrTruncatesOnlyARegularFile) {
    write_file(path("old.log"), "old contents");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char *before;   // file_output_problem, null for none
        std::string problem;  // file_create_regular's refusal, "" when it creates
    } cases[] = {
        {path("old.log"), nullptr, ""},
        {path("new.log"), nullptr, ""},
        {path("fifo"), "not a regular file", "not a regular file"},
        {"/dev/null", "not a regular file", "not a regular file"},
        {dir_, "is a directory", "is a directory"},
        {path("no/such/dir.log"), nullptr, std::strerror(ENOENT)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const char *before = file_output_problem(c.path.c_str());
        EXPECT_STREQ(before, c.before);
        const char *problem = nullptr;
        const int fd = file_create_regular(c.path.c_str(), &problem);
        if (c.problem.empty()) {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            struct stat st = {};
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 0) << "created empty, or truncated";
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            ASSERT_NE(problem, nullptr);
            EXPECT_EQ(std::string(problem), c.problem);
        }
    }
    struct stat st = {};
    ASSERT_EQ(stat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "a refused FIFO is left as it was";

    // A FIFO with a reader is refused too: a save wants a file, not a stream.
    const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const char *problem = nullptr;
    EXPECT_EQ(file_create_regular(path("fifo").c_str(), &problem), -1);
    EXPECT_STREQ(problem, "not a regular file");
    close(reader);
}

}  // namespace
