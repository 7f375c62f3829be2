// The cursor over the fuzz input and the check that stops a run with a message: all a
// target needs that does not start the plug-in (the simulator's, ferro's).
#ifndef TESK_FUZZ_FUZZ_INPUT_H
#define TESK_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tesk_fuzz {

// Reads the input front to back; past the end every read gives 0.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        const uint16_t low = byte();
        return (uint16_t)(low | (uint16_t)byte() << 8);
    }
    // Copies up to n bytes; the rest of out is zeroed.
    void bytes(void *out, size_t n) {
        const size_t take = n < left() ? n : left();
        std::memset(out, 0, n);
        if (take) std::memcpy(out, data_ + pos_, take);
        pos_ += take;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

[[noreturn]] inline void fail(const char *what, long value) {
    std::fprintf(stderr, "fuzz check failed: %s (value %ld)\n", what, value);
    std::abort();
}

#define TESK_FUZZ_CHECK(condition, value) \
    do {                                  \
        if (!(condition)) ::tesk_fuzz::fail(#condition, (long)(value)); \
    } while (0)

}  // namespace tesk_fuzz

#endif
