/*
 * Measures how busy a CAN bus is and what each identifier does on it. on_frame() counts every
 * frame into running totals, the open window and, where it finds one, the identifier's own entry,
 * and the window also takes the frame's exact length in bits, with its stuff bits worked out from
 * the rebuilt bit sequence. sample() closes the open window into a ring and derives the load and
 * the rates from the newest windows. The slot at closed_at_ means the same window in closed_ and
 * in each entry's closed array, so the two must be written together. identifiers() copies the
 * entries out in order.
 */
#include "platform/monitor/bus_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/cia301.h"

namespace monitor {

namespace {

// The bits of a frame from start of frame to the end of its data field, in order.
struct Bits {
    // The longest region, an extended frame with 8 data bytes, is 39 + 64 + 15 = 118 bits. add()
    // does not check the bound.
    uint8_t bit[160];
    unsigned n = 0;
    void add(uint32_t value, unsigned count) {
        // Highest bit first, the order in which CAN sends a field.
        for (unsigned i = count; i-- > 0;) bit[n++] = uint8_t((value >> i) & 1u);
    }
};

unsigned data_bytes(const can_frame &frame) {
    // A remote frame may state a length, but it carries no data field.
    if (frame.flags & CAN_FLAG_REMOTE) return 0;
    return frame.length > 8 ? 8 : frame.length;
}

// The bits that are stuffed: SOF, arbitration, control, data and the CRC sequence.
void stuffed_region(const can_frame &frame, Bits *b) {
    const bool remote = (frame.flags & CAN_FLAG_REMOTE) != 0;
    const unsigned dlc = frame.length > 8 ? 8 : frame.length;
    b->add(0, 1);  // SOF
    if (frame.flags & CAN_FLAG_EXTENDED) {
        const uint32_t id = frame.identifier & CAN_EXT_ID_MASK;
        b->add(id >> 18, 11);
        b->add(1, 1);  // SRR
        b->add(1, 1);  // IDE
        b->add(id & 0x3FFFFu, 18);
        b->add(remote ? 1 : 0, 1);
        b->add(0, 2);  // r1, r0
    } else {
        b->add(frame.identifier & CAN_ID_MASK, 11);
        b->add(remote ? 1 : 0, 1);
        b->add(0, 2);  // IDE, r0
    }
    b->add(dlc, 4);
    for (unsigned i = 0; i < data_bytes(frame); ++i) b->add(frame.data[i], 8);
    // The CRC-15 runs over the unstuffed bits from SOF to the last data bit, so it must be
    // finished before its own 15 bits are added below.
    uint32_t crc = 0;
    for (unsigned i = 0; i < b->n; ++i) {
        const uint32_t next = b->bit[i] ^ ((crc >> 14) & 1u);
        crc = (crc << 1) & 0x7FFFu;
        if (next) crc ^= 0x4599u;
    }
    b->add(crc, 15);
}

// CRC delimiter, ACK slot and delimiter, end of frame, intermission.
constexpr unsigned kTrailerBits = 1 + 2 + 7 + 3;

}  // namespace

unsigned frame_bits_unstuffed(const can_frame &frame) {
    const unsigned header = (frame.flags & CAN_FLAG_EXTENDED) ? 39 : 19;  // SOF to DLC
    return header + 8 * data_bytes(frame) + 15 + kTrailerBits;
}

unsigned frame_bits_worst_case(const can_frame &frame) {
    // The first stuff bit needs five equal bits; each later one needs only four more, because the
    // stuff bit before it starts the new run. An 8-byte standard frame has a region of 98 bits: 97
    // / 4 = 24 stuff bits, and 111 + 24 = 135. The trailer is left out because it is not stuffed.
    const unsigned region = frame_bits_unstuffed(frame) - kTrailerBits;
    return frame_bits_unstuffed(frame) + (region - 1) / 4;
}

unsigned frame_bits_on_wire(const can_frame &frame) {
    Bits b;
    stuffed_region(frame, &b);
    unsigned stuff = 0, run = 0;
    // Neither 0 nor 1, so the first bit always starts a run.
    uint8_t last = 2;
    for (unsigned i = 0; i < b.n; ++i) {
        if (b.bit[i] == last) {
            ++run;
        } else {
            last = b.bit[i];
            run = 1;
        }
        if (run == 5) {
            ++stuff;  // the stuff bit is the opposite level and starts a run of its own
            // After five zeros the stuff bit is a one and counts as the first of its run: four
            // ones behind it make another stuff bit due.
            last = uint8_t(!last);
            run = 1;
        }
    }
    return b.n + stuff + kTrailerBits;
}

// The rate is a divisor in sample(), so 0 becomes 1. A standard entry's place in the array is its
// identifier.
BusStatistics::BusStatistics(uint32_t bit_rate) : bit_rate_(bit_rate ? bit_rate : 1) {
    for (uint32_t i = 0; i < 2048; ++i) standard_[i].identifier = i;
}

BusStatistics::Entry *BusStatistics::entry_for(const can_frame &frame) {
    if (!(frame.flags & CAN_FLAG_EXTENDED)) return &standard_[frame.identifier & CAN_ID_MASK];
    const uint32_t id = frame.identifier & CAN_EXT_ID_MASK;
    // Slots fill from the front in the order of first sight, so the search ends at extended_used_.
    // A slot stays with its identifier until clear().
    for (size_t i = 0; i < extended_used_; ++i)
        if (extended_[i].identifier == id) return &extended_[i];
    if (extended_used_ == kExtendedSlots) return nullptr;
    Entry &e = extended_[extended_used_++];
    e.identifier = id;
    return &e;
}

void BusStatistics::on_frame(const can_frame &frame, Direction direction, int64_t time_us) {
    if (window_start_us_ < 0) window_start_us_ = time_us;
    if (direction == Direction::sent) {
        ++frames_out_;
        ++window_out_;
    } else {
        ++frames_in_;
        ++window_in_;
    }
    // Totals and bits are counted before the entry is looked up, so a frame without an entry still
    // shows in the load and the overall rates.
    window_bits_ += frame_bits_on_wire(frame);
    Entry *e = entry_for(frame);
    if (e == nullptr) {
        ++extended_overflow_;
        return;
    }
    // A frame stamped earlier than the one before it gives no interval, but last_us below still
    // moves to its time.
    if (e->count > 0 && time_us >= e->last_us) {
        const int64_t gap = time_us - e->last_us;
        // Intervals are kept in 32 bits; one beyond about 71 minutes is held at the maximum
        // instead of wrapping to a short one.
        const uint32_t period = gap > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(gap);
        if (e->periods.size() < kPeriodWindow) {
            if (e->periods.empty()) e->periods.reserve(kPeriodWindow);
            e->periods.push_back(period);
        } else {
            // next_period stays 0 until the ring is full, so the first interval overwritten is the
            // oldest.
            e->periods[e->next_period] = period;
            e->next_period = (e->next_period + 1) % kPeriodWindow;
        }
    }
    ++e->count;
    ++e->window_count;
    e->last_us = time_us;
    e->length = frame.length > 8 ? 8 : frame.length;
    std::memcpy(e->data, frame.data, sizeof e->data);
    e->remote = (frame.flags & CAN_FLAG_REMOTE) != 0;
    e->directions |= direction == Direction::sent ? IdStatistics::kSent : IdStatistics::kReceived;
}

bool BusStatistics::sample(int64_t now_us) {
    if (window_start_us_ < 0) {
        window_start_us_ = now_us;
        return false;
    }
    const int64_t span = now_us - window_start_us_;
    if (span < kMinWindowUs) return false;
    closed_at_ = (closed_at_ + 1) % kWindows;
    closed_[closed_at_] = Window{span, window_in_, window_out_, window_bits_};
    if (closed_count_ < kWindows) ++closed_count_;
    // The newest windows that together span a second.
    Window sum;
    size_t windows = 0;
    // Goes back from the newest window until a second is covered or no closed window is left. With
    // windows of 250 ms it takes four; with the shortest, 200 ms, five.
    while (windows < closed_count_ && sum.span_us < kRateSpanUs) {
        const Window &w = closed_[(closed_at_ + kWindows - windows) % kWindows];
        sum.span_us += w.span_us;
        sum.in += w.in;
        sum.out += w.out;
        sum.bits += w.bits;
        ++windows;
    }
    const double seconds = double(sum.span_us) / 1e6;
    rate_in_ = double(sum.in) / seconds;
    rate_out_ = double(sum.out) / seconds;
    load_percent_ = 100.0 * double(sum.bits) / (seconds * double(bit_rate_));
    for (Entry &e : standard_) {
        if (e.count == 0) continue;  // never seen: nothing to count
        // Written even when the count is 0, since the slot still holds the count of a window from
        // the ring's previous turn.
        e.closed[closed_at_] = uint32_t(e.window_count);
        e.window_count = 0;
        e.rate = rate_of(e, windows, seconds);
    }
    for (size_t i = 0; i < extended_used_; ++i) {
        Entry &e = extended_[i];
        e.closed[closed_at_] = uint32_t(e.window_count);
        e.window_count = 0;
        e.rate = rate_of(e, windows, seconds);
    }
    window_in_ = window_out_ = window_bits_ = 0;
    window_start_us_ = now_us;
    return true;
}

double BusStatistics::rate_of(const Entry &e, size_t windows, double seconds) const {
    uint64_t frames = 0;
    // Walks the same windows that sample() summed, so that the frames and the seconds belong
    // together.
    for (size_t k = 0; k < windows; ++k) frames += e.closed[(closed_at_ + kWindows - k) % kWindows];
    return double(frames) / seconds;
}

void BusStatistics::fill(const Entry &e, bool extended, IdStatistics *out) {
    out->identifier = e.identifier;
    out->extended = extended;
    out->count = e.count;
    out->rate = e.rate;
    // The order of the ring does not matter to mean and deviation. Intervals of 10 and 20 give a
    // mean of 15, m2 = 10 * 5 = 50 and a jitter of sqrt(50 / 2) = 5; a single interval gives 0.
    double mean = 0, m2 = 0;  // Welford, over the intervals kept
    size_t n = 0;
    for (const uint32_t period : e.periods) {
        ++n;
        const double delta = double(period) - mean;
        mean += delta / double(n);
        m2 += delta * (double(period) - mean);
    }
    out->period_mean_us = mean;
    out->period_jitter_us = n > 1 ? std::sqrt(m2 / double(n)) : 0;
    out->last_us = e.last_us;
    out->length = e.length;
    std::memcpy(out->data, e.data, sizeof out->data);
    out->remote = e.remote;
    out->directions = e.directions;
}

std::vector<IdStatistics> BusStatistics::identifiers() const {
    std::vector<IdStatistics> out;
    for (const Entry &e : standard_) {
        if (e.count == 0) continue;
        out.emplace_back();
        fill(e, false, &out.back());
    }
    std::vector<IdStatistics> extended;
    for (size_t i = 0; i < extended_used_; ++i) {
        extended.emplace_back();
        fill(extended_[i], true, &extended.back());
    }
    // Standard entries come out sorted by their place in the array; extended ones are stored by
    // first sight and need sorting.
    std::sort(extended.begin(), extended.end(),
              [](const IdStatistics &a, const IdStatistics &b) { return a.identifier < b.identifier; });
    out.insert(out.end(), extended.begin(), extended.end());
    return out;
}

void BusStatistics::clear() {
    const uint32_t bit_rate = bit_rate_;
    // The assignment below replaces every member, so the source text is moved out first and put
    // back after it. The lost count also returns to 0, until the next set_lost().
    std::string source = std::move(bit_rate_source_);
    *this = BusStatistics(bit_rate);
    bit_rate_source_ = std::move(source);
}

}  // namespace monitor
