// Fuzz target: the SocketCAN frame conversion of ferro (kernel struct can_frame bytes to
// our 20-byte record and back), checked against the kernel's layout written out here:
// can_id at 0 (bit 31 extended, bit 30 remote, bit 29 error frame), the DLC at 4, the
// data at 8, 16 bytes in all.
//
// Input:
//   byte 0      bit 0: 0 = decode the rest as bytes read from the socket (any size),
//               1 = encode the next 20 bytes as a record the host hands to ferro
//   the rest    the bytes to decode, or the record to encode
//
// Checks: only a datagram of exactly 16 bytes can be delivered; an error frame is never
// delivered; a DLC above 8 is dropped; a delivered frame has the identifier masked to
// 11 or 29 bits, flags 0x01 remote and 0x04 extended and nothing else, its data bytes
// (none for a remote frame) and zeros everywhere else; it encodes back to the same
// identifier, flags, DLC and data, and that decodes to the same record. A record
// encodes exactly when its length is at most 8 and its identifier fits its 11 or 29
// bits, and then decodes back to itself with the flags and bytes it does not carry
// cleared.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/ferro/socketcan_codec.h"

namespace {

using ferro::RxVerdict;
using ferro::kKernelFrameSize;

constexpr uint32_t kEff = 0x80000000u;
constexpr uint32_t kRtr = 0x40000000u;
constexpr uint32_t kErr = 0x20000000u;

uint32_t le32(const uint8_t *b) {
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

bool same_record(const can_frame &a, const can_frame &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The record a kernel frame must give, from the layout above.
can_frame expected_record(const uint8_t *k) {
    const uint32_t id = le32(k);
    can_frame f;
    std::memset(&f, 0, sizeof f);
    f.identifier = (id & kEff) ? id & 0x1FFFFFFFu : id & 0x7FFu;
    f.flags = (uint8_t)(((id & kEff) ? CAN_FLAG_EXTENDED : 0) | ((id & kRtr) ? CAN_FLAG_REMOTE : 0));
    f.length = k[4];
    if (!(id & kRtr)) std::memcpy(f.data, k + 8, f.length);
    return f;
}

// Encodes a record that must be accepted; checks the kernel bytes and returns them.
void encode_checked(const can_frame &f, unsigned char (&out)[kKernelFrameSize]) {
    std::memset(out, 0xA5, sizeof out);
    std::string error;
    const bool ok = ferro::encode_kernel_frame(f, out, &error);
    TESK_FUZZ_CHECK(ok && error.empty(), f.identifier);
    const uint32_t id = le32(out);
    const bool extended = (f.flags & CAN_FLAG_EXTENDED) != 0;
    const bool remote = (f.flags & CAN_FLAG_REMOTE) != 0;
    TESK_FUZZ_CHECK((id & kErr) == 0, id);
    TESK_FUZZ_CHECK(((id & kEff) != 0) == extended, id);
    TESK_FUZZ_CHECK(((id & kRtr) != 0) == remote, id);
    TESK_FUZZ_CHECK((id & (extended ? 0x1FFFFFFFu : 0x1FFFFFFFu & ~0x7FFu)) == (extended ? f.identifier : 0), id);
    TESK_FUZZ_CHECK((id & 0x7FFu) == (f.identifier & 0x7FFu), id);
    TESK_FUZZ_CHECK(out[4] == f.length, out[4]);
    TESK_FUZZ_CHECK(out[5] == 0 && out[6] == 0 && out[7] == 0, out[5] | out[6] << 8 | out[7] << 16);
    for (unsigned i = 0; i < 8; ++i) {
        const uint8_t want = (!remote && i < f.length) ? f.data[i] : 0;
        TESK_FUZZ_CHECK(out[8 + i] == want, i);
    }
}

void fuzz_decode(const uint8_t *bytes, size_t size) {
    can_frame out;
    std::memset(&out, 0x5A, sizeof out);
    const can_frame untouched = out;
    const RxVerdict verdict = ferro::decode_kernel_frame(bytes, size, &out);
    if (size != kKernelFrameSize) {
        TESK_FUZZ_CHECK(verdict == RxVerdict::malformed, (int)verdict);
        TESK_FUZZ_CHECK(same_record(out, untouched), size);
        return;
    }
    const uint32_t id = le32(bytes);
    if (id & kErr) {
        TESK_FUZZ_CHECK(verdict == RxVerdict::error_frame, (int)verdict);
        TESK_FUZZ_CHECK(same_record(out, untouched), id);
        return;
    }
    if (bytes[4] > 8) {
        TESK_FUZZ_CHECK(verdict == RxVerdict::malformed, bytes[4]);
        TESK_FUZZ_CHECK(same_record(out, untouched), bytes[4]);
        return;
    }
    TESK_FUZZ_CHECK(verdict == RxVerdict::deliver, (int)verdict);
    const can_frame want = expected_record(bytes);
    TESK_FUZZ_CHECK(same_record(out, want), out.identifier);

    // Round trip: the record goes out as the frame that came in (less the bits that the
    // record does not carry: the identifier bits above 11 of a standard frame, the data
    // of a remote frame, the padding) and comes back as the same record.
    unsigned char again[kKernelFrameSize];
    encode_checked(out, again);
    const uint32_t kept = (id & kEff) ? id & (kEff | kRtr | 0x1FFFFFFFu) : id & (kRtr | 0x7FFu);
    TESK_FUZZ_CHECK(le32(again) == kept, le32(again));
    can_frame back;
    TESK_FUZZ_CHECK(ferro::decode_kernel_frame(again, sizeof again, &back) == RxVerdict::deliver, 0);
    TESK_FUZZ_CHECK(same_record(back, out), back.identifier);
}

void fuzz_encode(tesk_fuzz::Input &in) {
    can_frame f;
    in.bytes(&f, sizeof f);
    unsigned char out[kKernelFrameSize];
    std::memset(out, 0xA5, sizeof out);
    std::string error;
    const bool extended = (f.flags & CAN_FLAG_EXTENDED) != 0;
    const bool valid = f.length <= 8 && f.identifier <= (extended ? 0x1FFFFFFFu : 0x7FFu);
    const bool ok = ferro::encode_kernel_frame(f, out, &error);
    TESK_FUZZ_CHECK(ok == valid, f.identifier);
    if (!ok) {
        TESK_FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos, error.size());
        for (unsigned char b : out) TESK_FUZZ_CHECK(b == 0xA5, b);
        return;
    }
    encode_checked(f, out);
    can_frame back;
    TESK_FUZZ_CHECK(ferro::decode_kernel_frame(out, sizeof out, &back) == RxVerdict::deliver, 0);
    can_frame want;
    std::memset(&want, 0, sizeof want);
    want.identifier = f.identifier;
    want.length = f.length;
    want.flags = (uint8_t)(f.flags & (CAN_FLAG_REMOTE | CAN_FLAG_EXTENDED));
    if (!(f.flags & CAN_FLAG_REMOTE)) std::memcpy(want.data, f.data, f.length);
    TESK_FUZZ_CHECK(same_record(back, want), back.identifier);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        fuzz_decode(data + 1, size - 1);
    } else {
        tesk_fuzz::Input in(data + 1, size - 1);
        fuzz_encode(in);
    }
    return 0;
}
