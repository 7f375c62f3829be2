// Fuzz target: the socketcand message parser shared by the client channel and tesk-sim's
// server. The input is a TCP byte stream; its first byte chooses where the stream is
// cut into reads.
//
// Checks:
//  - the framer gives the same messages and the same verdict whether the stream comes
//    in one read or in pieces, and no message is longer than the bound;
//  - a frame or send message that parses gives a well-formed frame, and that frame
//    written as a frame and as a send message parses back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ferro/socketcand_codec.h"

namespace sc = ferro::socketcand;

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz_socketcand_parser: %s: %s\n", what, detail.c_str());
    std::abort();
}

void check_frame(const can_frame &f, const std::string &message) {
    if (f.length > 8) fail("length above 8", message);
    if (f.flags & ~CAN_FLAG_EXTENDED) fail("flag other than extended", message);
    const uint32_t limit = (f.flags & CAN_FLAG_EXTENDED) ? 0x1FFFFFFFu : 0x7FFu;
    if (f.identifier > limit) fail("identifier out of range", message);
    for (unsigned i = f.length; i < 8; ++i) {
        if (f.data[i] != 0) fail("data byte past the length", message);
    }
    // Round trips through both messages.
    sc::Framer framer;
    std::vector<std::string> again;
    std::string text;
    sc::append_frame_message(&text, f, 1700000000123456);
    text += sc::format_send(f);
    if (framer.feed(text.data(), text.size(), &again) != sc::Framer::Status::ok || again.size() != 2) {
        fail("written messages do not frame", text);
    }
    can_frame back;
    int64_t time_us = 0;
    std::string error;
    if (!sc::parse_frame(sc::split_message(again[0]), &back, &time_us, &error) ||
        std::memcmp(&back, &f, sizeof f) != 0 || time_us != 1700000000123456) {
        fail("frame message does not read back", text + " " + error);
    }
    if (!sc::parse_send(sc::split_message(again[1]), &back, &error) || std::memcmp(&back, &f, sizeof f) != 0) {
        fail("send message does not read back", text + " " + error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 17;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;

    sc::Framer whole;
    std::vector<std::string> at_once;
    const sc::Framer::Status verdict = whole.feed(stream, length, &at_once);

    sc::Framer pieces;
    std::vector<std::string> piecewise;
    sc::Framer::Status last = sc::Framer::Status::ok;
    for (size_t i = 0; i < length; i += piece) {
        last = pieces.feed(stream + i, std::min(piece, length - i), &piecewise);
        if (last != sc::Framer::Status::ok) break;
    }
    if (last != verdict) fail("verdict depends on the reads", std::string(stream, length));
    if (piecewise != at_once) fail("messages depend on the reads", std::string(stream, length));

    for (const std::string &m : at_once) {
        if (m.size() > sc::kMaxMessageLength) fail("message above the bound", m);
        const std::vector<std::string> tokens = sc::split_message(m);
        if (tokens.empty()) continue;
        can_frame f;
        std::string error;
        if (tokens[0] == "frame" && sc::parse_frame(tokens, &f, nullptr, &error)) check_frame(f, m);
        if (tokens[0] == "send" && sc::parse_send(tokens, &f, &error)) check_frame(f, m);
        sc::printable(m);
    }
    return 0;
}
