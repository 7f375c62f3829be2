// lxpg_release while an operation waits in the main loop: the timer is gone, so no tick
// will ever count a wait down. Every kind of wait (a transmit attempt, an SDO exchange,
// the boot-up rounds of an NMT reset) must end at once, the operation must unwind with
// its failure, and no wait may spin the main loop afterwards.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdint>

#include "base/tick.h"
#include "base/waits.h"
#include "canopen/nmt.h"
#include "canopen/object_access.h"
#include "canopen/sdo_slot.h"
#include "canopen/tx_queue.h"
#include "model/device_state.h"
#include "panel/build.h"
#include "plugin/host_api.h"
#include "tests/fixtures/fake_host.h"
#include "tests/fixtures/virtual_clock.h"

using tesk_test::FakeHost;
using tesk_test::VirtualClock;

namespace {

// Counts the main-loop iterations that run from its start: a source of high priority
// that is ready on every iteration. A wait that spins without a timer would never end,
// so past `limit` iterations the counter ends it (wait_ticks = 0) on each further
// iteration: the test then fails on the count instead of hanging.
class IterationCounter {
public:
    static constexpr uint32_t limit = 1000;

    void start() {
        GSource *source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_HIGH);
        g_source_set_callback(source, &IterationCounter::on_iteration, this, nullptr);
        id_ = g_source_attach(source, nullptr);
        g_source_unref(source);
    }
    ~IterationCounter() {
        if (id_ != 0) g_source_remove(id_);
    }
    uint32_t count() const { return count_; }

private:
    static gboolean on_iteration(gpointer self) {
        auto *counter = static_cast<IterationCounter *>(self);
        if (++counter->count_ > limit) wait_ticks = 0;
        return TRUE;
    }
    uint32_t count_ = 0;
    guint id_ = 0;
};

class ReleaseDuringAWait : public ::testing::Test {
protected:
    void SetUp() override {
        tesk_test::start_plugin_with_virtual_clock();
        device_state.node_id = 1;  // a node that answers nothing: every exchange waits
    }
    void TearDown() override { clock.on_tick = nullptr; }

    // lxpg_release at the start of the given tick, as a host does from its main loop;
    // from then on the counter counts the main-loop iterations.
    void release_on_tick(uint32_t tick) {
        clock.on_tick = [this, tick](uint32_t now) {
            if (now != tick || released_at != 0) return;
            release_result = lxpg_release();
            released_at = now;
            frames_before_release = host.sent.size();
            counter.start();
        };
    }
    // After the operation returned: it returned on the tick of the release, nothing
    // turned the main loop since, a further wait returns at once and sends nothing.
    void expect_unwound(uint32_t tick) {
        EXPECT_EQ(release_result, 1) << "the timer was removed";
        EXPECT_EQ(released_at, tick);
        EXPECT_EQ(clock.now(), tick) << "no tick after the release";
        EXPECT_EQ(counter.count(), 0u) << "main-loop iterations after the release";
        wait_for_ticks(1);
        wait_us(1000000);
        EXPECT_EQ(counter.count(), 0u) << "a wait after the release spins";
        EXPECT_EQ(wait_guard, -1);
        EXPECT_EQ(host.sent.size(), frames_before_release) << "no frame handed to the host after the release";
    }

    FakeHost &host = FakeHost::instance();
    VirtualClock &clock = VirtualClock::instance();
    IterationCounter counter;
    int release_result = -1;
    uint32_t released_at = 0;
    size_t frames_before_release = 0;
};

TEST_F(ReleaseDuringAWait, TransmitAttemptsEndAndTheFrameFails) {
    for (int i = 1; i < TX_SLOTS; ++i) {  // every slot of the range taken: the enqueue waits
        tx_queue[i].guard = 0;
        tx_queue[i].state = TX_SLOT_FILLING;
    }
    release_on_tick(3);
    can_frame frame = tesk_test::make_frame(0x601, {0x40, 0x00, 0x10, 0x00});
    EXPECT_EQ(tx_enqueue(&frame), -50);
    EXPECT_EQ(device_state.tx_status, -50);
    expect_unwound(3);

    // A frame with a free slot is not handed over either.
    device_state.tx_status = 0;
    tx_queue[1].guard = -1;
    tx_queue[1].state = TX_SLOT_FREE;
    EXPECT_EQ(tx_enqueue(&frame), -50);
    EXPECT_EQ(device_state.tx_status, -50);
    EXPECT_TRUE(host.sent.empty());
}

TEST_F(ReleaseDuringAWait, SdoExchangeEndsWithItsFailure) {
    release_on_tick(5);
    uint32_t value = 0xA5A5A5A5;
    EXPECT_EQ(read_object(0x1018, 1, &value, sizeof value), -13) << "rounds ended without an answer";
    EXPECT_EQ(value, 0xA5A5A5A5u);
    EXPECT_EQ(device_state.last_result, -13);
    EXPECT_EQ(device_state.last_sdo_error.index, 0x1018);
    EXPECT_EQ(device_state.last_sdo_error.result, -13);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(tesk_test::frame_text(host.sent[0].frame), "601 40 18 10 01 00 00 00 00");
    expect_unwound(5);

    // The next access of the unwinding operation fails at once and sends nothing.
    EXPECT_EQ(read_object(0x1018, 2, &value, sizeof value), -10);
    EXPECT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(counter.count(), 0u);
}

TEST_F(ReleaseDuringAWait, NmtResetStopsWaitingForTheBootUp) {
    release_on_tick(20);  // in the fourth round of six ticks
    nmt_reset_and_wait(NMT_RESET_NODE);
    EXPECT_EQ(device_state.nmt_state, 254) << "no boot-up seen";
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(tesk_test::frame_text(host.sent[0].frame), "000 81 01");
    expect_unwound(20);
}

TEST_F(ReleaseDuringAWait, CommandThatDoesNotLockTheHostReturns) {
    // "Enable TPDO" writes 0x6423 without asking the host to hold off the release.
    release_on_tick(10);
    gtk_button_clicked(GTK_BUTTON(tpdo_button));
    EXPECT_EQ(device_state.last_result, -13);
    EXPECT_EQ(device_state.last_sdo_error.index, 0x6423);
    EXPECT_EQ(host.loadrelease_disable_calls, 0);
    expect_unwound(10);
}

}  // namespace
