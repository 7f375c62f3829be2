// The replay channel in the GLib main loop: the log's frames in order with the log's
// gaps (divided by the speed), the panel's own frames skipped, every sent frame
// refused, bad lines reported by number, and the progress at the end.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/ferro/replay.h"

namespace {

class ReplayChannelTest : public testing::Test {
protected:
    void SetUp() override {
        gchar *dir = g_dir_make_tmp("replay-test-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        g_free(dir);
        path_ = dir_ + "/field.log";
    }
    void TearDown() override {
        g_remove(path_.c_str());
        g_rmdir(dir_.c_str());
    }

    void write_log(const std::string &text) { std::ofstream(path_, std::ios::binary) << text; }

    std::unique_ptr<ferro::ReplayChannel> open(const std::string &suffix = "") {
        ferro::ReplaySource source;
        std::string error;
        EXPECT_TRUE(ferro::parse_replay_source(path_ + suffix, &source, &error)) << error;
        auto channel = ferro::open_replay(source, &error);
        EXPECT_NE(channel, nullptr) << error;
        return channel;
    }

    // Plays until the end; each frame with the monotonic time its batch arrived.
    void play(ferro::ReplayChannel &channel) {
        channel.set_progress_handler([this](const std::string &text) { progress.push_back(text); });
        start_us = g_get_monotonic_time();
        channel.start(
            [this](std::vector<can_frame> &batch) {
                for (const can_frame &f : batch) {
                    ids.push_back(f.identifier);
                    arrival_us.push_back(g_get_monotonic_time());
                    frames.push_back(f);
                }
            },
            [this](const std::string &text) { errors.push_back(text); });
        const int64_t end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!channel.finished() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
        ASSERT_TRUE(channel.finished());
    }

    std::string dir_;
    std::string path_;
    std::vector<uint32_t> ids;
    int64_t start_us = 0;
    std::vector<int64_t> arrival_us;
    std::vector<can_frame> frames;
    std::vector<std::string> errors;
    std::vector<std::string> progress;
};

TEST_F(ReplayChannelTest, PlaysTheLogWithItsTimingAndSkipsThePanelsOwnFrames) {
    write_log(
        "(1702900000.000000) can0 701#00 R\n"
        "(1702900000.050000) can0 601#4000100000000000 T\n"
        "(1702900000.100000) can0 581#4300100091010C00 R\n"
        "(1702900000.300000) can0 12345678#R\n"
        "(1702900000.800000) can0 081#0000000000000000\n");
    auto channel = open(",speed=4");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->name(), "can0");
    play(*channel);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x701, 0x581, 0x12345678, 0x081}));
    EXPECT_EQ(frames[2].flags, CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED);
    // At speed 4 each frame comes no sooner than a quarter of its log time after the start
    // (0, 100, 300 and 800 ms into the log; a 1 ms timer may round down by a millisecond).
    const int64_t log_ms[] = {0, 100, 300, 800};
    for (size_t i = 0; i < 4; ++i) EXPECT_GE(arrival_us[i] - start_us, log_ms[i] * 1000 / 4 - 1000) << i;
    EXPECT_EQ(channel->own_frames_skipped(), 1u);
    EXPECT_TRUE(errors.empty());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "Replay of " + path_ + " ended: 4 frames played, 1 of the panel's own skipped");

    can_frame f{};
    f.identifier = 0x601;
    f.length = 8;
    std::string why;
    EXPECT_FALSE(channel->send(f, &why));
    EXPECT_EQ(why, "replaying " + path_ + ": the panel's requests are refused during a replay");
}

TEST_F(ReplayChannelTest, BadLinesAreReportedByNumberAndSkipped) {
    write_log(
        "(1.000000) can0 701#00\n"
        "garbage\n"
        "(1.000100) can0 123##1112233\n"  // CAN FD
        "(0.500000) can0 702#00\n"  // back in time: played at once
        "(1.000200) can0 703#0\n");
    auto channel = open();
    ASSERT_NE(channel, nullptr);
    play(*channel);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x701, 0x702}));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].find("replay " + path_ + " line 2: "), 0u) << errors[0];
    EXPECT_EQ(errors[1].find("replay " + path_ + " line 3: CAN FD frame"), 0u) << errors[1];
    EXPECT_EQ(errors[2].find("replay " + path_ + " line 5: "), 0u) << errors[2];
    EXPECT_EQ(channel->lines_skipped(), 3u);
    EXPECT_NE(progress.back().find("2 frames played, 3 lines not played"), std::string::npos) << progress.back();
}

// The controller's error frames of a trace (lorvex's own, or candump's) reach the
// error frame handler with their log time, in their place among the frames: the frames
// before one are handed over first. A mark T does not make one the panel's own.
TEST_F(ReplayChannelTest, ErrorFramesGoToTheErrorFrameHandlerInBusOrder) {
    write_log(
        "(1702900000.000000) can0 701#05 R\n"
        "(1702900000.000100) can0 20000004#0010000000000000 R\n"
        "(1702900000.000200) can0 181#0102 R\n"
        "(1702900000.000300) can0 20000240#000000000000FF03\n"
        "(1702900000.000400) can0 20000020# T\n"
        "(1702900000.000500) can0 182#01 R\n");
    auto channel = open();
    ASSERT_NE(channel, nullptr);
    std::vector<std::string> order;  // "frame ID" and "error CLASS@TIME", as they came
    channel->set_timed_error_frame_handler([&](const can_frame &f, int64_t time_us) {
        char text[64];
        std::snprintf(text, sizeof text, "error %X@%lld", f.identifier, static_cast<long long>(time_us % 1000000));
        order.push_back(text);
        EXPECT_EQ(f.flags, 0);
        if (f.identifier == 0x240) {
            EXPECT_EQ(f.length, 8);
            EXPECT_EQ(f.data[6], 0xFF);
            EXPECT_EQ(f.data[7], 0x03);
        }
    });
    channel->set_progress_handler([this](const std::string &text) { progress.push_back(text); });
    channel->start(
        [&](std::vector<can_frame> &batch) {
            for (const can_frame &f : batch) order.push_back("frame " + std::to_string(f.identifier));
        },
        [this](const std::string &text) { errors.push_back(text); });
    const int64_t end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!channel->finished() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(channel->finished());
    EXPECT_EQ(order, (std::vector<std::string>{"frame " + std::to_string(0x701), "error 4@100",
                                               "frame " + std::to_string(0x181), "error 240@300", "error 20@400",
                                               "frame " + std::to_string(0x182)}));
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(channel->error_frames_played(), 3u);
    EXPECT_EQ(channel->lines_skipped(), 0u);
    EXPECT_EQ(channel->own_frames_skipped(), 0u);
    EXPECT_EQ(progress.back(), "Replay of " + path_ + " ended: 3 frames played, 3 error frames");
}

TEST_F(ReplayChannelTest, ProgressSaysWhereTheReplayStands) {
    // The span reaches the log's last record, a controller's error frame too.
    for (const char *log : {"(100.000000) can0 701#00\n(160.000000) can0 701#05\n",
                            "(100.000000) can0 701#00\n(160.000000) can0 20000004#0004000000000000\n"}) {
        SCOPED_TRACE(log);
        write_log(log);
        progress.clear();
        auto channel = open(",speed=100");
        ASSERT_NE(channel, nullptr);
        play(*channel);
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(progress.front(), "Replay " + path_ + ": 0.0 of 60.0 s, line 1 of 2 (speed 100)");
    }
}

TEST_F(ReplayChannelTest, TheLogTimeStandsAtTheLastRecordOnceTheReplayHasEnded) {
    // The last record is the panel's own frame: skipped, but the log's time reaches it.
    write_log("(100.000000) can0 181#01\n(100.050000) can0 182#02\n(100.100000) can0 601#40 T\n");
    auto channel = open(",speed=100");
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->log_time_now(), 100000000) << "before the start: the first record's time";
    play(*channel);
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x181, 0x182}));
    EXPECT_EQ(channel->own_frames_skipped(), 1u);
    EXPECT_EQ(channel->log_time_now(), 100100000);
    // The clock goes on; the log's time does not run past its end.
    const int64_t later = g_get_monotonic_time() + 50 * 1000;
    while (g_get_monotonic_time() < later) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(channel->log_time_now(), 100100000);
}

TEST_F(ReplayChannelTest, MissingOrEmptyLog) {
    ferro::ReplaySource source;
    source.path = dir_ + "/missing.log";
    std::string error;
    EXPECT_EQ(ferro::open_replay(source, &error), nullptr);
    EXPECT_EQ(error, "cannot open replay log " + source.path + ": No such file or directory");
    source.path = dir_;
    EXPECT_EQ(ferro::open_replay(source, &error), nullptr);
    EXPECT_EQ(error, "cannot open replay log " + dir_ + ": is a directory");

    write_log("");
    auto channel = open();
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->name(), "replay");
    play(*channel);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(progress.back(), "Replay of " + path_ + " ended: 0 frames played");
}

}  // namespace

namespace {

TEST_F(ReplayChannelTest, AHugeGapIsPlayedAsOneHourAndSaidSo) {
    // 1e12 s between two frames at a hundredth of the speed: a wait of 1e14 s, beyond
    // any integer of microseconds; played as one hour, the first frame at once.
    write_log("(0.000000) can0 181#01 R\n(999999999999.000000) can0 182#02 R\n");
    auto channel = open(",speed=0.01");
    ASSERT_NE(channel, nullptr);
    channel->start([this](std::vector<can_frame> &batch) {
        for (const can_frame &f : batch) ids.push_back(f.identifier);
    },
                   [this](const std::string &text) { errors.push_back(text); });
    const int64_t end = g_get_monotonic_time() + 300 * 1000;
    while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(ids, std::vector<uint32_t>{0x181}) << "the second frame waits, it is not played at once";
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "replay " + path_ + " line 2: a gap of 1e+14 s is played as one hour");
    EXPECT_FALSE(channel->finished());
    channel->stop();
}

TEST_F(ReplayChannelTest, ALogThatIsNoRegularFileIsRefusedWithoutBlocking) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero"), dir_}) {
        ferro::ReplaySource source;
        source.path = path;
        std::string error;
        EXPECT_EQ(ferro::open_replay(source, &error), nullptr);
        EXPECT_EQ(error, "cannot open replay log " + path + (path == dir_ ? ": is a directory" : ": not a regular file"));
    }
    g_remove(fifo.c_str());
}

}  // namespace

namespace {

// A log of many blocks: the first frame is played before the log is read through, and
// the progress says the lines counted so far until the count, beside the playing, has
// reached the end.
TEST_F(ReplayChannelTest, ALongLogPlaysBeforeItIsReadAndItsLinesAreCountedMeanwhile) {
    constexpr int kLines = 200000;  // 8 MB: many of the reader's blocks, more than counted at the open
    std::string log;
    for (int i = 0; i < kLines; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "(%d.%06d) can0 181#%04X R\n", 1702900000 + i / 10000, (i % 10000) * 100,
                      i % 0x10000);
        log += line;
    }
    write_log(log);
    auto channel = open();  // at the log's speed: 20 s of frames
    ASSERT_NE(channel, nullptr);
    std::vector<std::string> at_first_batch;
    channel->start([&](std::vector<can_frame> &batch) {
        if (at_first_batch.empty()) at_first_batch.push_back(channel->progress_text());
        for (const can_frame &f : batch) ids.push_back(f.identifier);
    });
    for (int n = 0; n < 100000 && at_first_batch.empty(); ++n) g_main_context_iteration(nullptr, TRUE);
    ASSERT_EQ(at_first_batch.size(), 1u);
    // "line N of at least M": the reader stands at the log's first lines, and the count
    // has not reached the end yet.
    const std::string &first = at_first_batch[0];
    const size_t of = first.find(" of at least ");
    ASSERT_NE(of, std::string::npos) << first;
    const size_t line_at = first.find(", line ");
    ASSERT_NE(line_at, std::string::npos) << first;
    EXPECT_LT(std::stoul(first.substr(line_at + 7)), 1000u) << first;
    EXPECT_LT(std::stoul(first.substr(of + 13)), size_t(kLines)) << first;
    EXPECT_EQ(first.find("Replay " + path_ + ": 0.0 of 20.0 s, line "), 0u) << first;

    // The count goes on in the idle between the frames, long before the last one is due.
    for (int n = 0; n < 100000 && channel->progress_text().find(" of at least ") != std::string::npos; ++n) {
        g_main_context_iteration(nullptr, TRUE);
    }
    const std::string counted = channel->progress_text();
    EXPECT_NE(counted.find(" of " + std::to_string(kLines)), std::string::npos) << counted;
    EXPECT_FALSE(channel->finished());
    EXPECT_LT(ids.size(), size_t(kLines));
    channel->stop();
}

}  // namespace
