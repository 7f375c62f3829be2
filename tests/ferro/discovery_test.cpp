// Discovery and the crate: the socketcand beacon as tesk-sim writes it and as the
// listener reads it (strictly: the daemon's form, or a reason), lorvex's --bus
// socketcand: against real tesk-sim children, and the faults and serials of each
// module of a crate.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fixtures/test_frames.h"
#include "base/cia301.h"
#include "tests/fixtures/child.h"
#include "tests/fixtures/free_port.h"
#include "platform/ferro/socketcand.h"
#include "platform/ferro/socketcand_discovery.h"
#include "platform/lorvex/host/network_bus.h"
#include "platform/lorvex/host/options.h"
#include "sim/program/sim_options.h"

namespace {

void send_datagram(uint16_t port, const std::string &text) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    close(fd);
}

// Pointer and length are passed rather than a C string, so a NUL inside text reaches the parser as
// a byte of the beacon. The NUL case of the malformed beacons depends on this.
bool parse(const std::string &text, ferro::Beacon *b, std::string *error) {
    return ferro::parse_beacon(text.data(), text.size(), b, error);
}

TEST(Beacon, TheDaemonsFormAndItsVariants) {
    const struct {
        const char *text;
        const char *host;
        uint16_t port;
        std::vector<std::string> buses;
    } cases[] = {
        // As socketcand sends it: attributes, a URL, a Bus per interface.
        {"<CANBeacon name=\"lab7\" type=\"SocketCAN\" description=\"socketcand\">\n<URL>can://192.168.1.20:29536</URL>"
         "<Bus name=\"can0\"/><Bus name=\"can1\"/></CANBeacon>",
         "192.168.1.20", 29536, {"can0", "can1"}},
        // Blanks between the elements, attributes in another order, an unknown one,
        // Bus before the URL, an empty Bus element instead of a self-closed one.
        {"  <CANBeacon description=\"x\" extra=\"y\" name=\"n\" >\r\n\t<Bus name=\"vcan0\" ></Bus>\n"
         "<URL>can://host.example:1</URL>\n</CANBeacon>\n",
         "host.example", 1, {"vcan0"}},
        {"<CANBeacon name=\"v6\"><URL>can://[::1]:4000</URL><Bus name=\"abcdefghijklmnop\"/></CANBeacon>", "::1", 4000,
         {"abcdefghijklmnop"}},
    };
    for (const auto &c : cases) {
        // A new Beacon for each case, so a bus or host left from the case before cannot make this
        // one pass.
        ferro::Beacon b;
        std::string error;
        ASSERT_TRUE(parse(c.text, &b, &error)) << c.text << ": " << error;
        EXPECT_EQ(b.host, c.host);
        EXPECT_EQ(b.port, c.port);
        EXPECT_EQ(b.buses, c.buses);
    }

    ferro::Beacon written{"crate-3", "SocketCAN", "tesk-sim", "::1", 29536, {"sim0", "sim1"}};
    // check_beacon returns the reason a beacon may not be written, and an empty string when there
    // is none.
    ASSERT_EQ(ferro::check_beacon(written), "");
    ferro::Beacon read;
    std::string error;
    ASSERT_TRUE(parse(ferro::format_beacon(written), &read, &error)) << error;
    EXPECT_EQ(read.name, "crate-3");
    EXPECT_EQ(read.description, "tesk-sim");
    EXPECT_EQ(read.host, "::1");
    EXPECT_EQ(read.buses, written.buses);
    // Only the bus list changes from the beacon accepted above, so the blank in the name is what
    // check_beacon objects to.
    written.buses = {"with blank"};
    EXPECT_NE(ferro::check_beacon(written), "") << "a name the reader would refuse is not written";
}

// Each text is refused with a reason of its own. The table holds just a telling part of the
// reason, which is searched for in the error, so the wording around it may change without breaking
// the test.
TEST(Beacon, MalformedOnesAreRefusedWithAReason) {
    const std::string url = "<URL>can://127.0.0.1:29536</URL>";
    const std::string bus = "<Bus name=\"can0\"/>";
    // Wraps the given elements in a well-formed CANBeacon with a name, so that a case built with
    // it is wrong only in what it passes in or appends.
    const auto beacon = [](const std::string &inside) { return "<CANBeacon name=\"h\">" + inside + "</CANBeacon>"; };
    std::string many;
    // Makes b0 to b32, 33 names and so one more than the limit of 32. They all differ, because a
    // repeated name would be refused as announced twice instead.
    for (int i = 0; i < 33; ++i) many += "<Bus name=\"b" + std::to_string(i) + "\"/>";
    const struct {
        std::string text;
        const char *reason;
    } cases[] = {
        {"", "not a CANBeacon element"},
        {"<Beacon name=\"h\">" + url + bus + "</Beacon>", "not a CANBeacon element"},
        {"<CANBeacon>" + url + bus + "</CANBeacon>", "CANBeacon has no name"},
        {"<CANBeacon name=h>" + url + bus + "</CANBeacon>", "attribute 'name' has no value in double quotes"},
        {"<CANBeacon name=\"h\" name=\"i\">" + url + bus + "</CANBeacon>", "attribute 'name' is given twice"},
        {"<CANBeacon name=\"a&amp;b\">" + url + bus + "</CANBeacon>", "not plain text"},
        {"<CANBeacon name=\"h" + url, "is not closed"},
        {beacon(bus), "the beacon has no URL"},
        {beacon(url), "the beacon announces no bus"},
        {beacon(url + url + bus), "the beacon has two URLs"},
        {beacon("<URL>http://127.0.0.1:29536</URL>" + bus), "does not start with can://"},
        {beacon("<URL>can://127.0.0.1</URL>" + bus), "is not can://HOST:PORT"},
        {beacon("<URL>can://127.0.0.1:0</URL>" + bus), "no port from 1 to 65535"},
        {beacon("<URL>can://127.0.0.1:65536</URL>" + bus), "no port from 1 to 65535"},
        {beacon("<URL>can://::1:29536</URL>" + bus), "is not can://HOST:PORT"},
        {beacon("<URL>can://127.0.0.1:29536" + bus), "the URL element is not closed"},
        {beacon(url + "<Bus name=\"abcdefghijklmnopq\"/>"), "is not 1 to 16 characters"},
        {beacon(url + "<Bus name=\"can 0\"/>"), "is not 1 to 16 characters"},
        {beacon(url + "<Bus id=\"can0\"/>"), "Bus has attribute 'id' instead of name"},
        {beacon(url + "<Bus name=\"can0\">"), "is malformed"},
        {beacon(url + bus + bus), "bus 'can0' is announced twice"},
        {beacon(url + many), "more than 32 buses"},
        {beacon(url + bus + "<!-- x -->"), "unexpected content in CANBeacon"},
        {"<CANBeacon name=\"h\">" + url + bus, "the CANBeacon element is not closed"},
        {beacon(url + bus) + "<CANBeacon/>", "content after the CANBeacon element"},
        {beacon(url + bus) + std::string(1, '\0'), "holds a NUL byte"},
        {beacon(url + bus + std::string(2048, ' ')), "more than 2048"},
    };
    for (const auto &c : cases) {
        ferro::Beacon b;
        std::string error;
        EXPECT_FALSE(parse(c.text, &b, &error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
        // The reason has to fit on one line, whatever the refused datagram held.
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
}

// The listener against tesk-sim's own beacons, and against stray datagrams.
TEST(BeaconListener, HearsEachBusOnceAndCountsMalformedDatagrams) {
    const uint16_t beacon_port = free_udp_port();
    std::string error;
    // The listener is opened before any sim starts, so the first beacon of each finds the socket
    // already there.
    auto listener = ferro::BeaconListener::open(beacon_port, &error);
    ASSERT_TRUE(listener) << error;
    SimChild a, b;
    ASSERT_TRUE(a.start(0, {"--beacon-port", std::to_string(beacon_port), "--bus-name", "crate1"}));
    ASSERT_TRUE(b.start(0, {"--beacon-port", std::to_string(beacon_port), "--bus-name", "crate2"}));
    // This sim has the same beacon port but is told not to announce. If it did, its bus would be a
    // third entry and the count of 2 below would fail.
    SimChild quiet;
    ASSERT_TRUE(quiet.start(0, {"--beacon-port", std::to_string(beacon_port), "--no-beacon"}));
    // An element that is never closed, sent once: it accounts for the single malformed datagram
    // and for the last problem expected below.
    send_datagram(beacon_port, "<CANBeacon name=\"x\">");
    // Two seconds between beacons: each sim is heard at least twice in 2.5 s.
    listener->listen_for(2500);
    // Two entries although each sim was heard more than once: a repeated beacon adds no entry.
    ASSERT_EQ(listener->buses().size(), 2u);
    for (const ferro::AnnouncedBus &heard : listener->buses()) {
        // Which sim is heard first is not fixed, so the entry is matched by its bus name and not
        // by its position.
        const bool first = heard.address.bus == "crate1";
        EXPECT_EQ(heard.address.host, "127.0.0.1");
        EXPECT_EQ(heard.address.port, first ? a.port() : b.port()) << heard.address.bus;
    }
    EXPECT_EQ(listener->malformed(), 1u);
    EXPECT_EQ(listener->last_problem(), "the CANBeacon element is not closed");

    ferro::SocketcandAddress address;
    // Both sims are still announcing, and 2500 ms is longer than the two seconds between beacons,
    // so both are heard again. With two candidates the call fails rather than choosing one, and
    // the error lists them as ready --bus values.
    EXPECT_FALSE(ferro::discover_one_bus(beacon_port, 2500, &address, &error));
    EXPECT_NE(error.find("2 socketcand buses announced, give one: --bus socketcand:127.0.0.1:"), std::string::npos)
        << error;
    EXPECT_NE(error.find("/crate2"), std::string::npos) << error;
}

// A bus is its host, port and name together: daemons on one machine each name their
// interface can0, on ports of their own. A beacon heard again adds nothing.
TEST(BeaconListener, TellsBusesApartByHostPortAndName) {
    const uint16_t beacon_port = free_udp_port();
    std::string error;
    auto listener = ferro::BeaconListener::open(beacon_port, &error);
    ASSERT_TRUE(listener) << error;
    const ferro::Beacon beacons[] = {
        {"lab", "SocketCAN", "", "127.0.0.1", 29536, {"can0"}},
        {"lab", "SocketCAN", "", "127.0.0.1", 29537, {"can0"}},          // same host and bus, another port
        {"lab", "SocketCAN", "", "127.0.0.1", 29536, {"can0", "can1"}},  // can0 again, and another bus
        {"rig", "SocketCAN", "", "127.0.0.2", 29536, {"can0"}},          // same port and bus, another host
    };
    // Two rounds send eight datagrams naming ten buses in all, of which four are different. The
    // second round must leave the list as it was.
    for (int round = 0; round < 2; ++round) {
        for (const ferro::Beacon &b : beacons) send_datagram(beacon_port, ferro::format_beacon(b));
    }
    listener->read_pending();
    std::vector<std::string> heard;
    for (const ferro::AnnouncedBus &bus : listener->buses()) heard.push_back(ferro::bus_option(bus));
    // The order is part of the check: buses stand in the order first heard. The third beacon adds
    // only can1, after 29537/can0, because its can0 is known from the first.
    EXPECT_EQ(heard, (std::vector<std::string>{"socketcand:127.0.0.1:29536/can0", "socketcand:127.0.0.1:29537/can0",
                                               "socketcand:127.0.0.1:29536/can1", "socketcand:127.0.0.2:29536/can0"}));
    EXPECT_EQ(listener->malformed(), 0u);
}

TEST(LorvexDiscovery, TakesTheOneBusAnnounced) {
    const uint16_t beacon_port = free_udp_port();
    SimChild sim;
    ASSERT_TRUE(sim.start(0, {"--beacon-port", std::to_string(beacon_port), "--bus-name", "hv7"}));
    // An address with nothing after "socketcand:" is accepted by the parser and leaves the bus to
    // be found by discovery when it is opened.
    lorvex::ParseResult r =
        lorvex::parse_command_line({"--bus", "socketcand:", "--beacon-port", std::to_string(beacon_port)});
    ASSERT_TRUE(r.ok) << r.error;
    std::string error;
    // The options go in by pointer because the address found is written back into them, which is
    // what the describe check below reads.
    std::unique_ptr<ferro::Channel> channel = lorvex::open_network_bus(&r.options, &error);
    ASSERT_TRUE(channel) << error;
    EXPECT_EQ(ferro::describe(r.options.socketcand), "127.0.0.1:" + std::to_string(sim.port()) + "/hv7");
    channel.reset();

    // Nobody announcing on another port: one line naming the way out.
    r.options.socketcand.host.clear();
    // A fresh port that the running sim does not announce on. The host had to be emptied as well,
    // since the first open filled it in and a known host needs no discovery.
    r.options.beacon_port = free_udp_port();
    EXPECT_FALSE(lorvex::open_network_bus(&r.options, &error));
    EXPECT_EQ(error, "no socketcand bus announced on UDP port " + std::to_string(r.options.beacon_port) +
                         " within 3 s: give --bus socketcand:HOST:PORT/BUS");

    EXPECT_EQ(lorvex::parse_command_line({"--beacon-port", "0"}).error,
              "invalid --beacon-port '0': give a UDP port from 1 to 65535");
}

// Checks how the general fault options and the ones for a node combine, without starting a sim.
// Both spellings, "--fault X" and "--fault=X", are used, and node 3 gets two faults that must add
// up.
TEST(TeskSimCrate, FaultsPerNode) {
    sim::ProgramParse p = sim::parse_program_command_line({"--listen", "127.0.0.1:0", "--nodes", "1-4",
                                                           "--sdo-delay", "20", "--fault", "3:silent-sdo",
                                                           "--fault=2:abort=2411:01", "--fault", "3:sdo-delay=500"});
    ASSERT_TRUE(p.ok) << p.error;
    const sim::Faults one = sim::faults_of(p.options, 1), two = sim::faults_of(p.options, 2),
                      three = sim::faults_of(p.options, 3);
    EXPECT_FALSE(one.silent_sdo || one.abort_enabled);
    EXPECT_EQ(one.sdo_delay_ms, 20u) << "the faults without a node are every node's";
    // The value 2411:01 is read as hex, giving index 0x2411 and subindex 1.
    EXPECT_TRUE(two.abort_enabled && two.abort_index == 0x2411 && two.abort_subindex == 1);
    EXPECT_FALSE(two.silent_sdo);
    EXPECT_TRUE(three.silent_sdo);
    EXPECT_EQ(three.sdo_delay_ms, 500u) << "a node's own value wins";

    const struct {
        std::vector<std::string> args;
        const char *error;
    } bad[] = {
        {{"--fault", "9:silent-sdo"}, "invalid --fault '9:silent-sdo': node 9 is not one of the simulated nodes"},
        {{"--fault", "silent-sdo"}, "invalid --fault 'silent-sdo': give NODE:FAULT[=VALUE], e.g. 3:silent-sdo or "
                                    "2:sdo-delay=500"},
        {{"--fault", "1:slow"}, "invalid --fault '1:slow': unknown fault 'slow': give silent-sdo, no-bootup, "
                                "stop-heartbeat, wrong-toggle, sdo-delay=MS or abort=INDEX:SUB[:CODE]"},
        {{"--fault", "1:silent-sdo=1"}, "invalid --fault '1:silent-sdo=1': fault 'silent-sdo' takes no value"},
        {{"--fault", "1:sdo-delay"}, "invalid --fault '1:sdo-delay': give sdo-delay=MS, milliseconds from 0 to "
                                     "600000"},
        {{"--fault", "1:abort=x"}, "invalid --fault '1:abort=x': give abort=INDEX:SUB[:CODE] in hex, e.g. "
                                   "abort=2411:01"},
    };
    // The arguments before the bad one are valid and simulate nodes 1 to 4, so the error can only
    // come from the fault. Here the whole message is compared, not a part of it.
    for (const auto &c : bad) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--nodes", "1-4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        p = sim::parse_program_command_line(args);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.error, c.error);
    }
    EXPECT_EQ(sim::parse_program_command_line({"--bus", "socketcan:vcan0", "--no-beacon"}).error,
              "option '--no-beacon' needs '--listen'");
}

// On the bus: a crate of three where node 2 does not answer SDO requests; each of the
// others answers with its own serial number.
TEST(TeskSimCrate, EachModuleHasItsOwnFaultsAndSerial) {
    SimChild sim;
    // The serial given is that of node 1 and counts up with the node: 0x100 for node 1, 0x102 for
    // node 3. A free beacon port keeps this sim's beacons away from other listeners.
    ASSERT_TRUE(sim.start(0, {"--nodes", "1-3", "--boot-delay", "0", "--serial", "0x100", "--fault", "2:silent-sdo",
                              "--beacon-port", std::to_string(free_udp_port())}));
    std::string error;
    auto channel = ferro::open_socketcand({"127.0.0.1", sim.port(), "sim0"}, &error);
    ASSERT_TRUE(channel) << error;
    std::vector<can_frame> got;
    // Frames arrive in batches and are collected in got, which the callback holds by reference.
    // They are sorted out only after the wait.
    channel->start([&](std::vector<can_frame> &b) { got.insert(got.end(), b.begin(), b.end()); });
    for (uint8_t node = 1; node <= 3; ++node) {
        // Upload 0x1018 sub 4, the serial number.
        const can_frame request = tesk_test::frame(COB_SDO_TX_BASE + node,
                                                   {SDO_CCS_INITIATE_UPLOAD << SDO_CS_SHIFT, 0x18, 0x10, 4, 0, 0, 0, 0});
        // All three requests go out before an answer is read. Each node answers under its own
        // identifier, so the answers can be told apart in any order.
        ASSERT_TRUE(channel->send(request, &error)) << error;
    }
    // The clock counts microseconds, so this is 1.5 s from now. The loop runs the full time even
    // when both answers are in, because only waiting can show that node 2 stays silent.
    const int64_t end = g_get_monotonic_time() + 1500 * 1000;
    while (g_get_monotonic_time() < end) g_main_context_iteration(nullptr, FALSE), g_usleep(500);
    // Indexed by node number, so slot 0 stays unused.
    uint32_t serial[4] = {};
    bool answered[4] = {};
    for (const can_frame &f : got) {
        // The subtraction is unsigned: an identifier below the base wraps to a huge number, and
        // the range check on the next line drops it along with those too high.
        const uint32_t node = f.identifier - COB_SDO_RX_BASE;
        // Bytes 1 and 2 repeat the index asked for, low byte first, so 0x18 0x10 is 0x1018. An SDO
        // abort repeats it too and would count as an answer, but its last four bytes are an abort
        // code, not the serial.
        if (node < 1 || node > 3 || f.length != 8 || f.data[1] != 0x18 || f.data[2] != 0x10) continue;
        answered[node] = true;
        // Bytes 4 to 7 carry the value low byte first, so copying them straight into an integer
        // gives the serial on a little-endian host.
        std::memcpy(&serial[node], f.data + 4, 4);
    }
    EXPECT_TRUE(answered[1]);
    EXPECT_FALSE(answered[2]) << "node 2 has --fault 2:silent-sdo";
    EXPECT_TRUE(answered[3]);
    EXPECT_EQ(serial[1], 0x100u);
    EXPECT_EQ(serial[3], 0x102u);
    // The callback writes to got, which is declared after channel and therefore destroyed before
    // it. Stopping here ends the deliveries while got still exists.
    channel->stop();
}

}  // namespace
