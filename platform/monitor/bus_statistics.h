// Bus statistics: the bus load, frames per second in each direction, and per identifier
// its count, rate, period (mean and jitter) and last data; error frames and lost frames
// as the channel reports them.
//
// Bus load. Each frame is counted with the bits it takes on the wire: start of frame,
// arbitration and control fields, data, CRC with its delimiter, ACK slot and delimiter,
// end of frame and the 3-bit intermission, and the stuff bits that its own bits need
// (computed from the frame's bits and its CRC-15, so the load is the measured one, not
// a worst case). An 8-byte standard frame takes 111 bits without stuffing and at most
// 135 with it. load_percent() is the share of the bit rate that the frames of the last
// window took.
//
// Rates come from windows: sample() closes the window that began at the last sample
// (the GUI calls it a few times a second; a window shorter than kMinWindowUs is
// extended), and the rates and the load are those of the newest windows that together
// span at least kRateSpanUs: a frame every 100 ms reads 10/s, not 8 or 12 as it would
// over a quarter of a second. The period of an identifier and its jitter are those of
// its last kPeriodWindow intervals, so that an outage, or a node's restart, passes out
// of them instead of staying in the figures for good. Per identifier: 2048 standard identifiers and the first kExtendedSlots
// extended ones seen get their own entry; later extended identifiers are counted
// together in extended_overflow().
#ifndef TESK_PLATFORM_MONITOR_BUS_STATISTICS_H
#define TESK_PLATFORM_MONITOR_BUS_STATISTICS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/frame_decoder.h"

namespace monitor {

// The bits of a frame on the wire with its stuff bits (exact, from its contents).
unsigned frame_bits_on_wire(const can_frame &frame);
// Without stuff bits, and the most stuff bits the frame's length can take.
unsigned frame_bits_unstuffed(const can_frame &frame);
unsigned frame_bits_worst_case(const can_frame &frame);

struct IdStatistics {
    uint32_t identifier = 0;
    bool extended = false;
    uint64_t count = 0;
    double rate = 0;            // frames per second over the last second
    double period_mean_us = 0;    // mean time between two frames, over the last kPeriodWindow
    double period_jitter_us = 0;  // standard deviation of that time, over the same
    int64_t last_us = 0;
    // The last frame: its length, data and whether it was a remote request.
    uint8_t length = 0;
    uint8_t data[8] = {};
    bool remote = false;
    // The directions its frames came in: kReceived, kSent or both.
    uint8_t directions = 0;
    static constexpr uint8_t kReceived = 1, kSent = 2;
};

class BusStatistics {
public:
    static constexpr size_t kExtendedSlots = 256;
    static constexpr int64_t kMinWindowUs = 200000;
    static constexpr int64_t kRateSpanUs = 1000000;
    // Windows kept for the rates: enough for kRateSpanUs of the shortest ones.
    static constexpr size_t kWindows = 6;
    // The intervals of an identifier that its period and jitter are computed over.
    static constexpr size_t kPeriodWindow = 50;
    // The bit rate while the bus does not tell it and none is given.
    static constexpr uint32_t kDefaultBitRate = 1000000;

    explicit BusStatistics(uint32_t bit_rate = kDefaultBitRate);

    // The bus's bit rate, and where it comes from for the summary ("the bit rate of
    // can0"); the load from the next sample() on is against it.
    void set_bit_rate(uint32_t bit_rate, std::string source = std::string()) {
        bit_rate_ = bit_rate ? bit_rate : 1;
        bit_rate_source_ = std::move(source);
    }
    uint32_t bit_rate() const { return bit_rate_; }
    const std::string &bit_rate_source() const { return bit_rate_source_; }

    void on_frame(const can_frame &frame, Direction direction, int64_t time_us);
    void on_error_frame() { ++error_frames_; }
    // The channel's count of lost frames since it was opened.
    void set_lost(uint64_t frames) { lost_ = frames; }

    // Closes the window; false (nothing changed) while it is shorter than kMinWindowUs.
    // The rates and the load are then those of the last second (or of the windows
    // closed so far, when they span less).
    bool sample(int64_t now_us);

    double load_percent() const { return load_percent_; }
    double frames_per_second_in() const { return rate_in_; }
    double frames_per_second_out() const { return rate_out_; }
    uint64_t frames_in() const { return frames_in_; }
    uint64_t frames_out() const { return frames_out_; }
    uint64_t error_frames() const { return error_frames_; }
    uint64_t lost_frames() const { return lost_; }
    uint64_t extended_overflow() const { return extended_overflow_; }

    // The identifiers seen, by identifier (standard ones first).
    std::vector<IdStatistics> identifiers() const;
    // Every count, rate and period starts afresh; the bit rate stays.
    void clear();

private:
    struct Entry {
        uint64_t count = 0, window_count = 0;
        uint32_t closed[kWindows] = {};  // the count of each closed window, by its place
        int64_t last_us = 0;
        // The last kPeriodWindow intervals in microseconds, a ring from `next_period`
        // once full (allocated with the identifier's first interval).
        std::vector<uint32_t> periods;
        size_t next_period = 0;
        double rate = 0;
        uint32_t identifier = 0;
        uint8_t length = 0;
        uint8_t data[8] = {};
        bool remote = false;
        uint8_t directions = 0;
    };
    Entry *entry_for(const can_frame &frame);
    static void fill(const Entry &e, bool extended, IdStatistics *out);

    uint32_t bit_rate_;
    std::string bit_rate_source_;
    Entry standard_[2048];
    Entry extended_[kExtendedSlots];
    size_t extended_used_ = 0;
    uint64_t extended_overflow_ = 0;
    uint64_t frames_in_ = 0, frames_out_ = 0, error_frames_ = 0, lost_ = 0;
    uint64_t window_in_ = 0, window_out_ = 0, window_bits_ = 0;
    int64_t window_start_us_ = -1;
    struct Window {
        int64_t span_us = 0;
        uint64_t in = 0, out = 0, bits = 0;
    };
    Window closed_[kWindows];  // a ring, newest at closed_at_
    size_t closed_at_ = 0, closed_count_ = 0;
    double rate_of(const Entry &e, size_t windows, double seconds) const;
    double load_percent_ = 0, rate_in_ = 0, rate_out_ = 0;
};

}  // namespace monitor

#endif
