// The host functions that the plug-in imports, resolved from the executable when the
// plug-in is loaded: each hands the call to the running Host, and does nothing
// without one.
#include "base/host_imports.h"
#include "platform/lorvex/host/host.h"
#include "platform/lorvex/host/session_record.h"

extern "C" {

int lx_send_frame(can_frame *frame) {
    lorvex::Host *host = lorvex::Host::current();
    return host ? host->send_frame(frame) : 0;
}

void lxpg_loadrelease_disable(void) {
    if (lorvex::Host *host = lorvex::Host::current()) host->loadrelease_disable();
}

void lxpg_loadrelease_enable(void) {
    if (lorvex::Host *host = lorvex::Host::current()) host->loadrelease_enable();
}

void lxpg_autosave(void) {
    if (lorvex::Host *host = lorvex::Host::current()) host->autosave();
}

void lxpg_keyval_get_int(void *record, int *value) {
    auto *r = static_cast<lorvex::SessionRecord *>(record);
    if (r == nullptr || value == nullptr || r->magic != lorvex::SessionRecord::kMagic) return;
    if (r->has_int) *value = r->value;
}

void lxpg_save_key(void *handle, const char *key, const char *value) {
    if (lorvex::Host *host = lorvex::Host::current()) host->save_key(handle, key, value);
}

}  // extern "C"
