// The command line the three programs share (base/command_line.h), through the programs
// themselves: lorvex, tesk-sim and tesk-gateway run as child processes, each row of one
// table for each of them. A refused line is one line on stderr, in the program's own
// words around the reason, and exit status 2; a help or version option ends the line
// where it stands, status 0.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>
#include <vector>

#include "tests/fixtures/child_run.h"

namespace {

struct Program {
    const char *name;
    const char *path;
    const char *flag;         // an option of its own without a value
    const char *help_hint;    // what follows the reason of a refusal
};

const Program kPrograms[] = {
    {"lorvex", LORVEX_EXE, "--no-bus-view", "\nTry 'lorvex --help' for more information.\n"},
    {"tesk-sim", TESK_SIM_EXE, "--no-beacon", " (try 'tesk-sim --help')\n"},
    {"tesk-gateway", TESK_GATEWAY_EXE, "--scan", " (try 'tesk-gateway --help')\n"},
};

// Runs the program with the arguments, without a display: a line that were not refused
// or ended would fail at once, not open a window.
ChildRun run(const Program &program, const std::vector<std::string> &args) {
    std::vector<std::string> argv{program.path};
    argv.insert(argv.end(), args.begin(), args.end());
    gchar **env = g_environ_unsetenv(g_get_environ(), "DISPLAY");
    ChildRun r = run_child(argv, env, nullptr, G_SPAWN_STDIN_FROM_DEV_NULL);
    g_strfreev(env);
    return r;
}

// `text` with FLAG as the program's flag and PROGRAM as its name.
std::string of(const Program &program, std::string text) {
    for (const auto &[mark, word] : {std::pair<std::string, std::string>{"FLAG", program.flag}, {"PROGRAM", program.name}}) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + word.size())) {
            text.replace(at, mark.size(), word);
        }
    }
    return text;
}

TEST(CommandLineRefusals, EachProgramRefusesTheSameLinesTheSameWay) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char *text;  // status 2: the reason on stderr; status 0: how stdout begins
    } cases[] = {
        // A flag written with a value, the help and version options too: GOption alone
        // would read it as the bare flag.
        {{"--version=3"}, 2, "option '--version' takes no value"},
        {{"--help=x"}, 2, "option '--help' takes no value"},
        {{"--help="}, 2, "option '--help' takes no value"},
        {{"FLAG=1"}, 2, "option 'FLAG' takes no value"},
        {{"--bus", "socketcan:vcan0", "FLAG=", "--bus", "socketcan:vcan0"}, 2, "option 'FLAG' takes no value"},
        // Of the refusals, the first on the line; an argument that is no option comes last.
        {{"--bogus", "FLAG=1"}, 2, "Unknown option --bogus"},
        {{"FLAG=1", "--bogus"}, 2, "option 'FLAG' takes no value"},
        {{"--bus=", "--version=3"}, 2, "option '--bus' needs a non-empty value"},
        {{"stray", "FLAG=1"}, 2, "option 'FLAG' takes no value"},
        // The help and version options end the line where they stand.
        {{"--help", "--bogus", "FLAG=1"}, 0, "Usage:\n  PROGRAM "},
        {{"-h", "--version=3", "stray"}, 0, "Usage:\n  PROGRAM "},
        {{"--version", "--help=x", "--bus"}, 0, "PROGRAM "},
        {{"--bogus", "--help"}, 2, "Unknown option --bogus"},
        {{"FLAG=1", "--version"}, 2, "option 'FLAG' takes no value"},
        // Unknown options and missing values, in GOption's words.
        {{"--bogus"}, 2, "Unknown option --bogus"},
        {{"--bogus=1"}, 2, "Unknown option --bogus=1"},
        {{"-x"}, 2, "Unknown option -x"},
        {{"--bo\ngus"}, 2, "Unknown option --bo\\ngus"},  // the reason stays one line
        {{"--bus"}, 2, "Missing argument for --bus"},
        {{"--bus="}, 2, "option '--bus' needs a non-empty value"},
        // What is no option; after "--" nothing is.
        {{"stray"}, 2, "unexpected argument 'stray'"},
        {{"--", "--help"}, 2, "unexpected argument '--help'"},
        {{"--", "FLAG=1"}, 2, "unexpected argument 'FLAG=1'"},
    };
    for (const Program &program : kPrograms) {
        for (const auto &c : cases) {
            std::vector<std::string> args;
            std::string line = program.name;
            for (const std::string &a : c.args) {
                args.push_back(of(program, a));
                line += " " + args.back();
            }
            SCOPED_TRACE(line);
            const ChildRun r = run(program, args);
            EXPECT_EQ(r.status, c.status);
            if (c.status == 0) {
                EXPECT_EQ(r.out.compare(0, of(program, c.text).size(), of(program, c.text)), 0) << r.out;
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.err, std::string(program.name) + ": " + of(program, c.text) + program.help_hint);
                EXPECT_EQ(r.out, "");
            }
        }
    }
}

}  // namespace
