#include "platform/lorvex/host/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/file_open.h"

namespace lorvex {

namespace {

// dlerror() begins with the path; the path is already in our message.
std::string dl_reason(const std::string &path) {
    const char *e = dlerror();
    std::string text = e ? e : "unknown error";
    const std::string prefix = path + ": ";
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    if (text.find("invalid ELF header") != std::string::npos ||
        text.find("file too short") != std::string::npos ||
        text.find("not an ELF") != std::string::npos) {
        text = "not a shared object (" + text + ")";
    }
    return text;
}

}  // namespace

// A plug-in that ran is never dlclose'd: it may have registered GObject types or left
// GLib sources and signal handlers whose code must stay mapped. One that failed the
// checks is closed at once; none of its code has run except its constructors.
std::unique_ptr<Plugin> load_plugin(const std::string &path, std::string *error) {
    // dlopen opens the file with a blocking open(): it is looked at first, so that a
    // FIFO, a device or a directory is refused before dlopen could wait on it.
    const char *problem = nullptr;
    const int fd = file_open_regular(path.c_str(), nullptr, &problem);
    if (fd < 0) {
        *error = "cannot load plug-in " + path + ": " + problem;
        return nullptr;
    }
    close(fd);
    // Without a slash dlopen would search the library path instead of taking the file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *error = "cannot load plug-in " + path + ": " + dl_reason(file);
        return nullptr;
    }

    auto plugin = std::make_unique<Plugin>();
    plugin->path = path;
    plugin->handle = handle;
    std::string missing;
    auto need = [&](const char *symbol) -> void * {
        dlerror();
        void *address = dlsym(handle, symbol);
        if (address == nullptr && missing.empty()) missing = symbol;
        return address;
    };
    plugin->init = reinterpret_cast<GtkWidget *(*)(void)>(need("lxpg_init"));
    plugin->release = reinterpret_cast<int (*)(void)>(need("lxpg_release"));
    plugin->load_session = reinterpret_cast<int (*)(int, const char *, void *)>(need("lxpg_load_session"));
    plugin->save_session = reinterpret_cast<int (*)(void *)>(need("lxpg_save_session"));
    plugin->ops = static_cast<lxp_func *>(need("lxp_ops"));
    plugin->name = static_cast<const char *>(need("__lxpg_name"));
    plugin->author = static_cast<const char *>(need("__lxpg_author"));
    plugin->description = static_cast<const char *>(need("__lxpg_description"));
    const void *version = need("__lxpg_version");
    if (!missing.empty()) {
        *error = "plug-in " + path + " does not export " + missing;
        dlclose(handle);
        return nullptr;
    }
    std::memcpy(&plugin->version, version, sizeof plugin->version);
    if (plugin->version != kPluginInterfaceVersion) {
        char text[96];
        std::snprintf(text, sizeof text, "interface version 0x%08X, expected 0x%08X", plugin->version,
                      kPluginInterfaceVersion);
        *error = "plug-in " + path + " has " + text;
        dlclose(handle);
        return nullptr;
    }
    plugin->receive = reinterpret_cast<lxp_receive_func>(plugin->ops[1]);
    if (plugin->receive == nullptr) {
        *error = "plug-in " + path + " has no receive callback in lxp_ops[1]";
        dlclose(handle);
        return nullptr;
    }
    return plugin;
}

}  // namespace lorvex
