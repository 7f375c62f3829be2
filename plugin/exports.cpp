// The plug-in's exports: its name and version, the operation table with the receive
// callback, and the four entry points of the host contract (in lifecycle.cpp).
#include "canopen/rx_dispatch.h"
#include "plugin/host_api.h"

extern "C" {

const char __lxpg_name[] = "Tesk Engineering";
const char __lxpg_author[] = "Tesk Engineering";
const char __lxpg_description[] = "Tesk Engineering toolkit v. 1.1.0-1\nProject code 00A*h";
const uint32_t __lxpg_version = 0x00000300;

static void lxp_no_op(void) {}

LXPG_EXPORT lxp_func lxp_ops[4] = {
    lxp_no_op,
    reinterpret_cast<lxp_func>(receive_frames),
    lxp_no_op,
    lxp_no_op,
};

}  // extern "C"
