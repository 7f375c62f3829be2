// Receive dispatch: the host's records are cleaned up in place, and the selected node's
// emergency, TPDO and heartbeat messages land in the device state; nothing else does.
#include <gtest/gtest.h>

#include <cstring>

#include "canopen/rx_dispatch.h"
#include "canopen/sdo_codec.h"
#include "canopen/sdo_slot.h"
#include "tests/canopen/canopen_test.h"

namespace tesk_test {
namespace {

// Feeds frames to host_receive and checks what they change in device_state. A frame first passes
// the flag test, then has its identifier and length cleaned up, and is then matched against the
// selected node's identifiers or the SDO channel. Most checks compare the whole state with a
// snapshot: a test that expects a change writes it into the snapshot first, so an additional
// change elsewhere fails too. The snapshot therefore has to be taken again whenever a test alters
// the state by hand.
class RxDispatch : public CanopenTest {
protected:
    void SetUp() override {
        CanopenTest::SetUp();
        // Flags at 0 (shown), so that a test sees them rise.
        device_state.new_channel_data = DATA_SHOWN;
        device_state.new_tpdo3 = DATA_SHOWN;
        device_state.new_tpdo4 = DATA_SHOWN;
        // Taken after the flags are lowered, otherwise the comparison would differ before a frame
        // has arrived.
        snapshot = device_state;
    }
    // Takes the frame by value because host_receive writes into the record it is given; the
    // caller's frame stays as it was built.
    void receive(can_frame frame) { host_receive(&frame, 1); }
    // Comparing bytes also catches writes to fields that a test does not name.
    bool state_unchanged() const { return std::memcmp(&snapshot, &device_state, sizeof snapshot) == 0; }
    device_state_record snapshot;
};

can_frame heartbeat(uint8_t state) { return make_frame(0x705, {state}); }

TEST_F(RxDispatch, CountOfZeroOrBelowDoesNothing) {
    can_frame frame = heartbeat(0x05);
    host_receive(&frame, 0);
    host_receive(&frame, -1);
    // A null pointer is refused even with a positive count. The valid call at the end shows that
    // the same frame does take effect once the count is 1.
    host_receive(nullptr, 3);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_UNKNOWN);
    host_receive(&frame, 1);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_OPERATIONAL);
}

TEST_F(RxDispatch, RemoteAndExtendedFramesAreSkippedUntouched) {
    struct Case {
        uint8_t flags;
        bool handled;
    };
    // Bit 0 or bit 2 is enough to skip a frame, while bits 1 and 3 play no part: 0x02 is handled,
    // but 0x06 is skipped for its bit 2.
    const Case cases[] = {{0x00, true}, {0x01, false}, {0x02, true}, {0x04, false},
                          {0x05, false}, {0x06, false}, {0x08, true}};
    for (const Case &c : cases) {
        // Reset for each case, or the state set by a handled frame would make the next skipped one
        // look handled.
        device_state.nmt_state = NMT_STATE_UNKNOWN;
        // 0x705 with bit 11 set and length 12: cleaned up only when handled.
        can_frame frame = make_frame(0xF05, {0x05}, 12);
        frame.flags = c.flags;
        host_receive(&frame, 1);
        EXPECT_EQ(device_state.nmt_state, c.handled ? int(NMT_STATE_OPERATIONAL) : int(NMT_STATE_UNKNOWN))
            << "flags " << int(c.flags);
        EXPECT_EQ(frame.identifier, c.handled ? 0x705u : 0xF05u) << "flags " << int(c.flags);
        EXPECT_EQ(frame.length, c.handled ? 8 : 12) << "flags " << int(c.flags);
    }
}

// The remote frame stands in the middle on purpose: skipping it must not end the batch, or the
// heartbeat behind it would be lost.
TEST_F(RxDispatch, CleansTheHostRecordsInPlaceAndHandlesTheWholeBatch) {
    can_frame batch[3] = {
        make_frame(0x985, {0x03, 0x10, 0x00, 0x00, 0x00, 0, 0, 0}, 12),  // TPDO1 of node 5
        make_frame(0x185, {0x04, 0x20, 0x00, 0x00, 0x00, 0, 0, 0}),      // remote: skipped
        make_frame(0x705, {0x7F}),
    };
    batch[1].flags = CAN_FLAG_REMOTE;
    host_receive(batch, 3);

    EXPECT_EQ(batch[0].identifier, 0x185u);
    EXPECT_EQ(batch[0].length, 8);
    EXPECT_EQ(channel_entry_of(3)->raw, 0x10);
    EXPECT_EQ(channel_entry_of(4)->raw, 0);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_PRE_OPERATIONAL);
}

TEST_F(RxDispatch, FramesOfOtherNodesAndOtherServicesChangeNothing) {
    // The list takes the neighbours 4 and 6 of node 5, the bare base identifiers and other
    // services. The payload would be a valid TPDO1 group for channel 3, so a wrong match would
    // leave a trace.
    const uint32_t ids[] = {0x086, 0x084, 0x186, 0x184, 0x286, 0x386, 0x486, 0x706, 0x704,
                            0x080, 0x180, 0x280, 0x380, 0x480, 0x700, 0x780, 0x100, 0x200,
                            0x205, 0x305, 0x505, 0x605, 0x000, 0x7FF, 0x585};
    for (uint32_t id : ids) receive(make_frame(id, {0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
    EXPECT_TRUE(state_unchanged());
}

TEST_F(RxDispatch, NoNodeSelectedMatchesNothing) {
    for (int node : {0, 128, 200, 255}) {
        device_state.node_id = (uint8_t)node;
        // node_id is part of the compared record, so the snapshot has to follow its change.
        snapshot = device_state;
        for (uint32_t base : {0x080u, 0x180u, 0x280u, 0x380u, 0x480u, 0x700u}) {
            // The mask keeps the identifier within its service: 200 becomes 72 and 128 becomes 0.
            // A dispatcher that merely masked node_id would match these frames.
            receive(make_frame(base + (node & 0x7F), {0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}));
        }
        EXPECT_TRUE(state_unchanged()) << "node " << node;
    }
}

// Emergencies: decoded from the bytes the frame carries. The host's record is reused
// from frame to frame, so the bytes beyond the length hold what an earlier frame left;
// they count as 0. A frame without the error code is dropped and reported.
struct EmergencyCase {
    std::string name;
    uint32_t id;
    uint8_t length;  // of the record below; bytes beyond it are left over
    // -49 reports an emergency that was taken, -29 a frame too short to use, and 0 a frame that
    // was not for this node.
    int16_t rx_status;
    uint16_t code;
    uint8_t error_register;
};
void PrintTo(const EmergencyCase &c, std::ostream *out) { *out << c.name; }

class Emergency : public RxDispatch, public testing::WithParamInterface<EmergencyCase> {};

TEST_P(Emergency, DecodesOnlyTheBytesItCarries) {
    const EmergencyCase &c = GetParam();
    // Nonzero values make both outcomes visible: a dropped frame keeps 0x8110 and 0x11, while a
    // frame without its register byte turns 0x11 into 0.
    device_state.emcy_code = 0x8110;  // the emergency before it, not yet shown
    device_state.emcy_error_register = 0x11;
    can_frame frame = make_frame(c.id, {0x30, 0x23, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, c.length);
    receive(frame);
    EXPECT_EQ(device_state.rx_status, c.rx_status);
    EXPECT_EQ(device_state.emcy_code, c.code);
    EXPECT_EQ(device_state.emcy_error_register, c.error_register);
    snapshot.rx_status = c.rx_status;
    snapshot.emcy_code = c.code;
    snapshot.emcy_error_register = c.error_register;
    EXPECT_TRUE(state_unchanged()) << "nothing but the emergency fields";
}

// Two bytes are the least that is accepted, as they hold the code: 30 23 is 0x2330. The last case
// shows that the identifier is tested before the length, since an empty frame of node 6 reports
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Emergency,
    testing::Values(EmergencyCase{"Full", 0x085, 8, -49, 0x2330, 0x04},
                    EmergencyCase{"CodeAndRegister", 0x085, 3, -49, 0x2330, 0x04},
                    EmergencyCase{"CodeOnlyRegisterIsZero", 0x085, 2, -49, 0x2330, 0x00},
                    EmergencyCase{"OneByteIsDropped", 0x085, 1, -29, 0x8110, 0x11},
                    EmergencyCase{"EmptyIsDropped", 0x085, 0, -29, 0x8110, 0x11},
                    EmergencyCase{"EmptyOfAnotherNodeIsIgnored", 0x086, 0, 0, 0x8110, 0x11}),
    case_name<EmergencyCase>);

TEST_F(RxDispatch, LaterEmergencyReplacesTheFieldsBeforeTheyAreShown) {
    receive(make_frame(0x085, {0x10, 0x23, 0x05, 0x00, 0, 0, 0, 0}));
    // Code 0 is stored like other codes, so the 0x2310 of the first message is gone, and rx_status
    // still reads -49.
    receive(make_frame(0x085, {0x00, 0x00, 0x00}));
    EXPECT_EQ(device_state.rx_status, -49);
    EXPECT_EQ(device_state.emcy_code, 0x0000);
    EXPECT_EQ(device_state.emcy_error_register, 0x00);
}

// TPDO1: two groups of channel number and signed 24-bit raw value.
struct Tpdo1Case {
    std::string name;
    std::vector<uint8_t> data;
    std::vector<std::pair<int, int32_t>> stored;  // channel, raw
};
void PrintTo(const Tpdo1Case &c, std::ostream *out) { *out << c.name; }

class Tpdo1 : public RxDispatch, public testing::WithParamInterface<Tpdo1Case> {};

TEST_P(Tpdo1, StoresTheValidGroups) {
    // Built from an empty list, so the length has to be set by hand below; a TPDO1 shorter than 8
    // bytes would be dropped.
    can_frame frame = make_frame(0x185, {});
    std::copy(GetParam().data.begin(), GetParam().data.end(), frame.data);
    frame.length = 8;
    receive(frame);

    // Applied in order, as the frame's groups are; channel numbers start at 1 and table indexes at
    // 0.
    for (const auto &[channel, raw] : GetParam().stored) {
        snapshot.channel_table[channel - 1].raw = raw;
        snapshot.channel_table[channel - 1].source = CHANNEL_RAW;
    }
    // The flag rises only if at least one group named a valid channel.
    if (!GetParam().stored.empty()) snapshot.new_channel_data = DATA_NEW;
    // Goes through the channels one by one to name the wrong one, as the comparison of the whole
    // state can only say that something differs.
    for (int c = 1; c <= CHANNELS; ++c) {
        EXPECT_EQ(channel_entry_of(c)->raw, snapshot.channel_table[c - 1].raw) << "channel " << c;
        EXPECT_EQ(channel_entry_of(c)->source, snapshot.channel_table[c - 1].source) << "channel " << c;
    }
    EXPECT_TRUE(state_unchanged());
}

// Each group is a channel byte and three value bytes, low byte first, with the sign taken from bit
// 23: 00 00 80 is -8388608 and FF FF 7F is 8388607. The groups are judged separately, so an
// invalid channel 0 or 65 does not hold back its neighbour.
INSTANTIATE_TEST_SUITE_P(
    Groups, Tpdo1,
    testing::Values(
        Tpdo1Case{"MinusOneAndChannel0Skipped", {0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80}, {{3, -1}}},
        Tpdo1Case{"ExtremesOf24Bits", {0x01, 0x00, 0x00, 0x80, 0x40, 0xFF, 0xFF, 0x7F},
                  {{1, -8388608}, {64, 8388607}}},
        Tpdo1Case{"Channel65SkippedSecondStillStored", {0x41, 0x01, 0x00, 0x00, 0x02, 0x56, 0x34, 0x12},
                  {{2, 0x123456}}},
        Tpdo1Case{"SameChannelTwiceKeepsTheSecond", {0x07, 0x01, 0x00, 0x00, 0x07, 0x02, 0x00, 0x00},
                  {{7, 2}}},
        Tpdo1Case{"NoValidChannelStoresNothing", {0x00, 0x01, 0x00, 0x00, 0xFF, 0x02, 0x00, 0x00}, {}}),
    case_name<Tpdo1Case>);

TEST_F(RxDispatch, Tpdo2StoresTheFloatOfChannels1To64) {
    // The float comes first and the channel is byte 4, so five bytes are enough: 00 00 C0 3F is
    // 0x3FC00000, or 1.5.
    receive(make_frame(0x285, {0x00, 0x00, 0xC0, 0x3F, 0x0A}));  // 1.5f, channel 10, length 5
    receive(make_frame(0x285, {0x00, 0x00, 0x10, 0xC0, 0x40, 0xAA, 0xBB, 0xCC}));  // -2.25f, channel 64
    EXPECT_FLOAT_EQ(channel_entry_of(10)->value, 1.5f);
    EXPECT_EQ(channel_entry_of(10)->source, CHANNEL_VALUE);
    EXPECT_FLOAT_EQ(channel_entry_of(64)->value, -2.25f);
    EXPECT_EQ(channel_entry_of(64)->source, CHANNEL_VALUE);
    EXPECT_EQ(device_state.new_channel_data, DATA_NEW);

    snapshot = device_state;
    // Lowered in the state and the snapshot alike. Left raised, it would hide a frame for channel
    // 0 or 65 that raises it again.
    device_state.new_channel_data = DATA_SHOWN;
    snapshot.new_channel_data = DATA_SHOWN;
    receive(make_frame(0x285, {0x00, 0x00, 0x80, 0x3F, 0x00}));  // channel 0
    receive(make_frame(0x285, {0x00, 0x00, 0x80, 0x3F, 0x41}));  // channel 65
    EXPECT_TRUE(state_unchanged());
}

// Raw and value are separate fields, and source tells which of them arrived last; a reader has to
// look at it before choosing one.
TEST_F(RxDispatch, ChannelKeepsTheOtherFieldWhenTheSourceChanges) {
    receive(make_frame(0x185, {0x0C, 0x05, 0x00, 0x00, 0x00, 0, 0, 0}));
    receive(make_frame(0x285, {0x00, 0x00, 0xC0, 0x3F, 0x0C}));
    EXPECT_EQ(channel_entry_of(12)->raw, 5);
    EXPECT_FLOAT_EQ(channel_entry_of(12)->value, 1.5f);
    EXPECT_EQ(channel_entry_of(12)->source, CHANNEL_VALUE);
}

TEST_F(RxDispatch, Tpdo3AndTpdo4Fields) {
    receive(make_frame(0x385, {0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(device_state.tpdo3_word0, -1);
    EXPECT_EQ(device_state.tpdo3_word1, 0x12345678);
    EXPECT_EQ(device_state.new_tpdo3, DATA_NEW);

    // The four fields are signed and of different widths: bytes 4 and 5, 00 80, give the 16-bit
    // -32768, and the single byte FF gives -1.
    receive(make_frame(0x485, {0x10, 0x27, 0x00, 0x80, 0x00, 0x80, 0xFF, 0x02}));
    EXPECT_EQ(device_state.tpdo4_dword, (int32_t)0x80002710u);
    EXPECT_EQ(device_state.tpdo4_word, -32768);
    EXPECT_EQ(device_state.tpdo4_byte6, -1);
    EXPECT_EQ(device_state.tpdo4_byte7, 2);
    EXPECT_EQ(device_state.new_tpdo4, DATA_NEW);
}

TEST_F(RxDispatch, ShortPdoReportsAndStoresNothing) {
    struct Case {
        uint32_t id;
        uint8_t length;
    };
    // The first three lengths are one byte below what the PDO needs: 8, 5 and 8. The data names
    // the valid channel 1 both in byte 0 for TPDO1 and in byte 4 for TPDO2, so the length alone
    // holds the values back.
    const Case cases[] = {{0x185, 7}, {0x285, 4}, {0x385, 7}, {0x485, 0}};
    for (const Case &c : cases) {
        device_state.rx_status = 0;
        snapshot = device_state;
        receive(make_frame(c.id, {0x01, 0x00, 0x00, 0xC0, 0x01, 0x06, 0x07, 0x08}, c.length));
        EXPECT_EQ(device_state.rx_status, RX_PDO_TOO_SHORT) << std::hex << c.id;
        snapshot.rx_status = RX_PDO_TOO_SHORT;
        EXPECT_TRUE(state_unchanged()) << std::hex << c.id;
    }
}

TEST_F(RxDispatch, NewDataFlagsRiseOnlyFromZero) {
    const can_frame frames[] = {
        make_frame(0x185, {0x01, 0x01, 0x00, 0x00, 0x00, 0, 0, 0}),
        make_frame(0x385, {1, 0, 0, 0, 2, 0, 0, 0}),
        make_frame(0x485, {1, 0, 0, 0, 2, 0, 3, 1}),
    };
    // Same order as the frames, and as the stored and sent lists below; index i ties them
    // together.
    uint8_t *flags[] = {&device_state.new_channel_data, &device_state.new_tpdo3, &device_state.new_tpdo4};
    const struct {
        uint8_t before, after;
    } cases[] = {{DATA_SHOWN, DATA_NEW}, {DATA_NEW, DATA_NEW}, {DATA_BLOCKED, DATA_BLOCKED}};
    for (int i = 0; i < 3; ++i) {
        for (const auto &c : cases) {
            *flags[i] = c.before;
            // The three targets are cleared in each round, so a value found afterwards was stored
            // by this frame and not by the round before.
            channel_entry_of(1)->raw = 0;
            device_state.tpdo3_word1 = 0;
            device_state.tpdo4_byte6 = 0;
            receive(frames[i]);
            EXPECT_EQ(*flags[i], c.after) << "frame " << i << " flag before " << int(c.before);
            // The values are stored whatever the flag, a blocked one too.
            const int32_t stored[] = {channel_entry_of(1)->raw, device_state.tpdo3_word1,
                                      device_state.tpdo4_byte6};
            const int32_t sent[] = {1, 2, 3};
            EXPECT_EQ(stored[i], sent[i]) << "frame " << i << " flag before " << int(c.before);
        }
    }
}

TEST_F(RxDispatch, HeartbeatStateAndWatchdogReload) {
    struct Case {
        uint8_t byte0;
        uint16_t period_ms;
        uint8_t state;
        int32_t ticks;
    };
    // Bit 7 is cleared from the state byte, so 0x85 gives 5 and 0xFF gives 127. The reload divides
    // the period by the 20 ms tick, drops the fraction and adds one: 1000 ms gives 50 + 1.
    const Case cases[] = {
        {0x85, 0, 5, 17},          // period 0: only the state changes
        {0x00, 0, 0, 17},          // boot-up
        {0xFF, 1200, 127, 61},     // toggle bit cleared
        {0x04, 1000, 4, 51},
        {0x05, 65535, 5, 3277},    // 65535000 / 20000 + 1, no 16-bit overflow
    };
    for (const Case &c : cases) {
        device_state.heartbeat_period_ms = c.period_ms;
        // 17 is none of the reload values, which tells an untouched count from a reloaded one.
        device_state.heartbeat_ticks = 17;
        receive(heartbeat(c.byte0));
        EXPECT_EQ(device_state.nmt_state, c.state) << "byte " << int(c.byte0);
        EXPECT_EQ(device_state.heartbeat_ticks, c.ticks) << "period " << c.period_ms;
    }
}

TEST_F(RxDispatch, HeartbeatWithoutItsStateByteIsDroppedAndReported) {
    device_state.nmt_state = NMT_STATE_OPERATIONAL;
    device_state.heartbeat_period_ms = 1200;
    device_state.heartbeat_ticks = 7;
    snapshot = device_state;
    // The record's byte 0 is 0, as a boot-up's would be; the length says it is not there.
    receive(make_frame(0x705, {0x00}, 0));
    EXPECT_EQ(device_state.rx_status, -29);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_OPERATIONAL);
    EXPECT_EQ(device_state.heartbeat_ticks, 7) << "no watchdog reload";
    snapshot.rx_status = -29;
    EXPECT_TRUE(state_unchanged());

    // Cleared so that the two frames below can show that neither of them reports an error.
    device_state.rx_status = 0;
    receive(make_frame(0x706, {0x00}, 0));  // another node's: ignored as before
    EXPECT_EQ(device_state.rx_status, 0);
    receive(make_frame(0x705, {0x85, 0xFF}, 2));  // longer than one byte: byte 0 decides
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_OPERATIONAL);
    EXPECT_EQ(device_state.heartbeat_ticks, 61);
    EXPECT_EQ(device_state.rx_status, 0);
}

TEST_F(RxDispatch, HeartbeatsKeepTheWatchdogFromRunningOut) {
    device_state.heartbeat_period_ms = 1200;
    device_state.heartbeat_ticks = 61;
    receive(heartbeat(0x05));
    clock.tick(60);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_OPERATIONAL);
    // One tick is left here. The reload replaces it with 61 instead of adding to it, which is why
    // 60 more ticks end at 1 again and the next one declares the node lost.
    receive(heartbeat(0x05));  // reloads: another 61 ticks
    clock.tick(60);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_OPERATIONAL);
    EXPECT_EQ(device_state.heartbeat_ticks, 1);
    clock.tick(1);
    EXPECT_EQ(device_state.heartbeat_ticks, 0);
    EXPECT_EQ(device_state.nmt_state, NMT_STATE_LOST);
}

// The SDO answer test: only frames on the server-to-client identifier of a valid
// channel reach the slot; node_id itself is not consulted.
struct SdoRouteCase {
    std::string name;
    // When false, the invalid bit is set in that identifier after the channel has been derived.
    bool tx_valid, rx_valid;
    uint32_t id;
    uint8_t node_id;
    bool reaches;
};
void PrintTo(const SdoRouteCase &c, std::ostream *out) { *out << c.name; }

class SdoAnswerRoute : public RxDispatch, public testing::WithParamInterface<SdoRouteCase> {};

// The order matters: the channel is derived for the selected node, the exchange then occupies the
// slot, and only after that are the identifiers and node_id altered. The answer fits the request
// for 0x1000 subindex 0, so the routing alone decides whether it completes.
TEST_P(SdoAnswerRoute, ReachesTheSlotOnlyOnTheChannel) {
    derive_sdo_cob_ids();
    sdo_exchange exchange{};
    exchange.answer_cs = SDO_SCS_INITIATE_UPLOAD;
    exchange.msg.cs = SDO_CCS_INITIATE_UPLOAD;
    exchange.msg.index = 0x1000;
    sdo_slot_start(&exchange);
    // Without a waiting slot, the cases that expect no change would prove nothing.
    ASSERT_EQ(sdo_slot_state, SDO_IN_PROGRESS);

    // The lower bits keep 0x605 and 0x585, so the identifier of the answer still fits. An invalid
    // bit in either direction is enough to keep it out, even in the one used only for sending.
    if (!GetParam().tx_valid) sdo_tx_cob_id |= (int32_t)COB_ID_INVALID;
    if (!GetParam().rx_valid) sdo_rx_cob_id |= (int32_t)COB_ID_INVALID;
    device_state.node_id = GetParam().node_id;
    receive(make_frame(GetParam().id, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}));
    EXPECT_EQ(sdo_slot_state, GetParam().reaches ? SDO_OK : SDO_IN_PROGRESS);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, SdoAnswerRoute,
    testing::Values(SdoRouteCase{"OwnAnswer", true, true, 0x585, 5, true},
                    SdoRouteCase{"NodeIdNotConsulted", true, true, 0x585, 9, true},
                    SdoRouteCase{"OtherServer", true, true, 0x586, 5, false},
                    SdoRouteCase{"ClientToServerId", true, true, 0x605, 5, false},
                    SdoRouteCase{"TxInvalid", false, true, 0x585, 5, false},
                    SdoRouteCase{"RxInvalid", true, false, 0x585, 5, false}),
    case_name<SdoRouteCase>);

TEST_F(RxDispatch, NoAnswerReachesTheSlotAfterTheReset) {
    // The slot waits, but the channel is still invalid (0x80000000 after the reset).
    sdo_slot_state = SDO_IN_PROGRESS;
    // The slot is filled by hand, without deriving a channel as an access would. The loop then
    // tries the answer identifiers of nodes 1 to 127, so the result does not hang on one
    // particular node.
    sdo_slot.answer_cs = SDO_SCS_INITIATE_UPLOAD;
    for (uint32_t id = 0x581; id <= 0x5FF; ++id) {
        receive(make_frame(id, {0x43, 0x00, 0x10, 0x00, 0x91, 0x01, 0x0C, 0x00}));
    }
    EXPECT_EQ(sdo_slot_state, SDO_IN_PROGRESS);
}

}  // namespace
}  // namespace tesk_test
