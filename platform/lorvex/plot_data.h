// What the strip chart shows, without GTK: the measured Vpp of the selected node
// (TPDO4) and up to four chosen channels (TPDO1 raw values, TPDO2 calibrated values)
// over the last minutes, in fixed memory; and the axis arithmetic of the chart.
//
// Memory and cost: each series is a ring of buckets of one time slice (by default
// 300 slices of 1 s: five minutes). A sample only updates its bucket's minimum,
// maximum and last value, so a full bus costs a few comparisons per PDO and the chart
// draws at most one vertical stroke per bucket, however many samples arrived.
#ifndef TESK_PLATFORM_LORVEX_PLOT_DATA_H
#define TESK_PLATFORM_LORVEX_PLOT_DATA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/can_frame.h"
#include "platform/monitor/eds.h"

namespace lorvex {

struct PlotBucket {
    int64_t slice = -1;  // time_us / slice_us of the samples in it; -1: empty
    double min = 0, max = 0, last = 0;
};

class StripSeries {
public:
    StripSeries(size_t slices, int64_t slice_us);
    void add(int64_t time_us, double value);
    void clear();
    // The buckets whose slice lies in [from_us, to_us], oldest first.
    std::vector<PlotBucket> range(int64_t from_us, int64_t to_us) const;
    bool empty() const { return samples_ == 0; }
    uint64_t samples() const { return samples_; }
    int64_t slice_us() const { return slice_us_; }
    int64_t span_us() const { return slice_us_ * int64_t(buckets_.size()); }

private:
    std::vector<PlotBucket> buckets_;
    int64_t slice_us_;
    uint64_t samples_ = 0;
};

// Where a channel's values come from: TPDO1 carries raw DAC counts, TPDO2 calibrated
// volts. The panel's "Values" selector chooses which one the node sends.
enum class ChannelSource : uint8_t { none, raw, calibrated };

class PlotData {
public:
    static constexpr size_t kChannels = 4;
    static constexpr size_t kSlices = 300;
    static constexpr int64_t kSliceUs = 1000000;

    PlotData();

    // A TPDO of the selected node; frames of other PDOs are ignored. The EDS mapping
    // names the fields: 0x6402 sub 4 (Vpp measured), 0x5001 (channel and raw value, A
    // and B), 0x5002 (calibrated value and channel).
    void feed(const monitor::Eds &eds, uint8_t node, const can_frame &frame, int64_t time_us);

    // 0 for none, 1..64. Changing a channel forgets its samples.
    void set_channel(size_t slot, int channel);
    int channel(size_t slot) const { return channels_[slot]; }
    bool any_channel() const;
    void clear();

    const StripSeries &vpp() const { return vpp_; }
    const StripSeries &channel_series(size_t slot) const { return series_[slot]; }
    ChannelSource channel_source(size_t slot) const { return sources_[slot]; }
    // "raw", "V", or "raw / V" when the chosen channels came from both.
    std::string channel_unit() const;
    const std::string &vpp_label() const { return vpp_label_; }  // "Vpp measured [mV]"
    // Grows with every change of what the chart shows (a sample, a channel, clear()).
    uint64_t version() const { return version_; }

private:
    void add_channel(int channel, ChannelSource source, double value, int64_t time_us);

    StripSeries vpp_;
    std::vector<StripSeries> series_;
    int channels_[kChannels] = {};
    ChannelSource sources_[kChannels] = {};
    std::string vpp_label_ = "Vpp measured [mV]";
    uint64_t version_ = 0;
};

// ---- axes ----

struct AxisScale {
    double low = 0, high = 1;    // the value range drawn
    double step = 1;             // between ticks
    std::vector<double> ticks;   // tick values inside [low, high], ascending
};

// A range that holds [min, max] with round ticks (1, 2 or 5 times a power of ten),
// at most max_ticks of them (3 at the least). An empty or flat range is widened
// around its value.
AxisScale nice_scale(double min, double max, int max_ticks);

// A tick label without trailing zeros that the step does not need: 0.5, 12000, -2.5e-05.
std::string tick_label(double value, double step);

// Time ticks over [from_us, to_us] on whole multiples of one of 1, 2, 5, 10, 15, 30 s,
// 1, 2, 5, 10 min, at most max_ticks of them; step_us says which.
struct TimeTicks {
    int64_t step_us = 1000000;
    std::vector<int64_t> ticks;
};
TimeTicks time_ticks(int64_t from_us, int64_t to_us, int max_ticks);
// Local time of day: "17:32:10".
std::string clock_label(int64_t time_us);

}  // namespace lorvex

#endif
