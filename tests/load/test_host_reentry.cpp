// Hosts that make the plug-in's life hard: a host that refuses frames, a transmit queue
// filled from inside lx_send_frame, and hosts that call back into the plug-in from
// inside lx_send_frame (answers delivered there, frames whose handling sends a frame, a
// tick fired there). After each operation the plug-in must be consistent again:
// guards free, the SDO slot and every queue slot free, and each frame sent exactly as
// often as the rules say.
#include <ostream>
#include <string>
#include <vector>

#include "canopen/tx_queue.h"
#include "tests/load/load_support.h"
#include "tests/panel/panel_test_support.h"

namespace {

using tesk_test::SentFrame;

class HostReentry : public panel_test::PanelTest {
protected:
    void TearDown() override { host.on_send = nullptr; }

    void click(GtkWidget *button) { gtk_button_clicked(GTK_BUTTON(button)); }
    std::vector<std::string> script() const { return tesk_test::traffic_script(host.sent, 1); }
};

// A host that refuses everything: each frame is offered once and dropped; the identity
// read times out, its time-out abort is refused too, and the bring-up gives up cleanly.
// Once the host takes frames again, the next bring-up works.
TEST_F(HostReentry, RefusingHostEndsTheBringUpCleanlyAndTheNextOneWorks) {
    host.refuse_all = true;
    click(bringup_button);

    EXPECT_EQ(script(), (std::vector<std::string>{"nmt 80 01", "read 1000/00", "abort 1000/00 05040000"}));
    for (const SentFrame &s : host.sent) EXPECT_FALSE(s.accepted);
    EXPECT_EQ(device_state.device_verified, 0);
    EXPECT_EQ(device_state.last_sdo_error.result, SDO_TIMEOUT);
    EXPECT_EQ(host.loadrelease_enable_calls, 1);
    load_test::expect_plugin_idle();
    refresh();
    EXPECT_EQ(panel_test::status_text(2), "Unable to send CAN data into the network");

    host.refuse_all = false;
    host.sent.clear();
    click(bringup_button);
    EXPECT_EQ(device_state.device_verified, 1) << panel_test::status_text(2);
    EXPECT_TRUE(node.client_aborts.empty());
    load_test::expect_plugin_idle();
}

// One refused request in the middle of a read-out: that read times out and ends the
// read-out where the rules end it; nothing is sent twice, and the next read-out works.
TEST_F(HostReentry, OneRefusedRequestFailsOneReadAndNothingIsRetried) {
    bring_up();
    int requests = 0;
    host.on_send = [&, answer = host.on_send](const can_frame &frame) {
        if (frame.identifier == 0x601 && ++requests == 6) host.refuse_next = 1;  // the 7th request
        answer(frame);
    };
    click(read_all_button);

    const std::vector<std::string> sent = script();
    ASSERT_GE(sent.size(), 8u);
    EXPECT_EQ(sent[6], "read 214F/00");
    EXPECT_EQ(sent[7], "abort 214F/00 05040000");
    EXPECT_EQ(sent.size(), 8u) << "a failed 0x214F read ends the read-out";
    load_test::expect_plugin_idle();
    refresh();
    EXPECT_EQ(panel_test::status_text(2), "Index 0x214F   subind 0x00   SDO transaction timeout");

    host.on_send = nullptr;
    node.attach();
    host.sent.clear();
    node.client_aborts.clear();
    click(clear_errors_button);
    click(read_all_button);
    EXPECT_EQ(load_test::sdo_exchanges(host.sent), 42);
    EXPECT_TRUE(node.client_aborts.empty());
    load_test::expect_plugin_idle();
}

// Frames queued while the host is inside lx_send_frame (the request being sent holds
// slot 1): slots 2 to 7 take six of them, the rest fail at once with -50. The six leave
// right after the request, in slot order, each once; the read-out goes on unharmed.
TEST_F(HostReentry, QueueFilledFromInsideTheSendLeavesInSlotOrderAndDropsTheRest) {
    bring_up();
    std::vector<int16_t> results;
    bool filled = false;
    host.on_send = [&, answer = host.on_send](const can_frame &frame) {
        if (!filled && frame.identifier == 0x601) {
            filled = true;
            const uint32_t ticks_before = clock.ticks_in_waits();
            for (uint8_t k = 0; k < 8; ++k) {
                const can_frame rpdo = tesk_test::make_frame(0x201, {k});
                results.push_back(tx_enqueue(&rpdo));
            }
            EXPECT_EQ(clock.ticks_in_waits(), ticks_before) << "a full held queue must not wait";
        }
        answer(frame);
    };
    click(read_all_button);

    EXPECT_EQ(results, (std::vector<int16_t>{0, 0, 0, 0, 0, 0, TX_FAILED, TX_FAILED}));
    const std::vector<std::string> sent = script();
    ASSERT_GE(sent.size(), 8u);
    EXPECT_EQ(sent[0], "read 2405/01");
    for (int k = 0; k < 6; ++k) EXPECT_EQ(sent[1 + k], "rpdo1 0" + std::to_string(k));
    EXPECT_EQ(sent[7], "read 2405/02");
    int rpdos = 0;
    for (const std::string &s : sent) rpdos += s.rfind("rpdo1", 0) == 0;
    EXPECT_EQ(rpdos, 6);
    EXPECT_EQ(load_test::sdo_exchanges(host.sent), 42);
    EXPECT_TRUE(node.client_aborts.empty());
    EXPECT_EQ(device_state.last_sdo_error.result, 0);
    load_test::expect_plugin_idle();
    refresh();
    EXPECT_EQ(panel_test::status_text(2), "Unable to send CAN data into the network");
}

// A host that calls back into the plug-in from inside lx_send_frame, for every request.
struct ReentryCase {
    const char *name;
    bool answer_inside_send;  // the node's answer is delivered inside lx_send_frame
    bool tick_inside_send;    // and the 20 ms timer fires there too
};

void PrintTo(const ReentryCase &c, std::ostream *os) { *os << c.name; }

class ReentrantHost : public HostReentry, public testing::WithParamInterface<ReentryCase> {};

TEST_P(ReentrantHost, BringUpSucceedsWithEveryAnswerTakenOnce) {
    const ReentryCase &c = GetParam();
    if (c.answer_inside_send) node.answer_delay_ticks = 0;
    int ticks_inside = 0;
    host.on_send = [&, answer = host.on_send](const can_frame &frame) {
        answer(frame);
        if (c.tick_inside_send && frame.identifier == 0x601) {
            clock.tick(1);
            ++ticks_inside;
        }
    };

    const uint32_t start = clock.now();
    click(bringup_button);
    const uint32_t ticks = clock.now() - start;

    ASSERT_EQ(device_state.device_verified, 1) << panel_test::status_text(2);
    EXPECT_TRUE(node.client_aborts.empty());
    EXPECT_EQ(device_state.last_sdo_error.result, 0);
    const int exchanges = load_test::sdo_exchanges(host.sent);
    EXPECT_EQ(exchanges, 50);
    EXPECT_EQ(node.nmt_commands, (std::vector<uint8_t>{0x80, 0x01}));
    // Each exchange still completes on the tick after its answer at the earliest.
    EXPECT_EQ(ticks, 11u + (uint32_t)exchanges + (uint32_t)ticks_inside);
    load_test::expect_plugin_idle();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReentrantHost,
                         testing::Values(ReentryCase{"answers_inside_send", true, false},
                                         ReentryCase{"answers_and_a_tick_inside_send", true, true},
                                         ReentryCase{"tick_inside_send", false, true}),
                         [](const testing::TestParamInfo<ReentryCase> &info) { return std::string(info.param.name); });

// Inside lx_send_frame of a request the host delivers a frame on the answer identifier
// with a command specifier the exchange does not wait for. Its handling sends an abort
// while the queue is held: the abort leaves once, right after the request, in the same
// flush; the node's real answer, a tick later, finds the exchange over and is ignored.
TEST_F(HostReentry, WrongAnswerInsideTheSendAbortsOnceRightAfterTheRequest) {
    bring_up();
    bool done = false;
    host.on_send = [&, answer = host.on_send](const can_frame &frame) {
        answer(frame);
        if (!done && frame.identifier == 0x601 && (frame.data[0] >> 5) == 2) {
            done = true;
            host.deliver({tesk_test::make_frame(0x581, {0x60, 0x05, 0x24, 0x01, 0, 0, 0, 0})});
        }
    };
    click(read_all_button);

    const std::vector<std::string> sent = script();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0], "read 2405/01");
    EXPECT_EQ(sent[1], "abort 2405/01 05040001");
    EXPECT_EQ(sent[2], "read 2405/02") << "the read-out goes on with the next object";
    EXPECT_EQ(host.sent[1].tick, host.sent[0].tick) << "the abort leaves with the request's flush";
    int aborts = 0;
    for (const std::string &s : sent) aborts += s.rfind("abort", 0) == 0;
    EXPECT_EQ(aborts, 1);
    EXPECT_EQ(node.client_aborts, (std::vector<uint32_t>{0x05040001}));
    EXPECT_EQ(load_test::sdo_exchanges(host.sent), 42);
    load_test::expect_plugin_idle();
    refresh();
    EXPECT_EQ(panel_test::status_text(2), "Index 0x2405   subind 0x01   SDO transaction error: -14");
}

}  // namespace
