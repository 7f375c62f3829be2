// The bus view's rows: batches, the bounded ring, filter, pause, clear and the export.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

#include "monitor_fixtures.h"
#include "platform/monitor/bus_rows.h"

namespace {

using monitor::BusRowStore;
using monitor::Direction;
using monitor::FrameKind;
using monitor::RowFilter;
using monitor_test::frame;

// A store fed through the decoder, as the host feeds it.
struct Feed {
    // The capacity is the number of rows the ring keeps. Most tests choose 3 or 4, so that a
    // handful of frames is enough to push rows out.
    explicit Feed(size_t capacity) : store(capacity) {}
    void add(const can_frame &f, Direction d = Direction::received) {
        monitor::DecodedFrame decoded;
        // Decoding comes before the add because the store takes the decoded result together with
        // the raw frame, and the rows show its text and kind.
        decoder.decode(f, d, &decoded);
        store.add(time_us, d, f, decoded);
        // Frames are spaced 1 ms apart, so rows carry distinct, rising timestamps.
        time_us += 1000;
    }
    // The identifiers of the shown rows.
    std::vector<uint32_t> shown() const {
        std::vector<uint32_t> ids;
        // Position 0 is the oldest shown row, so the list reads in order of arrival and a test can
        // check order and content in one comparison.
        for (size_t i = 0; i < store.shown_count(); ++i) ids.push_back(store.shown(i).frame.identifier);
        return ids;
    }
    monitor::FrameDecoder decoder{&monitor_test::module_eds()};
    BusRowStore store;
    int64_t time_us = 1702900000000000;
};

using Ids = std::vector<uint32_t>;

TEST(BusRows, RowsAppearOnPublishAndTheOldestMakeRoom) {
    Feed feed(4);
    feed.add(frame(0x701, "00"));
    feed.add(frame(0x181, "01 00 00 00 02 00 00 00"));
    EXPECT_EQ(feed.store.shown_count(), 0u);  // not before publish()
    EXPECT_EQ(feed.store.pending(), 2u);

    monitor::ViewChange change = feed.store.publish();
    EXPECT_EQ(change.removed_front, 0u);
    EXPECT_EQ(change.appended, 2u);
    EXPECT_EQ(feed.shown(), (Ids{0x701, 0x181}));
    EXPECT_STREQ(feed.store.shown(0).text, "Boot-up node 1");
    EXPECT_EQ(feed.store.shown(0).kind, FrameKind::boot_up);

    // Two rows are kept and three arrive in a ring of 4: 2 + 3 - 4 = 1, so only 0x701 leaves.
    for (uint32_t id : {0x281u, 0x381u, 0x481u}) feed.add(frame(id, "00"));
    change = feed.store.publish();
    EXPECT_EQ(change.removed_front, 1u);
    EXPECT_EQ(change.appended, 3u);
    EXPECT_EQ(feed.shown(), (Ids{0x181, 0x281, 0x381, 0x481}));
    // Sequence numbers run without a gap across the two batches: the last of four rows is the
    // first one plus 3.
    EXPECT_EQ(feed.store.shown(0).sequence + 3, feed.store.shown(3).sequence);
}

TEST(BusRows, MoreFramesThanTheRingHoldsBetweenTwoPublishesKeepTheNewest) {
    Feed feed(3);
    feed.add(frame(0x080, ""));
    feed.store.publish();
    // Ten frames wait for a ring of 3. The first seven are dropped before they become rows, and
    // the last three then replace the SYNC row.
    for (uint32_t n = 1; n <= 10; ++n) feed.add(frame(0x700 + n, "05"));
    const monitor::ViewChange change = feed.store.publish();
    // removed_front counts rows the view had shown, here only SYNC. The seven that were dropped
    // while waiting appear in pending_dropped() instead, so a view can apply the change to its own
    // list.
    EXPECT_EQ(change.removed_front, 1u);
    EXPECT_EQ(change.appended, 3u);
    EXPECT_EQ(feed.shown(), (Ids{0x708, 0x709, 0x70A}));
    EXPECT_EQ(feed.store.pending_dropped(), 7u);
    EXPECT_EQ(feed.store.frames_total(), 11u);
}

TEST(BusRows, FilterByNodeAndKindAppliesToEveryKeptRow) {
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
    // A default filter has the kinds of an unfiltered view, and node -1 means no restriction by
    // node.
    const uint32_t all = RowFilter().kinds;
    const Case cases[] = {
        {-1, all, {0x000, 0x000, 0x080, 0x705, 0x605, 0x085, 0x701}},
        {5, all, {0x000, 0x705, 0x605, 0x085}},
        {7, all, {0x000, 0x000}},
        {-1, RowFilter::bit(FrameKind::heartbeat) | RowFilter::bit(FrameKind::boot_up), {0x705, 0x701}},
        {5, RowFilter::bit(FrameKind::emergency), {0x085}},
        {-1, RowFilter::bit(FrameKind::sync), {0x080}},
        {1, RowFilter::bit(FrameKind::sdo), {}},
    };
    // The cases run on one store without refilling it, so set_filter() has to choose again from
    // the kept rows: case 3 shows the node 7 command that case 2 had hidden. An NMT command to all
    // nodes passes a filter for any of the nodes tried, while SYNC, which has no node, passes only
    // with -1.
    for (const Case &c : cases) {
        RowFilter filter;
        filter.node = c.node;
        filter.kinds = c.kinds;
        feed.store.set_filter(filter);
        EXPECT_EQ(feed.shown(), c.shown) << "node " << c.node << " kinds " << c.kinds;
    }

    // New rows go through the filter in force; rows it drops still make room.
    RowFilter node5;
    node5.node = 5;
    feed.store.set_filter(node5);
    // Seven rows plus these two stay below the capacity of 16, so the filter alone decides what is
    // shown: 0x185 is node 5, 0x186 is node 6.
    feed.add(frame(0x185, "00"));
    feed.add(frame(0x186, "00"));
    const monitor::ViewChange change = feed.store.publish();
    EXPECT_EQ(change.appended, 1u);
    EXPECT_EQ(feed.shown(), (Ids{0x000, 0x705, 0x605, 0x085, 0x185}));
}

TEST(BusRows, FilteredViewLosesItsFrontRowsOnlyWhenTheyLeaveTheRing) {
    Feed feed(3);
    RowFilter node5;
    node5.node = 5;
    // The filter is set while the store is empty, so it acts on rows as they are published.
    feed.store.set_filter(node5);
    feed.add(frame(0x705, "05"));
    feed.add(frame(0x701, "05"));
    feed.store.publish();
    feed.add(frame(0x702, "05"));  // pushes nothing out yet
    EXPECT_EQ(feed.store.publish().removed_front, 0u);
    feed.add(frame(0x703, "05"));  // pushes the node 5 row out
    // The ring held 0x705, 0x701 and 0x702, and the fourth frame evicts 0x705. That was the only
    // shown row, and 0x703 does not match, so the view loses one row and gains none although the
    // ring is full.
    const monitor::ViewChange change = feed.store.publish();
    EXPECT_EQ(change.removed_front, 1u);
    EXPECT_EQ(change.appended, 0u);
    EXPECT_EQ(feed.store.shown_count(), 0u);
}

TEST(BusRows, PauseKeepsTheShownRowsAndCountsWhatWasNotAdded) {
    Feed feed(4);
    feed.add(frame(0x701, "00"));
    feed.store.publish();
    feed.store.set_paused(true);
    // A hundred frames would flush a ring of 4 many times over. The shown row survives because
    // paused frames are counted but not stored.
    for (int i = 0; i < 100; ++i) feed.add(frame(0x181, "00"));
    EXPECT_EQ(feed.store.publish().appended, 0u);
    EXPECT_EQ(feed.shown(), (Ids{0x701}));
    EXPECT_EQ(feed.store.frames_while_paused(), 100u);
    EXPECT_EQ(feed.store.frames_total(), 101u);

    // Resuming does not bring back what arrived during the pause: only the frame added afterwards
    // joins 0x701.
    feed.store.set_paused(false);
    feed.add(frame(0x702, "00"));
    feed.store.publish();
    EXPECT_EQ(feed.shown(), (Ids{0x701, 0x702}));
}

TEST(BusRows, ClearEmptiesTheViewAndWhatWaits) {
    Feed feed(4);
    feed.add(frame(0x701, "00"));
    feed.store.publish();
    feed.add(frame(0x702, "00"));
    // One row is published and one is waiting at this point, so clear() has to empty both places.
    // Otherwise 0x702 would turn up at the next publish().
    feed.store.clear();
    EXPECT_EQ(feed.store.shown_count(), 0u);
    // The kept rows are checked separately because an empty view can also come from a filter that
    // matches nothing.
    EXPECT_EQ(feed.store.kept_count(), 0u);
    EXPECT_EQ(feed.store.publish().appended, 0u);
    feed.add(frame(0x703, "00"));
    feed.store.publish();
    EXPECT_EQ(feed.shown(), (Ids{0x703}));
}

}  // namespace
