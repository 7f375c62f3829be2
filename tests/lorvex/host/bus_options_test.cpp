// lorvex's command line: the socketcand and replay buses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ferro/socketcand.h"
#include "platform/lorvex/host/options.h"

namespace {

// Runs one table of good and bad addresses through the parser, then checks the reverse direction
// with describe. A missing port becomes 29536, and square brackets around the host are dropped
// from the parsed host, so "[::1]/vcan0" gives host "::1", port 29536 and bus "vcan0".
TEST(SocketcandAddress, HostPortAndBus) {
    // The rows sit on both sides of the limits: port 1 is taken while 0 and 65536 are refused, and
    // a bus name of 16 characters is taken while one of 17 is refused. An empty port after the
    // colon is an error and does not fall back to the default.
    const struct {
        const char *text;
        bool ok;
        const char *host;
        uint16_t port;
        const char *bus;
    } cases[] = {
        {"127.0.0.1:29536/can0", true, "127.0.0.1", 29536, "can0"},
        {"localhost/sim0", true, "localhost", 29536, "sim0"},
        {"[::1]:4000/vcan0", true, "::1", 4000, "vcan0"},
        {"[::1]/vcan0", true, "::1", 29536, "vcan0"},
        {"127.0.0.1:1/abcdefghijklmnop", true, "127.0.0.1", 1, "abcdefghijklmnop"},
        {"127.0.0.1:29536", false, "", 0, ""},                   // no bus
        {"127.0.0.1:29536/", false, "", 0, ""},
        {"127.0.0.1:29536/abcdefghijklmnopq", false, "", 0, ""},  // 17 characters
        {"127.0.0.1:0/can0", false, "", 0, ""},
        {"127.0.0.1:65536/can0", false, "", 0, ""},
        {"127.0.0.1:/can0", false, "", 0, ""},
        {"127.0.0.1:http/can0", false, "", 0, ""},
        {":29536/can0", false, "", 0, ""},
        {"::1:29536/can0", false, "", 0, ""},                     // IPv6 without brackets
        {"[::1:29536/can0", false, "", 0, ""},
        {"[[bus=x]:4000/can0", false, "", 0, ""},                 // a bracket in the host
        {"a]b:4000/can0", false, "", 0, ""},
        {"[localhost]:4000/can0", true, "localhost", 4000, "can0"},
    };
    for (const auto &c : cases) {
        ferro::SocketcandAddress a;
        std::string error;
        EXPECT_EQ(ferro::parse_socketcand_address(c.text, &a, &error), c.ok) << c.text << ": " << error;
        // For a refused row only a non-empty error is required. Its host, port and bus columns are
        // placeholders and are not compared, so the state of the address after a failure is left
        // open.
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.bus, c.bus);
    }
    // A host that contains colons gets its brackets back; without them "::1:5" could not be split
    // into host and port again.
    ferro::SocketcandAddress a{"::1", 5, "can0"};
    EXPECT_EQ(ferro::describe(a), "[::1]:5/can0");
}

// Covers both spellings of the option, the value as a separate argument and the value after an
// equals sign.
TEST(LorvexBusOption, SocketcandAndReplay) {
    lorvex::ParseResult r = lorvex::parse_command_line({"--bus", "socketcand:127.0.0.1:4000/sim0"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.bus, lorvex::BusKind::socketcand);
    EXPECT_EQ(r.options.socketcand.port, 4000);
    EXPECT_EQ(r.options.socketcand.bus, "sim0");

    r = lorvex::parse_command_line({"--bus=replay:/data/field.log,speed=8"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.bus, lorvex::BusKind::replay);
    EXPECT_EQ(r.options.replay.path, "/data/field.log");
    EXPECT_EQ(r.options.replay.speed, 8.0);

    const struct {
        const char *bus;
        const char *error;
    } bad[] = {
        {"socketcand:127.0.0.1:4000", "invalid --bus 'socketcand:127.0.0.1:4000': no bus name: give HOST:PORT/BUS, "
                                      "e.g. 127.0.0.1:29536/can0"},
        {"replay:", "invalid --bus 'replay:': no log file: give replay:FILE or replay:FILE,speed=N"},
        {"replay:x.log,speed=fast", "invalid --bus 'replay:x.log,speed=fast': speed 'fast' is not a number from 0.01 "
                                    "to 10000"},
    };
    // The whole message is compared, so a change of wording in the address or replay parser breaks
    // this test too: the reason follows the prefix that quotes the value as given.
    for (const auto &c : bad) {
        r = lorvex::parse_command_line({"--bus", c.bus});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
}

// Every bus as lorvex writes it back (the session keeps the bus in use so, and the
// next run reads it with --bus's parser) and as the status bar names it.
TEST(LorvexBusOption, WrittenBackAsGivenAndDescribed) {
    // The written text is a normal form, not always the input: "sim" gains its node-id 1, a
    // missing port is written as 29536, and speed=1 is left out.
    const struct {
        const char *bus;
        const char *written;
        const char *description;
    } cases[] = {
        {"sim", "sim:1", "Bus: simulated HV module, node-id 1 (sim0)"},
        {"sim:42", "sim:42", "Bus: simulated HV module, node-id 42 (sim0)"},
        {"socketcan:vcan0", "socketcan:vcan0", "Bus: SocketCAN vcan0"},
        {"socketcand:127.0.0.1:4000/sim0", "socketcand:127.0.0.1:4000/sim0", "Bus: socketcand 127.0.0.1:4000/sim0"},
        {"socketcand:[::1]/can1", "socketcand:[::1]:29536/can1", "Bus: socketcand [::1]:29536/can1"},
        {"replay:/data/field.log", "replay:/data/field.log",
         "Bus: replay of /data/field.log (the panel's requests are refused)"},
        {"replay:/data/field.log,speed=8", "replay:/data/field.log,speed=8",
         "Bus: replay of /data/field.log (the panel's requests are refused)"},
        {"replay:/data/field.log,speed=0.25", "replay:/data/field.log,speed=0.25",
         "Bus: replay of /data/field.log (the panel's requests are refused)"},
        {"replay:/data/field.log,speed=1", "replay:/data/field.log",
         "Bus: replay of /data/field.log (the panel's requests are refused)"},
        {"none", "none", "No bus: frames from the plug-in are refused"},
    };
    for (const auto &c : cases) {
        // A failed ASSERT ends the test at that row, so the trace has to tell which bus it was.
        SCOPED_TRACE(c.bus);
        lorvex::Options given;
        std::string error;
        ASSERT_TRUE(lorvex::parse_bus(c.bus, &given, &error)) << error;
        EXPECT_EQ(lorvex::bus_option_text(given), c.written);
        EXPECT_EQ(lorvex::bus_description(given), c.description);
        // Read back, the written text is the same bus.
        lorvex::Options again;
        ASSERT_TRUE(lorvex::parse_bus(lorvex::bus_option_text(given), &again, &error)) << error;
        EXPECT_EQ(lorvex::bus_option_text(again), c.written);
        // For speed=1 the written text holds no speed, so this passes only if the parser's default
        // is 1 as well; for 0.25 it shows that the fraction survives being written.
        EXPECT_EQ(again.replay.speed, given.replay.speed);
    }
}

}  // namespace
