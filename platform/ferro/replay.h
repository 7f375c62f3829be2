// Replay of a candump log (the format of lorvex --trace and of candump -l):
//   (1702900000.123456) can0 601#4018100100000000
//   (1702900000.125001) can0 581#4318100100000000 R
//   (1702900000.130000) can0 12345678#R
// A line may end in a direction mark, " T" for a frame the panel sent and " R" for a
// received one. The replay channel plays the log's frames into the panel with the
// log's timing (or N times faster), skips the frames marked " T" (they were the
// panel's own), and refuses every frame the panel sends meanwhile. The controller's
// error frames of the log ("20000004#0004000000000000 R") go to the error frame handler
// in their place among the frames, as the SocketCAN channel hands them over.
#ifndef TESK_PLATFORM_FERRO_REPLAY_H
#define TESK_PLATFORM_FERRO_REPLAY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ferro/candump.h"
#include "platform/ferro/ferro.h"

namespace ferro {

struct ReplaySource {
    std::string path;
    double speed = 1.0;  // 2: twice as fast as recorded
};

// "FILE" or "FILE,speed=N" (N from 0.01 to 10000). False with the reason.
bool parse_replay_source(const std::string &text, ReplaySource *out, std::string *error);

class ReplayChannel : public Channel {
public:
    using ProgressHandler = std::function<void(const std::string &text)>;
    // A batch with the log's time of each frame (microseconds since the epoch), in step.
    using TimedFrameHandler = std::function<void(std::vector<can_frame> &batch, const std::vector<int64_t> &times_us)>;
    // An error frame (as ErrorFrameHandler has it) with its time in the log.
    using TimedErrorFrameHandler = std::function<void(const can_frame &error_frame, int64_t time_us)>;

    ~ReplayChannel() override;
    // The interface name of the log's first frame ("replay" for a log without frames).
    const std::string &name() const override;
    // Refuses every frame: the bus is a recording.
    bool send(const can_frame &frame, std::string *error) override;
    // Playing starts (or goes on) here. Lines that are not played go to the error
    // handler as "replay FILE line N: reason; skipped".
    void start(FrameHandler frames, ErrorHandler errors = nullptr) override;
    // As start(), with the time each frame has in the log.
    void start_timed(TimedFrameHandler frames, ErrorHandler errors = nullptr);
    void stop() override;
    // The log's error frames from here on, while playing; the frames read before one are
    // handed over first. Kept across stop() and start(), as on a SocketCAN channel.
    void set_error_frame_handler(ErrorFrameHandler handler) override;
    // As set_error_frame_handler(), with the time each error frame has in the log.
    void set_timed_error_frame_handler(TimedErrorFrameHandler handler);

    // The log's time that the replay stands at now: the time of the last frame played,
    // moved on with the clock (at the replay's speed) while the log is silent, up to
    // the next frame; the last frame's time once the replay has ended.
    int64_t log_time_now() const;

    // Where the replay stands, about twice a second and once at the end.
    void set_progress_handler(ProgressHandler progress);
    std::string progress_text() const;

    bool finished() const;
    uint64_t own_frames_skipped() const;  // marked " T"
    uint64_t error_frames_played() const;
    uint64_t lines_skipped() const;       // malformed or not playable

    struct Impl;

private:
    explicit ReplayChannel(std::unique_ptr<Impl> impl);
    friend std::unique_ptr<ReplayChannel> open_replay(const ReplaySource &, std::string *);
    std::unique_ptr<Impl> impl_;
};

// Opens the log and reads its first frame and its tail (for its time span), not the
// whole log: its lines are counted beside the playing, from start() on, and the progress
// says "line N of at least M" until the count is done. Null with the reason when the
// file cannot be read.
std::unique_ptr<ReplayChannel> open_replay(const ReplaySource &source, std::string *error);

}  // namespace ferro

#endif
