// What the stand-in programs (lorvex, tesk-sim, tesk-gateway) share around GLib's
// GOptionContext: a line given as strings parsed as a real argv, the help text as a
// string, and the check GOption lacks for a flag written with a value. C++ and GLib
// only; the plug-in does not use it.
#ifndef TESK_BASE_COMMAND_LINE_H
#define TESK_BASE_COMMAND_LINE_H

#include <glib.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace command_line {

// Calls parse(&argc, &argv) on a copy of `program` and `args` as a NULL-terminated argv
// of GLib strings, and returns what it returns. GOption takes the arguments it parses
// out of the array, so the copies are kept aside and freed after.
template <class Parse>
auto parse_strings(const char *program, const std::vector<std::string> &args, Parse parse) {
    std::vector<gchar *> argv;
    argv.push_back(g_strdup(program));
    for (const std::string &a : args) argv.push_back(g_strdup(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<gchar *> owned(argv.begin(), argv.end() - 1);
    int argc = static_cast<int>(owned.size());
    gchar **array = argv.data();
    auto result = parse(&argc, &array);
    for (gchar *a : owned) g_free(a);
    return result;
}

// The context's help text: of the main group only, of one group, or of all groups.
inline std::string help_text(GOptionContext *context, bool main_only, GOptionGroup *group) {
    gchar *text = g_option_context_get_help(context, main_only ? TRUE : FALSE, group);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

// GOption takes "--flag=VALUE" of an option without a value as the bare flag. The first
// such argument of the line among the options of `tables` (each ended by an entry
// without a long name), its "--name" in *name; the argument after an option of the
// tables that takes a value is that value, not an option. Nothing after "--". nullptr
// when there is none.
inline const GOptionEntry *flag_with_value(int argc, char **argv, std::initializer_list<const GOptionEntry *> tables,
                                           std::string *name) {
    bool value_follows = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (value_follows) {
            value_follows = false;
            continue;
        }
        if (arg == "--") return nullptr;
        if (arg.compare(0, 2, "--") != 0) continue;
        const size_t eq = arg.find('=');
        for (const GOptionEntry *table : tables) {
            for (const GOptionEntry *e = table; e->long_name != nullptr; ++e) {
                const std::string long_name = std::string("--") + e->long_name;
                const bool flag = (e->flags & G_OPTION_FLAG_NO_ARG) != 0;
                if (flag && eq != std::string::npos && eq == long_name.size() && arg.compare(0, eq, long_name) == 0) {
                    *name = long_name;
                    return e;
                }
                if (!flag && arg == long_name) value_follows = true;
            }
        }
    }
    return nullptr;
}

}  // namespace command_line

#endif
