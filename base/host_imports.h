// What the plug-in imports: the host's functions and the adapter library's msg_zero,
// resolved from the loading process at load time. The plug-in's exports, the other
// half of the contract, are declared in plugin/host_api.h.
#ifndef TESK_BASE_HOST_IMPORTS_H
#define TESK_BASE_HOST_IMPORTS_H

#include "base/can_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

// Provided by the host.
int lx_send_frame(can_frame *frame);  // above 0 accepted, 0 or less refused
void lxpg_loadrelease_disable(void);
void lxpg_loadrelease_enable(void);
void lxpg_autosave(void);  // the host calls lxpg_save_session before it returns
void lxpg_keyval_get_int(void *record, int *value);
void lxpg_save_key(void *handle, const char *key, const char *value);

// Provided by the adapter library ferro: clears all 20 bytes of the record.
void msg_zero(can_frame *frame);

#ifdef __cplusplus
}
#endif

#endif
