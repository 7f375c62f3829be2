// Bus statistics: the bits a frame takes on the wire, the load and the rates of a
// window, and per identifier its period and jitter.
#include <gtest/gtest.h>

#include "monitor_fixtures.h"
#include "platform/monitor/bus_statistics.h"

namespace {

using monitor::Direction;
using monitor_test::frame;

TEST(BusStatistics, FrameBitsWithTheirStuffBits) {
    // 8 data bytes, 11-bit identifier: 111 bits unstuffed, at most 24 stuff bits.
    const can_frame full = frame(0x181, "55 AA 55 AA 55 AA 55 AA");
    EXPECT_EQ(monitor::frame_bits_unstuffed(full), 111u);
    EXPECT_EQ(monitor::frame_bits_worst_case(full), 135u);
    can_frame extended = full;
    extended.identifier = 0x18FF1234;
    extended.flags = CAN_FLAG_EXTENDED;
    EXPECT_EQ(monitor::frame_bits_unstuffed(extended), 131u);
    EXPECT_EQ(monitor::frame_bits_worst_case(extended), 160u);
    // Identifier 0, no data: SOF to DLC and the CRC (0 for all-zero bits) are 34 zeros,
    // a stuff bit after each fifth of them: 6; with the 13 trailing bits, 53.
    EXPECT_EQ(monitor::frame_bits_on_wire(frame(0x000, "")), 34u + 6u + 13u);
    // Alternating bits need no stuffing beyond what the CRC brings; every frame lies
    // between its unstuffed length and its worst case.
    for (const can_frame &f : {full, extended, frame(0x7FF, "FF FF FF FF FF FF FF FF"), frame(0x701, "05")}) {
        EXPECT_GE(monitor::frame_bits_on_wire(f), monitor::frame_bits_unstuffed(f));
        EXPECT_LE(monitor::frame_bits_on_wire(f), monitor::frame_bits_worst_case(f));
    }
    // Eight bytes of ones: the data alone holds 64 ones, a stuff bit after every five.
    EXPECT_GE(monitor::frame_bits_on_wire(frame(0x7FF, "FF FF FF FF FF FF FF FF")), 111u + 12u);
}

// Exact counts of frames of every shape, worked out bit by bit: SOF to DLC, the data,
// the CRC-15 over them, a stuff bit after each five equal bits up to the end of the CRC,
// and the 13 bits after it.
TEST(BusStatistics, ExactBitsOfFramesOfEachShape) {
    const struct {
        const char *what;
        can_frame frame;
        unsigned bits;
    } cases[] = {
        // 39 + 32 + 15 + 13 = 99 bits, 4 stuff bits (in the identifier and the data).
        {"29-bit data frame", frame(0x18FF1234, "DE AD BE EF", -1, CAN_FLAG_EXTENDED), 103},
        // 39 + 15 + 13 = 67 bits and 3 stuff bits; a remote frame has no data field.
        {"29-bit remote frame", frame(0x18FF1234, "", 0, CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE), 70},
        // Its DLC says 2, yet no data bits follow: 19 + 15 + 13, and no run of five.
        {"11-bit remote frame of length 2", frame(0x123, "", 2, CAN_FLAG_REMOTE), 47},
        // Alternating data; its CRC is 0x4801 (100100000000001): the ten zeros in it
        // take both of the frame's stuff bits.
        {"stuff bits from the CRC alone", frame(0x2A7, "55 AA 55 AA 55 AA 55 AA"), 113},
        // CRC 0x3E85 (011111010000101): five ones in it, and one stuff bit in the run
        // of zeros of the identifier (00110000001).
        {"a stuff bit in the identifier and one in the CRC", frame(0x181, "55 AA 55 AA 55 AA 55 AA"), 113},
        // 64 zeros of data after the DLC's 1000: 13 stuff bits in all.
        {"eight zero bytes", frame(0x2A5, "00 00 00 00 00 00 00 00"), 124},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(monitor::frame_bits_on_wire(c.frame), c.bits) << c.what;
        EXPECT_GE(monitor::frame_bits_on_wire(c.frame), monitor::frame_bits_unstuffed(c.frame)) << c.what;
        EXPECT_LE(monitor::frame_bits_on_wire(c.frame), monitor::frame_bits_worst_case(c.frame)) << c.what;
    }
}

TEST(BusStatistics, LoadAndRatesOfAWindowAndThePeriodOfAnIdentifier) {
    monitor::BusStatistics stats(1000000);
    const can_frame tpdo = frame(0x181, "00 01 02 03 04 05 06 07");
    const unsigned bits = monitor::frame_bits_on_wire(tpdo);
    const int64_t t0 = 1702900000000000;
    EXPECT_FALSE(stats.sample(t0));  // opens the first window
    // One second: 1000 TPDOs every 1 ms (with 100 us of jitter every other frame), and
    // 10 SDO requests sent.
    for (int i = 0; i < 1000; ++i) stats.on_frame(tpdo, Direction::received, t0 + i * 1000 + (i % 2) * 100);
    for (int i = 0; i < 10; ++i) stats.on_frame(frame(0x601, "40 00 10 00 00 00 00 00"), Direction::sent, t0 + i);
    EXPECT_FALSE(stats.sample(t0 + 100000));  // too short a window
    ASSERT_TRUE(stats.sample(t0 + 1000000));
    EXPECT_DOUBLE_EQ(stats.frames_per_second_in(), 1000.0);
    EXPECT_DOUBLE_EQ(stats.frames_per_second_out(), 10.0);
    const double expected = 100.0 * (1000.0 * bits + 10.0 * monitor::frame_bits_on_wire(
                                                                 frame(0x601, "40 00 10 00 00 00 00 00"))) / 1e6;
    EXPECT_NEAR(stats.load_percent(), expected, 1e-9);

    const std::vector<monitor::IdStatistics> ids = stats.identifiers();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].identifier, 0x181u);
    EXPECT_EQ(ids[0].count, 1000u);
    EXPECT_DOUBLE_EQ(ids[0].rate, 1000.0);
    EXPECT_NEAR(ids[0].period_mean_us, 1000.0, 0.2);  // 1100, 900, 1100, ...
    EXPECT_NEAR(ids[0].period_jitter_us, 100.0, 0.5);
    EXPECT_EQ(ids[0].data[7], 7);
    EXPECT_EQ(ids[1].identifier, 0x601u);

    // A quiet window: the rates fall to 0, the counts stay.
    ASSERT_TRUE(stats.sample(t0 + 2000000));
    EXPECT_EQ(stats.load_percent(), 0.0);
    EXPECT_EQ(stats.identifiers()[0].rate, 0.0);
    EXPECT_EQ(stats.frames_in(), 1000u);
}

TEST(BusStatistics, RatesOverTheLastSecondWhenSampledMoreOften) {
    // A heartbeat every 100 ms and a TPDO every 1 ms, sampled every 250 ms as the GUI
    // does: a quarter of a second holds 2 or 3 heartbeats (8/s or 12/s), the last
    // second always 10.
    monitor::BusStatistics stats(1000000);
    const can_frame heartbeat = frame(0x701, "05");
    const can_frame tpdo = frame(0x181, "00 01 02 03 04 05 06 07");
    const int64_t t0 = 1702900000000000;
    stats.sample(t0);
    int64_t next_heartbeat = t0 + 30000;
    for (int quarter = 1; quarter <= 12; ++quarter) {
        const int64_t end = t0 + quarter * 250000;
        for (; next_heartbeat < end; next_heartbeat += 100000) stats.on_frame(heartbeat, Direction::received, next_heartbeat);
        for (int64_t t = end - 250000; t < end; t += 1000) stats.on_frame(tpdo, Direction::sent, t);
        ASSERT_TRUE(stats.sample(end));
        const std::vector<monitor::IdStatistics> ids = stats.identifiers();
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_DOUBLE_EQ(ids[0].rate, 1000.0) << "after " << quarter << " quarters";
        EXPECT_DOUBLE_EQ(stats.frames_per_second_out(), 1000.0);
        if (quarter >= 4) {
            EXPECT_DOUBLE_EQ(ids[1].rate, 10.0) << "after " << quarter << " quarters";
            EXPECT_DOUBLE_EQ(stats.frames_per_second_in(), 10.0);
            const double bits = 10.0 * monitor::frame_bits_on_wire(heartbeat) + 1000.0 * monitor::frame_bits_on_wire(tpdo);
            EXPECT_NEAR(stats.load_percent(), 100.0 * bits / 1e6, 1e-9);
        }
    }
    // Quiet from now on: the rates fall as the second passes, to 0 once it has.
    ASSERT_TRUE(stats.sample(t0 + 3250000));
    EXPECT_DOUBLE_EQ(stats.frames_per_second_out(), 750.0);
    ASSERT_TRUE(stats.sample(t0 + 4000000));
    EXPECT_EQ(stats.frames_per_second_out(), 0.0);
    EXPECT_EQ(stats.frames_per_second_in(), 0.0);
    EXPECT_EQ(stats.load_percent(), 0.0);
}

TEST(BusStatistics, ExtendedIdentifiersBeyondTheTableAreCountedTogether) {
    monitor::BusStatistics stats;
    can_frame f = frame(0, "01");
    f.flags = CAN_FLAG_EXTENDED;
    for (uint32_t i = 0; i < monitor::BusStatistics::kExtendedSlots + 5; ++i) {
        f.identifier = 0x10000000 + i;
        stats.on_frame(f, Direction::received, i);
    }
    EXPECT_EQ(stats.identifiers().size(), monitor::BusStatistics::kExtendedSlots);
    EXPECT_EQ(stats.extended_overflow(), 5u);
    EXPECT_EQ(stats.frames_in(), monitor::BusStatistics::kExtendedSlots + 5);
}

// A 50 ms TPDO with one outage of 5 s: period and jitter are those of the frames
// after it once the outage has passed out of the identifier's last frames, not of
// the whole run; Reset (clear) starts them afresh and keeps the bit rate.
TEST(BusStatistics, PeriodAndJitterOverTheLastFramesAfterAnOutage) {
    monitor::BusStatistics stats;
    const can_frame tpdo = frame(0x181, "00 01");
    const int64_t t0 = 1702900000000000, period = 50000;
    int64_t t = t0;
    for (int i = 0; i < 200; ++i, t += period) stats.on_frame(tpdo, Direction::received, t);
    t += 5000000;  // the outage
    stats.on_frame(tpdo, Direction::received, t);
    const auto figures = [&] { return stats.identifiers().at(0); };
    EXPECT_GT(figures().period_jitter_us, 100000.0) << "the outage is among the last frames";

    for (size_t i = 0; i < monitor::BusStatistics::kPeriodWindow - 1; ++i) {
        t += period;
        stats.on_frame(tpdo, Direction::received, t);
    }
    EXPECT_GT(figures().period_jitter_us, 1000.0) << "one frame before the outage leaves the window";
    t += period;
    stats.on_frame(tpdo, Direction::received, t);
    EXPECT_NEAR(figures().period_mean_us, 50000.0, 1e-6);
    EXPECT_NEAR(figures().period_jitter_us, 0.0, 1e-6);
    EXPECT_EQ(figures().count, 200u + 1u + monitor::BusStatistics::kPeriodWindow);

    stats.set_bit_rate(500000, "the bit rate of can0");
    stats.clear();
    EXPECT_TRUE(stats.identifiers().empty());
    EXPECT_EQ(stats.frames_in(), 0u);
    EXPECT_EQ(stats.bit_rate(), 500000u);
    EXPECT_EQ(stats.bit_rate_source(), "the bit rate of can0");
    stats.on_frame(tpdo, Direction::received, t + 7 * period);
    stats.on_frame(tpdo, Direction::received, t + 8 * period);
    EXPECT_NEAR(figures().period_mean_us, 50000.0, 1e-6) << "nothing from before the reset";
}

// The load is against the bus's bit rate: the same frames take twice the share of a
// 500 kbit/s bus as of a 1 Mbit/s one.
TEST(BusStatistics, LoadAgainstTheBitRateOfTheBus) {
    const can_frame tpdo = frame(0x181, "00 01 02 03 04 05 06 07");
    const double bits = monitor::frame_bits_on_wire(tpdo);
    for (const uint32_t bit_rate : {1000000u, 500000u, 125000u}) {
        SCOPED_TRACE(bit_rate);
        monitor::BusStatistics stats;
        stats.set_bit_rate(bit_rate);
        const int64_t t0 = 1702900000000000;
        stats.sample(t0);
        for (int i = 0; i < 1000; ++i) stats.on_frame(tpdo, Direction::received, t0 + i * 1000);
        ASSERT_TRUE(stats.sample(t0 + 1000000));
        EXPECT_NEAR(stats.load_percent(), 100.0 * 1000.0 * bits / bit_rate, 1e-9);
    }
}

}  // namespace
