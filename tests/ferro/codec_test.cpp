// The socketcand messages: framing of a TCP stream, frame and send messages as the
// daemon writes and reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ferro/socketcand_codec.h"
#include "tests/fixtures/test_frames.h"

namespace {

using ferro::socketcand::Framer;
using Messages = std::vector<std::string>;

using tesk_test::frame;

bool same(const can_frame &a, const can_frame &b) {
    return a.identifier == b.identifier && a.length == b.length && a.flags == b.flags &&
           std::memcmp(a.data, b.data, a.length) == 0;
}

std::string frame_message(const can_frame &f, int64_t time_us) {
    std::string text;
    ferro::socketcand::append_frame_message(&text, f, time_us);
    return text;
}

TEST(SocketcandFramer, CutsMessagesWhereverTheReadsEnd) {
    const std::string stream = "< hi >< ok >\r\n  < frame 123 23.424242 1A220344 ><echo>";
    const Messages want = {"hi", "ok", "frame 123 23.424242 1A220344", "echo"};
    // Every split of the stream into two reads gives the same messages.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Framer framer;
        Messages got;
        ASSERT_EQ(framer.feed(stream.data(), cut, &got), Framer::Status::ok);
        ASSERT_EQ(framer.feed(stream.data() + cut, stream.size() - cut, &got), Framer::Status::ok);
        EXPECT_EQ(got, want) << "cut at " << cut;
    }
}

TEST(SocketcandFramer, RejectsWhatIsNotTheProtocol) {
    const struct {
        const char *name;
        std::string stream;
        Framer::Status status;
        Messages before;
    } cases[] = {
        {"text outside brackets", "< hi >hello", Framer::Status::garbage, {"hi"}},
        {"bracket inside a message", "< open <can0 >", Framer::Status::garbage, {}},
        {"no closing bracket", "< send " + std::string(300, '1'), Framer::Status::too_long, {}},
        {"a NUL byte", std::string("< ok >\0", 7), Framer::Status::garbage, {"ok"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Framer framer;
        Messages got;
        EXPECT_EQ(framer.feed(c.stream.data(), c.stream.size(), &got), c.status);
        EXPECT_EQ(got, c.before);
        // Once broken, the stream stays broken until reset.
        EXPECT_EQ(framer.feed("< ok >", 6, &got), c.status);
        framer.reset();
        got.clear();
        EXPECT_EQ(framer.feed("< ok >", 6, &got), Framer::Status::ok);
        EXPECT_EQ(got, Messages{"ok"});
    }
    // A message of exactly the longest length is still taken.
    Framer framer;
    Messages got;
    const std::string longest = "<" + std::string(ferro::socketcand::kMaxMessageLength, 'a') + ">";
    EXPECT_EQ(framer.feed(longest.data(), longest.size(), &got), Framer::Status::ok);
    EXPECT_EQ(got.size(), 1u);
}

TEST(SocketcandFrames, WrittenAsTheDaemonWritesThem) {
    const struct {
        can_frame frame;
        int64_t time_us;
        const char *frame_message;
        const char *send_message;
    } cases[] = {
        {frame(0x123, {0x1A, 0x22, 0x03, 0x44}), 23424242, "< frame 123 23.424242 1A220344 >",
         "< send 123 4 1A 22 03 44 >"},
        {frame(0x123, {}), 1700000000123456, "< frame 123 1700000000.123456  >", "< send 123 0 >"},
        {frame(0x1AAAAAAA, {0x01, 0xF1}, CAN_FLAG_EXTENDED), 5000001, "< frame 1AAAAAAA 5.000001 01F1 >",
         "< send 1AAAAAAA 2 01 F1 >"},
        {frame(0x7, {0xFF}, CAN_FLAG_EXTENDED), 0, "< frame 00000007 0.000000 FF >", "< send 00000007 1 FF >"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frame_message);
        EXPECT_EQ(frame_message(c.frame, c.time_us), c.frame_message);
        EXPECT_EQ(ferro::socketcand::format_send(c.frame), c.send_message);

        // And read back: the frame message by a client, the send message by a server.
        Framer framer;
        Messages m;
        std::string both = std::string(c.frame_message) + c.send_message;
        ASSERT_EQ(framer.feed(both.data(), both.size(), &m), Framer::Status::ok);
        ASSERT_EQ(m.size(), 2u);
        can_frame got;
        int64_t time_us = -1;
        std::string error;
        ASSERT_TRUE(ferro::socketcand::parse_frame(ferro::socketcand::split_message(m[0]), &got, &time_us, &error))
            << error;
        EXPECT_TRUE(same(got, c.frame));
        EXPECT_EQ(time_us, c.time_us);
        ASSERT_TRUE(ferro::socketcand::parse_send(ferro::socketcand::split_message(m[1]), &got, &error)) << error;
        EXPECT_TRUE(same(got, c.frame));
    }
}

// What the frame message makes of frames and times that do not read back as they were:
// the identifier cut to its bits, the length to 8, a time before the epoch to 0.
TEST(SocketcandFrames, FrameMessageWritesWhatTheBusCarries) {
    const struct {
        const char *what;
        can_frame frame;
        int64_t time_us;
        const char *message;
    } cases[] = {
        {"bits above 11 dropped", frame(0xF801, {0x05}), 1000000, "< frame 001 1.000000 05 >"},
        {"bits above 29 dropped", frame(0xE0000005, {}, CAN_FLAG_EXTENDED), 42, "< frame 00000005 0.000042  >"},
        {"length over 8 is 8", frame(0x701, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 15), 1766102400000000,
         "< frame 701 1766102400.000000 0102030405060708 >"},
        {"a remote frame's length is no data", frame(0x123, {}, CAN_FLAG_REMOTE, 0), 999999,
         "< frame 123 0.999999  >"},
        {"before the epoch", frame(0x181, {0xAB}), -1500000, "< frame 181 0.000000 AB >"},
        {"the largest extended frame", frame(0x1FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                             CAN_FLAG_EXTENDED),
         INT64_MAX, "< frame 1FFFFFFF 9223372036854.775807 FFFFFFFFFFFFFFFF >"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(frame_message(c.frame, c.time_us), c.message) << c.what;
    }
    // Appended after what the text already holds, as a server gathers a batch.
    std::string batch = "< hi >";
    ferro::socketcand::append_frame_message(&batch, frame(0x181, {0x01}), 5);
    ferro::socketcand::append_frame_message(&batch, frame(0x281, {0x02}), 5);
    EXPECT_EQ(batch, "< hi >< frame 181 0.000005 01 >< frame 281 0.000005 02 >");
}

TEST(SocketcandFrames, SendAcceptsWhatOtherClientsWrite) {
    // python-can and hand-typed messages: bytes of one digit, lower case, short identifiers.
    const struct {
        const char *message;
        can_frame frame;
    } cases[] = {
        {"send 1AAAAAAA 2 1 f1", frame(0x1AAAAAAA, {0x01, 0xF1}, CAN_FLAG_EXTENDED)},
        {"send 601 8 40 0 10 0 0 0 0 0", frame(0x601, {0x40, 0, 0x10, 0, 0, 0, 0, 0})},
        {"send 0 2 1 0", frame(0x000, {0x01, 0x00})},
        {"send 7ff 0", frame(0x7FF, {})},
    };
    for (const auto &c : cases) {
        can_frame got;
        std::string error;
        ASSERT_TRUE(ferro::socketcand::parse_send(ferro::socketcand::split_message(c.message), &got, &error))
            << c.message << ": " << error;
        EXPECT_TRUE(same(got, c.frame)) << c.message;
    }
}

TEST(SocketcandFrames, MalformedMessagesAreRefusedWithAReason) {
    const char *const bad_sends[] = {
        "send",                   // nothing
        "send 123",               // no length
        "send 123 2 11",          // fewer bytes than the length
        "send 123 1 11 22",       // more bytes than the length
        "send 123 9 1 2 3 4 5 6 7 8 9",  // length above 8
        "send 123 x",             // length not a number
        "send 123 1 100",         // a byte of three digits
        "send 123 1 zz",          // not hex
        "send 800 0",             // 11-bit identifier too large
        "send 3FFFFFFF 0",        // 29-bit identifier too large
        "send 123456789 0",       // nine digits
        "send -1 0",
    };
    for (const char *m : bad_sends) {
        can_frame got;
        std::string error;
        EXPECT_FALSE(ferro::socketcand::parse_send(ferro::socketcand::split_message(m), &got, &error)) << m;
        EXPECT_FALSE(error.empty()) << m;
    }
    const char *const bad_frames[] = {
        "frame",                   "frame 123",         "frame 123 12 AB",  // no fraction
        "frame 123 .5 AB",         "frame 123 1.5 ABC", "frame 123 1.5 1122334455667788AA",
        "frame 123 1.5 GG",        "frame 800 1.5 ",    "frame 123 1.1234567 AB",
        "frame 123 1.5 AB extra",  "frame 12x 1.5 AB",  "frame 123 1,5 AB",
    };
    for (const char *m : bad_frames) {
        can_frame got;
        std::string error;
        EXPECT_FALSE(ferro::socketcand::parse_frame(ferro::socketcand::split_message(m), &got, nullptr, &error)) << m;
        EXPECT_FALSE(error.empty()) << m;
    }
}

}  // namespace
