// The SDO exchange slot: answers, the 31-tick time-out, the 21-tick collect window,
// late answers, and what happens when accesses and ticks come in from inside a wait.
#include <gtest/gtest.h>

#include "canopen/nmt.h"
#include "canopen/object_access.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "canopen/sdo_transfer.h"
#include "canopen/tx_queue.h"
#include "tests/canopen/canopen_test.h"

namespace tesk_test {
namespace {

const char *const upload_2000_1 = "40 00 20 01 00 00 00 00";
const char *const timeout_abort_2000_1 = "80 00 20 01 00 00 04 05";

sdo_exchange upload_exchange(uint16_t index, uint8_t subindex) {
    sdo_exchange exchange{};
    exchange.answer_cs = SDO_SCS_INITIATE_UPLOAD;
    exchange.msg.cs = SDO_CCS_INITIATE_UPLOAD;
    exchange.msg.index = index;
    exchange.msg.subindex = subindex;
    return exchange;
}

can_frame answer_frame(const char *bytes) {
    can_frame frame = make_frame(0x585, {});
    const bytes8 b = hex8(bytes);
    std::copy(b.begin(), b.end(), frame.data);
    frame.length = 8;
    return frame;
}

class SdoSlot : public CanopenTest {
protected:
    void SetUp() override {
        CanopenTest::SetUp();
        derive_sdo_cob_ids();
    }
    void expect_slot_free() {
        EXPECT_EQ(sdo_slot_guard, -1);
        EXPECT_EQ(sdo_slot_busy, 0);
        EXPECT_EQ(sdo_slot_state, 0);
        EXPECT_EQ(sdo_abort_code, 0u);
        EXPECT_EQ(sdo_ticks_left, 31);
    }
};

// One exchange against a server that answers on the next tick.
struct AnswerCase {
    std::string name;
    std::string answer;
    int16_t status;
    uint32_t abort_code;
    std::string client_abort;  // the abort the client sends back, or none
};
void PrintTo(const AnswerCase &c, std::ostream *out) { *out << c.name; }

class SdoSlotAnswer : public SdoSlot, public testing::WithParamInterface<AnswerCase> {};

TEST_P(SdoSlotAnswer, EndsTheExchange) {
    const AnswerCase &c = GetParam();
    std::vector<SdoStep> steps = {{upload_2000_1, c.answer}};
    if (!c.client_abort.empty()) steps.push_back({c.client_abort, silence});
    SdoScript script(test_node, steps);

    sdo_exchange exchange = upload_exchange(0x2000, 1);
    sdo_run_exchange(&exchange);

    EXPECT_EQ(exchange.status, c.status);
    EXPECT_EQ(exchange.abort_code, c.abort_code);
    EXPECT_EQ(clock.now(), 1u);  // collected on the first tick after the answer
    if (c.status == SDO_OK) {  // the request was replaced by the decoded answer
        EXPECT_EQ(exchange.msg.cs, SDO_SCS_INITIATE_UPLOAD);
        EXPECT_EQ(exchange.msg.e, 1);
        EXPECT_EQ(exchange.msg.sc, 1);
        EXPECT_EQ(hex_text(exchange.msg.data, 4), c.answer.substr(12));
    }
    expect_slot_free();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SdoSlotAnswer,
    testing::Values(
        AnswerCase{"AwaitedSpecifier", "43 00 20 01 11 22 33 44", SDO_OK, 0, ""},
        // Abort codes are taken whatever object the abort names.
        AnswerCase{"ServerAbort", "80 34 12 07 11 00 09 06", SDO_SERVER_ABORT, 0x06090011u, ""},
        AnswerCase{"InitiateDownloadResponse", "60 00 20 01 00 00 00 00", SDO_BAD_COMMAND, 0,
                   "80 00 20 01 01 00 04 05"},
        AnswerCase{"UploadSegmentResponse", "00 00 20 01 00 00 00 00", SDO_BAD_COMMAND, 0,
                   "80 00 20 01 01 00 04 05"},
        AnswerCase{"UnknownSpecifier", "E0 00 20 01 00 00 00 00", SDO_BAD_COMMAND, 0,
                   "80 00 20 01 01 00 04 05"}),
    case_name<AnswerCase>);

TEST_F(SdoSlot, SilentServerGetsTheTimeoutAbortOnThe31stTick) {
    SdoScript script(test_node, {{upload_2000_1, silence}, {timeout_abort_2000_1, silence}});
    sdo_exchange exchange = upload_exchange(0x2000, 1);
    sdo_run_exchange(&exchange);

    EXPECT_EQ(exchange.status, SDO_TIMEOUT);
    ASSERT_EQ(script.requests_seen(), 2u);
    EXPECT_EQ(script.request_tick(1) - script.request_tick(0), 31u);
    EXPECT_EQ(clock.now(), 31u);  // collected on the tick of the time-out
    expect_slot_free();
}

// A finished exchange waits 21 ticks to be collected; a poll after that finds it dropped.
struct CollectCase {
    std::string name;
    std::string answer;  // delivered right after the start, or silence: the time-out
    int ticks;           // ticks after the exchange finished, before the poll
    int16_t status;
};
void PrintTo(const CollectCase &c, std::ostream *out) { *out << c.name; }

class SdoSlotCollect : public SdoSlot, public testing::WithParamInterface<CollectCase> {};

TEST_P(SdoSlotCollect, WithinTheWindow) {
    const CollectCase &c = GetParam();
    sdo_exchange exchange = upload_exchange(0x2000, 1);
    sdo_slot_start(&exchange);
    ASSERT_EQ(exchange.status, SDO_IN_PROGRESS);
    if (c.answer.empty()) {
        clock.tick(30);
        EXPECT_EQ(sdo_slot_state, SDO_IN_PROGRESS);
        clock.tick(1);
        EXPECT_EQ(sdo_slot_state, SDO_TIMEOUT);
        EXPECT_EQ(sent_texts(0x605).back(), "605 " + std::string(timeout_abort_2000_1));
    } else {
        host.deliver({answer_frame(c.answer.c_str())});
    }
    EXPECT_EQ(sdo_ticks_left, 21);

    clock.tick(c.ticks);
    sdo_slot_poll(&exchange);
    EXPECT_EQ(exchange.status, c.status);
    expect_slot_free();
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SdoSlotCollect,
    testing::Values(CollectCase{"AnsweredCollectedAfter20", "43 00 20 01 11 22 33 44", 20, SDO_OK},
                    CollectCase{"AnsweredDroppedAfter21", "43 00 20 01 11 22 33 44", 21, SDO_RESULT_DROPPED},
                    CollectCase{"AbortCollectedAfter20", "80 00 20 01 11 00 09 06", 20, SDO_SERVER_ABORT},
                    CollectCase{"AbortDroppedAfter21", "80 00 20 01 11 00 09 06", 21, SDO_RESULT_DROPPED},
                    CollectCase{"TimeoutCollectedAfter20", silence, 20, SDO_TIMEOUT},
                    CollectCase{"TimeoutDroppedAfter21", silence, 21, SDO_RESULT_DROPPED}),
    case_name<CollectCase>);

TEST_F(SdoSlot, LateAnswersAreIgnored) {
    sdo_exchange exchange = upload_exchange(0x2000, 1);
    sdo_slot_start(&exchange);
    clock.tick(31);
    ASSERT_EQ(sdo_slot_state, SDO_TIMEOUT);

    // While the time-out waits to be collected, answers do not replace it.
    host.deliver({answer_frame("43 00 20 01 11 22 33 44"), answer_frame("80 00 20 01 11 00 09 06")});
    EXPECT_EQ(sdo_ticks_left, 21);
    sdo_slot_poll(&exchange);
    EXPECT_EQ(exchange.status, SDO_TIMEOUT);
    EXPECT_EQ(exchange.abort_code, 0u);
    EXPECT_EQ(exchange.msg.index, 0x2000);

    // With the slot free, they change nothing either.
    host.deliver({answer_frame("43 00 20 01 11 22 33 44")});
    expect_slot_free();
}

TEST_F(SdoSlot, AnswerHandledDuringTheSendIsMatched) {
    // The host hands the answer over from within lx_send_frame, before the request's
    // tx_enqueue has returned.
    bool answered = false;
    host.on_send = [&](const can_frame &frame) {
        if (answered || frame.identifier != 0x605) return;
        answered = true;
        host.deliver({answer_frame("43 00 20 01 11 22 33 44")});
    };
    sdo_exchange exchange = upload_exchange(0x2000, 1);
    sdo_run_exchange(&exchange);
    EXPECT_TRUE(answered);
    EXPECT_EQ(exchange.status, SDO_OK);
    EXPECT_EQ(hex_text(exchange.msg.data, 4), "11 22 33 44");
    EXPECT_EQ(clock.now(), 1u);
}

TEST_F(SdoSlot, StartFailsWhileTheSlotIsTaken) {
    sdo_exchange first = upload_exchange(0x2000, 1);
    sdo_slot_start(&first);
    const size_t sent = host.sent.size();
    sdo_exchange second = upload_exchange(0x2001, 2);
    sdo_slot_start(&second);
    EXPECT_EQ(second.status, SDO_SLOT_BUSY);
    EXPECT_EQ(host.sent.size(), sent);
    EXPECT_EQ(sdo_slot_guard, 0);
    EXPECT_EQ(sdo_slot.msg.index, 0x2000);  // the first exchange keeps the slot
}

TEST_F(SdoSlot, RequestThatCannotBeSentFreesTheSlot) {
    sdo_rx_cob_id |= (int32_t)COB_ID_INVALID;
    sdo_exchange exchange = upload_exchange(0x2000, 1);
    sdo_run_exchange(&exchange);
    EXPECT_EQ(exchange.status, SDO_NOT_QUEUED);
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(clock.now(), 0u);
    expect_slot_free();
}

// A tick that comes while an engine entry point runs is owed, and replayed as soon as
// the entry point leaves.
TEST_F(SdoSlot, TickDuringTheSendIsDeferredAndReplayed) {
    int16_t deferred_inside = -1;
    int32_t ticks_left_inside = -1;
    host.on_send = [&](const can_frame &) {
        if (deferred_inside != -1) return;
        clock.tick(3);
        deferred_inside = sdo_deferred_ticks;
        ticks_left_inside = sdo_ticks_left;
    };
    sdo_exchange exchange = upload_exchange(0x2000, 1);
    sdo_slot_start(&exchange);

    EXPECT_EQ(deferred_inside, 3);
    EXPECT_EQ(ticks_left_inside, 31);
    EXPECT_EQ(sdo_deferred_ticks, 0);
    EXPECT_EQ(sdo_ticks_left, 28);
    EXPECT_EQ(sdo_engine_guard, -1);
}

TEST_F(SdoSlot, TickDuringTheBadCommandAbortIsReplayedInTheCollectWindow) {
    sdo_exchange exchange = upload_exchange(0x2000, 1);
    sdo_slot_start(&exchange);
    int16_t deferred_inside = -1;
    host.on_send = [&](const can_frame &frame) {
        if (deferred_inside != -1) return;
        EXPECT_EQ(frame_text(frame), "605 80 00 20 01 01 00 04 05");
        clock.tick(2);
        deferred_inside = sdo_deferred_ticks;
    };
    // The wrong answer makes the slot send its abort; two ticks come meanwhile.
    host.deliver({answer_frame("60 00 20 01 00 00 00 00")});
    EXPECT_EQ(deferred_inside, 2);
    EXPECT_EQ(sdo_slot_state, SDO_BAD_COMMAND);
    EXPECT_EQ(sdo_deferred_ticks, 0);
    EXPECT_EQ(sdo_ticks_left, 19);  // the collect window of 21, less the two owed ticks
}

// Accesses started from inside the wait of another one find the slot taken.
struct ReentryCase {
    std::string name;
    bool from_send;  // from inside lx_send_frame of the first request, else from a tick
};
void PrintTo(const ReentryCase &c, std::ostream *out) { *out << c.name; }

class SdoSlotReentry : public SdoSlot, public testing::WithParamInterface<ReentryCase> {};

TEST_P(SdoSlotReentry, SecondAccessGivesSlotBusyAndSendsNothing) {
    int16_t nested = 1;
    size_t sent_before = 0, sent_after = 0;
    auto second_access = [&] {
        uint32_t value = 0;
        sent_before = host.sent.size();
        nested = read_object(0x2001, 2, &value, 4);
        sent_after = host.sent.size();
    };
    SdoScript script(test_node, {{upload_2000_1, "43 00 20 01 11 22 33 44", 3}});
    if (GetParam().from_send) {
        auto scripted = host.on_send;
        host.on_send = [&, scripted](const can_frame &frame) {
            scripted(frame);
            if (sent_before == 0) second_access();
        };
    } else {
        clock.on_tick = [&](uint32_t tick) {
            if (tick == 2) second_access();
        };
    }

    uint32_t value = 0;
    const int16_t first = read_object(0x2000, 1, &value, 4);

    EXPECT_EQ(nested, SDO_SLOT_BUSY);
    EXPECT_EQ(sent_after, sent_before);
    EXPECT_EQ(first, SDO_OK);
    EXPECT_EQ(value, 0x44332211u);
    EXPECT_EQ(device_state.last_result, SDO_OK);
    // The failure of the nested access is the one recorded.
    EXPECT_EQ(device_state.last_sdo_error.result, SDO_SLOT_BUSY);
    EXPECT_EQ(device_state.last_sdo_error.index, 0x2001);
    EXPECT_EQ(device_state.last_sdo_error.subindex, 2);
}

INSTANTIATE_TEST_SUITE_P(Entries, SdoSlotReentry,
                         testing::Values(ReentryCase{"FromTheSend", true}, ReentryCase{"FromATick", false}),
                         case_name<ReentryCase>);

TEST_F(SdoSlot, AccessInsideAnotherWaitRunsOutOfRounds) {
    // A wait spins further out, so the access's own waits return at once: its rounds
    // pass without the main loop. The slot stays taken: the time-out step counts from
    // tick 1 itself (the request went out before that tick's step), times the exchange
    // out on tick 31 and drops it 21 ticks later.
    SdoScript script(test_node, {{upload_2000_1, silence}, {timeout_abort_2000_1, silence}});
    int16_t result = 1;
    uint32_t ticks_inside = 99;
    clock.on_tick = [&](uint32_t tick) {
        if (tick != 1) return;
        uint32_t value = 0;
        result = read_object(0x2000, 1, &value, 4);
        ticks_inside = clock.now() - tick;
    };
    wait_for_ticks(60);

    EXPECT_EQ(result, SDO_ROUNDS_EXHAUSTED);
    EXPECT_EQ(ticks_inside, 0u);
    ASSERT_EQ(script.requests_seen(), 2u);
    EXPECT_EQ(script.request_tick(0), 1u);
    EXPECT_EQ(script.request_tick(1), 31u);
    expect_slot_free();
}

TEST_F(SdoSlot, AnswerCollectedTooLateThroughObjectAccess) {
    // A handler keeps the main loop for 21 ticks right after the answer arrived.
    SdoScript script(test_node, {{upload_2000_1, "43 00 20 01 11 22 33 44"}});
    bool stalled = false;
    clock.on_tick = [&](uint32_t) {
        if (stalled || sdo_slot_state != SDO_OK || sdo_slot_guard == -1) return;
        stalled = true;
        clock.tick(21);
    };
    uint32_t value = 0;
    EXPECT_EQ(read_object(0x2000, 1, &value, 4), SDO_RESULT_DROPPED);
    EXPECT_TRUE(stalled);
    EXPECT_EQ(value, 0u);
}

TEST_F(SdoSlot, FullTransmitQueueThroughObjectAccess) {
    // From inside the host's send of an NMT frame the queue is held: six more frames
    // fill it, and the SDO request finds no slot.
    int16_t result = 1;
    bool filled = false;
    host.on_send = [&](const can_frame &) {
        if (filled) return;
        filled = true;
        for (int i = 0; i < 6; ++i) nmt_send(NMT_START_REMOTE_NODE);
        uint32_t value = 0;
        result = read_object(0x2000, 1, &value, 4);
    };
    nmt_send(NMT_ENTER_PRE_OPERATIONAL);
    EXPECT_EQ(result, SDO_NOT_QUEUED);
    EXPECT_TRUE(host.sent_with_id(0x605).empty());
    expect_slot_free();
}

TEST_F(SdoSlot, LateAnswerIsTakenByTheNextExchange) {
    // The answer to 0x2000 comes after its time-out, while 0x2001 waits: matched by its
    // command specifier alone, it fails the index check of the second read.
    SdoScript script(test_node, {{upload_2000_1, "43 00 20 01 11 22 33 44", 40},
                                 {timeout_abort_2000_1, silence},
                                 {"40 01 20 02 00 00 00 00", silence}});
    uint32_t value = 0;
    EXPECT_EQ(read_object(0x2000, 1, &value, 4), SDO_TIMEOUT);
    EXPECT_EQ(read_object(0x2001, 2, &value, 4), SDO_WRONG_OBJECT);
    EXPECT_EQ(clock.now(), 40u);
    EXPECT_EQ(value, 0u);
}

}  // namespace
}  // namespace tesk_test
