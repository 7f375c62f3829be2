// ferro: msg_zero, the kernel frame conversions, the checks on outgoing frames and
// interface names, error frames and the receive queue's drop counter, and the
// SocketCAN paths that need no CAN hardware.
#define can_frame linux_can_frame
#include <linux/can.h>
#include <linux/can/error.h>
#undef can_frame

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ferro/ferro.h"
#include "platform/ferro/socketcan_codec.h"

namespace {

// Zeroes the whole struct first, so padding and unlisted data bytes are known. The DLC is stored
// as given and not tied to the list: a test can pass DLC 9, or more bytes than the DLC covers. The
// list itself must not hold more than 8 bytes, since the copy loop has no bound.
linux_can_frame kernel(canid_t id, uint8_t dlc, std::initializer_list<uint8_t> data) {
    linux_can_frame k;
    std::memset(&k, 0, sizeof k);
    k.can_id = id;
    k.can_dlc = dlc;
    size_t i = 0;
    for (uint8_t b : data) k.data[i++] = b;
    return k;
}

// The memset matters as much as the fields: same() compares raw memory, so an unlisted data byte
// left unset would make equal frames differ.
can_frame ours(uint32_t id, uint8_t flags, uint8_t length, std::initializer_list<uint8_t> data) {
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = id;
    f.flags = flags;
    f.length = length;
    size_t i = 0;
    for (uint8_t b : data) f.data[i++] = b;
    return f;
}

// Compares the complete struct, not just the meaningful fields. A decoder that leaves stale bytes
// behind the frame's length therefore fails too.
bool same(const can_frame &a, const can_frame &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(MsgZero, ClearsAllTwentyBytes) {
    can_frame f;
    // A non-zero pattern, so a byte that msg_zero leaves alone shows up as 0xA5 in the loop below.
    std::memset(&f, 0xA5, sizeof f);
    msg_zero(&f);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&f);
    for (size_t i = 0; i < sizeof f; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    msg_zero(nullptr);  // tolerated
}

TEST(KernelFrameDecode, DeliversDataFramesWithTheirFlags) {
    const struct {
        const char *what;
        linux_can_frame in;
        can_frame out;
    } cases[] = {
        {"SDO answer", kernel(0x581, 8, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}),
         ours(0x581, 0, 8, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00})},
        {"boot-up", kernel(0x701, 1, {0x00}), ours(0x701, 0, 1, {0x00})},
        {"empty", kernel(0x080, 0, {}), ours(0x080, 0, 0, {})},
        {"bytes past the DLC are not copied", kernel(0x181, 2, {1, 2, 3, 4}), ours(0x181, 0, 2, {1, 2})},
        {"29-bit", kernel(0x1ABCDEF5 | CAN_EFF_FLAG, 1, {9}), ours(0x1ABCDEF5, CAN_FLAG_EXTENDED, 1, {9})},
        {"remote keeps its DLC, no data", kernel(0x701 | CAN_RTR_FLAG, 1, {0xEE}),
         ours(0x701, CAN_FLAG_REMOTE, 1, {})},
        {"remote 29-bit", kernel(0x10 | CAN_EFF_FLAG | CAN_RTR_FLAG, 0, {}),
         ours(0x10, CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED, 0, {})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        can_frame out;
        // Fills the target with 0x55 so that the decoder has to write every byte itself. For the
        // 0x181 case with DLC 2 and data 1, 2, 3, 4 the result must be 1, 2 and then six zeros,
        // with neither 3 and 4 nor 0x55 in them.
        std::memset(&out, 0x55, sizeof out);
        ASSERT_EQ(ferro::decode_kernel_frame(&c.in, sizeof c.in, &out), ferro::RxVerdict::deliver);
        EXPECT_TRUE(same(out, c.out)) << std::hex << out.identifier << " flags " << int(out.flags)
                                      << " len " << int(out.length);
    }
}

TEST(KernelFrameDecode, DropsErrorFramesAndMalformedReads) {
    linux_can_frame error_frame = kernel(CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, {});
    // The read size is right for this frame, so its DLC of 9 alone makes it malformed.
    linux_can_frame dlc9 = kernel(0x181, 9, {});
    linux_can_frame ok = kernel(0x181, 1, {1});
    can_frame out;
    EXPECT_EQ(ferro::decode_kernel_frame(&error_frame, sizeof error_frame, &out), ferro::RxVerdict::error_frame);
    EXPECT_EQ(ferro::decode_kernel_frame(&dlc9, sizeof dlc9, &out), ferro::RxVerdict::malformed);
    // One byte short of a full frame. The content is a good data frame, so this shows that the
    // size of the read decides as well.
    EXPECT_EQ(ferro::decode_kernel_frame(&ok, sizeof ok - 1, &out), ferro::RxVerdict::malformed);
    // 72 bytes is the size of a CAN FD frame in SocketCAN. A longer read is refused just like a
    // shorter one, and not decoded from its first 16 bytes.
    unsigned char fd_sized[72] = {};
    EXPECT_EQ(ferro::decode_kernel_frame(fd_sized, sizeof fd_sized, &out), ferro::RxVerdict::malformed);
}

// Checks encoding twice: against the kernel's own struct and flag names, and by decoding the bytes
// again. The round trip alone would miss a mistake made the same way in both directions.
TEST(KernelFrameEncode, SetsKernelFlagsAndRoundTrips) {
    const can_frame cases[] = {
        ours(0x601, 0, 8, {0x40, 0x18, 0x10, 0x01, 0, 0, 0, 0}),
        ours(0x000, 0, 2, {0x81, 0x01}),
        ours(0x1FFFFFFF, CAN_FLAG_EXTENDED, 3, {1, 2, 3}),
        ours(0x701, CAN_FLAG_REMOTE, 1, {}),
    };
    for (const can_frame &c : cases) {
        unsigned char bytes[ferro::kKernelFrameSize];
        std::string error;
        ASSERT_TRUE(ferro::encode_kernel_frame(c, bytes, &error)) << error;
        linux_can_frame k;
        // The bytes are copied into the struct instead of cast, because a plain char array has no
        // alignment guarantee. kKernelFrameSize has to equal sizeof k for this copy to stay within
        // the buffer.
        std::memcpy(&k, bytes, sizeof k);
        EXPECT_EQ((k.can_id & CAN_EFF_FLAG) != 0, (c.flags & CAN_FLAG_EXTENDED) != 0);
        EXPECT_EQ((k.can_id & CAN_RTR_FLAG) != 0, (c.flags & CAN_FLAG_REMOTE) != 0);
        // With the error flag set, the frame would be taken for an error frame by
        // decode_kernel_frame.
        EXPECT_EQ(k.can_id & CAN_ERR_FLAG, 0u);
        EXPECT_EQ(k.can_dlc, c.length);
        can_frame back;
        ASSERT_EQ(ferro::decode_kernel_frame(bytes, sizeof bytes, &back), ferro::RxVerdict::deliver);
        EXPECT_TRUE(same(back, c)) << std::hex << c.identifier;
    }
}

// The limits are tried at their edges: 0x7FF is the largest 11-bit identifier and 0x800 the first
// beyond it; 0x1FFFFFFF and 0x20000000 are the same pair for 29 bits. Which limit holds depends on
// CAN_FLAG_EXTENDED, not on the size of the identifier.
TEST(OutgoingFrameCheck, RefusesWhatTheBusCannotCarry) {
    const struct {
        can_frame frame;
        const char *error;  // null: accepted
    } cases[] = {
        {ours(0x7FF, 0, 8, {}), nullptr},
        {ours(0x1FFFFFFF, CAN_FLAG_EXTENDED, 0, {}), nullptr},
        {ours(0x123, 0x80, 1, {}), nullptr},  // flag bits we do not know are ignored
        {ours(0x123, 0, 9, {}), "frame length 9 is more than 8"},
        {ours(0x123, 0, 255, {}), "frame length 255 is more than 8"},
        {ours(0x800, 0, 0, {}), "identifier 0x800 does not fit in 11 bits"},
        {ours(0x20000000, CAN_FLAG_EXTENDED, 0, {}), "identifier 0x20000000 does not fit in 29 bits"},
    };
    for (const auto &c : cases) {
        std::string error;
        bool ok = ferro::check_outgoing_frame(c.frame, &error);
        EXPECT_EQ(ok, c.error == nullptr) << error;
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
        unsigned char bytes[ferro::kKernelFrameSize];
        // The encoder must reach the same verdict as check_outgoing_frame, so a caller that skips
        // the check still cannot encode a frame the check refuses.
        EXPECT_EQ(ferro::encode_kernel_frame(c.frame, bytes, &error), ok);
    }
}

// The 15-letter name is accepted and the 16-letter one refused, because IFNAMSIZ is 16 and
// includes the closing null byte.
TEST(InterfaceChecks, NamesAreCheckedBeforeUse) {
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"can0", true}, {"vcan12", true}, {"abcdefghijklmno", true},
        {"", false}, {"abcdefghijklmnop", false}, {"a/b", false}, {"can 0", false},
        {"can0\n", false}, {"eth0:1", false}, {".", false}, {"..", false},
    };
    for (const auto &c : cases) {
        // check_interface_name returns the complaint as text, so an empty result means the name is
        // accepted.
        EXPECT_EQ(ferro::check_interface_name(c.name).empty(), c.ok) << "'" << c.name << "'";
    }
}

TEST(InterfaceChecks, OnlyACanInterfaceThatIsUpWillDo) {
    EXPECT_EQ(ferro::interface_problem("can0", ARPHRD_CAN, IFF_UP | IFF_RUNNING), "");
    EXPECT_EQ(ferro::interface_problem("can0", ARPHRD_CAN, 0),
              "CAN interface can0 is down (bring it up with: ip link set can0 up)");
    // The type is judged before the state: eth0 below has no IFF_UP, yet the answer is that it is
    // no CAN interface, not that it is down.
    EXPECT_EQ(ferro::interface_problem("lo", ARPHRD_LOOPBACK, IFF_UP), "lo is not a CAN interface");
    EXPECT_EQ(ferro::interface_problem("eth0", ARPHRD_ETHER, 0), "eth0 is not a CAN interface");
}

// The cases stop at different stages: the last two at the name check, nosuchcan7 at the lookup and
// lo at the type check. The test relies on the host having lo and no interface called nosuchcan7.
TEST(SocketCanOpen, FailsWithAClearReason) {
    const struct {
        const char *name;
        const char *error;
    } cases[] = {
        {"nosuchcan7", "no such CAN interface: nosuchcan7"},
        {"lo", "lo is not a CAN interface"},  // exists on every machine, but is no CAN bus
        {"", "invalid CAN interface name: empty interface name"},
        {"../can0", "invalid CAN interface name: interface name '../can0' contains a character not allowed in it"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_EQ(ferro::open_socketcan(c.name, &error), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

// In these frames data[1] holds the controller state bits, and data[6] and data[7] the transmit
// and receive error counts. The counts are shown only if CAN_ERR_CNT is set in the identifier;
// otherwise zeros there would read as real counts. An empty text means the frame has nothing worth
// a line.
TEST(ErrorFrames, ControllerStatesAreNamedWithTheirCounters) {
    const struct {
        const char *what;
        linux_can_frame in;
        const char *shown;
    } cases[] = {
        {"bus-off with counters", kernel(CAN_ERR_FLAG | CAN_ERR_BUSOFF | CAN_ERR_CNT, 8, {0, 0, 0, 0, 0, 0, 255, 3}),
         "can0: bus-off (tx errors 255, rx errors 3)"},
        {"bus-off without counters", kernel(CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, {}), "can0: bus-off"},
        {"tx passive", kernel(CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_CNT, 8, {0, CAN_ERR_CRTL_TX_PASSIVE, 0, 0, 0, 0, 128, 0}),
         "can0: error passive (tx errors 128, rx errors 0)"},
        {"rx passive", kernel(CAN_ERR_FLAG | CAN_ERR_CRTL, 8, {0, CAN_ERR_CRTL_RX_PASSIVE}), "can0: error passive"},
        {"warning", kernel(CAN_ERR_FLAG | CAN_ERR_CRTL, 8, {0, CAN_ERR_CRTL_TX_WARNING}), "can0: error warning"},
        {"active again", kernel(CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_CNT, 8, {0, CAN_ERR_CRTL_ACTIVE, 0, 0, 0, 0, 12, 7}),
         "can0: error active again (tx errors 12, rx errors 7)"},
        {"restarted", kernel(CAN_ERR_FLAG | CAN_ERR_RESTARTED, 8, {}), "can0: controller restarted"},
        {"controller overflow", kernel(CAN_ERR_FLAG | CAN_ERR_CRTL, 8, {0, CAN_ERR_CRTL_RX_OVERFLOW}),
         "can0: receive overflow in the controller"},
        {"tx time-out", kernel(CAN_ERR_FLAG | CAN_ERR_TX_TIMEOUT, 8, {}), "can0: transmit time-out"},
        {"bus-off outranks passive", kernel(CAN_ERR_FLAG | CAN_ERR_BUSOFF | CAN_ERR_CRTL, 8, {0, CAN_ERR_CRTL_TX_PASSIVE}),
         "can0: bus-off"},
        {"controller problem of no known kind", kernel(CAN_ERR_FLAG | CAN_ERR_CRTL, 8, {}), ""},
        {"lost arbitration only", kernel(CAN_ERR_FLAG | CAN_ERR_LOSTARB, 8, {5}), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ferro::ErrorFrameReport r;
        ASSERT_TRUE(ferro::decode_error_frame(&c.in, sizeof c.in, &r));
        EXPECT_EQ(ferro::describe_error_frame("can0", r), c.shown);
    }
    ferro::ErrorFrameReport r;
    linux_can_frame data = kernel(0x181, 1, {1});
    EXPECT_FALSE(ferro::decode_error_frame(&data, sizeof data, &r)) << "a data frame is no error frame";
    linux_can_frame busoff = kernel(CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, {});
    // This would be a bus-off report at full size; one byte less and it is refused, as in
    // decode_kernel_frame.
    EXPECT_FALSE(ferro::decode_error_frame(&busoff, sizeof busoff - 1, &r));
}

TEST(ReceiveOverflow, DropCounterIsReadFromTheAncillaryData) {
    // Room for two control messages, each with its header and padding as CMSG_SPACE counts them.
    // The alignment is needed because the CMSG macros treat the bytes as cmsghdr structs.
    alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(uint32_t))];
    // CMSG_NXTHDR may look at the length field of the header it steps to, so the buffer must not
    // hold random bytes before the second header is filled in.
    std::memset(control, 0, sizeof control);
    struct msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Something else first (a time stamp would be), then the counter.
    struct cmsghdr *first = CMSG_FIRSTHDR(&message);
    first->cmsg_level = SOL_SOCKET;
    first->cmsg_type = SO_MARK;
    // Has to be set before CMSG_NXTHDR is called, which finds the second header by stepping over
    // this length.
    first->cmsg_len = CMSG_LEN(sizeof(int));
    struct cmsghdr *second = CMSG_NXTHDR(&message, first);
    ASSERT_NE(second, nullptr);
    second->cmsg_level = SOL_SOCKET;
    second->cmsg_type = SO_RXQ_OVFL;
    second->cmsg_len = CMSG_LEN(sizeof(uint32_t));
    // More than 16 bits can hold: a counter cut to 16 bits would read 4464 instead of 70000.
    const uint32_t count = 70000;
    std::memcpy(CMSG_DATA(second), &count, sizeof count);
    uint32_t dropped = 0;
    ASSERT_TRUE(ferro::read_rx_overflow(message, &dropped));
    EXPECT_EQ(dropped, 70000u);

    // The second message's bytes are still in the buffer, but msg_controllen now ends before them.
    // The reader must go by that length and not find the counter.
    message.msg_controllen = CMSG_SPACE(sizeof(int));  // only the first
    EXPECT_FALSE(ferro::read_rx_overflow(message, &dropped));
    message.msg_controllen = 0;
    EXPECT_FALSE(ferro::read_rx_overflow(message, &dropped));
}

TEST(SendProblem, OnlyAnInterfaceThatIsUpAndRunningTakesFrames) {
    EXPECT_EQ(ferro::send_problem("can0", IFF_UP | IFF_RUNNING), "");
    // Up but without IFF_RUNNING is a separate refusal from down, so the text tells a stopped
    // controller from an interface that was never brought up.
    EXPECT_EQ(ferro::send_problem("can0", IFF_UP),
              "CAN interface can0 is not running (no carrier: bus-off or controller stopped): frame not sent");
    EXPECT_EQ(ferro::send_problem("can0", 0), "CAN interface can0 is down: frame not sent");
}

// The channel's receive and send paths, with a datagram socket pair standing in for
// the raw CAN socket: each datagram is one kernel frame, as on the bus. The link's
// flags and its reopening are the test's.
class SocketCanChannelOnSocketPair : public testing::Test {
protected:
    // fds[0] goes to the channel, while fds[1] stays with the test as the bus side. The two link
    // callbacks read the fixture's members at the time of the call, so a test changes link_flags
    // or gone and the next query sees it.
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        bus = fds[1];
        ferro::SocketCanLink link;
        link.query_flags = [this](unsigned *flags, std::string *error) {
            if (gone) {
                *error = "CAN interface can9 is gone";
                return false;
            }
            *flags = link_flags;
            return true;
        };
        link.reopen = [this](std::string *error) {
            // Counted before the check for gone, so the counter holds attempts, failed ones
            // included.
            ++reopened;
            if (gone) {
                *error = "no such CAN interface: can9";
                return -1;
            }
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
            // The old peer is closed and replaced, so that bus is the other end of whichever
            // socket the channel was given last. The channel gets pair[0] through the return
            // value.
            close(bus);
            bus = pair[1];
            return pair[0];
        };
        channel = ferro::adopt_socketcan_socket(fds[0], "can9", link);
        // The handlers only record. Each batch is copied whole, so the size of batches is the
        // number of handler calls and not the number of frames.
        channel->start([this](std::vector<can_frame> &batch) { batches.push_back(batch); },
                       [this](const std::string &m) { errors.push_back(m); });
    }
    // The channel must go first: its handlers write to batches and errors, which are declared
    // after it and would otherwise be destroyed before it.
    void TearDown() override {
        channel.reset();
        close(bus);
    }

    // Takes one datagram off the queue if there is one, so a second call looks at the next frame.
    // With an empty queue recv returns -1 at once and the result is false.
    bool sent_on_bus(linux_can_frame *k) { return recv(bus, k, sizeof *k, MSG_DONTWAIT) == sizeof *k; }

    unsigned link_flags = IFF_UP | IFF_RUNNING;
    bool gone = false;
    int reopened = 0;

    // The send blocks if the queue is full, so a test that sends many frames has to run the main
    // loop in between. A failed ASSERT here leaves only this helper, not the calling test.
    void put_on_bus(const linux_can_frame &k) {
        ASSERT_EQ(::send(bus, &k, sizeof k, 0), static_cast<ssize_t>(sizeof k));
    }

    // FALSE keeps each iteration from blocking, so this also works for tests that expect nothing
    // to happen. It handles what is ready now and does not wait for a timer.
    void run_main_loop() {
        for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
    }

    int bus = -1;
    std::unique_ptr<ferro::Channel> channel;
    std::vector<std::vector<can_frame>> batches;
    std::vector<std::string> errors;
};

// Each error frame here is a change of state, so each gets its own line at once, in bus order. The
// data frame between them still arrives, alone in its batch.
TEST_F(SocketCanChannelOnSocketPair, ErrorFramesGoToTheErrorHandlerNotToTheFrames) {
    put_on_bus(kernel(CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_CNT, 8, {0, CAN_ERR_CRTL_TX_PASSIVE, 0, 0, 0, 0, 130, 0}));
    put_on_bus(kernel(0x701, 1, {0x05}));
    put_on_bus(kernel(CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, {}));
    put_on_bus(kernel(CAN_ERR_FLAG | CAN_ERR_RESTARTED, 8, {}));
    put_on_bus(kernel(CAN_ERR_FLAG | CAN_ERR_CRTL, 8, {0, CAN_ERR_CRTL_ACTIVE}));
    run_main_loop();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 1u);
    EXPECT_TRUE(same(batches[0][0], ours(0x701, 0, 1, {0x05})));
    EXPECT_EQ(errors, (std::vector<std::string>{"can9: error passive (tx errors 130, rx errors 0)", "can9: bus-off",
                                                "can9: controller restarted", "can9: error active again"}));
}

TEST_F(SocketCanChannelOnSocketPair, FrameIsRefusedWhileTheInterfaceCannotSendIt) {
    std::string error;
    linux_can_frame k;
    const struct {
        unsigned flags;
        const char *error;
    } cases[] = {
        {IFF_UP, "CAN interface can9 is not running (no carrier: bus-off or controller stopped): frame not sent"},
        {0, "CAN interface can9 is down: frame not sent"},
    };
    for (const auto &c : cases) {
        link_flags = c.flags;
        EXPECT_FALSE(channel->send(ours(0x601, 0, 8, {0x40, 0x18, 0x10, 0x01}), &error));
        EXPECT_EQ(error, c.error);
        // A refused frame must leave no trace on the bus, so the queue is checked after each
        // refusal and not just the return value.
        EXPECT_FALSE(sent_on_bus(&k)) << "nothing written where the kernel would drop it";
    }
    link_flags = IFF_UP | IFF_RUNNING;  // back up
    EXPECT_TRUE(channel->send(ours(0x601, 0, 1, {0x40}), &error)) << error;
    EXPECT_TRUE(sent_on_bus(&k));
    EXPECT_EQ(reopened, 0) << "down and up again: the same socket still serves";
}

TEST_F(SocketCanChannelOnSocketPair, FullTransmitQueueIsARefusal) {
    std::string error;
    // Nothing reads the bus side here, so the queue fills until a send is refused instead of
    // blocking. The bound of 100000 in the loop ends the test even if the queue never fills.
    int sent = 0;
    while (sent < 100000 && channel->send(ours(0x181, 0, 8, {}), &error)) ++sent;
    ASSERT_LT(sent, 100000);
    // Only the first 45 characters are compared, up to the start of the system's own error text,
    // whose remainder is left open.
    EXPECT_EQ(error.compare(0, 45, "cannot send on can9: transmit queue full (Res"), 0) << error;
    // A full queue says nothing against the socket, so it must not lead to a reopening.
    EXPECT_EQ(reopened, 0);
}

TEST_F(SocketCanChannelOnSocketPair, InterfaceThatWentAwayIsOpenedAgainOnTheNextSend) {
    std::string error;
    gone = true;
    EXPECT_FALSE(channel->send(ours(0x601, 0, 1, {0x40}), &error));
    EXPECT_EQ(error, "CAN interface can9 is gone: frame not sent");
    // A second failure in a row, to show that repeated sends to an absent interface are refused
    // too.
    EXPECT_FALSE(channel->send(ours(0x601, 0, 1, {0x40}), &error));

    gone = false;  // plugged in again
    ASSERT_TRUE(channel->send(ours(0x601, 0, 1, {0x41}), &error)) << error;
    // As failed attempts count as well, 1 means that neither refused send tried to reopen; the
    // attempt came only once the flags could be read again.
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(errors, std::vector<std::string>{"CAN interface can9 opened again"});
    linux_can_frame k;
    ASSERT_TRUE(sent_on_bus(&k)) << "on the new socket";
    // The earlier frames carried 0x40. Finding 0x41 first shows that refused frames are not kept
    // and sent later.
    EXPECT_EQ(k.data[0], 0x41);

    // Goes to the new peer that reopen stored in bus, so the frame arrives only if the channel now
    // watches the new socket.
    put_on_bus(kernel(0x701, 1, {0x05}));
    run_main_loop();
    ASSERT_EQ(batches.size(), 1u) << "and frames are read from the new socket";
    EXPECT_TRUE(channel->send(ours(0x601, 0, 1, {0x42}), &error)) << error;
    EXPECT_EQ(reopened, 1) << "opened again only after a failure";
}

TEST_F(SocketCanChannelOnSocketPair, WaitingFramesArriveInOneBatchFromTheMainLoop) {
    put_on_bus(kernel(0x701, 1, {0x7F}));
    put_on_bus(kernel(CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, {}));
    put_on_bus(kernel(0x12345 | CAN_EFF_FLAG, 2, {1, 2}));
    put_on_bus(kernel(0x181, 9, {}));  // malformed
    put_on_bus(kernel(0x080 | CAN_RTR_FLAG, 0, {}));
    // Frames are already waiting in the socket, but the handler is called only from the main loop,
    // never during the writes.
    EXPECT_TRUE(batches.empty());
    run_main_loop();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 3u) << "the error frame and the malformed one are dropped";
    EXPECT_TRUE(same(batches[0][0], ours(0x701, 0, 1, {0x7F})));
    EXPECT_TRUE(same(batches[0][1], ours(0x12345, CAN_FLAG_EXTENDED, 2, {1, 2})));
    EXPECT_TRUE(same(batches[0][2], ours(0x080, CAN_FLAG_REMOTE, 0, {})));
    // Comparing the whole list also shows that the malformed frame is dropped without a line of
    // its own.
    EXPECT_EQ(errors, std::vector<std::string>{"can9: bus-off"}) << "the error frame is shown, not delivered";

    channel->stop();
    put_on_bus(kernel(0x701, 1, {0x05}));
    run_main_loop();
    EXPECT_EQ(batches.size(), 1u) << "nothing after stop()";
}

TEST_F(SocketCanChannelOnSocketPair, SendWritesOneKernelFrameOrRefuses) {
    std::string error;
    ASSERT_TRUE(channel->send(ours(0x601, 0, 8, {0x40, 0x18, 0x10, 0x01}), &error)) << error;
    linux_can_frame k;
    ASSERT_EQ(recv(bus, &k, sizeof k, MSG_DONTWAIT), static_cast<ssize_t>(sizeof k));
    EXPECT_EQ(k.can_id, 0x601u);
    EXPECT_EQ(k.can_dlc, 8);
    EXPECT_EQ(k.data[0], 0x40);
    EXPECT_EQ(k.data[3], 0x01);

    EXPECT_FALSE(channel->send(ours(0x601, 0, 9, {}), &error));
    EXPECT_EQ(error, "frame length 9 is more than 8");
    // The length is refused before anything reaches the socket, so there is no cut or partial
    // frame to read.
    EXPECT_EQ(recv(bus, &k, sizeof k, MSG_DONTWAIT), -1) << "nothing written";
    EXPECT_EQ(channel->name(), "can9");
}

}  // namespace

namespace {

// Only the transmit count varies. The texts expected below show zero receive errors, so they
// depend on the default of rx_errors.
ferro::ErrorFrameReport passive(unsigned tx_errors) {
    ferro::ErrorFrameReport r;
    r.error_passive = true;
    r.has_counters = true;
    r.tx_errors = tx_errors;
    return r;
}

TEST(ErrorReportLimiter, AStormGivesTheChangesAndALineASecondWithTheCount) {
    ferro::ErrorReportLimiter limiter;
    std::vector<std::string> lines;
    auto feed = [&](const ferro::ErrorFrameReport &r, int64_t at_us) {
        // The order matters: a count that has fallen due is taken before the new report is added,
        // as when the timer fires first. The report at exactly 1,000,000 us thus belongs to the
        // next second.
        std::string line = limiter.take_due(at_us);  // what the channel's timer shows
        if (!line.empty()) lines.push_back(line);
        line = limiter.on_report("can0", r, at_us);
        if (!line.empty()) lines.push_back(line);
    };
    // 2,000 error frames a second for three seconds, all error passive.
    for (int i = 0; i < 6000; ++i) feed(passive(128 + i % 100), int64_t(i) * 500);
    const int64_t quiet = 3 * 1000000;
    EXPECT_EQ(limiter.due_us(), 3000000) << "the last count waits for the end of its second";
    const std::string last = limiter.take_due(quiet);
    EXPECT_EQ(limiter.due_us(), 0);
    // Reports come every 500 us. Number 0 is shown at once, and 1 to 1999 fall in the first
    // second, hence 1999. Numbers 2000 to 3999 give the next 2000, and 4000 to 5999 the count
    // still waiting at the end. Each counted line shows the latest report: 128 + 99 = 227. A
    // changed counter value alone is not a change of state, or there would be far more lines.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "can0: error passive (tx errors 128, rx errors 0)",
                         "can0: error passive (tx errors 227, rx errors 0); 1999 error reports in 1.0 s",
                         "can0: error passive (tx errors 227, rx errors 0); 2000 error reports in 1.0 s",
                     }));
    EXPECT_EQ(last, "can0: error passive (tx errors 227, rx errors 0); 2000 error reports in 1.0 s");

    // A change after the quiet is shown at once; reports that say nothing never are.
    ferro::ErrorFrameReport bus_off;
    bus_off.bus_off = true;
    // An empty report gives no line and must not hold back the bus-off that follows 10 us later.
    EXPECT_EQ(limiter.on_report("can0", ferro::ErrorFrameReport(), quiet + 10), "");
    EXPECT_EQ(limiter.on_report("can0", bus_off, quiet + 20), "can0: bus-off") << "a change of state";
}

TEST(ErrorReportLimiter, AStateThatFlapsIsShownAFewTimesAndThenCounted) {
    ferro::ErrorReportLimiter limiter;
    ferro::ErrorFrameReport warning;
    warning.error_warning = true;
    ferro::ErrorFrameReport active;
    active.active_again = true;
    int shown = 0;
    // The 1000 reports are 100 us apart and end at 99,900 us, well within one window. Each one
    // differs from the one before, so showing every change would give 1000 lines.
    for (int i = 0; i < 1000; ++i) shown += !limiter.on_report("can0", i % 2 ? active : warning, i * 100).empty();
    EXPECT_EQ(shown, ferro::ErrorReportLimiter::kChangesPerWindow);
    EXPECT_EQ(limiter.take_due(ferro::ErrorReportLimiter::kWindowUs - 1), "") << "not before the second is over";
    // The 5 changes shown at once and the 995 counted make up the 1000 reports. The text names the
    // last one, i = 999, which is odd and so the active state.
    EXPECT_EQ(limiter.take_due(ferro::ErrorReportLimiter::kWindowUs),
              "can0: error active again; 995 error reports in 1.0 s");
}

TEST(ReopenBackoff, NewSocketsThatFailTooAreTriedLessOftenAndReportedOnce) {
    ferro::ReopenBackoff backoff;
    EXPECT_TRUE(backoff.may_reopen(0)) << "the first time at once";
    // The result says whether to report this reopening: true for the first of a failure, false for
    // the repeats below.
    EXPECT_TRUE(backoff.on_reopened(0));
    // ENETDOWN again and again while the flags say up: tries at 0.1, 0.3, 0.7 s...
    std::vector<int64_t> tries;
    // A simulated clock in steps of 1 ms over 20 s, so nothing really waits. The exact times
    // checked below work because the delays are whole milliseconds.
    for (int64_t t = 1000; t < 20 * 1000000; t += 1000) {
        if (!backoff.may_reopen(t)) continue;
        tries.push_back(t);
        EXPECT_FALSE(backoff.on_reopened(t)) << "reported once for the whole failure";
    }
    ASSERT_GE(tries.size(), 6u);
    // The waits double: 100 ms after the first reopening at 0, then 200 ms to 300,000 us and 400
    // ms to 700,000 us, until kMaxDelayUs caps them.
    EXPECT_EQ(tries[0], 100000);
    EXPECT_EQ(tries[1], 300000);
    EXPECT_EQ(tries[2], 700000);
    EXPECT_EQ(tries.back() - tries[tries.size() - 2], ferro::ReopenBackoff::kMaxDelayUs) << "no longer than this";
    EXPECT_LE(tries.size(), 10u);
    backoff.on_sent();  // a frame went out: the next failure starts afresh
    // Just 1 us after the last try, which the long delay reached by then would forbid. Only
    // on_sent() makes this pass, and it also makes the next reopening reportable again.
    EXPECT_TRUE(backoff.may_reopen(tries.back() + 1));
    EXPECT_TRUE(backoff.on_reopened(tries.back() + 1));
}

TEST_F(SocketCanChannelOnSocketPair, AnErrorStormGivesAFewLinesNotOnePerFrame) {
    for (int i = 0; i < 2000; ++i) {
        put_on_bus(kernel(CAN_ERR_FLAG | CAN_ERR_CRTL | CAN_ERR_CNT, 8, {0, CAN_ERR_CRTL_TX_PASSIVE, 0, 0, 0, 0, 130, 0}));
        // The bus side's blocking send needs the channel to empty the queue from time to time;
        // without this the loop could hang.
        if (i % 100 == 99) run_main_loop();  // the socket's queue is small
    }
    run_main_loop();
    // The first frame is shown at once and the other 1999 are only counted. This expects the loop
    // above to finish within the limiter's first second.
    EXPECT_EQ(errors, std::vector<std::string>{"can9: error passive (tx errors 130, rx errors 0)"});
    // The count falls due about one second after the first report, so 1.5 s leaves some slack
    // while still ending the wait if the timer never fires.
    const int64_t end = g_get_monotonic_time() + 1500 * 1000;
    while (errors.size() < 2 && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(errors.size(), 2u) << "the count follows when its second is over, with no frame after it";
    const std::string counted = "can9: error passive (tx errors 130, rx errors 0); 1999 error reports in";
    // Compares only up to the word "in", because the measured time that follows depends on when
    // the timer really ran.
    EXPECT_EQ(errors[1].compare(0, counted.size(), counted), 0) << errors[1];
}

}  // namespace
