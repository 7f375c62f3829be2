// The frame history of the bus view: batches, the bounded ring and its memory, filters
// (identifier rules, node, kind, direction), decoding on demand, search, pause, clear.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "monitor_fixtures.h"
#include "platform/monitor/frame_history.h"

namespace {

using monitor::FrameHistory;
using monitor::Direction;
using monitor::FrameKind;
using RowFilter = monitor::HistoryFilter;
using monitor_test::frame;

// A history fed as the host feeds it, and read back through the bus's decoder.
struct Feed {
    // The capacity is the number of frames the ring keeps, so each test picks one just large or
    // small enough to make frames leave at a known point.
    explicit Feed(size_t capacity) : store(capacity) {}
    // Stamps frames 1 ms apart, so their times rise in the order they were added. The frame only
    // waits in the store afterwards: a test has to call publish() before shown() or text() can see
    // it.
    void add(const can_frame &f, Direction d = Direction::received) {
        store.add(time_us, d, f);
        time_us += 1000;
    }
    // Decodes the row at the moment of the call, from the frame the store kept; no text is saved
    // when the frame comes in.
    std::string text(size_t i) const {
        monitor::DecodedFrame decoded;
        store.decode(i, decoder, &decoded);
        return decoded.text;
    }
    // The identifiers of the shown rows.
    std::vector<uint32_t> shown() const {
        std::vector<uint32_t> ids;
        for (size_t i = 0; i < store.shown_count(); ++i) ids.push_back(store.shown(i).frame.identifier);
        return ids;
    }
    monitor::FrameDecoder decoder{&monitor_test::module_eds()};
    FrameHistory store;
    // The first frame added gets exactly this time, which the first test compares with row 0.
    int64_t time_us = 1702900000000000;
};

using Ids = std::vector<uint32_t>;

TEST(FrameHistory, RowsAppearOnPublishAndTheOldestMakeRoom) {
    Feed feed(4);
    feed.add(frame(0x701, "00"));
    feed.add(frame(0x181, "01 00 00 00 02 00 00 00"));
    EXPECT_EQ(feed.store.shown_count(), 0u);  // not before publish()
    EXPECT_EQ(feed.store.pending(), 2u);

    // The returned change describes the step from the old view to the new one: how many rows went
    // from the front, then how many came at the end. Nothing was shown before, so it is 0 and 2.
    monitor::ViewChange change = feed.store.publish();
    EXPECT_EQ(change.removed_front, 0u);
    EXPECT_EQ(change.appended, 2u);
    EXPECT_EQ(feed.shown(), (Ids{0x701, 0x181}));
    EXPECT_EQ(feed.text(0), "Boot-up node 1");
    EXPECT_EQ(feed.store.shown(0).time_us, 1702900000000000);
    EXPECT_EQ(feed.store.shown(0).kind, FrameKind::boot_up);

    // Two kept rows and three new ones make five in a ring of four, so the oldest, 0x701, goes:
    // one row removed, three appended.
    for (uint32_t id : {0x281u, 0x381u, 0x481u}) feed.add(frame(id, "00"));
    change = feed.store.publish();
    EXPECT_EQ(change.removed_front, 1u);
    EXPECT_EQ(change.appended, 3u);
    EXPECT_EQ(feed.shown(), (Ids{0x181, 0x281, 0x381, 0x481}));
    // Sequence numbers run on without gaps while no filter is set, so the fourth row is three
    // above the first.
    EXPECT_EQ(feed.store.shown(0).sequence + 3, feed.store.shown(3).sequence);
}

TEST(FrameHistory, MoreFramesThanTheRingHoldsBetweenTwoPublishesKeepTheNewest) {
    Feed feed(3);
    feed.add(frame(0x080, ""));
    feed.store.publish();
    // Ten frames, 0x701 to 0x70A, meet a ring of three. The last three stay, and the seven before
    // them are overwritten without ever having been shown.
    for (uint32_t n = 1; n <= 10; ++n) feed.add(frame(0x700 + n, "05"));
    const monitor::ViewChange change = feed.store.publish();
    // The one removed row is the SYNC that the first publish had shown. The seven overwritten
    // frames do not count here, as the view never had them.
    EXPECT_EQ(change.removed_front, 1u);
    EXPECT_EQ(change.appended, 3u);
    EXPECT_EQ(feed.shown(), (Ids{0x708, 0x709, 0x70A}));
    // Only frames that left before any publish are counted, so 10 - 3 = 7 without the SYNC. The
    // total below counts the SYNC as well: 1 + 10 = 11.
    EXPECT_EQ(feed.store.frames_unpublished_lost(), 7u);
    EXPECT_EQ(feed.store.frames_total(), 11u);
}

TEST(FrameHistory, FilterByNodeAndKindAppliesToEveryKeptRow) {
    Feed feed(16);
    const can_frame frames[] = {
        frame(0x000, "01 00"),                    // NMT to all nodes
        frame(0x000, "01 07"),                    // NMT to node 7
        frame(0x080, ""),                         // SYNC: no node
        frame(0x705, "7F"),                       // heartbeat node 5
        frame(0x605, "40 00 10 00 00 00 00 00"),  // SDO node 5
        frame(0x085, "00 00 00"),                 // EMCY node 5
        frame(0x701, "00"),                       // boot-up node 1
    };
    for (const can_frame &f : frames) feed.add(f);
    feed.store.publish();

    struct Case {
        int node;
        uint32_t kinds;
        Ids shown;
    };
    // A default filter lets all the kinds of this test through, so its mask serves as the "no kind
    // filter" value in the cases.
    const uint32_t all = RowFilter().kinds;
    // Node -1 means any node. An NMT command to all nodes passes a filter for any single node,
    // which is why node 7 shows two rows: the broadcast and its own. SYNC belongs to no node and
    // drops out as soon as a node is chosen.
    const Case cases[] = {
        {-1, all, {0x000, 0x000, 0x080, 0x705, 0x605, 0x085, 0x701}},
        {5, all, {0x000, 0x705, 0x605, 0x085}},
        {7, all, {0x000, 0x000}},
        {-1, RowFilter::bit(FrameKind::heartbeat) | RowFilter::bit(FrameKind::boot_up), {0x705, 0x701}},
        {5, RowFilter::bit(FrameKind::emergency), {0x085}},
        {-1, RowFilter::bit(FrameKind::sync), {0x080}},
        {1, RowFilter::bit(FrameKind::sdo), {}},
    };
    for (const Case &c : cases) {
        RowFilter filter;
        filter.node = c.node;
        filter.kinds = c.kinds;
        // Setting a filter rebuilds the view from the rows in the ring at once, with no publish()
        // between. Each case therefore starts from all seven frames and not from what the previous
        // case left.
        feed.store.set_filter(filter);
        EXPECT_EQ(feed.shown(), c.shown) << "node " << c.node << " kinds " << c.kinds;
    }

    // New rows go through the filter in force; rows it drops still make room.
    RowFilter node5;
    node5.node = 5;
    feed.store.set_filter(node5);
    // 0x185 belongs to node 5 and 0x186 to node 6, so two frames are published but one row is
    // appended.
    feed.add(frame(0x185, "00"));
    feed.add(frame(0x186, "00"));
    const monitor::ViewChange change = feed.store.publish();
    EXPECT_EQ(change.appended, 1u);
    EXPECT_EQ(feed.shown(), (Ids{0x000, 0x705, 0x605, 0x085, 0x185}));
}

// The controller's error frames among the frames: kept marked, with their class and
// data, decoded as the controller's state, found by a search, a kind of their own in
// the filter; they belong to no node and have no identifier on the bus, so neither a
// node filter nor an identifier rule shows them, nor hides them a negative rule. Their
// class bits never pass for an SDO frame of the transfer that a segment is read after.
TEST(FrameHistory, ErrorFramesAreKeptMarkedAndDecodedAsTheControllersState) {
    Feed feed(16);
    feed.add(frame(0x605, "40 08 10 00 00 00 00 00"));  // upload 0x1008 (Manufacturer device name)
    feed.add(frame(0x585, "41 08 10 00 0C 00 00 00"));  // segmented, 12 bytes
    feed.store.add(feed.time_us, Direction::received, frame(0x585, "41 00 20 00 0C 00 00 00"), true);  // were it a frame: upload 0x2000
    feed.time_us += 1000;
    feed.add(frame(0x605, "60 00 00 00 00 00 00 00"));  // upload segment request
    feed.add(frame(0x004, "01"));                      // a frame whose identifier is an error class
    feed.store.add(feed.time_us, Direction::received, frame(0x044, "00 10 00 00 00 00 00 00"), true);
    feed.store.publish();
    ASSERT_EQ(feed.store.shown_count(), 6u);

    const monitor::HistoryRow error = feed.store.shown(5);
    EXPECT_TRUE(error.held);
    EXPECT_TRUE(error.error_frame);
    EXPECT_EQ(error.kind, FrameKind::error_frame);
    EXPECT_EQ(error.node, 0);
    EXPECT_EQ(error.direction, Direction::received);
    EXPECT_EQ(error.frame.identifier, 0x044u);
    EXPECT_EQ(error.frame.flags, 0);
    EXPECT_EQ(error.frame.length, 8);
    EXPECT_EQ(error.frame.data[1], 0x10);
    EXPECT_EQ(feed.text(5), "Error frame: controller problem: RX error passive; bus-off");
    const monitor::HistoryRow plain = feed.store.shown(4);
    EXPECT_FALSE(plain.error_frame);
    EXPECT_EQ(plain.kind, FrameKind::other);
    EXPECT_EQ(feed.text(2),
              "Error frame: transmit time-out; controller problem: unspecified; bus error; controller "
              "restarted; unknown error class bits 0x00000400");
    EXPECT_EQ(feed.text(3), "SDO node 5 request: upload segment, toggle 0 (0x1008 sub 0 Manufacturer device name)");
    size_t found = 0;
    ASSERT_TRUE(feed.store.find("bus-off", 0, true, feed.decoder, &found));
    EXPECT_EQ(found, 5u);

    struct Case {
        const char *what;
        RowFilter filter;
        Ids shown;
    };
    RowFilter errors_only, node5, id004, not004, everything;
    errors_only.kinds = RowFilter::bit(FrameKind::error_frame);
    node5.node = 5;
    ASSERT_TRUE(monitor::parse_id_rules("004", &id004.ids, nullptr));
    ASSERT_TRUE(monitor::parse_id_rules("~004,~585", &not004.ids, nullptr));
    const Case cases[] = {
        {"error frames only", errors_only, {0x585, 0x044}},
        {"node 5", node5, {0x605, 0x585, 0x605}},
        {"identifier 004", id004, {0x004}},
        {"not 004, not 585", not004, {0x605, 0x585, 0x605, 0x044}},
        {"everything", everything, {0x605, 0x585, 0x585, 0x605, 0x004, 0x044}},
    };
    for (const Case &c : cases) {
        feed.store.set_filter(c.filter);
        EXPECT_EQ(feed.shown(), c.shown) << c.what;
    }
}

TEST(FrameHistory, FilteredViewLosesItsFrontRowsOnlyWhenTheyLeaveTheRing) {
    Feed feed(3);
    RowFilter node5;
    node5.node = 5;
    feed.store.set_filter(node5);
    feed.add(frame(0x705, "05"));
    // This frame fails the filter but takes a place in the ring all the same. With 0x705 before it
    // and 0x702 after it the ring of three is full, and 0x703 then pushes 0x705 out.
    feed.add(frame(0x701, "05"));
    feed.store.publish();
    feed.add(frame(0x702, "05"));  // pushes nothing out yet
    EXPECT_EQ(feed.store.publish().removed_front, 0u);
    feed.add(frame(0x703, "05"));  // pushes the node 5 row out
    const monitor::ViewChange change = feed.store.publish();
    // The count is in rows of the filtered view, not in frames of the ring, so a display can
    // remove exactly that many rows from its top.
    EXPECT_EQ(change.removed_front, 1u);
    EXPECT_EQ(change.appended, 0u);
    EXPECT_EQ(feed.store.shown_count(), 0u);
}

TEST(FrameHistory, PauseKeepsTheShownRowsWhileTheFramesGoOnIntoTheRing) {
    Feed feed(8);
    feed.add(frame(0x701, "00"));
    feed.store.publish();
    feed.store.set_paused(true);
    for (uint32_t n = 1; n <= 3; ++n) feed.add(frame(0x180 + n, "00"));
    // While paused, publish() changes nothing in the view; the three frames stay pending and still
    // count in the total.
    EXPECT_EQ(feed.store.publish().appended, 0u);
    EXPECT_EQ(feed.shown(), (Ids{0x701}));
    EXPECT_EQ(feed.store.pending(), 3u);
    EXPECT_EQ(feed.store.frames_total(), 4u);

    feed.store.set_paused(false);
    feed.add(frame(0x702, "00"));
    // One publish after the pause hands over the three waiting frames and the new one, in order of
    // arrival. All five fit the ring of eight, so none is lost.
    feed.store.publish();
    EXPECT_EQ(feed.shown(), (Ids{0x701, 0x181, 0x182, 0x183, 0x702}));
}

// ---- the ring wrapping under published rows ----

// Frame n of a numbered bus: its identifier says which one it is (0x100 + n), and odd
// ones are heartbeats of node n % 8 + 1 (a filter and a search have something to find).
can_frame numbered(uint32_t n) {
    return n % 2 ? frame(0x700 + n % 8 + 1, "05") : frame(0x100 + n, "00");
}

// The numbers of the shown rows that the ring still holds, oldest first; checks on the
// way that the overwritten rows come first and read as no frame.
std::vector<uint32_t> held_numbers(const FrameHistory &store) {
    std::vector<uint32_t> numbers;
    const size_t held = store.first_held();
    EXPECT_LE(held, store.shown_count());
    for (size_t i = 0; i < store.shown_count(); ++i) {
        const monitor::HistoryRow row = store.shown(i);
        EXPECT_EQ(row.held, i >= held) << "row " << i;
        if (!row.held) continue;
        // The frame in the row is the one added as this sequence, never a newer one.
        const can_frame expected = numbered(uint32_t(row.sequence));
        EXPECT_EQ(row.frame.identifier, expected.identifier) << "row " << i << ", sequence " << row.sequence;
        numbers.push_back(uint32_t(row.sequence));
    }
    return numbers;
}

// What the ring holds of frames [0, end) in a ring of `capacity`, those that the filter
// passes (none: all), oldest first.
std::vector<uint32_t> ring_of(uint32_t end, uint32_t capacity, bool heartbeats_only) {
    std::vector<uint32_t> numbers;
    for (uint32_t n = end > capacity ? end - capacity : 0; n < end; ++n)
        if (!heartbeats_only || n % 2) numbers.push_back(n);
    return numbers;
}

// Rows published, then more frames than the ring has room for before the next publish
// (a refresh's worth of a full bus, or a pause): the rows keep their places, the
// overwritten ones read as such and never as the newer frames in their slots, and the
// next publish drops exactly them from the front.
TEST(FrameHistory, RowsTheRingOverwritesBeforeTheNextPublishReadAsOverwritten) {
    constexpr uint32_t kCapacity = 5;
    struct Case {
        uint32_t before, after;  // frames added before the publish, and after it
        bool heartbeats_only;
        size_t overwritten;      // rows overwritten before the next publish
    };
    const Case cases[] = {
        {5, 0, false, 0}, {5, 2, false, 2}, {5, 5, false, 5}, {5, 12, false, 5},
        {3, 4, false, 2},   // the ring not yet full at the publish
        {9, 3, false, 3},   // published after the ring went round
        {5, 2, true, 1},    // frames 0..4 shown 1 and 3: 0 and 1 overwritten
        {9, 3, true, 1},    // 5, 7 shown of 4..8; 4, 5, 6 overwritten
        {6, 11, true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("before " + std::to_string(c.before) + ", after " + std::to_string(c.after) +
                     (c.heartbeats_only ? ", heartbeats only" : ""));
        FrameHistory store(kCapacity);
        if (c.heartbeats_only) {
            RowFilter heartbeats;
            heartbeats.kinds = RowFilter::bit(FrameKind::heartbeat);
            store.set_filter(heartbeats);
        }
        uint32_t n = 0;
        for (; n < c.before; ++n) store.add(1000 * n, Direction::received, numbered(n));
        store.publish();
        const std::vector<uint32_t> published = ring_of(n, kCapacity, c.heartbeats_only);
        const size_t rows = store.shown_count();
        ASSERT_EQ(rows, published.size());
        for (; n < c.before + c.after; ++n) store.add(1000 * n, Direction::received, numbered(n));

        EXPECT_EQ(store.shown_count(), rows) << "the rows stay until the next publish";
        EXPECT_EQ(store.first_held(), c.overwritten);
        const std::vector<uint32_t> still(published.begin() + std::ptrdiff_t(c.overwritten), published.end());
        EXPECT_EQ(held_numbers(store), still);
        // The published frames still held, shown or not, and the oldest one's time.
        const uint32_t published_from = c.before > kCapacity ? c.before - kCapacity : 0;
        const uint32_t kept_from = std::max(published_from, n > kCapacity ? n - kCapacity : 0);
        const size_t kept = kept_from < c.before ? c.before - kept_from : 0;
        EXPECT_EQ(store.kept_count(), kept);
        EXPECT_EQ(store.first_time_us(), kept > 0 ? int64_t(1000) * kept_from : 0);
        if (c.overwritten > 0) {
            monitor::FrameDecoder decoder(nullptr);
            monitor::DecodedFrame decoded;
            store.decode(0, decoder, &decoded);
            EXPECT_STREQ(decoded.text, FrameHistory::kOverwrittenText);
        }

        const monitor::ViewChange change = store.publish();
        EXPECT_EQ(change.removed_front, c.overwritten);
        EXPECT_EQ(store.first_held(), 0u);
        EXPECT_EQ(held_numbers(store), ring_of(n, kCapacity, c.heartbeats_only)) << "the ring's frames, oldest first";
    }
}

// Paused, the ring goes on: the shown rows stay where they are, those overwritten say so
// and are passed over by a search; a filter applied meanwhile, and the resume, keep
// only the frames the ring holds.
TEST(FrameHistory, APausedViewKeepsItsRowsAsTheRingOverwritesThem) {
    Feed feed(8);
    for (uint32_t n = 0; n < 8; ++n) feed.add(numbered(n));
    feed.store.publish();
    size_t found = 0;
    ASSERT_TRUE(feed.store.find("node 2", 0, true, feed.decoder, &found));  // frame 1
    EXPECT_EQ(found, 1u);

    feed.store.set_paused(true);
    for (uint32_t n = 8; n < 14; ++n) feed.add(numbered(n));
    EXPECT_EQ(feed.store.publish().appended, 0u);
    ASSERT_EQ(feed.store.shown_count(), 8u);
    EXPECT_EQ(feed.store.first_held(), 6u);
    EXPECT_EQ(held_numbers(feed.store), (Ids{6, 7}));
    EXPECT_EQ(feed.text(1), FrameHistory::kOverwrittenText);
    EXPECT_NE(feed.text(7).find("node 8"), std::string::npos) << feed.text(7);

    // Frame 9, in row 1's slot now, is also node 2's: a search finds neither.
    EXPECT_FALSE(feed.store.find("node 2", 0, true, feed.decoder, &found));
    EXPECT_FALSE(feed.store.find("node 2", 1000, false, feed.decoder, &found));
    EXPECT_FALSE(feed.store.find("overwritten", 0, true, feed.decoder, &found));
    EXPECT_FALSE(feed.store.find("node", 5, false, feed.decoder, &found)) << "nothing held at or before row 5";
    ASSERT_TRUE(feed.store.find("node", 0, true, feed.decoder, &found));
    EXPECT_EQ(found, 7u);
    ASSERT_TRUE(feed.store.find("node", 1000, false, feed.decoder, &found));
    EXPECT_EQ(found, 7u);
    monitor::DecodedFrame scratch;
    EXPECT_FALSE(feed.store.row_contains(1, FrameHistory::fold_case("overwritten"), feed.decoder, &scratch));

    // A filter while paused: made from the frames still published and held.
    RowFilter heartbeats;
    heartbeats.kinds = RowFilter::bit(FrameKind::heartbeat);
    feed.store.set_filter(heartbeats);
    EXPECT_EQ(feed.store.first_held(), 0u);
    EXPECT_EQ(held_numbers(feed.store), (Ids{7}));
    // Resumed: the frames of the pause that the ring still holds follow.
    feed.store.set_paused(false);
    feed.store.publish();
    EXPECT_EQ(held_numbers(feed.store), (Ids{7, 9, 11, 13}));
    feed.store.set_filter(RowFilter());
    EXPECT_EQ(held_numbers(feed.store), (Ids{6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(FrameHistory, ClearEmptiesTheViewAndWhatWaits) {
    Feed feed(4);
    feed.add(frame(0x701, "00"));
    feed.store.publish();
    // This frame is still waiting when clear() runs. The publish after it appends nothing, which
    // shows that clear() drops pending frames together with the shown ones.
    feed.add(frame(0x702, "00"));
    feed.store.clear();
    EXPECT_EQ(feed.store.shown_count(), 0u);
    EXPECT_EQ(feed.store.kept_count(), 0u);
    EXPECT_EQ(feed.store.publish().appended, 0u);
    feed.add(frame(0x703, "00"));
    feed.store.publish();
    EXPECT_EQ(feed.shown(), (Ids{0x703}));
}

TEST(FrameHistory, IdRulesAsCandumpWritesThem) {
    struct Case {
        const char *text;
        Ids shown;
    };
    Feed feed(32);
    for (uint32_t id : {0x080u, 0x181u, 0x1FFu, 0x581u, 0x601u, 0x701u, 0x705u}) feed.add(frame(id, "00"));
    can_frame extended = frame(0x18FF1234, "01");
    extended.flags = CAN_FLAG_EXTENDED;
    feed.add(extended);
    feed.store.publish();
    const Case cases[] = {
        {"181", {0x181}},
        {"180-1FF", {0x181, 0x1FF}},
        {"580:780", {0x581}},                                 // id:mask: the SDO answers
        {"581:780", {0x581}},                                 // the rule's own id is masked too
        {"705~780", {0x080, 0x181, 0x1FF, 0x581, 0x601, 0x18FF1234}},
        {"18FF12AB:1FFFFF00", {0x18FF1234}},
        {"700~780", {0x080, 0x181, 0x1FF, 0x581, 0x601, 0x18FF1234}},  // negative mask: no heartbeats
        {"~701, ~080", {0x181, 0x1FF, 0x581, 0x601, 0x705, 0x18FF1234}},
        {"700:780,~705", {0x701}},                            // positive and negative combined
        {"18FF1234", {0x18FF1234}},                           // eight digits: 29-bit only
        {"0181", {}},                                         // four digits: 29-bit, none here
        {"", {0x080, 0x181, 0x1FF, 0x581, 0x601, 0x701, 0x705, 0x18FF1234}},
    };
    for (const Case &c : cases) {
        RowFilter filter;
        std::string error;
        ASSERT_TRUE(monitor::parse_id_rules(c.text, &filter.ids, &error)) << c.text << ": " << error;
        feed.store.set_filter(filter);
        EXPECT_EQ(feed.shown(), c.shown) << c.text;
        // Written back, the rules read the same.
        std::vector<monitor::IdRule> again;
        ASSERT_TRUE(monitor::parse_id_rules(monitor::format_id_rules(filter.ids), &again, &error)) << error;
        feed.store.set_filter(RowFilter{again});
        EXPECT_EQ(feed.shown(), c.shown) << monitor::format_id_rules(filter.ids);
    }
}

TEST(FrameHistory, BadIdRulesAreRefusedWithTheRuleNamed) {
    const struct {
        const char *text, *says;
    } cases[] = {
        {"12G", "\"12G\": expected id:mask, id~mask or from-to"},
        {"800", "\"800\": beyond 7FF"},
        {"123:", "\"123:\": expected a hex number after the separator"},
        {"1FF-100", "\"1FF-100\": the range ends before it starts"},
        {"~123~7FF", "\"~123~7FF\": negated twice"},
        {"181, xyz", "\"xyz\": expected a hex identifier"},
        {"123456789", "\"123456789\": expected a hex identifier"},
    };
    for (const auto &c : cases) {
        // The list starts with one rule so that the size check below can notice a parser that
        // empties or extends it before failing. In "181, xyz" the first rule is good, yet it must
        // not be added either.
        std::vector<monitor::IdRule> rules(1);
        std::string error;
        EXPECT_FALSE(monitor::parse_id_rules(c.text, &rules, &error)) << c.text;
        // The expected text is searched for within the message, so the message may say more around
        // it.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(rules.size(), 1u) << "the rules in force stay";
    }
}

TEST(FrameHistory, DirectionFilterAndTheKindAndNodeOfEveryIdentifierAsTheDecoderGivesThem) {
    monitor::FrameDecoder decoder(&monitor_test::module_eds());
    // Every standard identifier, with a boot-up and a heartbeat byte, and a short frame.
    for (uint32_t id = 0; id <= 0x7FF; ++id) {
        for (const char *data : {"00", "05 02", ""}) {
            const can_frame f = frame(id, data);
            monitor::DecodedFrame d;
            decoder.decode(f, Direction::received, &d);
            // Preset to a value outside the CANopen node range of 1 to 127, so a node that was
            // never written cannot look like a real one.
            uint8_t node = 0xFF;
            EXPECT_EQ(monitor::classify_frame(f, &node), d.kind) << std::hex << id << " " << data;
            EXPECT_EQ(node, d.node) << std::hex << id << " " << data;
        }
    }
    Feed feed(8);
    feed.add(frame(0x601, "40 00 10 00 00 00 00 00"), Direction::sent);
    // Feed::add() marks a frame as received unless told otherwise, so the request and its answer
    // differ in direction and each filter below keeps one of them.
    feed.add(frame(0x581, "43 00 10 00 91 01 0F 00"));
    feed.store.publish();
    RowFilter sent;
    sent.directions = RowFilter::kSent;
    feed.store.set_filter(sent);
    EXPECT_EQ(feed.shown(), (Ids{0x601}));
    sent.directions = RowFilter::kReceived;
    feed.store.set_filter(sent);
    EXPECT_EQ(feed.shown(), (Ids{0x581}));
}

TEST(FrameHistory, MemoryGrowsByChunksAndClearGivesItBack) {
    // Three whole chunks and ten frames more, so that the last chunk is a short one.
    FrameHistory history(FrameHistory::kChunkFrames * 3 + 10);
    EXPECT_EQ(history.memory_bytes(), 0u);
    const can_frame f = frame(0x181, "01 02 03 04 05 06 07 08");
    history.add(1, Direction::received, f);
    // The first frame already takes a whole chunk; memory grows in these steps and not per frame.
    EXPECT_EQ(history.memory_bytes(), FrameHistory::kChunkFrames * sizeof(monitor::HistoryFrame));
    // Around the ring once and a half: every chunk, the short last one too; the oldest
    // frames have left, the rest are in order.
    const uint64_t total = uint64_t(history.capacity()) * 3 / 2;
    // Frame n carries time n, so the times reveal which frames remain. With a capacity of 100, for
    // example, 150 frames would leave times 50 to 149, the values checked below.
    for (uint64_t n = 1; n < total; ++n) history.add(int64_t(n), Direction::received, f);
    history.publish();
    EXPECT_EQ(history.memory_bytes(), history.capacity() * sizeof(monitor::HistoryFrame));
    EXPECT_LE(history.memory_bytes(), FrameHistory::memory_cap(history.capacity()));
    ASSERT_EQ(history.shown_count(), history.capacity());
    EXPECT_EQ(history.shown(0).time_us, int64_t(total - history.capacity()));
    EXPECT_EQ(history.shown(history.capacity() - 1).time_us, int64_t(total - 1));
    // A filter's index stays within the cap.
    RowFilter filter;
    // 0x181 belongs to node 1, so every row passes and the filter's index is as long as it can
    // get.
    filter.node = 1;
    history.set_filter(filter);
    EXPECT_EQ(history.shown_count(), history.capacity());
    EXPECT_LE(history.memory_bytes(), FrameHistory::memory_cap(history.capacity()));
    history.clear();
    EXPECT_EQ(history.memory_bytes(), 0u);
}

TEST(FrameHistory, DecodesASegmentAfterItsTransferAndFindsTextBothWays) {
    Feed feed(64);
    feed.add(frame(0x701, "05"));
    // Segmented upload of 0x1008 (device name): initiate, answer, one segment.
    feed.add(frame(0x601, "40 08 10 00 00 00 00 00"), Direction::sent);
    feed.add(frame(0x581, "41 08 10 00 0A 00 00 00"));
    for (int i = 0; i < 5; ++i) feed.add(frame(0x181, "00"));  // other traffic between
    feed.add(frame(0x601, "60 00 00 00 00 00 00 00"), Direction::sent);
    feed.add(frame(0x705, "05"));
    feed.store.publish();
    // Row 8 is the segment request, whose own bytes do not name the object. The text can contain
    // 0x1008 only if decoding goes back past the five 0x181 frames to rows 1 and 2. No earlier row
    // was decoded through this Feed before.
    EXPECT_NE(feed.text(8).find("0x1008"), std::string::npos) << feed.text(8);

    size_t found = 0;
    // The search ignores case and includes its start row. Row 0 is a heartbeat too, but of node 1,
    // so the match is row 9.
    ASSERT_TRUE(feed.store.find("HEARTBEAT NODE 5", 0, true, feed.decoder, &found));
    EXPECT_EQ(found, 9u);
    ASSERT_TRUE(feed.store.find("heartbeat", 8, false, feed.decoder, &found));
    EXPECT_EQ(found, 0u);
    ASSERT_TRUE(feed.store.find("heartbeat", 1000, false, feed.decoder, &found));  // from the end
    EXPECT_EQ(found, 9u);
    // Ten rows end at index 9. A forward search from 10 finds nothing and does not wrap to the
    // top.
    EXPECT_FALSE(feed.store.find("heartbeat", 10, true, feed.decoder, &found));
    EXPECT_FALSE(feed.store.find("no such text", 0, true, feed.decoder, &found));
    // Over the filtered rows only.
    RowFilter sdo;
    sdo.kinds = RowFilter::bit(FrameKind::sdo);
    feed.store.set_filter(sdo);
    // Rows 1, 2 and 8 are now rows 0, 1 and 2, and the result is an index into this filtered view,
    // hence 0.
    ASSERT_TRUE(feed.store.find("0x1008", 0, true, feed.decoder, &found));
    EXPECT_EQ(found, 0u);
    EXPECT_FALSE(feed.store.find("heartbeat", 0, true, feed.decoder, &found));
}

// A mixed bus of three nodes, the SDO frames of scripted transfers (expedited,
// segmented, block both ways, aborts in between) with PDOs, heartbeats and foreign
// frames among them, drawn from a fixed seed. Every `sdo_every`-th frame is an SDO frame.
std::vector<can_frame> mixed_bus(size_t count, unsigned seed, size_t sdo_every) {
    static const char *const transfers[][8] = {
        {"40 18 10 01 00 00 00 00", "43 18 10 01 E7 05 00 00"},
        {"40 08 10 00 00 00 00 00", "41 08 10 00 0A 00 00 00", "60 00 00 00 00 00 00 00", "00 54 45 53 4B 2D 48 56",
         "70 00 00 00 00 00 00 00", "1B 32 30 00 00 00 00 00"},
        {"21 11 24 41 09 00 00 00", "60 11 24 41 00 00 00 00", "00 01 02 03 04 05 06 07", "20 00 00 00 00 00 00 00",
         "13 08 09 00 00 00 00 00", "30 00 00 00 00 00 00 00"},
        {"C6 00 10 00 10 00 00 00", "A4 00 10 00 02 00 00 00", "01 01 02 03 04 05 06 07", "82 08 09 0A 0B 0C 0D 0E",
         "A2 02 02 00 00 00 00 00", "C9 12 34 00 00 00 00 00", "A1 00 00 00 00 00 00 00"},
        {"A4 08 10 00 7F 00 00 00", "C6 08 10 00 0A 00 00 00", "A3 00 00 00 00 00 00 00", "01 54 45 53 4B 2D 48 56",
         "82 32 30 00 00 00 00 00", "A2 02 7F 00 00 00 00 00", "C9 AB CD 00 00 00 00 00", "A1 00 00 00 00 00 00 00"},
        {"40 11 24 41 00 00 00 00", "80 11 24 41 11 00 09 06", "60 00 00 00 00 00 00 00"},
        {"23 00 60 00 01 00 00 00", "60 00 60 00 00 00 00 00", "43 02 10 00 00 00 00 00"},
    };
    std::mt19937 random(seed);
    struct Node {
        uint8_t id;
        size_t transfer = 0, step = 0;
    } nodes[] = {{1}, {2}, {5}};
    std::vector<can_frame> bus;
    for (size_t n = 0; n < count; ++n) {
        if (n % sdo_every == 0) {
            Node &node = nodes[random() % 3];
            const char *const *t = transfers[node.transfer];
            // A request from even steps, an answer from odd ones.
            bus.push_back(frame((node.step % 2 ? 0x580u : 0x600u) + node.id, t[node.step]));
            if (++node.step == 8 || t[node.step] == nullptr) {
                node.step = 0;
                node.transfer = random() % (sizeof transfers / sizeof transfers[0]);
            }
            continue;
        }
        switch (random() % 5) {
        case 0: bus.push_back(frame(0x181 + 0x100 * (random() % 4), "10 27 00 00 C4 09 2E 00")); break;
        case 1: bus.push_back(frame(0x700 + nodes[random() % 3].id, "05")); break;
        case 2: bus.push_back(frame(0x081, "00 33 05 80 A9 03 00 00")); break;
        case 3: bus.push_back(frame(0x18FF1234, "01 02", -1, CAN_FLAG_EXTENDED)); break;
        default: bus.push_back(frame(0x283 + random() % 64, "01 02 03 04 05 06 07 08")); break;
        }
    }
    return bus;
}

// The texts of the shown rows, decoded one row at a time in the given order.
std::vector<std::string> texts_in_order(const Feed &feed, const std::vector<size_t> &order) {
    std::vector<std::string> texts(feed.store.shown_count());
    for (size_t i : order) texts[i] = feed.text(i);
    return texts;
}

// A row is decoded alone, after the SDO frames of its node that went before it; a search
// decodes the rows in order and carries those frames forward from one SDO row to the
// next. Either way a row reads as the same frame decoded in bus order, as long as the
// history holds its transfer.
TEST(FrameHistory, ARowDecodedAloneReadsAsInBusOrder) {
    Feed feed(4096);
    feed.decoder.set_node_eds(5, nullptr);  // one node by index only
    monitor::FrameDecoder live = feed.decoder;
    std::vector<std::string> in_bus_order;
    // Fewer SDO frames of a node than are replayed, and all within the look back.
    for (const can_frame &f : mixed_bus(1500, 7, 5)) {
        const Direction d = (f.identifier & 0x780) == 0x600 ? Direction::sent : Direction::received;
        feed.add(f, d);
        monitor::DecodedFrame decoded;
        live.decode(f, d, &decoded);
        in_bus_order.push_back(decoded.text);
    }
    feed.store.publish();
    std::vector<size_t> forward(in_bus_order.size());
    for (size_t i = 0; i < forward.size(); ++i) forward[i] = i;
    std::vector<size_t> backward(forward.rbegin(), forward.rend());
    std::vector<size_t> shuffled = forward;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    for (const auto &order : {forward, backward, shuffled}) {
        const std::vector<std::string> texts = texts_in_order(feed, order);
        for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], in_bus_order[i]) << "row " << i;
    }
    // Frames that arrive between two rows (not yet published) leave the rows as they read.
    for (size_t i = 0; i < in_bus_order.size(); ++i) {
        ASSERT_EQ(feed.text(i), in_bus_order[i]) << "row " << i;
        if (i % 100 == 0) feed.add(frame(0x601, "40 18 10 01 00 00 00 00"), Direction::sent);
    }
    // The fixture holds what needs the transfer: segments named after its object.
    size_t named_segments = 0;
    for (const std::string &t : in_bus_order)
        named_segments += t.find("segment") != std::string::npos && t.find("(0x") != std::string::npos;
    EXPECT_GT(named_segments, 50u);

    // Longer buses in a ring that went round: one with more SDO frames of a node than
    // are replayed, one with so few that the look back ends inside transfers. Rows in
    // order (carried forward) read as rows decoded alone backwards, and as the same rows
    // under a filter.
    for (const size_t sdo_every : {size_t(3), size_t(600)}) {
        SCOPED_TRACE("an SDO frame every " + std::to_string(sdo_every));
        Feed ring(70000);
        for (const can_frame &f : mixed_bus(90000, 11, sdo_every)) ring.add(f);
        ring.store.publish();
        const size_t rows = ring.store.shown_count();
        ASSERT_EQ(rows, 70000u);
        std::vector<size_t> up(rows), down(rows);
        for (size_t i = 0; i < rows; ++i) up[i] = i, down[i] = rows - 1 - i;
        const std::vector<std::string> carried = texts_in_order(ring, up);
        const std::vector<std::string> alone = texts_in_order(ring, down);
        for (size_t i = 0; i < rows; ++i) ASSERT_EQ(carried[i], alone[i]) << "row " << i;
        const uint64_t first = ring.store.shown_sequence(0);
        RowFilter sdo;
        sdo.kinds = RowFilter::bit(FrameKind::sdo);
        ring.store.set_filter(sdo);
        ASSERT_GE(ring.store.shown_count(), rows / sdo_every);
        for (size_t i = 0; i < ring.store.shown_count(); ++i)
            ASSERT_EQ(ring.text(i), carried[ring.store.shown_sequence(i) - first]) << "SDO row " << i;
    }
}

}  // namespace
