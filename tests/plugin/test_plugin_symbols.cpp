// The shared plug-in's dynamic symbols, read with nm as a host's loader sees them.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Runs nm on the plug-in and collects the bare symbol names; the flag chooses defined or undefined
// ones.
std::set<std::string> dynamic_symbols(const char *nm_flags) {
    std::string command = std::string("nm -D ") + nm_flags + " '" + TESK_PLUGIN_PATH + "'";
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    std::set<std::string> names;
    // EXPECT_NE records a failure but does not leave the function, so a null pipe has to be caught
    // here before fgets.
    if (!pipe) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The name is the last column, whether or not an address stands before the type letter.
        size_t last_blank = text.find_last_of(' ');
        std::string name = last_blank == std::string::npos ? text : text.substr(last_blank + 1);
        size_t at = name.find('@');  // versioned references such as g_free@...
        if (at != std::string::npos) name.erase(at);
        if (!name.empty()) names.insert(name);
    }
    // A failing nm would otherwise look like a library without symbols.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

TEST(PluginSymbols, ExportsExactlyTheHostContract) {
    const std::set<std::string> expected = {
        "lxpg_init",   "lxpg_release", "lxpg_load_session",  "lxpg_save_session", "lxp_ops",
        "__lxpg_name", "__lxpg_author", "__lxpg_description", "__lxpg_version",
    };
    // Comparing whole sets catches a missing export as well as an extra one.
    EXPECT_EQ(dynamic_symbols("--defined-only"), expected);
}

TEST(PluginSymbols, LeavesTheHostFunctionsUndefined) {
    const std::set<std::string> undefined = dynamic_symbols("--undefined-only");
    for (const char *name : {"lx_send_frame", "lxpg_loadrelease_disable", "lxpg_loadrelease_enable",
                             "lxpg_autosave", "lxpg_keyval_get_int", "lxpg_save_key", "msg_zero"}) {
        // Only presence is checked, since libraries such as GLib add undefined names of their own.
        EXPECT_EQ(undefined.count(name), 1u) << name << " should be resolved from the loading process";
    }
}

}  // namespace
