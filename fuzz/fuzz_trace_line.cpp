// Fuzz target: the candump line writer, as the trace and the bus view's saved log use
// it. The input is a sequence of records: time stamp, direction, interface name choice,
// error frame or not, and the 20 bytes of a can_frame record as the plug-in or the bus
// may hand it over (any flags, any length).
//
// Checks, for every line:
//  - it is one line (no newline inside), with 3 identifier digits for a standard frame
//    and 8 for an extended or error frame;
//  - the candump line reader reads it back to the frame as it went on the bus: the
//    identifier within 11 or 29 bits (an error frame's class within 29), the extended
//    and remote flags, the length (at most 8), the data bytes within the length (none
//    for a remote frame), the time stamp, the interface and the direction.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/ferro/candump.h"

namespace {

const char *const kInterfaces[] = {"can0", "sim0", "vcan15", "abcdefghijklmno"};
const ferro::Direction kDirections[] = {ferro::Direction::unmarked, ferro::Direction::transmitted,
                                        ferro::Direction::received, ferro::Direction::received};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tesk_fuzz::Input in(data, size);
    while (!in.empty()) {
        uint64_t time = 0;
        for (int i = 0; i < 7; ++i) time = time << 8 | in.byte();  // up to 2^56 us: any real date
        const uint8_t choice = in.byte();
        const ferro::Direction direction = kDirections[choice & 3];
        const std::string interface = kInterfaces[(choice >> 2) & 3];
        const bool error_frame = (choice & 0x10) != 0;
        can_frame frame;
        in.bytes(&frame, sizeof frame);

        const std::string line =
            ferro::format_candump_line(static_cast<int64_t>(time), interface, frame, direction, error_frame);
        TESK_FUZZ_CHECK(line.find('\n') == std::string::npos, (long)line.size());
        const bool extended = (frame.flags & CAN_FLAG_EXTENDED) != 0;
        const bool remote = !error_frame && (frame.flags & CAN_FLAG_REMOTE) != 0;
        const size_t id_start = line.find(interface + " ") + interface.size() + 1;
        const size_t hash = line.find('#', id_start);
        TESK_FUZZ_CHECK(hash != std::string::npos, (long)line.size());
        TESK_FUZZ_CHECK(hash - id_start == (error_frame || extended ? 8u : 3u), (long)(hash - id_start));

        ferro::LogRecord back;
        std::string reason;
        const ferro::LineKind kind = ferro::parse_candump_line(line, &back, &reason);
        TESK_FUZZ_CHECK(kind == (error_frame ? ferro::LineKind::error_frame : ferro::LineKind::frame), (long)kind);
        TESK_FUZZ_CHECK(back.time_us == static_cast<int64_t>(time), (long)back.time_us);
        TESK_FUZZ_CHECK(back.interface == interface, 0);
        TESK_FUZZ_CHECK(back.direction == direction, (long)back.direction);
        TESK_FUZZ_CHECK(back.error_frame == error_frame, (long)error_frame);
        const uint32_t mask = error_frame || extended ? 0x1FFFFFFFu : 0x7FFu;
        TESK_FUZZ_CHECK(back.frame.identifier == (frame.identifier & mask), (long)back.frame.identifier);
        const uint8_t flags = error_frame ? 0 : (frame.flags & (CAN_FLAG_EXTENDED | CAN_FLAG_REMOTE));
        TESK_FUZZ_CHECK(back.frame.flags == flags, (long)back.frame.flags);
        const unsigned length = frame.length > 8 ? 8u : frame.length;
        TESK_FUZZ_CHECK(back.frame.length == length, (long)back.frame.length);
        uint8_t expected[8] = {};
        if (!remote) std::memcpy(expected, frame.data, length);
        TESK_FUZZ_CHECK(std::memcmp(back.frame.data, expected, 8) == 0, (long)length);
    }
    return 0;
}
