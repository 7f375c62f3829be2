// Send by hand: removing an entry of the list ahead of a running periodic entry. The
// timers name their entry by its place, so the running one is started again at its new
// place: it keeps running with its own period, and nothing else is sent.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <vector>

#include "platform/lorvex/workbench/transmit_view.h"

namespace {

struct Sent {
    uint32_t identifier;
    int64_t time_us;
};

TEST(TransmitView, RemovingAnEntryAheadOfARunningOneKeepsItRunningWithItsOwnPeriod) {
    std::vector<Sent> sent;
    lorvex::TransmitView view(
        [&](const can_frame &f, std::string *) {
            sent.push_back({f.identifier, g_get_monotonic_time()});
            return true;
        },
        nullptr, nullptr);
    ASSERT_TRUE(view.add("111#01", 500));
    ASSERT_TRUE(view.add("222#02", 20));
    ASSERT_TRUE(view.add("333#03", 10));  // stays stopped
    ASSERT_TRUE(view.start(0));
    ASSERT_TRUE(view.start(1));

    view.remove(0);
    sent.clear();
    ASSERT_EQ(view.entries().size(), 2u);
    EXPECT_EQ(view.entries()[0].frame.identifier, 0x222u);
    EXPECT_TRUE(view.entries()[0].running);
    EXPECT_EQ(view.entries()[0].period_ms, 20u);
    EXPECT_FALSE(view.entries()[1].running);

    const int64_t deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
    while (sent.size() < 10 && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    ASSERT_GE(sent.size(), 10u) << "the entry that moved up no longer runs";
    for (const Sent &s : sent) EXPECT_EQ(s.identifier, 0x222u) << "only the running entry is sent";
    // Nine intervals of its own period: not the 10 ms of the entry now after it, nor
    // the 500 ms of the removed one.
    const double mean_ms = double(sent[9].time_us - sent[0].time_us) / 9 / 1000;
    EXPECT_GE(mean_ms, 18.0);
    EXPECT_LT(mean_ms, 250.0);
    EXPECT_EQ(view.entries()[1].sent, 0u);
    view.stop(0);
}

}  // namespace
