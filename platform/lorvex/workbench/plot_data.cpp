/*
 * Keeps a bounded history of bus values per node and works out the axes and labels for drawing it.
 * feed decodes a frame's mapped fields, pairs channel numbers with their values and stores each
 * value through PlotSeries in a fine and a coarse ring. The read methods pick the shown node's
 * ring that suits the current span, or a shared empty one where there is no history. Changes to
 * the shown data, node, span or channels raise a version counter. The free functions at the end
 * keep no state of their own and turn ranges into ticks and text.
 */
#include "platform/lorvex/workbench/plot_data.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace lorvex {

namespace {

// The module's objects that the chart shows, as its EDS maps them into the TPDOs.
constexpr uint16_t kAnalogueInputs = 0x6402;  // sub 4: Vpp measured
constexpr uint8_t kVppSub = 4;
constexpr uint16_t kRawValues = 0x5001;       // TPDO1: sub 1 channel A, 2 raw A, 3 channel B, 4 raw B
constexpr uint16_t kCalibratedValue = 0x5002; // TPDO2: sub 1 value [V], sub 2 channel
constexpr int kChannelCount = 64;

// Gives false for kinds that are not numbers and for NaN or infinite reals, and feed then skips
// the field. Booleans are read through the signed member.
bool numeric(const monitor::Value &v, double *out) {
    switch (v.kind) {
    case monitor::Value::boolean:
    case monitor::Value::signed_integer: *out = double(v.i); return true;
    case monitor::Value::unsigned_integer: *out = double(v.u); return true;
    case monitor::Value::real: *out = v.d; return std::isfinite(v.d);
    default: return false;
    }
}

}  // namespace

// ---- StripSeries ----

StripSeries::StripSeries(size_t slices, int64_t slice_us)
    : buckets_(slices ? slices : 1), slice_us_(slice_us > 0 ? slice_us : 1) {}

void StripSeries::add(int64_t time_us, double value) {
    // A negative time would give a negative ring index, and slice -1 is the mark of an empty
    // bucket.
    if (time_us < 0 || !std::isfinite(value)) return;
    const int64_t slice = time_us / slice_us_;
    // The slice number modulo the ring size picks the bucket, so new slices overwrite the oldest.
    // With 3000 slices of 100 ms, time 300050000 is slice 3000 and takes the bucket of slice 0.
    PlotBucket &b = buckets_[size_t(slice % int64_t(buckets_.size()))];
    if (b.slice != slice) {
        if (b.slice > slice) return;  // older than what the ring holds now
        b.slice = slice;
        b.min = b.max = value;
    } else {
        b.min = std::min(b.min, value);
        b.max = std::max(b.max, value);
    }
    // Last in order of arrival: within one slice the times are not compared.
    b.last = value;
    // Counts accepted samples since the last clear and does not fall when buckets are overwritten,
    // so empty() stays false even after old values have left the ring.
    ++samples_;
}

void StripSeries::clear() {
    for (PlotBucket &b : buckets_) b = PlotBucket();
    samples_ = 0;
}

std::vector<PlotBucket> StripSeries::range(int64_t from_us, int64_t to_us) const {
    std::vector<PlotBucket> out;
    if (to_us < from_us) return out;
    const int64_t first = std::max<int64_t>(0, from_us / slice_us_);
    const int64_t last = to_us / slice_us_;
    const int64_t n = int64_t(buckets_.size());
    // Starting no earlier than last - n + 1 visits each bucket at most once, however long the
    // window is.
    for (int64_t s = std::max(first, last - n + 1); s <= last; ++s) {
        const PlotBucket &b = buckets_[size_t(s % n)];
        // A bucket that holds another slice, or none, is left out. Slices without samples
        // therefore leave gaps in the result, and callers must place points by slice, not by
        // position.
        if (b.slice == s) out.push_back(b);
    }
    return out;
}

// ---- PlotSeries ----

PlotSeries::PlotSeries()
    : fine(PlotData::kFineSlices, PlotData::kFineSliceUs), coarse(PlotData::kCoarseSlices, PlotData::kCoarseSliceUs) {}

// Both rings take each sample, so a change of span shows the past at once.
void PlotSeries::add(int64_t time_us, double value) {
    fine.add(time_us, value);
    coarse.add(time_us, value);
}

void PlotSeries::clear() {
    fine.clear();
    coarse.clear();
}

const StripSeries &PlotSeries::for_span(int64_t span_us) const {
    // The fine ring spans 3000 * 100 ms = 300 s, so the 5 min window still uses it and the 30 min
    // window takes the coarse one.
    return span_us <= fine.span_us() ? fine : coarse;
}

// ---- PlotData ----

constexpr int64_t PlotData::kSpans[];

PlotData::PlotData() = default;
PlotData::~PlotData() = default;

PlotData::NodeHistory &PlotData::history(uint8_t node) {
    // The mask keeps the index inside the 128 entries.
    std::unique_ptr<NodeHistory> &h = histories_[node & 0x7F];
    if (!h) h = std::make_unique<NodeHistory>();
    return *h;
}

namespace {
// Lets the read methods return a reference even when the shown node has no history yet.
const PlotSeries &empty_series() {
    static const PlotSeries empty;
    return empty;
}
}  // namespace

const StripSeries &PlotData::vpp() const {
    return (shown() ? shown()->vpp : empty_series()).for_span(span_us_);
}

const StripSeries &PlotData::channel_series(size_t slot) const {
    if (slot >= kChannels || !shown()) return empty_series().for_span(span_us_);
    return shown()->channels[slot].for_span(span_us_);
}

ChannelSource PlotData::channel_source(size_t slot) const {
    return slot < kChannels && shown() ? shown()->sources[slot] : ChannelSource::none;
}

void PlotData::set_node(uint8_t node) {
    // Numbers outside 1..127 are ignored, which keeps node_ a valid index for shown().
    if (node < 1 || node > 127 || node == node_) return;
    node_ = node;
    ++version_;
}

void PlotData::set_span(int64_t span_us) {
    int64_t best = kSpans[0];
    for (int64_t s : kSpans) {
        // The strict comparison keeps the earlier, shorter span on a tie: 35 s is 25 s from both
        // 10 s and 60 s and becomes 10 s. A request for 100 s becomes 1 min.
        if (std::llabs(s - span_us) < std::llabs(best - span_us)) best = s;
    }
    if (best == span_us_) return;
    span_us_ = best;
    ++version_;
}

bool PlotData::has_history(uint8_t node) const { return node <= 127 && histories_[node] != nullptr; }

void PlotData::set_channel(size_t slot, int channel) {
    if (slot >= kChannels) return;
    if (channel < 0 || channel > kChannelCount) channel = 0;
    if (channels_[slot] == channel) return;
    channels_[slot] = channel;
    // The slots are shared by all nodes, so each history drops what it held for the old channel,
    // not just the shown one. The Vpp series is untouched.
    for (auto &h : histories_) {
        if (!h) continue;
        h->sources[slot] = ChannelSource::none;
        h->channels[slot].clear();
    }
    ++version_;
}

bool PlotData::any_channel() const {
    for (int c : channels_) {
        if (c != 0) return true;
    }
    return false;
}

void PlotData::clear() {
    // Destroys the series, so references obtained earlier from vpp() or channel_series() end here.
    // The chosen node, span and channels stay, and the next samples make new histories.
    for (auto &h : histories_) h.reset();
    ++version_;
}

std::string PlotData::channel_unit() const {
    bool raw = false, calibrated = false;
    for (size_t i = 0; i < kChannels; ++i) {
        if (channels_[i] == 0) continue;
        raw = raw || channel_source(i) == ChannelSource::raw;
        calibrated = calibrated || channel_source(i) == ChannelSource::calibrated;
    }
    if (raw && calibrated) return "raw / V";
    // Before the first value arrives no source is known, and the unit reads "raw".
    return calibrated ? "V" : "raw";
}

void PlotData::add_channel(NodeHistory &h, int channel, ChannelSource source, double value, int64_t time_us) {
    // Channel 0 must be turned away here, because it would match the slots that are set to none.
    if (channel < 1 || channel > kChannelCount) return;
    for (size_t i = 0; i < kChannels; ++i) {
        // The search goes on after a match, so a channel chosen in two slots fills both.
        if (channels_[i] != channel) continue;
        // Raw counts and volts do not share a scale: a change of source starts the
        // series again.
        if (h.sources[i] != source) {
            h.channels[i].clear();
            h.sources[i] = source;
        }
        h.channels[i].add(time_us, value);
    }
}

void PlotData::feed(const monitor::Eds &eds, uint8_t node, const can_frame &frame, int64_t time_us) {
    // The PDOs looked up here use standard identifiers, and a remote frame carries no data to
    // decode.
    if (frame.flags & (CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE)) return;
    const monitor::PdoDescription *pdo = eds.pdo_at(frame.identifier, node, true);
    if (pdo == nullptr || node < 1 || node > 127) return;
    const size_t length = frame.length > 8 ? 8 : frame.length;

    // Channel numbers and values of this frame, by subindex of 0x5001 / 0x5002.
    double raw_fields[5] = {};
    // The arrays are indexed by subindex, with element 0 unused. Fields are collected first
    // because a channel's number and value are separate fields that are joined only after the
    // loop.
    bool raw_have[5] = {};
    double cal_fields[3] = {};
    bool cal_have[3] = {};
    for (const monitor::MappedField &field : pdo->fields) {
        // A negative entry refers to no object, and the cast below would turn it into a huge
        // index.
        if (field.entry < 0) continue;
        const monitor::ObjectEntry &entry = eds.entries()[size_t(field.entry)];
        uint64_t bits = 0;
        if (!monitor::extract_bits(frame.data, length, field.bit_offset, field.bits, &bits)) continue;
        double value = 0;
        if (!numeric(monitor::value_from_bits(entry.data_type, bits, field.bits), &value)) continue;
        if (field.index == kAnalogueInputs && field.subindex == kVppSub) {
            if (vpp_label_ != entry.name) vpp_label_ = entry.name;
            history(node).vpp.add(time_us, value);
            changed(node);
        } else if (field.index == kRawValues && field.subindex >= 1 && field.subindex <= 4) {
            raw_fields[field.subindex] = value;
            raw_have[field.subindex] = true;
        } else if (field.index == kCalibratedValue && field.subindex >= 1 && field.subindex <= 2) {
            cal_fields[field.subindex] = value;
            cal_have[field.subindex] = true;
        }
    }
    // Leaving here also avoids making a history for a node whose channel values nobody has chosen.
    if (!any_channel()) return;
    bool any = false;
    for (int pair = 0; pair < 2; ++pair) {
        // Pair 0 reads the channel from subindex 1 and its value from 2, pair 1 from 3 and 4. A
        // pair with either half absent is dropped.
        const int c = 1 + 2 * pair;
        if (raw_have[c] && raw_have[c + 1]) {
            add_channel(history(node), int(raw_fields[c]), ChannelSource::raw, raw_fields[c + 1], time_us);
            any = true;
        }
    }
    if (cal_have[1] && cal_have[2]) {
        // In this object the value comes first, in subindex 1, and the channel second, the reverse
        // of the raw pairs.
        add_channel(history(node), int(cal_fields[2]), ChannelSource::calibrated, cal_fields[1], time_us);
        any = true;
    }
    if (any) changed(node);
}

// ---- axes ----

AxisScale nice_scale(double min, double max, int max_ticks) {
    AxisScale s;
    // A range across zero needs three ticks at the least (low, 0, high).
    if (max_ticks < 3) max_ticks = 3;
    // Unusable limits become a flat range at 0, which the widening below turns into -1..1.
    if (!std::isfinite(min) || !std::isfinite(max)) min = max = 0;
    if (min > max) std::swap(min, max);
    // A flat range would make the step zero and its logarithm infinite. A steady 50 is widened to
    // 45..55.
    if (max - min <= std::fabs(max) * 1e-9) {
        const double pad = max == 0 ? 1.0 : std::fabs(max) * 0.1;
        min -= pad;
        max += pad;
    }
    // Between n ticks lie n - 1 gaps, so this is the smallest step that could do; it is then
    // rounded up to 1, 2, 5 or 10 times its power of ten.
    const double rough = (max - min) / (max_ticks - 1);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power * 10;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= rough) {
            step = m * power;
            break;
        }
    }
    // Each pass at least doubles the step; a few always suffice, the bound is a guard.
    for (int pass = 0; pass < 64; ++pass) {
        // For 0.9..8.1 with 5 ticks, rough is 1.8 and the step 2, but rounding outward gives 0..10
        // and 6 ticks. The next step, 5, gives 0, 5, 10.
        s.low = std::floor(min / step) * step;
        s.high = std::ceil(max / step) * step;
        if ((s.high - s.low) / step + 1 <= max_ticks + 1e-9) break;
        // Rounding both ends outward can give one tick too many: the next round step.
        const double p = std::pow(10.0, std::floor(std::log10(step) + 1e-9));
        const double m = step / p;
        // Moves 1 to 2, 2 to 5 and 5 to 10. The limits lie between those values, so a small
        // rounding error in m does not pick the wrong one.
        step = (m < 1.5 ? 2.0 : (m < 3.5 ? 5.0 : 10.0)) * p;
    }
    s.step = step;
    const int count = int(std::lround((s.high - s.low) / step));
    for (int i = 0; i <= count; ++i) {
        // Each tick is computed from the low end instead of by repeated addition, so rounding
        // errors do not pile up.
        double v = s.low + i * step;
        if (std::fabs(v) < step * 1e-9) v = 0;  // -0 and 1e-17 print as 0
        s.ticks.push_back(v);
    }
    return s;
}

AxisScale chart_scale(double min, double max, int max_ticks) {
    if (!std::isfinite(min) || !std::isfinite(max)) min = max = 0;
    if (min > max) std::swap(min, max);
    double pad = (max - min) / 20;
    // For 0..100 the pad is 5 and nice_scale gets -5..105. A steady 12000 gets 600 on each side,
    // and a steady 0 gets 0.5.
    if (pad <= std::fabs(max) * 1e-9) pad = max == 0 ? 0.5 : std::fabs(max) / 20;
    return nice_scale(min - pad, max + pad, max_ticks);
}

std::string span_label(int64_t span_us) {
    const int64_t seconds = span_us / 1000000;
    if (seconds < 60) return std::to_string(seconds) + " s";
    return std::to_string(seconds / 60) + " min";
}

std::string tick_label(double value, double step) {
    char text[48];
    const double magnitude = std::max(std::fabs(value), std::fabs(step));
    // Very large values and very small steps take exponent form, 12000000 as 1.2e+07. This also
    // bounds the digits of the fixed form below, so it fits the buffer.
    if (magnitude >= 1e7 || (step < 1e-4 && step > 0)) {
        std::snprintf(text, sizeof text, "%.3g", value);
        return text;
    }
    int decimals = 0;
    // The small subtraction keeps an exact power of ten from rounding up: 0.01 needs 2 decimals,
    // not 3. A step of 0.5 needs 1.
    if (step > 0 && step < 1) decimals = int(std::ceil(-std::log10(step) - 1e-9));
    // Adds a decimal when the step is not whole at the current count: 0.25 starts with 1, but 2.5
    // is not whole, so it gets 2.
    if (step > 0 && decimals > 0 && std::fabs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) > 1e-6) ++decimals;
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

TimeTicks time_ticks(int64_t from_us, int64_t to_us, int max_ticks) {
    static const int64_t kSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1800, 3600};
    TimeTicks t;
    if (max_ticks < 1) max_ticks = 1;
    if (to_us < from_us) return t;
    const int64_t span = to_us - from_us;
    // The largest step stands unless a smaller one fits.
    t.step_us = kSteps[sizeof kSteps / sizeof kSteps[0] - 1] * 1000000;
    for (int64_t s : kSteps) {
        // span / step + 1 is the most ticks the window can hold. For 60 s and 7 ticks, 5 s could
        // give 13, while 10 s gives 7 and is taken.
        if (span / (s * 1000000) + 1 <= max_ticks) {
            t.step_us = s * 1000000;
            break;
        }
    }
    // Ticks on whole multiples of the step in local time, so that a minute tick falls
    // on hh:mm:00 also where the time zone is not a whole number of hours off UTC.
    const time_t seconds = time_t(from_us / 1000000);
    struct tm local;
    // The offset at the window's start serves the whole window; if the conversion fails, the ticks
    // are aligned to UTC.
    const int64_t offset_us = localtime_r(&seconds, &local) != nullptr ? int64_t(local.tm_gmtoff) * 1000000 : 0;
    const int64_t local_from = from_us + offset_us;
    int64_t first = local_from / t.step_us * t.step_us;
    // The division rounds down, so a window from 10:00:03 with 10 s steps first yields 10:00:00,
    // before its start, and moves on to 10:00:10.
    if (first < local_from) first += t.step_us;
    // Subtracting the offset returns the ticks to the time base of from_us and to_us.
    for (int64_t v = first - offset_us; v <= to_us; v += t.step_us) t.ticks.push_back(v);
    return t;
}

std::string clock_label(int64_t time_us) {
    // The C library's local time: the zone is read once, not at each label (GLib's local
    // GDateTime looks at the zone's file each time).
    const time_t seconds = time_t(time_us / 1000000);
    struct tm local;
    // A time whose year cannot be represented gives "?" instead of a label.
    if (localtime_r(&seconds, &local) == nullptr) return "?";
    char text[16];
    if (std::strftime(text, sizeof text, "%H:%M:%S", &local) == 0) return "?";
    return text;
}

}  // namespace lorvex
