// tesk-sim's command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/program/sim_options.h"

namespace {

// One long command line sets many options at once, so each check also shows that an option did not
// swallow or overwrite its neighbour. The flags take no value: the word after --wrong-toggle has
// to be read as the next option.
TEST(TeskSimOptions, ModuleAndFaults) {
    // Both spellings are mixed on purpose, a value as the next word and --boot-delay=0 with an
    // equals sign. The identity numbers also mix bases: 1511 is decimal, while 0x2 and 0xCAFE
    // carry a hex prefix.
    sim::ProgramParse p = sim::parse_program_command_line(
        {"--listen", "127.0.0.1:0", "--node-id", "42", "--boot-delay=0", "--device-type", "0x00020191",
         "--vendor-id", "1511", "--product-code", "0x06410001", "--revision", "0x2", "--serial", "0xCAFE",
         "--silent-sdo", "--no-bootup", "--stop-heartbeat", "--wrong-toggle", "--abort", "2411:01:06010002",
         "--sdo-delay", "150", "--bus-name", "hv", "--allow-remote", "--max-clients", "200"});
    ASSERT_TRUE(p.ok) << p.error;
    const sim::ProgramOptions &o = p.options;
    EXPECT_EQ(o.mode, sim::ProgramOptions::Mode::listen);
    EXPECT_EQ(o.listen_host, "127.0.0.1");
    // Port 0 is a valid port here and must come through as 0; binding to it lets the system pick a
    // free one.
    EXPECT_EQ(o.listen_port, 0);
    EXPECT_EQ(o.module.node_id, 42);
    // Zero is a real delay, so it must be kept as given and not be taken for an option left out.
    EXPECT_EQ(o.module.boot_delay_ms, 0u);
    EXPECT_EQ(o.module.device_type, 0x00020191u);
    EXPECT_EQ(o.module.vendor_id, 1511u);
    EXPECT_EQ(o.module.product_code, 0x06410001u);
    EXPECT_EQ(o.module.revision, 2u);
    EXPECT_EQ(o.module.serial, 0xCAFEu);
    EXPECT_TRUE(o.faults.silent_sdo && o.faults.no_bootup && o.faults.heartbeat_stopped && o.faults.wrong_toggle);
    EXPECT_TRUE(o.faults.abort_enabled);
    // The parts of --abort are hex even without a prefix: 2411 becomes 0x2411, not decimal 2411,
    // and 06010002 becomes 0x06010002.
    EXPECT_EQ(o.faults.abort_index, 0x2411);
    EXPECT_EQ(o.faults.abort_subindex, 1);
    EXPECT_EQ(o.faults.abort_code, 0x06010002u);
    EXPECT_EQ(o.faults.sdo_delay_ms, 150u);
    EXPECT_EQ(o.bus_name, "hv");
    EXPECT_TRUE(o.allow_remote);
    EXPECT_EQ(o.max_clients, 200u);

    // The new result replaces the contents of p, and o refers to p.options, so the checks from
    // here on name p directly. This --abort has a 0x prefix, a one-digit subindex and no code.
    p = sim::parse_program_command_line({"--bus", "socketcan:vcan0", "--abort", "0x6412:1"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.mode, sim::ProgramOptions::Mode::bus);
    EXPECT_EQ(p.options.faults.abort_index, 0x6412);
    EXPECT_EQ(p.options.faults.abort_code, 0x08000000u);  // the default code

    // An IPv6 host contains colons itself, so the brackets mark where it ends and the port begins.
    // They are not part of the stored host.
    p = sim::parse_program_command_line({"--listen", "[::1]:29536"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.options.listen_host, "::1");
    EXPECT_EQ(p.options.listen_port, 29536);
}

TEST(TeskSimOptions, ACrateOfModules) {
    // Ranges include both ends, and the list keeps the order given instead of being sorted:
    // 120-127,3 yields 120 to 127 and then 3. With neither option the list is node 1 alone.
    const struct {
        std::vector<std::string> args;
        std::vector<uint8_t> nodes;
    } cases[] = {
        {{"--listen", "127.0.0.1:0"}, {1}},
        {{"--listen", "127.0.0.1:0", "--node-id", "1,2,5"}, {1, 2, 5}},
        {{"--listen", "127.0.0.1:0", "--nodes", "1-8"}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{"--listen", "127.0.0.1:0", "--nodes=120-127,3"}, {120, 121, 122, 123, 124, 125, 126, 127, 3}},
    };
    for (const auto &c : cases) {
        const sim::ProgramParse p = sim::parse_program_command_line(c.args);
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.options.nodes, c.nodes);
        // The single node id and the list have to agree. For 120-127,3 it is 120, the first given,
        // not 3, the lowest.
        EXPECT_EQ(p.options.module.node_id, c.nodes.front()) << "the first node is the module's";
    }
}

TEST(TeskSimOptions, BadUsageIsOneLine) {
    // Messages are compared whole, so a change of wording has to be made here too. Several values
    // sit just past a limit: node 0 and 128 around 1 to 127, 0x100000000 one above 32 bits, 12411
    // one hex digit too many for an index. In '--sdo-delay -5' the -5 is taken as the value, not
    // as an option, and after '--' even --node-id counts as a plain argument.
    const struct {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{}, "no bus: give --listen HOST:PORT or --bus BUS"},
        {{"--listen", "127.0.0.1:1", "--bus", "socketcan:vcan0"}, "give either --listen or --bus, not both"},
        {{"--listen", "127.0.0.1"}, "invalid --listen '127.0.0.1': give HOST:PORT, e.g. 127.0.0.1:29536 or [::1]:0"},
        {{"--listen", "127.0.0.1:70000"},
         "invalid --listen '127.0.0.1:70000': give HOST:PORT, e.g. 127.0.0.1:29536 or [::1]:0"},
        {{"--listen", "127.0.0.1:0", "--node-id", "0"}, "invalid --node-id '0': give a number from 1 to 127"},
        {{"--listen", "127.0.0.1:0", "--node-id", "128"}, "invalid --node-id '128': give a number from 1 to 127"},
        {{"--listen", "127.0.0.1:0", "--node-id", "1,,2"}, "invalid --node-id '1,,2': give a number from 1 to 127"},
        {{"--listen", "127.0.0.1:0", "--node-id", "1-3"}, "invalid --node-id '1-3': give a number from 1 to 127"},
        {{"--listen", "127.0.0.1:0", "--nodes", "8-1"}, "invalid --nodes '8-1': give node-ids from 1 to 127, e.g. 1-8 or 1-4,9"},
        {{"--listen", "127.0.0.1:0", "--nodes", "1-8,5"}, "invalid --nodes '1-8,5': node 5 is given twice"},
        {{"--listen", "127.0.0.1:0", "--nodes", "1-4", "--node-id", "5"}, "give --node-id or --nodes once"},
        {{"--listen", "127.0.0.1:0", "--serial", "0x100000000"},
         "invalid --serial '0x100000000': give a 32-bit number (decimal or 0x hex)"},
        {{"--listen", "127.0.0.1:0", "--abort", "2411"},
         "invalid --abort '2411': give INDEX:SUB[:CODE] in hex, e.g. 2411:01 or 6412:01:06090030"},
        {{"--listen", "127.0.0.1:0", "--abort", "12411:01"},
         "invalid --abort '12411:01': give INDEX:SUB[:CODE] in hex, e.g. 2411:01 or 6412:01:06090030"},
        {{"--listen", "127.0.0.1:0", "--sdo-delay", "-5"},
         "invalid --sdo-delay '-5': give milliseconds from 0 to 600000"},
        {{"--bus", "vcan0"}, "invalid --bus 'vcan0': use socketcan:IFACE or socketcand:HOST:PORT/BUS"},
        {{"--bus", "socketcan:vcan0", "--allow-remote"}, "option '--allow-remote' needs '--listen'"},
        {{"--bus", "socketcan:vcan0", "--max-clients", "2"}, "option '--max-clients' needs '--listen'"},
        {{"--listen", "127.0.0.1:0", "--max-clients", "0"}, "invalid --max-clients '0': give a number from 1 to 1024"},
        {{"--listen", "127.0.0.1:0", "--silent-sdo=1"}, "option '--silent-sdo' takes no value"},
        {{"--listen", "127.0.0.1:0", "--stop-heartbeat="}, "option '--stop-heartbeat' takes no value"},
        // A flag of a group written as --GROUP-NAME, as GOption reads it too.
        {{"--listen", "127.0.0.1:0", "--bus-no-beacon=1"}, "option '--no-beacon' takes no value"},
        {{"--listen", "127.0.0.1:0", "--faults-wrong-toggle=no"}, "option '--wrong-toggle' takes no value"},
        {{"--listen", "127.0.0.1:0", "--bus-name="}, "option '--bus-name' needs a non-empty value"},
        {{"--listen"}, "Missing argument for --listen"},
        {{"--node"}, "Unknown option --node"},
        {{"-x"}, "Unknown option -x"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--listen", "127.0.0.1:0", "--silent-sdo", "extra"}, "unexpected argument 'extra'"},
        {{"--listen", "127.0.0.1:0", "--", "--node-id", "2"}, "unexpected argument '--node-id'"},
    };
    // These checks do not stop the test, so one run reports all the cases that differ; the two
    // texts printed on a mismatch tell which case it was.
    for (const auto &c : cases) {
        sim::ProgramParse p = sim::parse_program_command_line(c.args);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, c.error);
    }
    // Order decides between help and a bad option: with --bogus first the parse fails, with --help
    // first help is still set.
    EXPECT_TRUE(sim::parse_program_command_line({"--bogus", "--help"}).ok == false);
    EXPECT_TRUE(sim::parse_program_command_line({"--help", "--bogus"}).options.help);
    // --version ahead of a bad option also wins, and it must not switch help on.
    const sim::ProgramParse v = sim::parse_program_command_line({"--version", "--bogus"});
    EXPECT_TRUE(v.ok && v.options.version && !v.options.help);
    // The 9 is the length of the program name with its trailing space, so the version after it can
    // change freely.
    EXPECT_EQ(sim::program_version_text().compare(0, 9, "tesk-sim "), 0);
}

}  // namespace
