// The replay channel. Playback reads the log as it goes
// (one line ahead), so a log of any length replays in constant memory and starts at once:
// at the open only the first frame (for the interface's name and the start) and the
// last one (for the span, from the file's tail) are read, and the log's lines are counted
// beside the playing, a block at a time in the main loop's idle; its timing
// follows the gaps between consecutive time stamps, so a stamp that goes backwards
// plays at once and does not stall the replay.
#include "platform/ferro/replay.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/file_open.h"

namespace ferro {

// Plays a recorded candump log as if it were a live CAN channel. open_replay reads the log once
// for its line count, time span and interface name, then opens it again for playback. start_timed
// fetches the first record; from then on schedule arms a one-shot GLib timer, play_due hands over
// the records that are due, and advance reads one record ahead and works out its due time, until
// the log ends. The state sits in Impl without locks, so calls belong on the thread that runs the
// main loop.
bool parse_replay_source(const std::string &text, ReplaySource *out, std::string *error) {
    ReplaySource source;
    source.path = text;
    // The last ",speed=" counts, so a path may contain the same text: "a,speed=1,speed=2" gives
    // the path "a,speed=1" and speed 2. The 7 below is the length of ",speed=".
    const size_t comma = text.rfind(",speed=");
    if (comma != std::string::npos) {
        source.path = text.substr(0, comma);
        const std::string value = text.substr(comma + 7);
        // Checking the characters first keeps out what strtod would also take: signs, exponents,
        // leading spaces, "inf" and "nan". "1.2.3" passes this check, but strtod stops short of
        // the end, so *end is not the terminator and the value is refused.
        bool digits_only = !value.empty();
        for (char c : value) digits_only = digits_only && ((c >= '0' && c <= '9') || c == '.');
        char *end = nullptr;
        const double speed = digits_only ? std::strtod(value.c_str(), &end) : 0;
        if (!digits_only || end == nullptr || *end != '\0' || !(speed >= 0.01 && speed <= 10000)) {
            if (error) *error = "speed '" + value + "' is not a number from 0.01 to 10000";
            return false;
        }
        source.speed = speed;
    }
    if (source.path.empty()) {
        if (error) *error = "no log file: give replay:FILE or replay:FILE,speed=N";
        return false;
    }
    *out = source;
    return true;
}

struct ReplayChannel::Impl {
    static constexpr size_t kMaxBatch = 512;      // frames per dispatch
    static constexpr int kMaxReports = 20;        // skipped lines reported one by one
    static constexpr int64_t kProgressEveryUs = 500000;
    static constexpr int64_t kMaxGapUs = int64_t(3600) * 1000000;  // the longest wait between two frames

    static constexpr uint64_t kCountAtOpen = uint64_t(1) << 20;   // bytes counted before the start
    static constexpr uint64_t kCountPerIdle = uint64_t(4) << 20;  // and then per idle call

    ReplaySource source;
    std::string name = "replay";
    CandumpReader reader;
    CandumpReader counter;  // the log's lines counted ahead of the playing
    bool counted = false;   // counter has reached the end: total_lines is the log's
    size_t total_lines = 0;
    unsigned count_source = 0;
    int64_t first_time_us = 0;
    int64_t last_time_us = 0;
    bool has_frames = false;
    bool tail_known = false;  // last_time_us is the log's last frame, else the last one read

    bool begun = false;
    bool have_next = false;
    LogRecord next;
    int64_t next_due_us = 0;  // monotonic time at which `next` is played
    int64_t played_time_us = 0;  // log time of the last record played
    int64_t played_due_us = 0;   // monotonic time at which it was due
    bool finished = false;

    uint64_t played = 0;
    uint64_t error_frames_played = 0;
    uint64_t own_skipped = 0;
    uint64_t lines_skipped = 0;
    int reports = 0;
    int64_t last_progress_us = 0;

    TimedFrameHandler frames;
    ErrorHandler errors;
    TimedErrorFrameHandler error_frames;
    ProgressHandler progress;
    unsigned timer = 0;

    ~Impl() {
        if (timer != 0) g_source_remove(timer);
        if (count_source != 0) g_source_remove(count_source);
    }

    void count_lines(uint64_t max_bytes) {
        if (counted) return;
        bool done = false;
        counter.count_rest(max_bytes, &done);
        total_lines = counter.line_number();
        counted = done;
    }

    static gboolean on_count(gpointer data) {
        auto *self = static_cast<Impl *>(data);
        self->count_lines(kCountPerIdle);
        if (!self->counted) return G_SOURCE_CONTINUE;
        self->count_source = 0;
        return G_SOURCE_REMOVE;
    }

    // lines_skipped goes up even without a handler, while `reports` counts only lines that had
    // one. The 20th such line is reported and followed at once by the closing notice; from the
    // 21st on nothing is said.
    void report(const std::string &text) {
        ++lines_skipped;
        if (!errors) return;
        ErrorHandler handler = errors;
        if (reports < kMaxReports) handler("replay " + source.path + " " + text + "; skipped");
        if (++reports == kMaxReports) handler("replay " + source.path + ": further skipped lines are not reported");
    }

    // Reads the next playable record; false at the end of the log.
    bool read_next() {
        // Lines that cannot be played take no time of their own: the next gap runs from the last
        // record to the next playable one.
        for (;;) {
            std::string problem;
            switch (reader.next(&next, &problem)) {
            case CandumpReader::Next::record:
                return true;
            case CandumpReader::Next::problem:
                report(problem);
                continue;
            case CandumpReader::Next::end:
                return false;
            }
        }
    }

    void advance() {
        const int64_t previous = next.time_us;
        played_time_us = previous;
        played_due_us = next_due_us;
        have_next = read_next();
        if (have_next && !tail_known && next.time_us > last_time_us) last_time_us = next.time_us;
        if (have_next) next_due_us += scheduled_gap_us(previous, next.time_us);
    }

    // The wait before the next record: the gap between the two stamps at the replay's
    // speed, worked out in double so that stamps far apart cannot overflow, and no
    // longer than kMaxGapUs; a longer gap is cut to it and said so.
    int64_t scheduled_gap_us(int64_t previous, int64_t stamp) {
        if (stamp <= previous) return 0;
        const double wait = (static_cast<double>(stamp) - static_cast<double>(previous)) / source.speed;
        // The limit holds for the wait, not for the recorded gap: at speed 0.01 a gap of 60 s
        // makes a wait of 6000 s and is cut to 3600 s, while at speed 2 a gap of 7200 s just fits.
        if (wait <= static_cast<double>(kMaxGapUs)) return static_cast<int64_t>(std::llround(wait));
        if (errors) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.6g", wait / 1e6);
            ErrorHandler handler = errors;
            handler("replay " + source.path + " line " + std::to_string(reader.line_number()) + ": a gap of " +
                    seconds + " s is played as one hour");
        }
        return kMaxGapUs;
    }

    std::string text() const {
        char buffer[64];
        std::string s = finished ? "Replay of " + source.path + " ended: " : "Replay " + source.path + ": ";
        if (finished) {
            s += std::to_string(played) + " frames played";
            if (error_frames_played) {
                s += ", " + std::to_string(error_frames_played) +
                     (error_frames_played == 1 ? " error frame" : " error frames");
            }
            if (own_skipped) s += ", " + std::to_string(own_skipped) + " of the panel's own skipped";
            if (lines_skipped) {
                s += ", " + std::to_string(lines_skipped) + (lines_skipped == 1 ? " line" : " lines") + " not played";
            }
            return s;
        }
        const double at = has_frames ? static_cast<double>(played_time_us - first_time_us) / 1e6 : 0.0;
        const double span = has_frames ? static_cast<double>(last_time_us - first_time_us) / 1e6 : 0.0;
        std::snprintf(buffer, sizeof buffer, "%.1f of %.1f s", at < 0 ? 0.0 : at, span);
        s += buffer;
        // Until the count has reached the end, the lines counted so far (or read, when
        // the playing is ahead of the count) are the least the log holds.
        if (counted) {
            s += ", line " + std::to_string(reader.line_number()) + " of " + std::to_string(total_lines);
        } else {
            s += ", line " + std::to_string(reader.line_number()) + " of at least " +
                 std::to_string(std::max<size_t>(total_lines, reader.line_number()));
        }
        if (source.speed != 1.0) {
            std::snprintf(buffer, sizeof buffer, " (speed %g)", source.speed);
            s += buffer;
        }
        return s;
    }

    void tell_progress(bool force) {
        const int64_t now = g_get_monotonic_time();
        if (!force && now - last_progress_us < kProgressEveryUs) return;
        last_progress_us = now;
        if (progress) {
            ProgressHandler handler = progress;
            handler(text());
        }
    }

    void schedule() {
        if (timer != 0 || !frames) return;
        if (!have_next) {
            if (!finished) {
                // The playing has read the whole log: its lines are counted.
                total_lines = reader.line_number();
                counted = true;
                if (count_source != 0) g_source_remove(count_source);
                count_source = 0;
                finished = true;
                tell_progress(true);
            }
            return;
        }
        const int64_t wait_us = next_due_us - g_get_monotonic_time();
        // Wake at least twice a second for the progress line during a long gap.
        int64_t wait_ms = wait_us <= 0 ? 0 : (wait_us + 999) / 1000;
        if (wait_ms > kProgressEveryUs / 1000) wait_ms = kProgressEveryUs / 1000;
        timer = g_timeout_add(static_cast<guint>(wait_ms), &Impl::on_timer, this);
    }

    static gboolean on_timer(gpointer data) {
        auto *self = static_cast<Impl *>(data);
        // Cleared before playing: returning FALSE ends this source, and schedule() arms the next
        // one only when it finds 0 here.
        self->timer = 0;
        self->play_due();
        return FALSE;
    }

    // With the last record stamped 10 s, the next 20 s and speed 2, a call 3 s after the last one
    // was due gives 16 s, and from 5 s on it stays at 20 s. If the next stamp goes backwards, the
    // result stays at the last record's time.
    int64_t log_time_now() const {
        if (!begun) return first_time_us;
        if (!have_next) return last_time_us > played_time_us ? last_time_us : played_time_us;
        const int64_t since = g_get_monotonic_time() - played_due_us;
        int64_t t = played_time_us + (since > 0 ? static_cast<int64_t>(static_cast<double>(since) * source.speed) : 0);
        if (t > next.time_us) t = next.time_us;
        return t < played_time_us ? played_time_us : t;
    }

    // The frames gathered so far to the frame handler; the batch is empty after.
    void hand_over(std::vector<can_frame> *batch, std::vector<int64_t> *times) {
        if (!batch->empty() && frames) {
            TimedFrameHandler handler = frames;  // the handler may call stop()
            handler(*batch, *times);
        }
        batch->clear();
        times->clear();
    }

    void play_due() {
        std::vector<can_frame> batch;
        std::vector<int64_t> times;
        const int64_t now = g_get_monotonic_time();
        while (have_next && next_due_us <= now && batch.size() < kMaxBatch && frames) {
            if (next.error_frame) {
                // The controller's, whatever its mark: in bus order, after the frames
                // read before it.
                hand_over(&batch, &times);
                if (!frames) break;  // stopped by the frame handler: played on resuming
                const can_frame error_frame = next.frame;
                const int64_t time_us = next.time_us;
                ++error_frames_played;
                advance();
                if (error_frames) {
                    TimedErrorFrameHandler handler = error_frames;  // the handler may replace itself
                    handler(error_frame, time_us);
                }
                continue;
            }
            if (next.direction == Direction::transmitted) {
                ++own_skipped;
            } else {
                batch.push_back(next.frame);
                times.push_back(next.time_us);
                ++played;
            }
            advance();
        }
        hand_over(&batch, &times);
        tell_progress(!have_next);
        schedule();
    }
};

ReplayChannel::ReplayChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplayChannel::~ReplayChannel() { stop(); }

const std::string &ReplayChannel::name() const { return impl_->name; }

bool ReplayChannel::send(const can_frame &frame, std::string *error) {
    // The check comes first so that a malformed frame gets its own reason, as on a live channel.
    if (!check_outgoing_frame(frame, error)) return false;
    if (error) *error = "replaying " + impl_->source.path + ": the panel's requests are refused during a replay";
    return false;
}

void ReplayChannel::start(FrameHandler frames, ErrorHandler errors) {
    // An empty handler must stay empty: wrapped in the lambda below it would look set, and
    // schedule() would play frames into it.
    if (!frames) return start_timed(nullptr, std::move(errors));
    start_timed([frames](std::vector<can_frame> &batch, const std::vector<int64_t> &) { frames(batch); },
                std::move(errors));
}

int64_t ReplayChannel::log_time_now() const { return impl_->log_time_now(); }

void ReplayChannel::start_timed(TimedFrameHandler frames, ErrorHandler errors) {
    Impl &d = *impl_;
    d.frames = std::move(frames);
    d.errors = std::move(errors);
    const int64_t now = g_get_monotonic_time();
    if (!d.begun) {
        d.begun = true;
        d.have_next = d.read_next();
        d.played_time_us = d.first_time_us;
        d.last_progress_us = now;
    }
    d.next_due_us = now;  // after a stop, playing resumes where it stood
    d.played_due_us = now;
    // Below the playing's timer: the count goes on when the frames due are out.
    if (!d.counted && d.count_source == 0) {
        d.count_source = g_idle_add_full(G_PRIORITY_LOW, &Impl::on_count, &d, nullptr);
    }
    d.tell_progress(true);
    d.schedule();
}

void ReplayChannel::stop() {
    Impl &d = *impl_;
    d.frames = nullptr;
    d.errors = nullptr;
    if (d.timer != 0) g_source_remove(d.timer);
    d.timer = 0;
    if (d.count_source != 0) g_source_remove(d.count_source);
    d.count_source = 0;
}

void ReplayChannel::set_error_frame_handler(ErrorFrameHandler handler) {
    if (!handler) return set_timed_error_frame_handler(nullptr);
    set_timed_error_frame_handler([handler](const can_frame &frame, int64_t) { handler(frame); });
}

void ReplayChannel::set_timed_error_frame_handler(TimedErrorFrameHandler handler) {
    impl_->error_frames = std::move(handler);
}

void ReplayChannel::set_progress_handler(ProgressHandler progress) { impl_->progress = std::move(progress); }
std::string ReplayChannel::progress_text() const { return impl_->text(); }
bool ReplayChannel::finished() const { return impl_->finished; }
uint64_t ReplayChannel::own_frames_skipped() const { return impl_->own_skipped; }
uint64_t ReplayChannel::error_frames_played() const { return impl_->error_frames_played; }
uint64_t ReplayChannel::lines_skipped() const { return impl_->lines_skipped; }

namespace {

// A line the reader hands out as a record: a frame, or the controller's error frame.
bool is_record(LineKind kind) { return kind == LineKind::frame || kind == LineKind::error_frame; }

// The time of the log's last frame line (an error frame too), from its tail (the last
// 64 KiB, then the last MiB): false when the tail holds none.
bool last_frame_time(const std::string &path, uint64_t size, int64_t *time_us) {
    // Opened as every log is, without blocking and only as a regular file.
    const char *problem = nullptr;
    const int fd = file_open_regular(path.c_str(), nullptr, &problem);
    if (fd < 0) return false;
    bool found = false;
    std::string tail;
    for (uint64_t want : {uint64_t(64) << 10, uint64_t(1) << 20}) {
        const uint64_t length = std::min(want, size);
        tail.resize(length);
        if (pread(fd, &tail[0], length, off_t(size - length)) != ssize_t(length)) break;
        // From the last line back; the first one is a part of a line unless the tail is
        // the whole file.
        size_t end = tail.size();
        while (!found && end > 0) {
            const size_t newline = tail.rfind('\n', end - 1);
            if (newline == std::string::npos && length < size) break;
            const size_t start = newline == std::string::npos ? 0 : newline + 1;
            LogRecord record;
            std::string reason;
            const std::string_view line(tail.data() + start, end - start);
            if (line.size() <= CandumpReader::kMaxLineLength &&
                is_record(parse_candump_line(line, &record, &reason))) {
                *time_us = record.time_us;
                found = true;
            }
            if (newline == std::string::npos) break;
            end = newline;
        }
        if (found || length == size) break;
    }
    close(fd);
    return found;
}

}  // namespace

std::unique_ptr<ReplayChannel> open_replay(const ReplaySource &source, std::string *error) {
    auto impl = std::make_unique<ReplayChannel::Impl>();
    impl->source = source;
    if (!(source.speed > 0)) {
        if (error) *error = "replay speed must be above 0";
        return nullptr;
    }
    // The first frame for the interface's name and the start, the tail for the span, so
    // the status bar can say where the replay stands; the lines are counted as it plays.
    CandumpReader scan;
    if (!scan.open(source.path, error)) return nullptr;
    LogRecord record;
    std::string problem;
    for (;;) {
        CandumpReader::Next n = scan.next(&record, &problem);
        if (n == CandumpReader::Next::end) break;
        if (n != CandumpReader::Next::record) continue;
        impl->has_frames = true;
        impl->first_time_us = record.time_us;
        impl->last_time_us = record.time_us;
        impl->name = record.interface;
        break;
    }
    if (impl->has_frames) impl->tail_known = last_frame_time(source.path, scan.size(), &impl->last_time_us);
    if (!impl->counter.open(source.path, error)) return nullptr;
    impl->count_lines(ReplayChannel::Impl::kCountAtOpen);
    if (!impl->reader.open(source.path, error)) return nullptr;
    return std::unique_ptr<ReplayChannel>(new ReplayChannel(std::move(impl)));
}

}  // namespace ferro
