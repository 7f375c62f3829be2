// The bus view's window onto the shown rows, as arithmetic: where it lies when it is
// moved from a row, around a row or by half its size, kept within the rows at both ends
// of the history; and how it moves after a publish (following, reading further up
// while the ring lets its oldest rows go) and when it is reloaded rather than signalled.
// A window of 10 rows and a signal limit of 4 keep the tables short.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "platform/lorvex/workbench/history_window.h"

namespace lorvex {

// A window in a failure's message as {start, count}.
void PrintTo(const WindowSpan &w, std::ostream *os) { *os << "{" << w.start << ", " << w.count << "}"; }

}  // namespace lorvex

namespace {

using lorvex::WindowMove;
using lorvex::WindowSpan;

constexpr size_t kLimit = 10;
constexpr size_t kSignalLimit = 4;

WindowSpan span(size_t start, size_t count) {
    WindowSpan window;
    window.start = start;
    window.count = count;
    return window;
}

TEST(WindowSpan, StaysWithinTheRowsAtBothEnds) {
    struct Case {
        const char *what;
        WindowSpan window, expected;
    };
    const size_t total = 100;
    const Case cases[] = {
        {"from a row in the middle", WindowSpan::from(40, total, kLimit), span(40, 10)},
        {"from a row near the end: moved up to end at the last row", WindowSpan::from(95, total, kLimit),
         span(90, 10)},
        {"from past the end", WindowSpan::from(500, total, kLimit), span(90, 10)},
        {"a history shorter than a window", WindowSpan::from(5, 8, kLimit), span(0, 8)},
        {"no rows", WindowSpan::from(3, 0, kLimit), span(0, 0)},
        {"the newest rows", WindowSpan::newest(total, kLimit), span(90, 10)},
        {"the newest of a short history", WindowSpan::newest(7, kLimit), span(0, 7)},
        {"around a row: half a window above it", WindowSpan::around(50, total, kLimit), span(45, 10)},
        {"around a row near the top", WindowSpan::around(3, total, kLimit), span(0, 10)},
        {"around the row at half a window", WindowSpan::around(5, total, kLimit), span(0, 10)},
        {"around a row near the end", WindowSpan::around(98, total, kLimit), span(90, 10)},
        {"half up", span(40, 10).half_up(total, kLimit), span(35, 10)},
        {"half up near the top", span(3, 10).half_up(total, kLimit), span(0, 10)},
        {"half up at the top", span(0, 10).half_up(total, kLimit), span(0, 10)},
        {"half down", span(40, 10).half_down(total, kLimit), span(45, 10)},
        {"half down near the end", span(88, 10).half_down(total, kLimit), span(90, 10)},
    };
    for (const Case &c : cases) EXPECT_EQ(c.window, c.expected) << c.what;

    EXPECT_TRUE(span(90, 10).at_end(100));
    EXPECT_FALSE(span(89, 10).at_end(100));
    EXPECT_TRUE(span(0, 0).at_end(0));
    EXPECT_TRUE(span(40, 10).contains(40));
    EXPECT_TRUE(span(40, 10).contains(49));
    EXPECT_FALSE(span(40, 10).contains(50));
    EXPECT_FALSE(span(40, 10).contains(39));
    EXPECT_FALSE(span(0, 0).contains(0));
}

TEST(WindowSpan, AfterAPublishFollowsOrKeepsTheRowsInSightAndReloadsOnlyForLargeChanges) {
    struct Case {
        const char *what;
        WindowSpan window;
        size_t removed_front, total;
        bool follow;
        WindowSpan span;
        int64_t old_top, shift;
        bool reload;
    };
    const Case cases[] = {
        {"following a full ring: the same count, moved up in place", span(90, 10), 5, 100, true, span(90, 10), 85, 5,
         false},
        {"following as the history grows past a window", span(90, 10), 0, 103, true, span(93, 10), 90, 3, false},
        {"following a few new rows of a short history", span(0, 2), 0, 5, true, span(0, 5), 0, 0, false},
        {"following many new rows at once: reloaded", span(0, 2), 0, 8, true, span(0, 8), 0, 0, true},
        {"reading up: the same rows, the ring let older ones go", span(40, 10), 5, 100, false, span(35, 10), 35, 0,
         false},
        {"reading up as rows arrive and none leave", span(40, 10), 0, 103, false, span(40, 10), 40, 0, false},
        {"reading at the top: the old top row left the ring", span(2, 10), 5, 100, false, span(0, 10), -3, 3, false},
        {"every row of the old window left the ring: reloaded", span(0, 10), 10, 100, false, span(0, 10), -10, 10,
         true},
        {"all but one row of the old window left the ring", span(0, 10), 9, 100, false, span(0, 10), -9, 9, false},
        {"reading the last rows of a full ring: they stay, the window ends short of the newest", span(90, 10), 5,
         100, false, span(85, 10), 85, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const WindowMove move =
            WindowSpan::after_publish(c.window, c.removed_front, c.total, kLimit, c.follow, kSignalLimit);
        EXPECT_EQ(move.span, c.span);
        EXPECT_EQ(move.old_top, c.old_top);
        EXPECT_EQ(move.shift, c.shift);
        EXPECT_EQ(move.reload, c.reload);
    }
}

}  // namespace
