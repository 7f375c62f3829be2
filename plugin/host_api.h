// The binary contract between the plug-in and its host: the exports that the host
// calls, and (from base/host_imports.h) the functions that the host and the adapter
// library provide back.
#ifndef TESK_PLUGIN_HOST_API_H
#define TESK_PLUGIN_HOST_API_H

#include <stdint.h>

#include "base/can_frame.h"
#include "base/host_imports.h"

#if defined(__GNUC__)
#define LXPG_EXPORT __attribute__((visibility("default")))
#else
#define LXPG_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _GtkWidget GtkWidget;

// Slots 0, 2 and 3 take no arguments; slot 1 is the receive callback,
// of type lxp_receive_func, stored in the table as a plain function pointer.
typedef void (*lxp_func)(void);
typedef void (*lxp_receive_func)(can_frame *frames, int count);

// Exports of the plug-in.
LXPG_EXPORT GtkWidget *lxpg_init(void);
LXPG_EXPORT int lxpg_release(void);
LXPG_EXPORT int lxpg_load_session(int phase, const char *key, void *record);
LXPG_EXPORT int lxpg_save_session(void *handle);
LXPG_EXPORT extern lxp_func lxp_ops[4];
LXPG_EXPORT extern const char __lxpg_name[];
LXPG_EXPORT extern const char __lxpg_author[];
LXPG_EXPORT extern const char __lxpg_description[];
LXPG_EXPORT extern const uint32_t __lxpg_version;

#ifdef __cplusplus
}
#endif

#endif
