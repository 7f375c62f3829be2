// What the stand-in programs (lorvex, tesk-sim, tesk-gateway) share around GLib's
// GOptionContext: the context with its groups and the run of the parse (a line given
// as strings parsed as a real argv), the options that end the parse where they stand
// (--help, --version), the checks GOption lacks (a flag written with a value, an
// argument that is no option), the refusal of a line on stderr with exit status 2, and
// the help text. C++ and GLib only, in a library of its own (tesk_command_line): the
// plug-in does not use it.
#ifndef TESK_BASE_COMMAND_LINE_H
#define TESK_BASE_COMMAND_LINE_H

#include <glib.h>

#include <string>
#include <vector>

namespace command_line {

// The exit status of a refused command line.
constexpr int kRefusedStatus = 2;

// Where a program's refusal points to its help, as each program has always written it.
enum class HelpHint {
    own_line,   // "PROGRAM: WHY", then "Try 'PROGRAM --help' for more information." (lorvex)
    same_line,  // "PROGRAM: WHY (try 'PROGRAM --help')" (tesk-sim, tesk-gateway)
};

// Writes the refusal of a command line to stderr: "PROGRAM: " and the reason, with the
// pointer to the help. A control character of the reason (a newline in a value quoted)
// is written out as "\n" or "\xHH": the reason stays one line. Returns kRefusedStatus,
// for main to return.
int refuse(const char *program, HelpHint hint, const std::string &reason);

// For an option's callback: the parse ends with `why` as the refusal of the line
// (*error set, FALSE returned).
gboolean bad_value(GError **error, const std::string &why);

// For the callback of an option that takes a value: true, with the refusal "option
// '--NAME' needs a non-empty value" in *error, when the value is empty ("--bus=").
bool refuse_empty(const gchar *name, const gchar *value, GError **error);

// The callback of an option that ends the parse where it stands: nothing after it on the
// line is read, not even to be refused. Context::parse names the option in
// Outcome::ended_by. Entries are made by ending_option().
gboolean end_parse(const gchar *name, const gchar *value, gpointer data, GError **error);

// The entry of an option without a value that ends the parse (--help, --version).
GOptionEntry ending_option(const char *long_name, char short_name, const char *description);

// What a parse came to.
struct Outcome {
    bool ok = false;       // read to its end, or to an option that ends it
    std::string ended_by;  // that option by its long name ("--help", "--version"); "" when read to the end
    std::string error;     // when !ok: one line (control characters written out), without the program's name
};

// A GOptionContext with its groups, for one parse. The help option of GOption is off: a
// program names its own help options with ending_option().
//
// Besides GOption's own refusals (an unknown option, a missing value, what a callback
// refuses), the parse refuses
//  - a flag written with a value ("--version=3", "--help=x", "--scan=", also as
//    --GROUP-NAME=1), which GOption would read as the bare flag; not after "--" or an
//    option that ends the parse, nor where it is the value of the option before it
//    ("--eds --scan=1"). Of it and GOption's refusals, the first on the line is the one;
//  - then an argument left over that is no option ("stray", or the first after "--").
class Context {
public:
    // program: argv[0] of a line given as strings, and the help's program name when none
    // is set; parameters: after "[OPTION...]" in the help's usage line (nullptr: none).
    Context(const char *program, const char *parameters, const char *summary, const char *description);
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // The program's own options, read as --NAME. data: their callbacks' data. The table
    // ends with an entry without a long name and must outlive the parse.
    void set_main_group(const GOptionEntry *entries, gpointer data);
    // A group of options, under `heading` in the help (with in_main: among the main
    // group's options); read as --NAME and, as GOption has it, as --GROUP-NAME.
    void add_group(const char *name, const char *heading, const char *help_description, const GOptionEntry *entries,
                   gpointer data, bool in_main);
    // A group made elsewhere whose options are not known here (GTK's): GOption reads
    // them, without the check for a flag written with a value. The context owns it.
    void add_foreign_group(GOptionGroup *group);

    // Parses argv (argv[0] the program's name); GOption takes the options it reads out
    // of the array.
    Outcome parse(int *argc, char ***argv);
    // The same for a line given without argv[0].
    Outcome parse(const std::vector<std::string> &args);

    // The help text: of the main group only, of one group, or of all groups.
    std::string help_text(bool main_only, GOptionGroup *group) const;

private:
    struct Group {
        std::string name;  // "" for the main group
        const GOptionEntry *entries;
    };
    const GOptionEntry *long_option(const std::string &text) const;
    const GOptionEntry *short_option(char letter) const;
    int flag_with_value(int argc, char **argv, std::string *flag) const;
    std::string long_name_of(const std::string &option) const;

    std::string program_;
    GOptionContext *context_;
    std::vector<Group> groups_;  // the main group first, as GOption looks them up
};

}  // namespace command_line

#endif
