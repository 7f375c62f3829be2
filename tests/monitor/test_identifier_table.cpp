// The per-identifier rows over the bus statistics: one row per identifier (11- and
// 29-bit apart) with its latest frame and figures, the changed bytes marked for a
// moment, the two orders, and the bus view's filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor_fixtures.h"
#include "platform/monitor/bus_statistics.h"
#include "platform/monitor/identifier_table.h"

namespace {

using monitor::Direction;
using monitor::IdentifierRow;
using monitor::IdentifierTable;
using monitor_test::frame;

// Times here are in microseconds, so this is one second; the steps further down turn milliseconds
// into the same unit with a factor of 1000.
constexpr int64_t kSecond = 1000000;

// Statistics fed frame by frame and a table updated from them, as the view does.
struct Fixture {
    monitor::BusStatistics stats;
    IdentifierTable table;
    monitor::HistoryFilter filter;
    // Starts away from zero and moves only when a test advances it, so every time-dependent result
    // is repeatable.
    int64_t now = 10 * kSecond;

    // Goes to the statistics only. The table learns of the frame at the next update(), so several
    // sends before one update reach it together.
    void send(const can_frame &f, Direction direction = Direction::received) { stats.on_frame(f, direction, now); }
    // Passes the filter and time as they are now: a test that changes filter or now sees the
    // effect only after calling this again.
    void update() { table.update(stats.identifiers(), filter, now); }
    // The shown rows' identifiers, "123" or "00000123" for a 29-bit one.
    std::string shown() const {
        std::string text;
        for (const IdentifierRow &row : table.rows()) {
            char id[16];
            // The width follows the frame's own flag, so 0x123 prints as "123" or "00000123" and
            // the two formats cannot be confused in an expected string.
            std::snprintf(id, sizeof id, row.frame.flags & CAN_FLAG_EXTENDED ? "%08X" : "%03X",
                          unsigned(row.frame.identifier));
            text += (text.empty() ? "" : " ") + std::string(id);
        }
        return text;
    }
    // Searches only the shown rows, so nullptr also means hidden by the filter. The key includes
    // the format, which keeps 11-bit 0x123 apart from 29-bit 0x123.
    const IdentifierRow *find(uint32_t id, bool extended = false) const {
        for (const IdentifierRow &row : table.rows())
            if (row.key == IdentifierRow::key_of(id, extended)) return &row;
        return nullptr;
    }
};

TEST(IdentifierTable, OneRowPerIdentifierWithItsLatestFrameAndFigures) {
    Fixture f;
    // The first of two samples one second apart; the ten frames between them give the rate of 10.0
    // expected below.
    f.stats.sample(f.now);
    // 0x181 every 100 ms, ten times; 0x123 as an 11-bit and as a 29-bit identifier.
    for (int i = 0; i < 10; ++i) {
        f.send(frame(0x181, "00 " + std::to_string(i)));
        // Each format of 0x123 is sent exactly once, so neither row has an interval to derive a
        // period from.
        if (i == 4) {
            f.send(frame(0x123, "AA"));
            f.send(frame(0x123, "BB CC", -1, CAN_FLAG_EXTENDED));
        }
        // Advancing after the send puts the frames 100 ms apart and leaves now a full second past
        // the first sample when the loop ends.
        f.now += kSecond / 10;
    }
    f.stats.sample(f.now);
    f.update();
    ASSERT_EQ(f.shown(), "123 181 00000123");
    const IdentifierRow *pdo = f.find(0x181);
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(pdo->count, 10u);
    EXPECT_DOUBLE_EQ(pdo->rate, 10.0);
    EXPECT_DOUBLE_EQ(pdo->period_ms, 100.0);
    EXPECT_EQ(pdo->frame.length, 2);
    EXPECT_EQ(pdo->frame.data[1], 9) << "the latest frame's data";
    EXPECT_EQ(pdo->kind, monitor::FrameKind::pdo);
    // 0x181 is 0x180 plus node number 1.
    EXPECT_EQ(pdo->node, 1);
    const IdentifierRow *standard = f.find(0x123), *extended = f.find(0x123, true);
    ASSERT_NE(standard, nullptr);
    ASSERT_NE(extended, nullptr);
    EXPECT_EQ(standard->frame.data[0], 0xAA);
    EXPECT_EQ(standard->period_ms, 0.0) << "one frame has no period";
    EXPECT_EQ(extended->frame.data[1], 0xCC);
    EXPECT_TRUE(extended->frame.flags & CAN_FLAG_EXTENDED);
    // The statistics cleared: the rows go; an identifier heard again starts unmarked.
    f.stats.clear();
    // The table still holds its rows after the statistics are cleared; this update is what drops
    // them.
    f.update();
    EXPECT_EQ(f.table.size(), 0u);
    EXPECT_EQ(f.table.followed(), 0u);
    // Both bytes differ from the last data, 00 09, so a mark of 0 shows that the old data was
    // forgotten along with the row.
    f.send(frame(0x181, "FF FF"));
    f.update();
    ASSERT_NE(f.find(0x181), nullptr);
    EXPECT_EQ(f.find(0x181)->changed, 0);
}

// One identifier's frames over time, and the bytes marked at each update.
TEST(IdentifierTable, ChangedBytesAreMarkedForAMoment) {
    // The steps share one table, so each mark depends on the steps before it. Bit n stands for
    // byte n: 0x18 is bytes 3 and 4. A mark lasts 500 ms from its change: byte 1 changes at 500
    // and is still marked at 1499 but not at 1500, while byte 0, changed at 1000, lasts until
    // 2000.
    const struct Step {
        int64_t at_ms;      // since the first step
        const char *data;   // sent before the update; nullptr: nothing sent
        uint8_t changed;    // the marks after it
        const char *why;
    } steps[] = {
        {0, "11 22 33", 0x00, "first sight: nothing changed"},
        {250, "11 22 33", 0x00, "the same data"},
        {500, "11 2F 33", 0x02, "byte 1 changed"},
        {750, "11 2F 33", 0x02, "still marked a moment later"},
        {1000, "10 2F 33", 0x03, "byte 0 too, byte 1's mark still on"},
        {1499, nullptr, 0x03, "no frame: the marks stay until their moment is over"},
        {1500, nullptr, 0x01, "byte 1's moment is over"},
        {2000, nullptr, 0x00, "and byte 0's"},
        {2250, "10 2F 33 44 55", 0x18, "bytes the frame did not have before"},
        {2500, "10 2F", 0x00, "shorter: the bytes it has no more are not marked"},
        {2750, "10 2F 00 44 55", 0x1C, "byte 2 (0 while missing) is marked again as it comes back"},
        {4000, "10 2F 00 44 55", 0x00, "quiet"},
    };
    Fixture f;
    const int64_t start = f.now;
    for (const Step &s : steps) {
        f.now = start + s.at_ms * 1000;
        // Steps without data only let time pass, which shows that marks expire in update() without
        // a new frame.
        if (s.data) f.send(frame(0x281, s.data));
        f.update();
        // Stops the test here, since row(0) below needs a row to exist.
        ASSERT_EQ(f.table.size(), 1u) << s.why;
        // The casts make a failure print numbers rather than characters.
        EXPECT_EQ(int(f.table.row(0).changed), int(s.changed)) << s.at_ms << " ms: " << s.why;
    }
}

TEST(IdentifierTable, ByIdentifierOrByRateHighestFirst) {
    Fixture f;
    f.stats.sample(f.now);
    // Frames a second: 0x701 1, 0x181 5, 0x281 5, 0x080 20, 29-bit 0x100 10.
    const struct {
        can_frame frame;
        int per_second;
    } sources[] = {{frame(0x701, "05"), 1},
                   {frame(0x181, "01"), 5},
                   {frame(0x281, "01"), 5},
                   {frame(0x080, ""), 20},
                   {frame(0x100, "01", -1, CAN_FLAG_EXTENDED), 10}};
    // Twenty ticks of 50 ms make the one second between the two samples.
    for (int tick = 0; tick < 20; ++tick) {
        // A source sends on every (20 / per_second)th tick: at 5 a second that is ticks 0, 4, 8,
        // 12 and 16. The rate must therefore divide 20 evenly.
        for (const auto &s : sources)
            if (tick % (20 / s.per_second) == 0) f.send(s.frame);
        f.now += kSecond / 20;
    }
    f.stats.sample(f.now);
    f.update();
    EXPECT_EQ(f.shown(), "080 181 281 701 00000100") << "11-bit identifiers first";
    // Takes effect on the rows already there, as no update() comes before the check.
    f.table.set_order(IdentifierTable::Order::rate);
    EXPECT_EQ(f.shown(), "080 00000100 181 281 701") << "equal rates by identifier";
    // The update after this frame must not fall back to identifier order, which would put 181
    // second.
    f.send(frame(0x701, "05"));
    f.update();
    EXPECT_EQ(f.shown(), "080 00000100 181 281 701") << "an update keeps the order";
    f.table.set_order(IdentifierTable::Order::identifier);
    EXPECT_EQ(f.shown(), "080 181 281 701 00000100");
}

TEST(IdentifierTable, TheBusViewsFilterDecidesWhichIdentifiersAreShown) {
    const auto rules = [](const std::string &text) {
        monitor::HistoryFilter filter;
        std::string error;
        // An EXPECT, because an ASSERT cannot be used in a lambda that returns a value.
        EXPECT_TRUE(monitor::parse_id_rules(text, &filter.ids, &error)) << error;
        return filter;
    };
    const auto node = [](int n) {
        monitor::HistoryFilter filter;
        filter.node = n;
        return filter;
    };
    const auto kinds = [](uint32_t mask) {
        monitor::HistoryFilter filter;
        filter.kinds = mask;
        return filter;
    };
    const auto directions = [](uint8_t d) {
        monitor::HistoryFilter filter;
        filter.directions = d;
        return filter;
    };
    using K = monitor::HistoryFilter;
    // Expected rows are in identifier order. Node numbers come from the identifier: 0x582, 0x602
    // and 0x702 all belong to node 2. In "500-7FF,~705" the range takes in 582, 602, 702 and 705,
    // and the exclusion then removes 705.
    const struct {
        const char *what;
        monitor::HistoryFilter filter;
        const char *shown;
    } cases[] = {
        {"everything", monitor::HistoryFilter{}, "000 080 181 582 602 702 705 18FF0001"},
        {"one identifier", rules("181"), "181"},
        {"a range and a hidden one", rules("500-7FF,~705"), "582 602 702"},
        {"29-bit rules match 29-bit identifiers only", rules("18FF0001"), "18FF0001"},
        {"node 2: its frames and NMT to all nodes", node(2), "000 582 602 702"},
        {"node 5: a boot-up, not a heartbeat", node(5), "000 705"},
        {"the kinds by the latest frame", kinds(K::bit(monitor::FrameKind::boot_up)), "705"},
        {"heartbeats", kinds(K::bit(monitor::FrameKind::heartbeat)), "702"},
        {"received: also what came both ways", directions(K::kReceived), "080 181 582 702 705 18FF0001"},
        {"sent", directions(K::kSent), "000 080 602"},
    };
    for (const auto &c : cases) {
        // A new fixture for each case, so no rows or directions carry over from the previous
        // filter.
        Fixture f;
        f.filter = c.filter;
        f.send(frame(0x000, "01 00"), Direction::sent);  // NMT start, all nodes
        f.send(frame(0x080, ""), Direction::sent);       // SYNC, both ways
        // The same identifier in the other direction, so 080 is expected under both the received
        // and the sent filter.
        f.send(frame(0x080, ""));
        f.send(frame(0x181, "01"));
        f.send(frame(0x602, "40 00 10 00 00 00 00 00"), Direction::sent);
        f.send(frame(0x582, "43 00 10 00 91 01 00 00"));
        f.send(frame(0x702, "05"));  // heartbeat, operational
        f.send(frame(0x705, "00"));  // boot-up
        f.send(frame(0x18FF0001, "01", -1, CAN_FLAG_EXTENDED));
        f.update();
        EXPECT_EQ(f.shown(), c.shown) << c.what;
        // Nine frames were sent, but 0x080 twice, which leaves eight identifiers whatever the
        // filter shows.
        EXPECT_EQ(f.table.followed(), 8u) << c.what << ": hidden identifiers are followed too";
    }
}

TEST(IdentifierTable, AHiddenIdentifierKeepsItsMarksForWhenItIsShownAgain) {
    Fixture f;
    f.send(frame(0x181, "01 02"));
    f.update();
    f.filter.ids = {};
    std::string error;
    ASSERT_TRUE(monitor::parse_id_rules("~181", &f.filter.ids, &error)) << error;
    f.now += kSecond / 4;
    // Byte 1 changes from 02 to 03 while the row is hidden, 250 ms after the first frame.
    f.send(frame(0x181, "01 03"));
    f.update();
    EXPECT_EQ(f.table.size(), 0u);
    f.filter = monitor::HistoryFilter{};
    f.now += kSecond / 4;
    // Nothing was sent since the change, so the mark can only come from the hidden time; it is 250
    // ms old, within its 500.
    f.update();
    ASSERT_EQ(f.table.size(), 1u);
    EXPECT_EQ(f.table.row(0).changed, 0x02) << "the change made while it was hidden, still in its moment";
}

}  // namespace
