// The strip chart's data and axes: buckets per time slice, the module's PDO fields by
// the EDS mapping, and round axis ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/lorvex/workbench/plot_data.h"
#include "tests/fixtures/test_frames.h"

namespace {

using lorvex::AxisScale;
using lorvex::ChannelSource;
using lorvex::PlotData;
using lorvex::StripSeries;

using tesk_test::frame;

// Loads the EDS before each test, since feed() is given it to find the fields of a PDO; a failed
// load ends the test with its error. Each test has its own plot, so no samples carry over.
class PlotFeed : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(eds.load_file(TESK_EDS_PATH, &error)) << error;
    }
    monitor::Eds eds;
    PlotData plot;
    const int64_t t0 = 1797600000000000;  // a whole second
};

TEST(StripSeries, EachSliceKeepsMinimumMaximumAndLastValue) {
    // Ten buckets of one second: the time divided by 1000000 is the slice, so 5.0, 5.4 and 5.9 s
    // share slice 5 and 6.1 s opens slice 6.
    StripSeries s(10, 1000000);
    s.add(5000000, 3);
    s.add(5400000, -1);
    s.add(5900000, 2);
    s.add(6100000, 7);
    auto buckets = s.range(0, 10000000);
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].slice, 5);
    EXPECT_EQ(buckets[0].min, -1);
    EXPECT_EQ(buckets[0].max, 3);
    EXPECT_EQ(buckets[0].last, 2);
    EXPECT_EQ(buckets[1].slice, 6);
    EXPECT_EQ(buckets[1].last, 7);
}

TEST(StripSeries, TheRingForgetsSlicesOlderThanItsSpan) {
    StripSeries s(10, 1000000);
    s.add(1000000, 1);   // slice 1
    s.add(11000000, 2);  // slice 11 takes the bucket of slice 1
    s.add(1500000, 9);   // slice 1 again: older than the ring, dropped
    auto buckets = s.range(0, 20000000);
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(buckets[0].slice, 11);
    // The late 9 would have raised this maximum had it been merged into the bucket that slices 1
    // and 11 share.
    EXPECT_EQ(buckets[0].max, 2);
    // A window that ends before the ring's newest slice shows only what lies in it.
    EXPECT_TRUE(s.range(0, 10000000).empty());
}

TEST_F(PlotFeed, Tpdo4GivesTheMeasuredVppByItsEdsName) {
    // Vpp 12000 mV, Vref 2500 mV, Vpow 24 V, output on.
    plot.feed(eds, 1, frame(0x481, {0xE0, 0x2E, 0x00, 0x00, 0xC4, 0x09, 0x18, 0x01}), t0);
    auto buckets = plot.vpp().range(t0 - 1, t0 + 1);
    ASSERT_EQ(buckets.size(), 1u);
    // Vpp is the first four bytes, low byte first: E0 2E 00 00 is 0x00002EE0, which is 12000.
    EXPECT_EQ(buckets[0].last, 12000);
    EXPECT_EQ(plot.vpp_label(), "Vpp measured [mV]");
}

TEST_F(PlotFeed, FramesOfOtherNodesAndShortFramesAreNotPlotted) {
    plot.feed(eds, 1, frame(0x482, {0xE0, 0x2E, 0, 0, 0, 0, 0, 0}), t0);  // node 2
    // The two bytes alone would read as 0x2EE0, a believable 12000, so a field cut short must be
    // dropped, not filled up with zeros.
    plot.feed(eds, 1, frame(0x481, {0xE0, 0x2E}), t0);                    // 2 bytes: no Vpp
    EXPECT_TRUE(plot.vpp().empty());
}

TEST_F(PlotFeed, ChosenChannelsComeFromRawAndCalibratedPdosAndAChangeOfSourceStartsAgain) {
    plot.set_channel(0, 3);
    plot.set_channel(2, 5);
    // TPDO1: channel 3 raw -1, channel 5 raw 8388607.
    plot.feed(eds, 1, frame(0x181, {3, 0xFF, 0xFF, 0xFF, 5, 0xFF, 0xFF, 0x7F}), t0);
    // Both ends of a range count, so t0 to t0 finds the sample. Each half of the frame is a
    // channel number and a signed 24-bit value, low byte first: FF FF FF is -1, FF FF 7F the
    // largest positive value.
    ASSERT_EQ(plot.channel_series(0).range(t0, t0).size(), 1u);
    EXPECT_EQ(plot.channel_series(0).range(t0, t0)[0].last, -1);
    EXPECT_EQ(plot.channel_series(2).range(t0, t0)[0].last, 8388607);
    EXPECT_EQ(plot.channel_source(0), ChannelSource::raw);
    EXPECT_EQ(plot.channel_unit(), "raw");

    // TPDO2: channel 3 calibrated 1.5 V; channel 3's raw samples are dropped.
    plot.feed(eds, 1, frame(0x281, {0x00, 0x00, 0xC0, 0x3F, 3}), t0 + 2000000);
    // The window still covers the raw sample at t0, so a single bucket shows that the change of
    // source cleared it.
    auto buckets = plot.channel_series(0).range(t0, t0 + 3000000);
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_FLOAT_EQ(float(buckets[0].last), 1.5f);
    EXPECT_EQ(plot.channel_source(0), ChannelSource::calibrated);
    // Trace 0 is now in volts while trace 2 still holds raw counts, so the label names both.
    EXPECT_EQ(plot.channel_unit(), "raw / V");

    // A channel that is not chosen is not kept; choosing another forgets the old samples.
    plot.feed(eds, 1, frame(0x181, {9, 1, 0, 0, 9, 2, 0, 0}), t0);
    // Trace 2 must show neither channel 5's 8388607 nor the 1 and 2 that channel 9 sent before it
    // was chosen.
    plot.set_channel(2, 9);
    EXPECT_TRUE(plot.channel_series(2).empty());
}

struct ScaleCase {
    double min, max;
    int max_ticks;
    double low, high, step;
};

TEST(NiceScale, CoversTheRangeWithRoundTicks) {
    // The step grows until the ticks fit: 0 to 12000 by 2000 is seven ticks, but 12001 would need
    // an eighth at 14000, so the step becomes 5000 and the top 15000.
    const ScaleCase cases[] = {
        {0, 12000, 7, 0, 12000, 2000},
        {0, 12001, 7, 0, 15000, 5000},
        {-0.3, 0.7, 6, -0.5, 1.0, 0.5},
        {-0.3, 0.7, 8, -0.4, 0.8, 0.2},
        {3, 97, 5, 0, 100, 50},
        {1e-6, 9e-6, 5, 0, 1e-5, 5e-6},
        {-8388608, 8388607, 5, -1e7, 1e7, 5e6},
        {-1, 1, 2, -1, 1, 1},  // a strip too low for more: three ticks across zero
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + " .. " + std::to_string(c.max));
        AxisScale s = lorvex::nice_scale(c.min, c.max, c.max_ticks);
        EXPECT_DOUBLE_EQ(s.step, c.step);
        // The tolerance follows the step because the cases run from 1e-6 to 1e7; no fixed one
        // would suit both.
        EXPECT_NEAR(s.low, c.low, c.step * 1e-9);
        EXPECT_NEAR(s.high, c.high, c.step * 1e-9);
        EXPECT_LE(s.low, c.min);
        EXPECT_GE(s.high, c.max);
        EXPECT_LE(int(s.ticks.size()), std::max(c.max_ticks, 3));
        EXPECT_GE(s.ticks.size(), 2u);
    }
}

TEST(NiceScale, AFlatOrEmptyRangeIsWidenedAroundItsValue) {
    AxisScale zero = lorvex::nice_scale(0, 0, 5);
    // Strict on both sides: the flat line must lie inside the strip, not on its edge.
    EXPECT_LT(zero.low, 0);
    EXPECT_GT(zero.high, 0);
    AxisScale flat = lorvex::nice_scale(12000, 12000, 5);
    EXPECT_LT(flat.low, 12000);
    EXPECT_GT(flat.high, 12000);
    AxisScale nan = lorvex::nice_scale(NAN, 1, 5);
    EXPECT_TRUE(std::isfinite(nan.low) && std::isfinite(nan.high));
}

TEST(TickLabel, ShowsTheDigitsTheStepNeeds) {
    EXPECT_EQ(lorvex::tick_label(12000, 2000), "12000");
    // 0.30000000000000004 is what 3 * 0.1 gives in a double; the step of 0.1 limits the label to
    // one decimal.
    EXPECT_EQ(lorvex::tick_label(0.30000000000000004, 0.1), "0.3");
    EXPECT_EQ(lorvex::tick_label(-0.4, 0.2), "-0.4");
    EXPECT_EQ(lorvex::tick_label(0.05, 0.05), "0.05");
    EXPECT_EQ(lorvex::tick_label(-5e6, 5e6), "-5000000");
    EXPECT_EQ(lorvex::tick_label(5e-6, 5e-6), "5e-06");
}

TEST(TimeTicks, FallOnWholeStepsAndStayWithinTheCount) {
    const int64_t from = 1797600007300000;  // hh:mm:07.3 in any whole-minute time zone
    struct {
        int64_t span_s;
        int max_ticks;
        int64_t step_s;
    } const cases[] = {{300, 6, 60}, {300, 12, 30}, {60, 7, 10}, {10, 20, 1}, {3600, 5, 1800}};
    // Over 300 s, a 30 s step gives ten ticks: too many for a limit of 6, which takes 60 s, but
    // within 12. Over 10 s, half seconds would fit into 20 ticks, yet the step stays at a whole
    // second.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.span_s);
        lorvex::TimeTicks t = lorvex::time_ticks(from, from + c.span_s * 1000000, c.max_ticks);
        EXPECT_EQ(t.step_us, c.step_s * 1000000);
        ASSERT_FALSE(t.ticks.empty());
        EXPECT_LE(int(t.ticks.size()), c.max_ticks);
        EXPECT_GE(t.ticks.front(), from);
        EXPECT_LE(t.ticks.back(), from + c.span_s * 1000000);
        // Only the seconds of the label are checked, as the time zone may shift hours and minutes.
        // A 10 s step must show a multiple of 10; steps of a minute or more must show 00.
        const int modulus = int(c.step_s < 60 ? c.step_s : 60);
        for (int64_t tick : t.ticks) EXPECT_EQ(std::stoi(lorvex::clock_label(tick).substr(6, 2)) % modulus, 0);
    }
}

}  // namespace
