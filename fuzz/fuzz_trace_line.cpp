// Fuzz target: the trace line writer of the stand-in host. The input is a sequence of
// records: time stamp, direction, interface name choice, and the 20 bytes of a
// can_frame record as the plug-in or the bus may hand it over (any flags, any length).
//
// Checks, for every line:
//  - it is one line (no newline inside) in the candump log format, and reads back with
//    a parser of its own to the frame as it went on the bus: the identifier within 11
//    or 29 bits, the extended and remote flags, the length (at most 8), the data bytes
//    within the length (none for a remote frame), the time stamp and the direction.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/lorvex/trace.h"

namespace {

struct Parsed {
    long long seconds = -1;
    long long micros = -1;
    std::string interface;
    uint32_t identifier = 0;
    bool extended = false;
    bool remote = false;
    unsigned length = 0;
    uint8_t data[8] = {};
    char direction = 0;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "(SECONDS.MICROS) IFACE ID#DATA D", strictly: upper-case hex, 3 or 8 identifier digits.
bool parse_line(const std::string &line, Parsed *p) {
    size_t pos = 0;
    auto number = [&](long long *out, size_t digits_exact) {
        size_t start = pos;
        long long value = 0;
        while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && pos - start < 19) {
            value = value * 10 + (line[pos++] - '0');
        }
        if (pos == start || (digits_exact != 0 && pos - start != digits_exact)) return false;
        *out = value;
        return true;
    };
    if (line.empty() || line[pos++] != '(') return false;
    if (!number(&p->seconds, 0) || pos >= line.size() || line[pos++] != '.') return false;
    if (!number(&p->micros, 6) || pos + 1 >= line.size() || line[pos++] != ')' || line[pos++] != ' ') return false;
    size_t space = line.find(' ', pos);
    if (space == std::string::npos || space == pos) return false;
    p->interface = line.substr(pos, space - pos);
    pos = space + 1;
    size_t hash = line.find('#', pos);
    if (hash == std::string::npos) return false;
    const size_t id_digits = hash - pos;
    if (id_digits != 3 && id_digits != 8) return false;
    p->extended = id_digits == 8;
    for (; pos < hash; ++pos) {
        int v = hex_value(line[pos]);
        if (v < 0) return false;
        p->identifier = p->identifier << 4 | static_cast<uint32_t>(v);
    }
    ++pos;
    if (pos < line.size() && line[pos] == 'R') {
        p->remote = true;
        ++pos;
        if (pos < line.size() && line[pos] >= '1' && line[pos] <= '8') p->length = static_cast<unsigned>(line[pos++] - '0');
    } else {
        while (pos + 1 < line.size() && line[pos] != ' ') {
            int hi = hex_value(line[pos]);
            int lo = hex_value(line[pos + 1]);
            if (hi < 0 || lo < 0 || p->length >= 8) return false;
            p->data[p->length++] = static_cast<uint8_t>(hi << 4 | lo);
            pos += 2;
        }
    }
    if (pos + 2 != line.size() || line[pos] != ' ') return false;
    p->direction = line[pos + 1];
    return true;
}

const char *const kInterfaces[] = {"can0", "sim0", "vcan15", "abcdefghijklmno"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tesk_fuzz::Input in(data, size);
    while (!in.empty()) {
        uint64_t time = 0;
        for (int i = 0; i < 7; ++i) time = time << 8 | in.byte();  // up to 2^56 us: any real date
        const uint8_t choice = in.byte();
        const lorvex::Direction direction = (choice & 1) ? lorvex::Direction::sent : lorvex::Direction::received;
        const std::string interface = kInterfaces[(choice >> 1) & 3];
        can_frame frame;
        in.bytes(&frame, sizeof frame);

        const std::string line =
            lorvex::format_candump_line(static_cast<int64_t>(time), interface, frame, direction);
        TESK_FUZZ_CHECK(line.find('\n') == std::string::npos, (long)line.size());
        Parsed p;
        TESK_FUZZ_CHECK(parse_line(line, &p), (long)line.size());
        TESK_FUZZ_CHECK(p.seconds == static_cast<long long>(time / 1000000), p.seconds);
        TESK_FUZZ_CHECK(p.micros == static_cast<long long>(time % 1000000), p.micros);
        TESK_FUZZ_CHECK(p.interface == interface, 0);
        const bool extended = (frame.flags & CAN_FLAG_EXTENDED) != 0;
        const bool remote = (frame.flags & CAN_FLAG_REMOTE) != 0;
        TESK_FUZZ_CHECK(p.extended == extended, (long)frame.flags);
        TESK_FUZZ_CHECK(p.identifier == (frame.identifier & (extended ? 0x1FFFFFFFu : 0x7FFu)), (long)p.identifier);
        TESK_FUZZ_CHECK(p.remote == remote, (long)frame.flags);
        const unsigned length = frame.length > 8 ? 8u : frame.length;
        TESK_FUZZ_CHECK(p.length == length, (long)p.length);
        if (!remote) TESK_FUZZ_CHECK(std::memcmp(p.data, frame.data, length) == 0, (long)length);
        TESK_FUZZ_CHECK(p.direction == (direction == lorvex::Direction::sent ? 'T' : 'R'), (long)p.direction);
    }
    return 0;
}
