// What the strip chart shows, without GTK: the measured Vpp (TPDO4) and up to four
// chosen channels (TPDO1 raw values, TPDO2 calibrated values) of each module node, over
// the last half hour, in bounded memory; the chart shows one node (set_node) over one of
// the spans of kSpans; and the axis arithmetic of the chart.
//
// Memory and cost: each series is two rings of buckets of one time slice each, 3000
// slices of 100 ms (five minutes, for the short spans, where a one-second ramp must
// show as a ramp) and 1800 of 1 s (half an hour). A sample only updates its buckets'
// minimum, maximum and last value, so a full bus costs a few comparisons per PDO and the
// chart draws at most one vertical stroke per bucket, however many samples arrived. A
// node's history is made with its first sample and kept while the program runs, so
// that the chart of a node chosen again shows its past.
#ifndef TESK_PLATFORM_LORVEX_WORKBENCH_PLOT_DATA_H
#define TESK_PLATFORM_LORVEX_WORKBENCH_PLOT_DATA_H

#include <cstddef>
#include <cstdint>
#include <memory>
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

// One quantity of one node at the two resolutions.
struct PlotSeries {
    PlotSeries();
    void add(int64_t time_us, double value);
    void clear();
    // The ring that holds a window of span_us in enough detail.
    const StripSeries &for_span(int64_t span_us) const;
    StripSeries fine, coarse;
};

class PlotData {
public:
    static constexpr size_t kChannels = 4;
    static constexpr size_t kFineSlices = 3000;
    static constexpr int64_t kFineSliceUs = 100000;
    static constexpr size_t kCoarseSlices = 1800;
    static constexpr int64_t kCoarseSliceUs = 1000000;
    // The spans the chart offers: 10 s, 1 min, 5 min, 30 min.
    static constexpr int64_t kSpans[] = {10000000, 60000000, 300000000, 1800000000};
    static constexpr size_t kSpanCount = 4;
    static constexpr int64_t kDefaultSpanUs = 60000000;

    PlotData();
    ~PlotData();

    // A TPDO of a module node (node: the one its EDS mapping is read for); frames of
    // other PDOs are ignored. The EDS mapping names the fields: 0x6402 sub 4 (Vpp
    // measured), 0x5001 (channel and raw value, A and B), 0x5002 (calibrated value and
    // channel).
    void feed(const monitor::Eds &eds, uint8_t node, const can_frame &frame, int64_t time_us);

    // The node the chart shows (1..127); its history is kept when another is shown.
    void set_node(uint8_t node);
    uint8_t node() const { return node_; }
    // The window the chart shows, one of kSpans; other values are taken to the nearest.
    void set_span(int64_t span_us);
    int64_t span_us() const { return span_us_; }
    // Whether a node has any history.
    bool has_history(uint8_t node) const;

    // 0 for none, 1..64. Changing a channel forgets its samples.
    void set_channel(size_t slot, int channel);
    int channel(size_t slot) const { return channels_[slot]; }
    bool any_channel() const;
    // Forgets every node's history.
    void clear();

    // The shown node's series, in the ring that suits the span.
    const StripSeries &vpp() const;
    const StripSeries &channel_series(size_t slot) const;
    ChannelSource channel_source(size_t slot) const;
    // "raw", "V", or "raw / V" when the chosen channels came from both.
    std::string channel_unit() const;
    const std::string &vpp_label() const { return vpp_label_; }  // "Vpp measured [mV]"
    // Grows with every change of what the chart shows (a sample, a channel, clear()).
    uint64_t version() const { return version_; }

private:
    struct NodeHistory {
        PlotSeries vpp;
        PlotSeries channels[kChannels];
        ChannelSource sources[kChannels] = {};
    };
    NodeHistory &history(uint8_t node);  // made on first use
    const NodeHistory *shown() const { return histories_[node_].get(); }
    void add_channel(NodeHistory &h, int channel, ChannelSource source, double value, int64_t time_us);
    void changed(uint8_t node) {
        if (node == node_) ++version_;
    }

    std::unique_ptr<NodeHistory> histories_[128];
    uint8_t node_ = 1;
    int64_t span_us_ = kDefaultSpanUs;
    int channels_[kChannels] = {};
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
// The scale of a chart strip: nice_scale of [min, max] widened by a twentieth of the
// range (of the value for a flat one) on both sides, so that no sample, a steady one
// included, lies on the strip's frame.
AxisScale chart_scale(double min, double max, int max_ticks);
// "10 s", "1 min", "5 min", "30 min".
std::string span_label(int64_t span_us);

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
