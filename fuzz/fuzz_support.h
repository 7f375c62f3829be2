// Shared pieces of the fuzz targets: a cursor over the fuzz input, a check that stops
// the run with a message, and the plug-in's protocol state started without a display.
#ifndef TESK_FUZZ_FUZZ_SUPPORT_H
#define TESK_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "canopen/sdo_slot.h"
#include "canopen/tx_queue.h"
#include "plugin/lifecycle.h"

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

// Nothing in the plug-in holds a guard or a queue slot: what must hold whenever no
// handler, wait or host call of the plug-in is on the stack.
inline void check_guards_free() {
    TESK_FUZZ_CHECK(tx_guard == -1, tx_guard);
    for (const tx_slot &slot : tx_queue) {
        TESK_FUZZ_CHECK(slot.guard == -1, slot.guard);
        TESK_FUZZ_CHECK(slot.state == TX_SLOT_FREE, slot.state);
    }
    TESK_FUZZ_CHECK(sdo_engine_guard == -1, sdo_engine_guard);
    TESK_FUZZ_CHECK(sdo_deferred_ticks == 0, sdo_deferred_ticks);
    TESK_FUZZ_CHECK(tick_guard == -1, tick_guard);
    TESK_FUZZ_CHECK(wait_guard == -1, wait_guard);
}

// The SDO slot is either free with its idle values, or taken with a state it can have.
inline void check_slot_consistent() {
    TESK_FUZZ_CHECK(sdo_slot_guard == -1 || sdo_slot_guard == 0, sdo_slot_guard);
    TESK_FUZZ_CHECK(sdo_slot_busy == (sdo_slot_guard == 0 ? 1 : 0), sdo_slot_busy);
    if (sdo_slot_guard == -1) {
        TESK_FUZZ_CHECK(sdo_slot_state == SDO_OK, sdo_slot_state);
        TESK_FUZZ_CHECK(sdo_abort_code == 0, sdo_abort_code);
        TESK_FUZZ_CHECK(sdo_ticks_left == SDO_SLOT_FREE_TICKS, sdo_ticks_left);
        return;
    }
    const int16_t s = sdo_slot_state;
    TESK_FUZZ_CHECK(s == SDO_IN_PROGRESS || s == SDO_OK || s == SDO_TIMEOUT || s == SDO_BAD_COMMAND ||
                        s == SDO_SERVER_ABORT,
                    s);
    if (s != SDO_IN_PROGRESS) {
        TESK_FUZZ_CHECK(sdo_ticks_left >= 1 && sdo_ticks_left <= SDO_COLLECT_TICKS, sdo_ticks_left);
    }
    if (s != SDO_SERVER_ABORT) TESK_FUZZ_CHECK(sdo_abort_code == 0, sdo_abort_code);
}

}  // namespace tesk_fuzz

#endif
