// Loading a plug-in: dlopen with RTLD_NOW | RTLD_LOCAL, then every export of the host
// contract looked up and the interface version checked, before anything is called.
#ifndef TESK_PLATFORM_LORVEX_HOST_PLUGIN_LOADER_H
#define TESK_PLATFORM_LORVEX_HOST_PLUGIN_LOADER_H

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/host_api.h"

namespace lorvex {

constexpr uint32_t kPluginInterfaceVersion = 0x00000300;

struct Plugin {
    std::string path;
    void *handle = nullptr;  // stays loaded until the process exits (see plugin_loader.cpp)

    GtkWidget *(*init)(void) = nullptr;
    int (*release)(void) = nullptr;
    int (*load_session)(int phase, const char *key, void *record) = nullptr;
    int (*save_session)(void *handle) = nullptr;
    lxp_func *ops = nullptr;  // lxp_ops[4]
    lxp_receive_func receive = nullptr;  // lxp_ops[1]
    const char *name = nullptr;
    const char *author = nullptr;
    const char *description = nullptr;
    uint32_t version = 0;
};

// Null on failure, with one line in *error that names the file and what is wrong:
// missing file, not a shared object, unresolved symbol, missing export (named),
// empty receive slot, or the version found and the one expected.
std::unique_ptr<Plugin> load_plugin(const std::string &path, std::string *error);

}  // namespace lorvex

#endif
