// "Open log...": a candump log read into the bus view's frame history, from its first
// line on, as far as the history holds: the start of a long log (the bring-up) is what
// is kept, and the summary says how much of the log that is. Each frame keeps the log's
// time and direction mark (T: sent by the side that logged, else received); the
// controller's error frames go in as such, marked; lines that are not frames are
// counted and passed over. Once the history is full the rest of the log is not read,
// only its lines counted (a block at a time, at the speed of the disk), and the summary
// says how many lines that is.
//
// LogReading reads the log a slice at a time; LogOpener runs it in the window: the file
// chooser, the slices in the main loop's idle with the busy pointer and the count in the
// status bar meanwhile, and the bus view showing the log once it is all read.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_LOG_OPEN_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_LOG_OPEN_H

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ferro/candump.h"
#include "platform/lorvex/workbench/bus_view.h"
#include "platform/lorvex/workbench/monitor.h"
#include "platform/monitor/frame_history.h"

namespace lorvex {

struct LogOpenResult {
    uint64_t frames = 0;       // frames put into the history, error frames among them
    uint64_t not_read = 0;     // lines after the history was full: counted, not read
    uint64_t passed_over = 0;  // malformed and skipped lines (CAN FD) of those read
    std::string first_problem;  // "line N: reason" of the first line passed over
    int64_t first_us = 0, last_us = 0;  // the times of the first and last frame kept
    // The first frames kept that the ring gave to newer ones since (the bus's frames that
    // follow the log, in a history that the log filled); first_us is then the time of
    // the first one still held (LogReading::held).
    uint64_t overwritten = 0;
};

// A log read into the history a slice at a time, so that the main loop (the plug-in's
// tick, the bus, the window) goes on between the slices of a long log.
class LogReading {
public:
    // Opens the log and clears the history; false with the reason when the file cannot
    // be opened (the history is then left as it was).
    bool open(monitor::FrameHistory &history, const std::string &path, std::string *error);
    // Reads on for about budget_us of the monotonic clock; true once the log is all read.
    bool read_slice(int64_t budget_us);
    const LogOpenResult &result() const { return result_; }
    // The result as the history holds the log now: its first frames that the ring has
    // overwritten since counted as such, first_us that of the oldest still held.
    LogOpenResult held() const;
    const std::string &path() const { return path_; }
    // The part of the file's bytes read so far, 0 to 100; -1 when its size is not known.
    int percent_read() const;

private:
    monitor::FrameHistory *history_ = nullptr;
    uint64_t first_sequence_ = 0;  // the history's sequence of the log's first frame
    ferro::CandumpReader reader_;
    LogOpenResult result_;
    std::string path_;
};

// The status bar's line while a log is read: "Reading bus.log... 37 %, 1,234,567
// frames", the part of the file's bytes read and the frames read so far (no count
// before the first), and once the history is full the lines counted after it:
// "Reading bus.log... 84 %, 10,000,000 frames, 17,034,112 more lines counted".
std::string log_reading_text(const LogReading &reading);

// One line for the status bar: "Opened bus.log: 12,862 frames, 17:32:10.123 to
// 17:50:41.007" and, when the history was full, "; the first 10,000,000 kept, 2,000,000
// more lines not read (the history's size: --history)"; lines passed over among those
// read are counted and the first of them named. When frames kept were overwritten, the times are those of
// the frames still held: "Opened bus.log: 10,000,000 frames, 9,997,206 of them held,
// 17:32:10.170 to 17:50:41.007: the first 2,794 were overwritten by the bus's frames of
// meanwhile".
std::string log_open_summary(const std::string &path, const LogOpenResult &result);

// File > Open log...: a log read into the monitor's history in slices between the main
// loop's other work. The bus's frames meanwhile wait beside the history and follow the
// log; once it is all read the bus view shows it from its first frame, paused.
class LogOpener {
public:
    // bus_view: the bus view (built when asked for); status: a line for the status bar.
    LogOpener(Monitor &monitor, GtkWidget *window, std::function<BusView &()> bus_view,
              std::function<void(const std::string &)> status);
    ~LogOpener() { stop(); }
    LogOpener(const LogOpener &) = delete;
    LogOpener &operator=(const LogOpener &) = delete;

    // The file chooser, then open() of the file chosen.
    void choose();
    // Starts reading path (a reading before stops); false with the reason in the status
    // bar when the file cannot be opened.
    bool open(const std::string &path);
    bool reading() const { return reading_ != nullptr; }
    // A log still being read stops where it is (a new one, the end of the run).
    void stop();

private:
    static gboolean on_slice(gpointer self);
    void finish();
    void set_busy_pointer(bool busy);

    Monitor &monitor_;
    GtkWidget *window_;
    std::function<BusView &()> bus_view_;
    std::function<void(const std::string &)> status_;
    std::unique_ptr<LogReading> reading_;
    unsigned source_ = 0;
    int64_t shown_us_ = 0;  // when the status bar last gave the reading's count
};

}  // namespace lorvex

#endif
