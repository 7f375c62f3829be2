// A host for the protocol benchmarks that accepts every frame and does nothing else.
#ifndef TESK_BENCH_BENCH_HOST_STUB_H
#define TESK_BENCH_BENCH_HOST_STUB_H

#include <cstdint>

// Frames handed to lx_send_frame so far.
extern uint64_t bench_frames_sent;

#endif
