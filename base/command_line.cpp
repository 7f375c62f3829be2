#include "base/command_line.h"

#include <cstdio>
#include <cstring>

namespace command_line {

namespace {

// The domain of the "error" by which an option ends the parse; its message is the
// option as GOption names it to the callback ("--help", "-h").
GQuark end_quark() { return g_quark_from_static_string("command-line-end"); }

bool takes_no_value(const GOptionEntry &e) {
    return e.arg == G_OPTION_ARG_NONE || (e.arg == G_OPTION_ARG_CALLBACK && (e.flags & G_OPTION_FLAG_NO_ARG) != 0);
}

bool ends_parse(const GOptionEntry &e) {
    return e.arg == G_OPTION_ARG_CALLBACK && e.arg_data == reinterpret_cast<gpointer>(end_parse);
}

// "NAME" or "NAME=VALUE", as GOption matches a long option to an entry.
bool names(const std::string &text, const char *long_name) {
    const size_t n = std::strlen(long_name);
    return text.compare(0, n, long_name) == 0 && (text.size() == n || text[n] == '=');
}

const GOptionEntry *find_long(const GOptionEntry *entries, const std::string &text, bool aliased) {
    for (const GOptionEntry *e = entries; e->long_name != nullptr; ++e) {
        if (aliased && (e->flags & G_OPTION_FLAG_NOALIAS) != 0) continue;
        if (names(text, e->long_name)) return e;
    }
    return nullptr;
}

// The text with its control characters written out ("\n", "\x1b"): a reason that
// quotes what the user typed stays one line.
std::string one_line(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    return out;
}

}  // namespace

int refuse(const char *program, HelpHint hint, const std::string &reason) {
    const std::string why = one_line(reason);
    if (hint == HelpHint::own_line) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, why.c_str(), program);
    } else {
        std::fprintf(stderr, "%s: %s (try '%s --help')\n", program, why.c_str(), program);
    }
    return kRefusedStatus;
}

gboolean bad_value(GError **error, const std::string &why) {
    g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, why.c_str());
    return FALSE;
}

bool refuse_empty(const gchar *name, const gchar *value, GError **error) {
    if (value != nullptr && value[0] != '\0') return false;
    bad_value(error, std::string("option '") + name + "' needs a non-empty value");
    return true;
}

gboolean end_parse(const gchar *name, const gchar *, gpointer, GError **error) {
    g_set_error_literal(error, end_quark(), 0, name);
    return FALSE;
}

GOptionEntry ending_option(const char *long_name, char short_name, const char *description) {
    return {long_name, short_name, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(end_parse),
            description, nullptr};
}

Context::Context(const char *program, const char *parameters, const char *summary, const char *description)
    : program_(program), context_(g_option_context_new(parameters)) {
    g_option_context_set_help_enabled(context_, FALSE);
    g_option_context_set_summary(context_, summary);
    g_option_context_set_description(context_, description);
}

Context::~Context() { g_option_context_free(context_); }

void Context::set_main_group(const GOptionEntry *entries, gpointer data) {
    GOptionGroup *group = g_option_group_new(program_.c_str(), program_.c_str(), "Show the options", data, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_context_set_main_group(context_, group);
    groups_.insert(groups_.begin(), Group{std::string(), entries});
}

void Context::add_group(const char *name, const char *heading, const char *help_description,
                        const GOptionEntry *entries, gpointer data, bool in_main) {
    GOptionGroup *group = g_option_group_new(name, heading, help_description, data, nullptr);
    std::vector<GOptionEntry> copy;
    for (const GOptionEntry *e = entries; e->long_name != nullptr; ++e) {
        copy.push_back(*e);
        if (in_main) copy.back().flags |= G_OPTION_FLAG_IN_MAIN;
    }
    copy.push_back(GOptionEntry{nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
    g_option_group_add_entries(group, copy.data());  // copied by GLib
    g_option_context_add_group(context_, group);
    groups_.push_back(Group{name, entries});
}

void Context::add_foreign_group(GOptionGroup *group) { g_option_context_add_group(context_, group); }

// The entry GOption reads for "--TEXT" (TEXT without the dashes, maybe with "=VALUE"),
// looked up as GOption does: in the main group, then in each group in turn; else TEXT
// as GROUP-NAME, in each group whose name begins with GROUP. nullptr when no group
// known here has it.
const GOptionEntry *Context::long_option(const std::string &text) const {
    for (const Group &g : groups_) {
        if (const GOptionEntry *e = find_long(g.entries, text, false)) return e;
    }
    const size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0) return nullptr;
    for (const Group &g : groups_) {
        if (g.name.empty() || g.name.compare(0, dash, text, 0, dash) != 0) continue;
        if (const GOptionEntry *e = find_long(g.entries, text.substr(dash + 1), true)) return e;
    }
    return nullptr;
}

const GOptionEntry *Context::short_option(char letter) const {
    for (const Group &g : groups_) {
        for (const GOptionEntry *e = g.entries; e->long_name != nullptr; ++e) {
            if (e->short_name == letter) return e;
        }
    }
    return nullptr;
}

// The index in argv of the first flag written with a value, its "--NAME" in *flag; 0
// when there is none before "--" or an option that ends the parse. The argument after
// an option that takes a value is that value, whatever it looks like.
int Context::flag_with_value(int argc, char **argv, std::string *flag) const {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') continue;  // an argument, or "-"
        int values = 0;                                  // the arguments after this one that are its values
        if (arg[1] == '-') {
            if (arg[2] == '\0') return 0;  // "--": no option after it
            const std::string text = arg + 2;
            const GOptionEntry *e = long_option(text);
            if (e == nullptr) continue;  // unknown here: GOption refuses it, or a foreign group reads it
            const bool with_value = text.find('=') != std::string::npos;
            if (takes_no_value(*e) && with_value) {  // also "--help=x": refused, not the help
                *flag = std::string("--") + e->long_name;
                return i;
            }
            if (ends_parse(*e)) return 0;
            // An optional value is the next argument only when that is no option.
            const bool optional = (e->flags & G_OPTION_FLAG_OPTIONAL_ARG) != 0;
            const bool next_is_value = !optional || (i + 1 < argc && argv[i + 1][0] != '-');
            if (!takes_no_value(*e) && !with_value && next_is_value) values = 1;
        } else {
            for (const char *letter = arg + 1; *letter != '\0'; ++letter) {
                const GOptionEntry *e = short_option(*letter);
                if (e == nullptr) continue;
                if (ends_parse(*e)) return 0;
                if (!takes_no_value(*e)) ++values;
            }
        }
        i += values;
    }
    return 0;
}

// The long name "--NAME" of an option as GOption names it to a callback: "--NAME", or
// "-N" for the short name N.
std::string Context::long_name_of(const std::string &option) const {
    if (option.size() == 2 && option[0] == '-' && option[1] != '-') {
        if (const GOptionEntry *e = short_option(option[1])) return std::string("--") + e->long_name;
    }
    return option;
}

Outcome Context::parse(int *argc, char ***argv) {
    if (g_get_prgname() == nullptr) g_set_prgname(program_.c_str());
    // GOption reads only the arguments before a flag written with a value: what it
    // refuses there stands first on the line; else the flag is the line's refusal. An
    // argument left over that is no option comes last, as GOption has it for its own
    // refusals.
    std::string flag;
    const int refused_at = flag_with_value(*argc, *argv, &flag);
    if (refused_at > 0) *argc = refused_at;
    Outcome out;
    GError *error = nullptr;
    if (!g_option_context_parse(context_, argc, argv, &error)) {
        if (error != nullptr && error->domain == end_quark()) {
            out.ok = true;
            out.ended_by = long_name_of(error->message);
        } else {
            out.error = error != nullptr ? one_line(error->message) : "cannot read the command line";
        }
    } else if (refused_at > 0) {
        out.error = "option '" + flag + "' takes no value";
    } else if (*argc > 1) {
        // GOption leaves "--" before the arguments that follow it: name the first of them.
        const bool dashes = std::strcmp((*argv)[1], "--") == 0 && *argc > 2;
        out.error = one_line(std::string("unexpected argument '") + (*argv)[dashes ? 2 : 1] + "'");
    } else {
        out.ok = true;
    }
    if (error != nullptr) g_error_free(error);
    return out;
}

Outcome Context::parse(const std::vector<std::string> &args) {
    std::vector<gchar *> argv;
    argv.push_back(g_strdup(program_.c_str()));
    for (const std::string &a : args) argv.push_back(g_strdup(a.c_str()));
    argv.push_back(nullptr);
    // GOption takes the arguments it reads out of the array: the copies are kept aside
    // and freed after.
    const std::vector<gchar *> owned(argv.begin(), argv.end() - 1);
    int argc = static_cast<int>(owned.size());
    gchar **array = argv.data();
    Outcome out = parse(&argc, &array);
    for (gchar *a : owned) g_free(a);
    return out;
}

std::string Context::help_text(bool main_only, GOptionGroup *group) const {
    gchar *text = g_option_context_get_help(context_, main_only ? TRUE : FALSE, group);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

}  // namespace command_line
