// Opening a user's file without blocking: the regular file is kept, a FIFO, a directory
// or a missing file is refused with the text the readers and the recorder print.
#include "base/file_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
