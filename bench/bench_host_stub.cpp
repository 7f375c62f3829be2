// The host functions of the contract for the protocol benchmarks: lx_send_frame takes
// every frame and only counts it, so that what is measured is the plug-in's own work.
// msg_zero comes from ferro, as in the real host.
#include "bench/bench_host_stub.h"

#include "plugin/host_api.h"

uint64_t bench_frames_sent = 0;

extern "C" {

int lx_send_frame(can_frame *) {
    ++bench_frames_sent;
    return 1;
}

void lxpg_loadrelease_disable(void) {}
void lxpg_loadrelease_enable(void) {}
void lxpg_autosave(void) {}
void lxpg_keyval_get_int(void *, int *) {}
void lxpg_save_key(void *, const char *, const char *) {}

}  // extern "C"
