// The gateway's publisher: what a frame on the bus becomes on the broker, with a fake
// time and no broker. The module's EDS gives the PDO layout. The test program counts
// the allocations of operator new, to see that a PDO is stored and nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/gateway/publisher.h"
#include "tests/monitor/monitor_fixtures.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacements pass the memory to malloc and free; GCC takes a free() in operator
// delete for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void *operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void *p, std::size_t) noexcept { operator delete(p); }

using gateway::Message;
using gateway::Publisher;
using monitor_test::frame;
using monitor_test::module_eds;

namespace {

// Hand-made CAN frames go into a Publisher with times chosen by the test, and what a later poll
// returns is compared by topic, payload, retain flag and QoS. The publisher holds what is new
// between the two calls, and a poll takes out what it returns, so the order of frames and polls in
// a test is part of what it checks. One frame can feed several topics, a heartbeat both nmt and
// heartbeat, which is why results are mostly narrowed to a topic first. Times are in microseconds,
// and kMs turns milliseconds into them. The closing tests check the poll interval and JSON
// functions without a publisher.
constexpr int64_t kMs = 1000;

// The rate counts value messages per second for a node. With the default timeout of 0 the
// publisher judges a lost heartbeat by the period it has measured; a value above 0 replaces that.
gateway::PublisherConfig config(double rate = 2.0, int64_t heartbeat_timeout_us = 0) {
    gateway::PublisherConfig c;
    c.prefix = "lab/c1";
    c.rate = rate;
    c.heartbeat_timeout_us = heartbeat_timeout_us;
    c.bus = "socketcand:127.0.0.1:29536/sim0";
    return c;
}

// The default budget is larger than any test here can fill, so a test that leaves it out sees
// everything due. Messages on topics the caller then ignores are used up too, and the next poll
// does not bring them back.
std::vector<Message> poll(Publisher &p, int64_t now_us, size_t budget = 1000) {
    std::vector<Message> out;
    p.poll(now_us, budget, &out);
    return out;
}

std::vector<Message> on_topic(const std::vector<Message> &all, const std::string &topic) {
    std::vector<Message> out;
    for (const Message &m : all) {
        if (m.topic == topic) out.push_back(m);
    }
    return out;
}

// TPDO4 of node 1: Vpp measured (32 bits, mV), Vref (16, mV), Vpow (8, V), output state (8).
can_frame tpdo4(uint32_t vpp_mv) {
    // The fixed bytes are little-endian: C4 09 is 0x09C4, a Vref of 2500 mV, then 0x18 is a Vpow
    // of 24 V and 01 the output state.
    can_frame f = frame(0x481, "00 00 00 00 C4 09 18 01");
    // Low byte first, as CANopen packs it: 9000 is 0x2328 and becomes 28 23 00 00.
    for (int i = 0; i < 4; ++i) f.data[i] = uint8_t(vpp_mv >> (8 * i));
    return f;
}

// TPDO1 of a node: two channels, each with its raw value (INTEGER24).
can_frame tpdo1(uint8_t channel_a, int32_t raw_a, uint8_t channel_b, int32_t raw_b, uint8_t node = 1) {
    can_frame f = frame(0x180 + node, "00 00 00 00 00 00 00 00");
    f.data[0] = channel_a;
    f.data[4] = channel_b;
    for (int i = 0; i < 3; ++i) {
        f.data[1 + i] = uint8_t(uint32_t(raw_a) >> (8 * i));
        f.data[5 + i] = uint8_t(uint32_t(raw_b) >> (8 * i));
    }
    return f;
}

// A JSON array of the 64 channels: the given texts at their channels (1..64), null elsewhere.
std::string channel_array(const std::map<unsigned, std::string> &at) {
    std::string out = "[";
    for (unsigned c = 1; c <= 64; ++c) {
        if (c > 1) out += ',';
        const auto it = at.find(c);
        out += it == at.end() ? "null" : it->second;
    }
    return out + "]";
}

// TPDO2 of node 1: the calibrated value (REAL32, V) and its channel.
can_frame tpdo2(float volts, uint8_t channel) {
    can_frame f = frame(0x281, "00 00 00 00 00");
    std::memcpy(f.data, &volts, 4);  // little-endian, as the bus has it
    f.data[4] = channel;
    return f;
}

}  // namespace

TEST(GatewayPublisher, NmtStateIsRetainedAndPublishedOnChangeOnly) {
    Publisher p(&module_eds(), config());
    p.on_frame(frame(0x705, "00"), 1 * kMs);
    p.on_frame(frame(0x705, "7F"), 2 * kMs);
    p.on_frame(frame(0x705, "7F"), 3 * kMs);
    std::vector<Message> first = on_topic(poll(p, 4 * kMs), "lab/c1/node/5/nmt");
    ASSERT_EQ(first.size(), 1u) << "a boot-up is pre-operational: the heartbeats after it change nothing";
    EXPECT_TRUE(first[0].retain);
    EXPECT_EQ(first[0].qos, 1);
    EXPECT_EQ(first[0].payload,
              "{\"node\":5,\"state\":\"Pre-operational\",\"code\":127,\"boot_up\":0.001000,\"time\":0.001000}");
    p.on_frame(frame(0x705, "FF"), 5 * kMs);  // the toggle bit of node guarding is no new state
    EXPECT_TRUE(on_topic(poll(p, 6 * kMs), "lab/c1/node/5/nmt").empty());
    p.on_frame(frame(0x705, "05"), 7 * kMs);
    std::vector<Message> started = on_topic(poll(p, 8 * kMs), "lab/c1/node/5/nmt");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].payload.find("\"state\":\"Operational\",\"code\":5"), std::string::npos);
}

TEST(GatewayPublisher, ValuesAreDecodedByNameWithUnitAndCoalescedToTheRate) {
    Publisher p(&module_eds(), config(2.0));  // one value message per 500 ms
    // Vpp runs from 0 to 9000 mV between 0 and 90 ms, all before the first poll, so the last frame
    // alone should be seen.
    for (uint32_t i = 0; i < 10; ++i) p.on_frame(tpdo4(1000 * i), int64_t(i) * 10 * kMs);
    std::vector<Message> first = on_topic(poll(p, 100 * kMs), "lab/c1/node/1/values");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].retain);
    EXPECT_EQ(first[0].qos, 0);
    // Both times are the frame's 90 ms, not the poll's 100 ms. A value without a unit leaves the
    // key out instead of giving an empty one.
    EXPECT_EQ(first[0].payload,
              "{\"node\":1,\"time\":0.090000,\"values\":{"
              "\"Vpp measured\":{\"value\":9000,\"unit\":\"mV\",\"time\":0.090000,\"pdo\":\"TPDO4\"},"
              "\"Vref\":{\"value\":2500,\"unit\":\"mV\",\"time\":0.090000,\"pdo\":\"TPDO4\"},"
              "\"Vpow\":{\"value\":24,\"unit\":\"V\",\"time\":0.090000,\"pdo\":\"TPDO4\"},"
              "\"Output state\":{\"value\":1,\"time\":0.090000,\"pdo\":\"TPDO4\"}}}");
    p.on_frame(tpdo4(20000), 150 * kMs);
    p.on_frame(tpdo4(21000), 450 * kMs);
    // The last message left at 100 ms, so the next is due at 600 ms. This early poll must keep the
    // waiting value, and the poll at exactly 600 ms must already send it, with 21000 in place of
    // 20000.
    EXPECT_TRUE(on_topic(poll(p, 500 * kMs), "lab/c1/node/1/values").empty()) << "within 500 ms of the last";
    std::vector<Message> second = on_topic(poll(p, 600 * kMs), "lab/c1/node/1/values");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].payload.find("\"Vpp measured\":{\"value\":21000"), std::string::npos);
    EXPECT_TRUE(on_topic(poll(p, 2000 * kMs), "lab/c1/node/1/values").empty()) << "nothing new, nothing sent";
}

// A full bus sends a node's TPDOs far faster than --rate: between two messages every
// PDO is only stored (no allocation, so no JSON made and thrown away), and the next
// message holds the latest value of every object with the time and TPDO that brought
// it.
TEST(GatewayPublisher, ManyPdosBetweenTwoMessagesAreStoredOnlyAndTheNextHasTheLatest) {
    Publisher p(&module_eds(), config(2.0));
    const std::string topic = "lab/c1/node/1/values";
    p.on_frame(tpdo4(1), 0);
    ASSERT_EQ(on_topic(poll(p, 0), topic).size(), 1u);

    // 1000 PDOs in the next second: TPDO3 once, then TPDO2 and TPDO4 in turn.
    std::vector<can_frame> frames;
    frames.push_back(frame(0x381, "23 00 00 00 22 00 00 00"));
    for (uint32_t k = 1; k < 1000; ++k) frames.push_back(k % 2 ? tpdo2(float(k), 2) : tpdo4(k));
    const uint64_t allocations = g_allocations.load();
    for (size_t k = 0; k < frames.size(); ++k) p.on_frame(frames[k], int64_t(k + 1) * kMs);
    EXPECT_EQ(g_allocations.load() - allocations, 0u) << "a PDO costs its storing only";

    std::vector<Message> next = on_topic(poll(p, 1001 * kMs), topic);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].payload,
              "{\"node\":1,\"time\":1.000000,\"values\":{"
              "\"Calibrated value\":{\"value\":999,\"unit\":\"V\",\"time\":1.000000,\"pdo\":\"TPDO2\"},"
              "\"Channel\":{\"value\":2,\"time\":1.000000,\"pdo\":\"TPDO2\"},"
              "\"Mezzanine temperature 1\":{\"value\":35,\"unit\":\"degC\",\"time\":0.001000,\"pdo\":\"TPDO3\"},"
              "\"Mezzanine temperature 2\":{\"value\":34,\"unit\":\"degC\",\"time\":0.001000,\"pdo\":\"TPDO3\"},"
              "\"Vpp measured\":{\"value\":998,\"unit\":\"mV\",\"time\":0.999000,\"pdo\":\"TPDO4\"},"
              "\"Vref\":{\"value\":2500,\"unit\":\"mV\",\"time\":0.999000,\"pdo\":\"TPDO4\"},"
              "\"Vpow\":{\"value\":24,\"unit\":\"V\",\"time\":0.999000,\"pdo\":\"TPDO4\"},"
              "\"Output state\":{\"value\":1,\"time\":0.999000,\"pdo\":\"TPDO4\"}}}");

    // The same values again are news to a subscriber that watches the times.
    p.on_frame(frames.back(), 1200 * kMs);
    std::vector<Message> again = on_topic(poll(p, 1600 * kMs), topic);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].payload.find("\"Calibrated value\":{\"value\":999,\"unit\":\"V\",\"time\":1.200000"),
              std::string::npos);
}

TEST(GatewayPublisher, APdoShorterThanItsMappingGivesNoValues) {
    Publisher p(&module_eds(), config());
    // The mapping takes 32 + 16 + 8 + 8 bits, 8 bytes, and this frame has 6. Vpp and Vref would
    // fit completely, yet they are not published either: a short PDO is refused whole.
    p.on_frame(frame(0x481, "E0 2E 00 00 C4 09"), 1 * kMs);
    EXPECT_TRUE(on_topic(poll(p, 2 * kMs), "lab/c1/node/1/values").empty());
}

// The module multiplexes its channels into TPDO1 (two raw values a frame) and TPDO2
// (one calibrated value): node/N/channels holds the latest value of every channel with
// its time, null for a channel not heard yet, each kind as it came last; the values
// message goes on as before, with the latest frame's channel fields.
TEST(GatewayPublisher, ChannelsAreKeptEachAtItsLatestAndPublishedWholeAtTheRate) {
    Publisher p(&module_eds(), config(2.0));
    const std::string topic = "lab/c1/node/1/channels";
    can_frame other = tpdo4(5000);
    other.identifier = 0x482;  // node 2 sends no channel
    const std::pair<can_frame, int64_t> frames[] = {
        {tpdo1(1, 100, 2, 200), 10 * kMs}, {tpdo1(41, -14, 42, 8388607), 20 * kMs}, {tpdo2(12.5f, 3), 30 * kMs},
        {tpdo1(1, -8388608, 2, 0), 40 * kMs},  // channels 1 and 2 again
        {tpdo4(12000), 50 * kMs},              {other, 50 * kMs},
    };
    const uint64_t allocations = g_allocations.load();
    for (const auto &[f, time_us] : frames) p.on_frame(f, time_us);
    EXPECT_EQ(g_allocations.load() - allocations, 0u) << "a channel costs its storing only";

    const std::vector<Message> all = poll(p, 60 * kMs);
    const std::vector<Message> channels = on_topic(all, topic);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_FALSE(channels[0].retain);
    EXPECT_EQ(channels[0].qos, 0);
    EXPECT_EQ(channels[0].payload,
              "{\"node\":1,\"raw\":" + channel_array({{1, "-8388608"}, {2, "0"}, {41, "-14"}, {42, "8388607"}}) +
                  ",\"raw_time\":" +
                  channel_array({{1, "0.040000"}, {2, "0.040000"}, {41, "0.020000"}, {42, "0.020000"}}) +
                  ",\"calibrated\":" + channel_array({{3, "12.5"}}) +
                  ",\"calibrated_unit\":\"V\",\"calibrated_time\":" + channel_array({{3, "0.030000"}}) +
                  ",\"latest\":0.040000}");
    EXPECT_TRUE(on_topic(all, "lab/c1/node/2/channels").empty()) << "no channel heard, no channels message";
    const std::vector<Message> values = on_topic(all, "lab/c1/node/1/values");
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].payload,
              "{\"node\":1,\"time\":0.050000,\"values\":{"
              "\"Channel A\":{\"value\":1,\"time\":0.040000,\"pdo\":\"TPDO1\"},"
              "\"Raw value A\":{\"value\":-8388608,\"time\":0.040000,\"pdo\":\"TPDO1\"},"
              "\"Channel B\":{\"value\":2,\"time\":0.040000,\"pdo\":\"TPDO1\"},"
              "\"Raw value B\":{\"value\":0,\"time\":0.040000,\"pdo\":\"TPDO1\"},"
              "\"Calibrated value\":{\"value\":12.5,\"unit\":\"V\",\"time\":0.030000,\"pdo\":\"TPDO2\"},"
              "\"Channel\":{\"value\":3,\"time\":0.030000,\"pdo\":\"TPDO2\"},"
              "\"Vpp measured\":{\"value\":12000,\"unit\":\"mV\",\"time\":0.050000,\"pdo\":\"TPDO4\"},"
              "\"Vref\":{\"value\":2500,\"unit\":\"mV\",\"time\":0.050000,\"pdo\":\"TPDO4\"},"
              "\"Vpow\":{\"value\":24,\"unit\":\"V\",\"time\":0.050000,\"pdo\":\"TPDO4\"},"
              "\"Output state\":{\"value\":1,\"time\":0.050000,\"pdo\":\"TPDO4\"}}}");

    // The rate: within 500 ms of the last message none, then one with the new channel.
    p.on_frame(tpdo1(5, 55, 6, 66), 200 * kMs);
    EXPECT_TRUE(on_topic(poll(p, 300 * kMs), topic).empty()) << "within 500 ms of the last";
    const std::vector<Message> next = on_topic(poll(p, 600 * kMs), topic);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].payload.find("\"raw\":" + channel_array({{1, "-8388608"}, {2, "0"}, {5, "55"}, {6, "66"},
                                                                {41, "-14"}, {42, "8388607"}})),
              std::string("{\"node\":1,").size())
        << next[0].payload;
    EXPECT_TRUE(on_topic(poll(p, 2000 * kMs), topic).empty()) << "nothing new, nothing sent";
}

// A channel number outside 1..64 leaves its pair out, and only that pair; a frame
// shorter than its mapping gives nothing.
TEST(GatewayPublisher, ChannelPairsThatCannotBeTakenAreLeftOut) {
    struct Case {
        const char *what;
        can_frame frame;
        std::map<unsigned, std::string> raw, calibrated;
        uint64_t rejected;
    };
    const Case cases[] = {
        {"channel 0 in A, B taken", tpdo1(0, 5, 7, 70), {{7, "70"}}, {}, 1},
        {"channel 65 in A, 64 in B taken", tpdo1(65, 5, 64, 640), {{64, "640"}}, {}, 1},
        {"both out of range", tpdo1(0, 1, 255, 2), {}, {}, 2},
        {"TPDO2 with channel 200", tpdo2(1.5f, 200), {}, {}, 1},
        {"TPDO1 one byte short", frame(0x181, "07 46 00 00 08 50 00"), {}, {}, 0},
        {"TPDO2 calibrated channel 64", tpdo2(-0.25f, 64), {}, {{64, "-0.25"}}, 0},
    };
    for (const Case &c : cases) {
        Publisher p(&module_eds(), config());
        p.on_frame(c.frame, 10 * kMs);
        EXPECT_EQ(p.channels().rejected(1), c.rejected) << c.what;
        const std::vector<Message> sent = on_topic(poll(p, 20 * kMs), "lab/c1/node/1/channels");
        if (c.raw.empty() && c.calibrated.empty()) {
            EXPECT_TRUE(sent.empty()) << c.what << ": nothing taken, nothing sent";
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_NE(sent[0].payload.find("\"raw\":" + channel_array(c.raw) + ","), std::string::npos) << c.what;
        EXPECT_NE(sent[0].payload.find("\"calibrated\":" + channel_array(c.calibrated) + ","), std::string::npos)
            << c.what;
    }
}

// The channels come from the objects that the EDS maps, wherever it puts them in the
// TPDO; an EDS that maps none of them gives no channels topic.
TEST(GatewayPublisher, ChannelsFollowTheObjectsThatTheEdsMaps) {
    const auto eds_text = [](const char *mapping, const char *count) {
        return std::string("[OptionalObjects]\nSupportedObjects=3\n1=0x1800\n2=0x1A00\n3=0x6000\n"
                           "[ManufacturerObjects]\nSupportedObjects=1\n1=0x5001\n"
                           "[1800]\nParameterName=TPDO1 communication parameter\nObjectType=0x9\nSubNumber=2\n"
                           "[1800sub0]\nParameterName=Highest sub-index supported\nDataType=0x0005\n"
                           "AccessType=const\nDefaultValue=1\n"
                           "[1800sub1]\nParameterName=COB-ID\nDataType=0x0007\nAccessType=rw\n"
                           "DefaultValue=0x180+$NODEID\n"
                           "[1A00]\nParameterName=TPDO1 mapping\nObjectType=0x9\nSubNumber=3\n"
                           "[1A00sub0]\nParameterName=Count\nDataType=5\nAccessType=const\nDefaultValue=") +
               count + "\n" + mapping +
               "[6000]\nParameterName=Speed [rpm]\nObjectType=0x7\nDataType=0x0003\nAccessType=ro\nPDOMapping=1\n"
               "[5001]\nParameterName=Raw values\nObjectType=0x9\nSubNumber=3\n"
               "[5001sub0]\nParameterName=Highest sub-index supported\nDataType=5\nAccessType=const\n"
               "DefaultValue=2\n"
               "[5001sub1]\nParameterName=Channel A\nDataType=5\nAccessType=ro\nPDOMapping=1\n"
               "[5001sub2]\nParameterName=Raw value A\nDataType=0x0010\nAccessType=ro\nPDOMapping=1\n";
    };
    // The raw value first, its channel after it.
    const monitor::Eds swapped = monitor::Eds::parse(
        eds_text("[1A00sub1]\nParameterName=Mapped 1\nDataType=7\nAccessType=const\nDefaultValue=0x50010218\n"
                 "[1A00sub2]\nParameterName=Mapped 2\nDataType=7\nAccessType=const\nDefaultValue=0x50010108\n",
                 "2"));
    ASSERT_TRUE(swapped.diagnostics().empty()) << swapped.diagnostics()[0].message;
    Publisher p(&swapped, config());
    p.on_frame(frame(0x183, "F6 FF FF 09"), 10 * kMs);  // -10 on channel 9
    const std::vector<Message> sent = on_topic(poll(p, 20 * kMs), "lab/c1/node/3/channels");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, "{\"node\":3,\"raw\":" + channel_array({{9, "-10"}}) + ",\"raw_time\":" +
                                   channel_array({{9, "0.010000"}}) + ",\"latest\":0.010000}")
        << "no calibrated arrays: this EDS maps no calibrated value";

    // A channel number without its value is no channel.
    const monitor::Eds no_values = monitor::Eds::parse(
        eds_text("[1A00sub1]\nParameterName=Mapped 1\nDataType=7\nAccessType=const\nDefaultValue=0x60000010\n"
                 "[1A00sub2]\nParameterName=Mapped 2\nDataType=7\nAccessType=const\nDefaultValue=0x50010108\n",
                 "2"));
    ASSERT_TRUE(no_values.diagnostics().empty()) << no_values.diagnostics()[0].message;
    Publisher q(&no_values, config());
    EXPECT_FALSE(q.channels().mapped());
    q.on_frame(frame(0x183, "10 00 09"), 10 * kMs);
    const std::vector<Message> out = poll(q, 20 * kMs);
    EXPECT_EQ(on_topic(out, "lab/c1/node/3/values").size(), 1u) << "the values go on";
    EXPECT_TRUE(on_topic(out, "lab/c1/node/3/channels").empty());
}

TEST(GatewayPublisher, HeartbeatIsLostAfterThreePeriodsAndAliveWhenItReturns) {
    Publisher p(&module_eds(), config());
    const std::string topic = "lab/c1/node/2/heartbeat";
    // Three heartbeats 100 ms apart give the publisher a period to measure. The last is heard at
    // 1200 ms, so the limit of three periods lies at 1500 ms, between the polls at 1490 and 1510
    // ms.
    for (int64_t t : {0, 100, 200}) p.on_frame(frame(0x702, "05"), (1000 + t) * kMs);
    EXPECT_EQ(on_topic(poll(p, 1210 * kMs), topic).size(), 1u) << "alive once";
    EXPECT_TRUE(on_topic(poll(p, 1490 * kMs), topic).empty()) << "290 ms without: not yet lost";
    std::vector<Message> lost = on_topic(poll(p, 1510 * kMs), topic);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_TRUE(lost[0].retain);
    EXPECT_EQ(lost[0].payload,
              "{\"node\":2,\"state\":\"lost\",\"period_ms\":100,\"last_heard\":1.200000,\"time\":1.510000}");
    EXPECT_TRUE(on_topic(poll(p, 3000 * kMs), topic).empty()) << "lost is said once";
    p.on_frame(frame(0x702, "05"), 3100 * kMs);
    std::vector<Message> back = on_topic(poll(p, 3110 * kMs), topic);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_NE(back[0].payload.find("\"state\":\"alive\""), std::string::npos);
}

// What a subscriber that comes late reads: the last retained message of node 5's nmt
// and heartbeat topics, as the broker keeps them, after a piece of traffic with a poll
// at every step.
TEST(GatewayPublisher, ALateSubscriberReadsTheStateOfNow) {
    struct Step {
        int64_t ms;
        const char *heartbeat;  // the data on 0x705; nullptr: a poll only; "back": the broker is back
    };
    struct Case {
        const char *what;
        std::vector<Step> traffic;
        const char *nmt, *heartbeat;
    };
    const Case cases[] = {
        {"a boot-up is pre-operational, with its time",
         {{1, "00"}},
         R"({"node":5,"state":"Pre-operational","code":127,"boot_up":0.001000,"time":0.001000})",
         R"({"node":5,"state":"alive","period_ms":0,"last_heard":0.001000,"time":0.001000})"},
        {"the period is published once known, with the heartbeat that showed it",
         {{1, "00"}, {101, "7F"}, {201, "7F"}, {301, "7F"}},
         R"({"node":5,"state":"Pre-operational","code":127,"boot_up":0.001000,"time":0.001000})",
         R"({"node":5,"state":"alive","period_ms":100,"last_heard":0.201000,"time":0.201000})"},
        {"a reset of an operational node: pre-operational, the period forgotten",
         {{0, "05"}, {100, "05"}, {200, "05"}, {250, "00"}},
         R"({"node":5,"state":"Pre-operational","code":127,"boot_up":0.250000,"time":0.250000})",
         R"({"node":5,"state":"alive","period_ms":0,"last_heard":0.250000,"time":0.250000})"},
        {"a reset of a pre-operational node is news all the same",
         {{0, "7F"}, {100, "7F"}, {200, "00"}, {300, "7F"}},
         R"({"node":5,"state":"Pre-operational","code":127,"boot_up":0.200000,"time":0.200000})",
         R"({"node":5,"state":"alive","period_ms":0,"last_heard":0.200000,"time":0.200000})"},
        {"the heartbeat lost: the state is not known, the last one named",
         {{0, "05"}, {100, "05"}, {200, "05"}, {510, nullptr}},
         R"({"node":5,"state":"unknown","code":null,"last_state":"Operational","time":0.510000})",
         R"({"node":5,"state":"lost","period_ms":100,"last_heard":0.200000,"time":0.510000})"},
        {"back after the loss: the state again, the gap no period",
         {{0, "05"}, {100, "05"}, {200, "05"}, {510, nullptr}, {900, "04"}},
         R"({"node":5,"state":"Stopped","code":4,"time":0.900000})",
         R"({"node":5,"state":"alive","period_ms":100,"last_heard":0.900000,"time":0.900000})"},
        {"the broker back: the latest heartbeat's time",
         {{0, "05"}, {100, "05"}, {200, "05"}, {300, "05"}, {300, "back"}},
         R"({"node":5,"state":"Operational","code":5,"time":0.000000})",
         R"({"node":5,"state":"alive","period_ms":100,"last_heard":0.300000,"time":0.100000})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Publisher p(&module_eds(), config());
        std::map<std::string, std::string> broker;  // topic -> the retained payload
        for (const Step &step : c.traffic) {
            if (step.heartbeat && std::strcmp(step.heartbeat, "back") == 0) {
                p.mark_all_retained();
            } else if (step.heartbeat) {
                p.on_frame(frame(0x705, step.heartbeat), step.ms * kMs);
            }
            for (const Message &m : poll(p, step.ms * kMs)) {
                if (m.retain) broker[m.topic] = m.payload;
            }
        }
        EXPECT_EQ(broker["lab/c1/node/5/nmt"], c.nmt);
        EXPECT_EQ(broker["lab/c1/node/5/heartbeat"], c.heartbeat);
    }
}

// One heartbeat gives no interval to measure, so the configured 500 ms decides: 490 ms of silence
// is accepted, 510 ms is not.
TEST(GatewayPublisher, AGivenHeartbeatTimeoutJudgesEvenASingleHeartbeat) {
    Publisher p(&module_eds(), config(2.0, 500 * kMs));
    p.on_frame(frame(0x702, "7F"), 0);
    // Takes out the alive message, so that the polls below see nothing but a change to lost.
    poll(p, 10 * kMs);
    EXPECT_TRUE(on_topic(poll(p, 490 * kMs), "lab/c1/node/2/heartbeat").empty());
    EXPECT_EQ(on_topic(poll(p, 510 * kMs), "lab/c1/node/2/heartbeat").size(), 1u);
}

TEST(GatewayPublisher, IdentityComesFromExpeditedUploadAnswersOnly) {
    Publisher p(&module_eds(), config());
    // An answer from node 3 (0x580 + 3) for index 0x1018, sub-index 4, both index and value low
    // byte first: 42 00 FE CA is 0xCAFE0042. The command byte 43 means expedited with 4 bytes of
    // data, 4B further down the same with 2.
    p.on_frame(frame(0x583, "43 18 10 04 42 00 FE CA"), 1 * kMs);  // serial
    p.on_frame(frame(0x583, "41 18 10 01 04 00 00 00"), 2 * kMs);  // segmented initiate: no value
    p.on_frame(frame(0x583, "80 18 10 02 00 00 02 06"), 3 * kMs);  // abort
    p.on_frame(frame(0x583, "4B 00 10 00 91 01 00 00"), 4 * kMs);  // 0x1000 as 2 bytes
    p.on_frame(frame(0x583, "43 17 10 00 64 00 00 00"), 5 * kMs);  // another object
    std::vector<Message> id = on_topic(poll(p, 6 * kMs), "lab/c1/node/3/identity");
    ASSERT_EQ(id.size(), 1u);
    EXPECT_TRUE(id[0].retain);
    // The sub-indexes answered by a segmented initiate and an abort are left out of the payload.
    // The time is 4 ms, from the device type, as the foreign object at 5 ms does not touch the
    // identity. The 2-byte 0x0191 is padded to eight digits.
    EXPECT_EQ(id[0].payload, "{\"node\":3,\"device_type\":\"0x00000191\",\"serial\":\"0xCAFE0042\",\"time\":0.004000}");
    p.on_frame(frame(0x583, "43 18 10 04 42 00 FE CA"), 7 * kMs);
    EXPECT_TRUE(on_topic(poll(p, 8 * kMs), "lab/c1/node/3/identity").empty()) << "the same value again";
}

// The identity as the monitor's IdentityWatch learns it from another master's reads:
// the message holds every object known, with the time of the latest change, and it is
// the identity by which the monitor matches the node to the module's EDS.
TEST(GatewayPublisher, TheIdentityMessageHoldsWhatTheIdentityWatchLearned) {
    Publisher p(&module_eds(), config());
    const std::string topic = "lab/c1/node/3/identity";
    const char *const answers[] = {
        "43 00 10 00 91 01 0C 00", "43 18 10 01 E7 05 00 00", "43 18 10 02 03 00 40 06",
        "43 18 10 03 04 00 01 00", "43 18 10 04 42 00 FE CA",
    };
    int64_t t = 0;
    for (const char *answer : answers) {
        p.on_frame(frame(0x603, "40 00 10 00 00 00 00 00"), ++t * kMs);  // the master's request
        p.on_frame(frame(0x583, answer), ++t * kMs);
    }
    EXPECT_EQ(monitor::identity_match(p.identities().node(3), monitor::eds_identity(module_eds())),
              monitor::IdentityMatch::matches);
    const std::string whole = "{\"node\":3,\"device_type\":\"0x000C0191\",\"vendor_id\":\"0x000005E7\","
                              "\"product_code\":\"0x06400003\",\"revision\":\"0x00010004\",\"serial\":";
    std::vector<Message> first = on_topic(poll(p, 20 * kMs), topic);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].payload, whole + "\"0xCAFE0042\",\"time\":0.010000}");

    p.on_frame(frame(0x583, "43 18 10 04 43 00 FE CA"), 30 * kMs);  // another serial number
    std::vector<Message> changed = on_topic(poll(p, 31 * kMs), topic);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload, whole + "\"0xCAFE0043\",\"time\":0.030000}");

    p.mark_all_retained();  // the broker is back: the same state again
    std::vector<Message> again = on_topic(poll(p, 40 * kMs), topic);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].payload, changed[0].payload);
}

TEST(GatewayPublisher, EmergencyIsAnEventWithCodeRegisterAndTexts) {
    Publisher p(&module_eds(), config());
    // The code is low byte first, 80 33 for 0x3380. Register 0x05 has bits 0 and 2 set, generic
    // and voltage, and the five bytes after it are passed on as data.
    p.on_frame(frame(0x081, "80 33 05 80 A9 03 00 00"), 1 * kMs);
    p.on_frame(frame(0x081, "80 33"), 2 * kMs);
    std::vector<Message> e = on_topic(poll(p, 3 * kMs), "lab/c1/node/1/emcy");
    // Emergencies are queued one by one, unlike states, where a newer one replaces an unsent older
    // one.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_FALSE(e[0].retain);
    EXPECT_EQ(e[0].qos, 1);
    EXPECT_EQ(e[0].payload,
              "{\"node\":1,\"code\":\"0x3380\",\"text\":\"voltage: output voltage\",\"register\":\"0x05\","
              "\"register_bits\":[\"generic\",\"voltage\"],\"data\":\"80 A9 03 00 00\",\"time\":0.001000}");
    EXPECT_NE(e[1].payload.find("\"malformed\""), std::string::npos) << "a short emergency is said, not lost";
}

TEST(GatewayPublisher, WhileTheBrokerIsAwayStatesAreKeptAndEventsBounded) {
    Publisher p(&module_eds(), config());
    p.on_frame(frame(0x705, "7F"), 0);
    ASSERT_EQ(on_topic(poll(p, 1 * kMs), "lab/c1/node/5/nmt").size(), 1u);
    // Away: budget 0. The state changes twice, 300 emergencies come.
    p.on_frame(frame(0x705, "05"), 2 * kMs);
    p.on_frame(frame(0x705, "04"), 3 * kMs);
    for (int i = 0; i < 300; ++i) {
        can_frame f = frame(0x085, "00 10 01 00 00 00 00 00");
        f.data[3] = uint8_t(i);
        f.data[4] = uint8_t(i >> 8);
        p.on_frame(f, (10 + i) * kMs);
        EXPECT_TRUE(poll(p, (10 + i) * kMs, 0).empty());
    }
    EXPECT_EQ(p.events_waiting(), Publisher::kEventCapacity);
    EXPECT_EQ(p.events_dropped(), 300 - Publisher::kEventCapacity);
    // Back: every retained state again, the latest only, then the events kept.
    p.mark_all_retained();
    std::vector<Message> all = poll(p, 400 * kMs);
    std::vector<Message> nmt = on_topic(all, "lab/c1/node/5/nmt");
    ASSERT_EQ(nmt.size(), 1u);
    // The heartbeats stopped 3 ms in, 1 ms apart: lost by now, and the state with them.
    EXPECT_NE(nmt[0].payload.find("\"state\":\"unknown\",\"code\":null,\"last_state\":\"Stopped\""),
              std::string::npos)
        << nmt[0].payload;
    EXPECT_EQ(on_topic(all, "lab/c1/node/5/heartbeat").size(), 1u);
    std::vector<Message> emcy = on_topic(all, "lab/c1/node/5/emcy");
    ASSERT_EQ(emcy.size(), Publisher::kEventCapacity);
    EXPECT_NE(emcy.front().payload.find("\"data\":\"2C 00 00 00 00\""), std::string::npos)
        << "the oldest 44 were dropped: the first kept is number 44 (0x2C)";
    EXPECT_EQ(p.events_waiting(), 0u);
}

TEST(GatewayPublisher, AShortBudgetSendsStatesFirstAndServesEveryNodesValuesInTurn) {
    // At 1000 messages per second the interval is 1 ms, less than the gap between the polls, so
    // the budget is the limit that shows here, not the rate.
    Publisher p(&module_eds(), config(1000.0));
    for (uint32_t node = 1; node <= 3; ++node) {
        can_frame f = tpdo4(node);
        f.identifier = 0x480 + node;
        p.on_frame(f, 0);
    }
    p.on_frame(frame(0x707, "05"), 0);
    // Node 7 was heard last, but its two states use up the budget of 2. The three nodes' values
    // must stay pending for the polls below.
    std::vector<Message> one = poll(p, 10 * kMs, 2);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0].topic, "lab/c1/node/7/nmt");
    EXPECT_EQ(one[1].topic, "lab/c1/node/7/heartbeat");
    std::vector<std::string> topics;
    for (int round = 0; round < 3; ++round) {
        for (const Message &m : poll(p, (20 + round) * kMs, 1)) topics.push_back(m.topic);
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"lab/c1/node/1/values", "lab/c1/node/2/values",
                                                "lab/c1/node/3/values"}));
}

// A short budget that ends between a node's values and its channels sends the channels
// first in the next poll, before the next node's values.
TEST(GatewayPublisher, AShortBudgetKeepsANodesChannelsNextInTurn) {
    Publisher p(&module_eds(), config(1000.0));
    for (uint8_t node = 1; node <= 2; ++node) {
        can_frame f = tpdo4(node);
        f.identifier = 0x480u + node;
        p.on_frame(f, 0);
        p.on_frame(tpdo1(node, 10, 64, 20, node), 0);
    }
    std::vector<std::string> topics;
    for (int round = 0; round < 5; ++round) {
        for (const Message &m : poll(p, (10 + round) * kMs, 1)) topics.push_back(m.topic);
    }
    EXPECT_EQ(topics, (std::vector<std::string>{"lab/c1/node/1/values", "lab/c1/node/1/channels",
                                                "lab/c1/node/2/values", "lab/c1/node/2/channels"}));
}

// A crate: every node whose values changed gets its message in the same poll when the
// budget allows, and in turn across polls when it does not.
TEST(GatewayPublisher, EveryNodeOfACrateGetsItsValues) {
    // The interval is 100 ms, so the values of the second fill at 200 ms are due again after the
    // first poll at 1 ms.
    Publisher p(&module_eds(), config(10.0));
    const auto fill = [&](int64_t time_us) {
        for (uint32_t node = 1; node <= 15; ++node) {
            can_frame f = tpdo4(node);
            f.identifier = 0x480 + node;
            p.on_frame(f, time_us);
        }
    };
    // Topics are not filtered here, so the comparisons also fail on an unexpected message or a
    // changed order.
    const auto nodes_of = [](const std::vector<Message> &all) {
        std::vector<std::string> out;
        for (const Message &m : all) out.push_back(m.topic);
        return out;
    };
    std::vector<std::string> all;
    for (uint32_t node = 1; node <= 15; ++node) all.push_back("lab/c1/node/" + std::to_string(node) + "/values");

    fill(0);
    EXPECT_EQ(nodes_of(poll(p, 1 * kMs)), all) << "an ample budget: all 15 at once";

    fill(200 * kMs);
    std::vector<std::string> turns;
    for (int round = 0; round < 4; ++round) {
        // The polls bring 4, 4, 4 and 3 messages. Each must resume after the node served last;
        // starting again at node 1 would repeat the low nodes and starve the high ones.
        for (const std::string &t : nodes_of(poll(p, (201 + round) * kMs, 4))) turns.push_back(t);
    }
    EXPECT_EQ(turns, all) << "4 a poll: 15 nodes in 4 polls, each once";
}

// The poll must come at least twice per value interval, or --rate 100 would get the
// 20 a second of a fixed 50 ms poll.
TEST(GatewayPollInterval, TwicePerValueIntervalWithinItsBounds) {
    struct Case {
        double rate;
        unsigned ms;
    } cases[] = {{0.1, 50}, {2, 50}, {10, 50}, {20, 25}, {100, 5}, {300, 1}, {1000, 1}};
    // Half the value interval is 500 / rate ms, rounded down and held between 1 and 50: rate 2
    // gives 250, cut to 50; 20 gives 25; 300 gives 1.67, so 1; 1000 gives 0.5, raised to 1.
    for (const Case &c : cases) EXPECT_EQ(gateway::poll_interval_ms(c.rate), c.ms) << "rate " << c.rate;
}

TEST(GatewayJson, StringsAndTimes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Vpp measured", "\"Vpp measured\""},
        {"a \"b\" \\ c", "\"a \\\"b\\\" \\\\ c\""},
        {std::string("tab\tnl\n\x01", 8), "\"tab\\tnl\\n\\u0001\""},
    };
    for (const Case &c : cases) EXPECT_EQ(gateway::json_string(c.in), c.out) << c.in;
    // Microseconds are written as seconds with six decimals. The fraction keeps its leading zeros,
    // or 5 would read as 0.5 instead of 0.000005.
    EXPECT_EQ(gateway::json_time(1702900000123456), "1702900000.123456");
    EXPECT_EQ(gateway::json_time(5), "0.000005");
}
