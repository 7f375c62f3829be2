// The SDO client against the simulated HV module: segmented uploads of the module's
// device name (0x1008, 26 bytes, four segments), with the module's wrong-toggle fault
// and its late answers, including an answer that comes after its transfer was aborted.
// The module sits on the fake host's bus: it sees each frame as the plug-in hands it
// to the host, its time runs 20 ms per virtual tick, and what it sends reaches the
// receive dispatch at the start of the next tick.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "canopen/object_access.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_transfer.h"
#include "sim/hv_module.h"
#include "tests/canopen/canopen_test.h"

namespace tesk_test {
namespace {

const std::string kDeviceName = "TESK HV64 simulated module";  // the module's 0x1008

class SdoAgainstModule : public CanopenTest {
protected:
    void SetUp() override {
        CanopenTest::SetUp();
        device_state.node_id = 1;
        module.power_on();
        module.advance(100);  // booted: pre-operational
        module.take_transmitted();
        host.on_send = [this](const can_frame &frame) {
            on_request(frame);
            module.receive(frame);
        };
        clock.on_tick = [this](uint32_t) {
            module.advance(20);
            std::vector<can_frame> frames = module.take_transmitted();
            for (const can_frame &frame : frames) answers.push_back({clock.now(), frame_text(frame)});
            if (!frames.empty()) host.deliver(frames);
        };
    }

    // Called with each frame the plug-in sends, before the module sees it.
    std::function<void(const can_frame &)> on_request = [](const can_frame &) {};

    // Uploads 0x1008 into a buffer of `capacity` bytes (filled with '#').
    sdo_request read_device_name(std::string *text, uint32_t capacity = 32) {
        buffer.assign(capacity, '#');
        derive_sdo_cob_ids();
        sdo_request request{};
        request.transfer = SDO_TRANSFER_UPLOAD;
        request.index = 0x1008;
        request.subindex = 0;
        request.data = buffer.data();
        request.length = capacity;
        sdo_transfer(&request);
        *text = std::string(buffer.begin(), buffer.end());
        return request;
    }

    struct Answer {
        uint32_t tick;
        std::string frame;
    };
    sim::HvModule module;
    std::vector<uint8_t> buffer;
    std::vector<Answer> answers;  // what the module sent, with the tick it arrived on
};

const char kInitiate[] = "601 40 08 10 00 00 00 00 00";  // initiate upload 0x1008 sub 0
const char kSegment0[] = "601 60 00 00 00 00 00 00 00";  // upload segment, toggle 0
const char kSegment1[] = "601 70 00 00 00 00 00 00 00";  // upload segment, toggle 1

// Reads into buffers of several sizes: the announced 26 bytes come in four segments of
// 7, 7, 7 and 5 bytes, one exchange per tick; a buffer too small is refused at once.
struct CapacityCase {
    std::string name;
    uint32_t capacity;
    int16_t result;
    uint32_t length;
    std::string text;  // the buffer afterwards
    std::vector<std::string> requests;
    uint32_t ticks;
};
void PrintTo(const CapacityCase &c, std::ostream *out) { *out << c.name; }

class DeviceNameRead : public SdoAgainstModule, public testing::WithParamInterface<CapacityCase> {};

TEST_P(DeviceNameRead, FollowsTheSegments) {
    const CapacityCase &c = GetParam();
    std::string text;
    const sdo_request request = read_device_name(&text, c.capacity);
    EXPECT_EQ(request.result, c.result);
    EXPECT_EQ(request.transfer, SDO_TRANSFER_SEGMENTED_UPLOAD);
    EXPECT_EQ(request.length, c.length);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(sent_texts(0x601), c.requests);
    EXPECT_EQ(clock.now(), c.ticks);
}

INSTANTIATE_TEST_SUITE_P(
    Capacities, DeviceNameRead,
    testing::Values(
        CapacityCase{"RoomToSpare", 32, 0, 26, "TESK HV64 simulated module######",
                     {kInitiate, kSegment0, kSegment1, kSegment0, kSegment1}, 5},
        CapacityCase{"ExactFit", 26, 0, 26, "TESK HV64 simulated module",
                     {kInitiate, kSegment0, kSegment1, kSegment0, kSegment1}, 5},
        CapacityCase{"TooSmall", 20, -33, 20, "####################",
                     {kInitiate, "601 80 08 10 00 12 00 07 06"}, 1}),
    case_name<CapacityCase>);

TEST_F(SdoAgainstModule, ReadObjectGivesTheDeviceName) {
    char name[32] = {};
    EXPECT_EQ(read_object(0x1008, 0, name, sizeof name - 1), 0);
    EXPECT_STREQ(name, "TESK HV64 simulated module");
    EXPECT_EQ(device_state.last_result, 0);
    EXPECT_EQ(device_state.last_sdo_error.result, 0);
}

TEST_F(SdoAgainstModule, WrongToggleAbortsAndTheNextReadSucceeds) {
    module.faults().wrong_toggle = true;
    std::string text;
    sdo_request request = read_device_name(&text);
    EXPECT_EQ(request.result, -39);
    EXPECT_EQ(request.length, 0u) << "nothing of the bad segment is kept";
    EXPECT_EQ(text, std::string(32, '#'));
    EXPECT_EQ(sent_texts(0x601), (std::vector<std::string>{kInitiate, kSegment0, "601 80 08 10 00 00 00 03 05"}));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].frame, "581 10 54 45 53 4B 20 48 56") << "the first segment, with toggle 1";

    // The abort ended the module's transfer: a new one starts from the beginning.
    module.faults().wrong_toggle = false;
    host.sent.clear();
    request = read_device_name(&text);
    EXPECT_EQ(request.result, 0);
    EXPECT_EQ(text, "TESK HV64 simulated module######");
    EXPECT_EQ(sent_texts(0x601), (std::vector<std::string>{kInitiate, kSegment0, kSegment1, kSegment0, kSegment1}));
}

TEST_F(SdoAgainstModule, LateSegmentsWithinTheTimeOutAreWaitedFor) {
    // Every segment answer comes 500 ms (25 ticks) after its request; the time-out is
    // 600 ms (31 ticks) per exchange.
    on_request = [this](const can_frame &frame) {
        module.faults().sdo_delay_ms = (frame.data[0] >> 5) == SDO_CCS_UPLOAD_SEGMENT ? 500 : 0;
    };
    std::string text;
    const sdo_request request = read_device_name(&text);
    EXPECT_EQ(request.result, 0);
    EXPECT_EQ(text, "TESK HV64 simulated module######");
    EXPECT_EQ(clock.now(), 1u + 4 * 25);
    EXPECT_EQ(sent_texts(0x601), (std::vector<std::string>{kInitiate, kSegment0, kSegment1, kSegment0, kSegment1}));
}

// The second segment's answer comes 700 ms after its request: the exchange times out
// after 31 ticks, and the answer arrives later, while the next transfer runs.
class LateAnswerAfterTheAbort : public SdoAgainstModule {
protected:
    // Delays the answer to the second segment request and, when `server_stays_slow`,
    // every answer after it (a server that answers in order, but late).
    void delay_from_the_second_segment(bool server_stays_slow) {
        on_request = [this, server_stays_slow](const can_frame &frame) {
            if ((frame.data[0] >> 5) == SDO_CCS_UPLOAD_SEGMENT) ++segment_requests;
            const bool segment = (frame.data[0] >> 5) == SDO_CCS_UPLOAD_SEGMENT;
            const bool late = server_stays_slow ? segment_requests >= 2 : segment && segment_requests == 2;
            module.faults().sdo_delay_ms = late ? 700 : 0;
        };
    }
    // The first transfer: it ends with the time-out of its second segment.
    void expect_the_first_read_times_out() {
        std::string text;
        const sdo_request request = read_device_name(&text);
        EXPECT_EQ(request.result, -12);
        EXPECT_EQ(request.length, 7u) << "the first segment is kept";
        EXPECT_EQ(text.substr(0, 8), "TESK HV#");
        EXPECT_EQ(sent_texts(0x601),
                  (std::vector<std::string>{kInitiate, kSegment0, kSegment1, "601 80 08 10 00 00 00 04 05"}));
        EXPECT_EQ(clock.now(), 2u + 31) << "requested on tick 2, timed out 31 ticks later";
        host.sent.clear();
    }
    // The ticks after the time-out on which a second segment (toggle 1, bytes 7 to 13)
    // arrived: the late one, and the next read's own.
    std::vector<uint32_t> second_segment_ticks() const {
        std::vector<uint32_t> ticks;
        for (const Answer &a : answers) {
            if (a.tick > 33 && a.frame == "581 10 36 34 20 73 69 6D 75") ticks.push_back(a.tick);
        }
        return ticks;
    }
    int segment_requests = 0;
};

TEST_F(LateAnswerAfterTheAbort, IsNotTakenByTheNextTransferOfTheSameObject) {
    delay_from_the_second_segment(false);
    expect_the_first_read_times_out();

    std::string text;
    const sdo_request request = read_device_name(&text);
    EXPECT_EQ(request.result, 0);
    EXPECT_EQ(request.length, 26u);
    EXPECT_EQ(text, "TESK HV64 simulated module######");
    // Tick 36: the second read's own second segment. Tick 37, 700 ms after the first
    // read's request on tick 2: the late one, in the batch after the second read's third
    // segment, when that exchange has its answer and takes no other.
    EXPECT_EQ(second_segment_ticks(), (std::vector<uint32_t>{36, 37}));
    EXPECT_EQ(sent_texts(0x601), (std::vector<std::string>{kInitiate, kSegment0, kSegment1, kSegment0, kSegment1}));
}

TEST_F(LateAnswerAfterTheAbort, FromAServerThatStaysSlowFailsTheNextExchangeAndIsNotStored) {
    delay_from_the_second_segment(true);
    expect_the_first_read_times_out();

    // The next access is an expedited read; the late segment answer arrives while it
    // waits for its own answer, which the slow server sends 700 ms after its request.
    uint32_t vendor = 0xA5A5A5A5;
    EXPECT_EQ(read_object(0x1018, 1, &vendor, sizeof vendor), -14) << "a segment answer is no initiate answer";
    EXPECT_EQ(vendor, 0xA5A5A5A5u);
    EXPECT_EQ(second_segment_ticks(), std::vector<uint32_t>{37}) << "700 ms after its request on tick 2";
    EXPECT_EQ(sent_texts(0x601),
              (std::vector<std::string>{"601 40 18 10 01 00 00 00 00", "601 80 18 10 01 01 00 04 05"}));

    // The server is quick again; its answer to the failed read comes late, into no
    // exchange; the next read has the module's vendor ID.
    on_request = [](const can_frame &) {};
    module.faults().sdo_delay_ms = 0;
    clock.tick(40);
    EXPECT_EQ(read_object(0x1018, 1, &vendor, sizeof vendor), 0);
    EXPECT_EQ(vendor, 0x000005E7u);
}

TEST_F(SdoAgainstModule, WritingTheDeviceNameIsRefusedAtTheInitiate) {
    const std::string name = "TESK HV64 renamed module";
    EXPECT_EQ(write_object(0x1008, 0, name.data(), (uint32_t)name.size()), -20);
    EXPECT_EQ(device_state.last_sdo_error.abort_code, 0x06010002u) << "read-only entry";
    EXPECT_EQ(sent_texts(0x601), std::vector<std::string>{"601 21 08 10 00 18 00 00 00"})
        << "segmented download announcing 24 bytes; no segment follows the abort";
}

}  // namespace
}  // namespace tesk_test
