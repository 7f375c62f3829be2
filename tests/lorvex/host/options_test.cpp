// The lorvex command line: accepted forms and what they set, rejected forms and the
// reason given, and the default paths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/lorvex/host/options.h"

namespace {

using lorvex::BusKind;
using lorvex::parse_command_line;

// One row of the table in AcceptedLinesSetTheirOptions: the arguments without the program's name,
// then what the parsed options must hold. The rows are written by position, so a field added
// anywhere but at the end shifts the values after it in each of them. For a row whose bus is not
// sim, node is a filler that the loop does not compare.
struct GoodLine {
    std::vector<std::string> args;
    BusKind bus;
    int node;
    std::string interface;
    std::string plugin;
    std::vector<std::string> clicks;
    double wait;
};

TEST(CommandLine, AcceptedLinesSetTheirOptions) {
    // The empty command line comes first and pins the defaults the later rows fall back on: the
    // sim bus with node 1, no interface, an empty plug-in path, no clicks and a wait of 1.0 s.
    // Rows with clicks or a wait carry --screenshot too, because the parser refuses both without
    // it.
    const GoodLine cases[] = {
        {{}, BusKind::sim, 1, "", "", {}, 1.0},
        {{"--bus", "sim"}, BusKind::sim, 1, "", "", {}, 1.0},
        {{"--bus", "sim:127"}, BusKind::sim, 127, "", "", {}, 1.0},
        {{"--bus=sim:5"}, BusKind::sim, 5, "", "", {}, 1.0},
        {{"--bus", "socketcan:can0"}, BusKind::socketcan, 1, "can0", "", {}, 1.0},
        {{"--bus", "none", "--plugin", "x.so"}, BusKind::none, 1, "", "x.so", {}, 1.0},
        {{"--bus", "sim:3", "--bus", "none"}, BusKind::none, 3, "", "", {}, 1.0},  // last one wins
        {{"--screenshot", "a.png", "--click", "Find", "--click=Read all", "--wait", "0.25"},
         BusKind::sim, 1, "", "", {"Find", "Read all"}, 0.25},
        {{"--screenshot", "a.png", "--wait", "0"}, BusKind::sim, 1, "", "", {}, 0.0},
        {{"--bus", "none", "--"}, BusKind::none, 1, "", "", {}, 1.0},
        {{"--plugin", "-x.so", "--click", "--help", "--screenshot", "a.png"}, BusKind::sim, 1, "", "-x.so", {"--help"}, 1.0},  // values
    };
    for (const GoodLine &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        lorvex::ParseResult r = parse_command_line(c.args);
        // A refused line leaves the test function here, so the rows after it do not run and no
        // options of a failed parse are compared.
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(r.options.help);
        EXPECT_EQ(r.options.bus, c.bus);
        // After "--bus sim:3 --bus none" the bus is none, and whether the parser still holds 3 is
        // left open.
        if (c.bus == BusKind::sim) {
            EXPECT_EQ(r.options.sim_node, c.node);
        }
        EXPECT_EQ(r.options.interface, c.interface);
        EXPECT_EQ(r.options.plugin_path, c.plugin);
        EXPECT_EQ(r.options.clicks, c.clicks);
        EXPECT_DOUBLE_EQ(r.options.wait_seconds, c.wait);
    }
}

TEST(CommandLine, PathsAreTakenAsGiven) {
    lorvex::ParseResult r = parse_command_line(std::vector<std::string>{
        "--session", "/tmp/s.ini", "--trace=/tmp/t.log", "--screenshot", "shot.png", "--record", "run.csv",
        "--eds=/x/tesk-hv.eds"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.session_path, "/tmp/s.ini");
    EXPECT_EQ(r.options.trace_path, "/tmp/t.log");
    EXPECT_EQ(r.options.screenshot_path, "shot.png");
    EXPECT_EQ(r.options.record_path, "run.csv");
    EXPECT_EQ(r.options.eds_path, "/x/tesk-hv.eds");
    // The panes are on unless --no-bus-view is given, so both states of the flag are checked.
    EXPECT_TRUE(r.options.show_panes);
    EXPECT_FALSE(parse_command_line(std::vector<std::string>{"--no-bus-view"}).options.show_panes);
    EXPECT_FALSE(parse_command_line(std::vector<std::string>{"--record"}).ok);  // needs its file
}

TEST(CommandLine, EdsForTheModuleAndForOtherNodes) {
    // One option has two meanings, told apart by what stands before the '='. "10=/x/psu.eds" has a
    // plain number there and becomes an entry for node 10; "./12=odd name.eds" starts with a
    // directory and stays a path, although it holds "12=" as well.
    lorvex::ParseResult r = parse_command_line(std::vector<std::string>{
        "--eds", "10=/x/psu.eds", "--eds=./12=odd name.eds", "--eds", "127=b.eds"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.eds_path, "./12=odd name.eds");  // a path with a directory: the module's EDS
    // The size must hold before the entries are indexed. They come in the order of the command
    // line, 10 before 127, with the module's own EDS between them taken out.
    ASSERT_EQ(r.options.node_eds.size(), 2u);
    EXPECT_EQ(r.options.node_eds[0].node, 10);
    EXPECT_EQ(r.options.node_eds[0].path, "/x/psu.eds");
    EXPECT_EQ(r.options.node_eds[1].node, 127);
    EXPECT_EQ(r.options.node_eds[1].path, "b.eds");

    // Unlike --bus, where the last one wins, a second EDS for the same node or for the module is
    // an error. The row with 0010000 shows that leading zeros neither hide the number, ten
    // thousand, nor vanish from the message, which quotes the text as typed.
    const struct {
        std::vector<std::string> args;
        const char *error;
    } rejected[] = {
        {{"--eds", "0=x.eds"}, "invalid --eds '0=x.eds': node-id 0 is outside 1 to 127"},
        {{"--eds", "128=x.eds"}, "invalid --eds '128=x.eds': node-id 128 is outside 1 to 127"},
        {{"--eds", "0010000=x.eds"}, "node-id 0010000 is outside 1 to 127"},
        {{"--eds", "10="}, "invalid --eds '10=': no file after '10='"},
        {{"--eds", "10=a.eds", "--eds", "10=b.eds"}, "option '--eds' names an EDS for node 10 twice"},
        {{"--eds", "a.eds", "--eds", "b.eds"}, "option '--eds' names the module's EDS twice ('a.eds', 'b.eds')"},
    };
    for (const auto &c : rejected) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        lorvex::ParseResult bad = parse_command_line(c.args);
        EXPECT_FALSE(bad.ok);
        EXPECT_NE(bad.error.find(c.error), std::string::npos) << bad.error;
    }
}

// A value of 0 can stand for "not given" in record_every_ms and bit_rate because neither option
// accepts it: their ranges start at 1 ms and at 1000 bits per second.
TEST(CommandLine, HistoryAndSampledRecording) {
    lorvex::ParseResult r = parse_command_line(std::vector<std::string>{});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.history_frames, 10000000u);
    EXPECT_EQ(r.options.record_every_ms, 0u);
    r = parse_command_line(std::vector<std::string>{"--history", "500000", "--record", "a.csv", "--record-every", "250"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.history_frames, 500000u);
    EXPECT_EQ(r.options.record_every_ms, 250u);
    EXPECT_EQ(r.options.bit_rate, 0u) << "not given: the interface's, else 1 Mbit/s";
    r = parse_command_line(std::vector<std::string>{"--bitrate", "500000"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.bit_rate, 500000u);
}

TEST(CommandLine, HelpAndVersionWinOverWhatFollowsThem) {
    // The first element spells out its type and so fixes the type of the list; the bare braces
    // after it convert to it. "--help-gtk --wait 2" is accepted although --wait alone needs
    // --screenshot: once help is asked for, that check no longer counts.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--bus", "none", "--help", "--bogus"}, {"--help-all"},
          {"--help-gtk", "--wait", "2"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        lorvex::ParseResult r = parse_command_line(args);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.options.help);
        EXPECT_NE(r.help_text.find("--plugin=PATH"), std::string::npos) << r.help_text;
    }
    // Version has a flag of its own. Help must stay false, or a caller that looks at help first
    // would print the wrong text.
    lorvex::ParseResult v = parse_command_line(std::vector<std::string>{"--version", "--bogus"});
    EXPECT_TRUE(v.ok) << v.error;
    EXPECT_TRUE(v.options.version);
    EXPECT_FALSE(v.options.help);
    EXPECT_EQ(lorvex::version_text().compare(0, 7, "lorvex "), 0);
}

TEST(CommandLine, RejectedLinesNameTheProblem) {
    // Each error is a fragment that must occur somewhere in the message. Limits are tried from
    // just outside: node-ids 0 and 128 around 1 to 127, 15 and 200000001 around 16 to 200000000,
    // 999 below 1000. The sixteen letters of abcdefghijklmnop are one more than a Linux interface
    // name can hold.
    const struct {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        // GOptionContext's own wording for what it finds wrong
        {{"--bogus"}, "Unknown option --bogus"},
        {{"--bogus=1"}, "Unknown option --bogus=1"},
        {{"-x"}, "Unknown option -x"},
        {{"--bogus", "--help"}, "Unknown option --bogus"},
        {{"--plugin"}, "Missing argument for --plugin"},
        {{"--bus", "none", "--session"}, "Missing argument for --session"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--", "stray"}, "unexpected argument 'stray'"},
        {{"--trace="}, "option '--trace' needs a non-empty value"},
        {{"--help-all="}, "option '--help-all' takes no value"},
        {{"--bus", "sim:0"}, "invalid node-id"},
        {{"--bus", "sim:128"}, "invalid node-id"},
        {{"--bus", "sim:"}, "invalid node-id"},
        {{"--bus", "sim:0x10"}, "invalid node-id"},
        {{"--bus", "sim:-1"}, "invalid node-id"},
        {{"--bus", "can0"}, "use sim, sim:NODE, socketcan:IFACE or none"},
        {{"--bus", "socketcan:"}, "empty interface name"},
        {{"--bus", "socketcan:can 0"}, "not allowed"},
        {{"--bus", "socketcan:a/b"}, "not allowed"},
        {{"--bus", "socketcan:abcdefghijklmnop"}, "longer than 15"},
        {{"--screenshot", "a.png", "--wait", "-1"}, "invalid --wait '-1'"},
        {{"--screenshot", "a.png", "--wait", "soon"}, "invalid --wait 'soon'"},
        {{"--screenshot", "a.png", "--wait", "4000"}, "invalid --wait '4000'"},
        {{"--wait", "2"}, "'--wait' needs '--screenshot'"},
        {{"--click", "Find"}, "'--click' needs '--screenshot'"},
        {{"--click", "Find", "--wait", "2"}, "'--click' needs '--screenshot'"},
        {{"--history", "15"}, "invalid --history '15': give a number of frames from 16 to 200000000"},
        {{"--history", "200000001"}, "invalid --history '200000001'"},
        {{"--history", "1e6"}, "invalid --history '1e6'"},
        {{"--record-every", "0"}, "invalid --record-every '0': give milliseconds from 1 to 3600000"},
        {{"--bitrate", "500k"}, "invalid --bitrate '500k': give bits per second from 1000 to 1000000"},
        {{"--bitrate", "2000000"}, "invalid --bitrate '2000000'"},
        {{"--bitrate", "-500000"}, "invalid --bitrate '-500000'"},
        {{"--bitrate", "999"}, "invalid --bitrate '999'"},
        {{"--record-every", "-5"}, "invalid --record-every '-5'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        lorvex::ParseResult r = parse_command_line(c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line only";
    }
}

// An absolute XDG_CONFIG_HOME comes first, then .config below HOME. The last argument of setenv,
// 1, replaces a value the test was started with, so the outcome does not depend on the caller's
// environment.
TEST(DefaultPaths, SessionFollowsXdgConfigHomeThenHome) {
    setenv("HOME", "/home/tester", 1);
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(lorvex::default_session_path(), "/cfg/lorvex/session.ini");
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored, as XDG says
    EXPECT_EQ(lorvex::default_session_path(), "/home/tester/.config/lorvex/session.ini");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(lorvex::default_session_path(), "/home/tester/.config/lorvex/session.ini");
}

TEST(DefaultPaths, PluginSitsBesideTheExecutable) {
    char exe[4096];
    // readlink writes no terminating zero, hence the one byte kept free for it. Cutting at the
    // last '/' then turns a path such as /b/tests into /b.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string dir(exe);
    dir.erase(dir.rfind('/'));
    EXPECT_EQ(lorvex::default_plugin_path(), dir + "/libtesk_engineering.so");
}

}  // namespace
