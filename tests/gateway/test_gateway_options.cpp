// tesk-gateway's command line and its password file.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/gateway/gateway_options.h"

using gateway::parse_gateway_command_line;

namespace {

// These tests hand argument lists to the command line parser and small files to the password
// reader, then check the parsed options or the text of the error. A list is either this valid
// minimum with extra arguments behind it or, where an option must be absent or the bus of another
// kind, one written out whole. Good lists are checked field by field, bad ones by a piece of their
// message. The password test works on real files, since their mode and type matter as well as
// their text.
const std::vector<std::string> kRequired = {"--bus", "socketcand:127.0.0.1:29536/sim0", "--mqtt", "127.0.0.1",
                                            "--topic", "lab/crate1"};

std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> args = kRequired;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

TEST(GatewayOptions, AFullCommandLine) {
    // Both spellings are mixed here: --rate=10 as one argument, the other values as an argument of
    // their own.
    const gateway::GatewayParse p = parse_gateway_command_line(
        with({"--rate=10", "--mqtt-version", "5", "--user", "crate1", "--password-file", "/etc/pw", "--cafile",
              "ca.crt", "--cert", "c.crt", "--key", "c.key", "--record", "v.csv", "--record-node", "3",
              "--heartbeat-timeout", "1500", "--scan"}));
    ASSERT_TRUE(p.ok) << p.error;
    const gateway::GatewayOptions &o = p.options;
    EXPECT_EQ(o.bus, "socketcand:127.0.0.1:29536/sim0");
    EXPECT_EQ(o.mqtt_host, "127.0.0.1");
    EXPECT_EQ(o.port(), 8883) << "TLS without a port: 8883";
    EXPECT_EQ(o.topic, "lab/crate1");
    EXPECT_DOUBLE_EQ(o.rate, 10.0);
    EXPECT_EQ(o.mqtt_version, 5);
    EXPECT_EQ(o.record_node, 3);
    EXPECT_EQ(o.heartbeat_timeout_ms, 1500u);
    EXPECT_TRUE(o.scan);
    const gateway::GatewayParse plain = parse_gateway_command_line(
        {"--bus", "replay:x.log", "--mqtt", "[::1]:1884", "--topic", "a"});
    ASSERT_TRUE(plain.ok) << plain.error;
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
    // not part of the host. A bare ::1 is refused in the table of bad command lines.
    EXPECT_EQ(plain.options.mqtt_host, "::1");
    EXPECT_EQ(plain.options.port(), 1884);
    EXPECT_FALSE(plain.options.scan) << "the gateway sends nothing unless asked";
    // The argument after an option that takes a value is that value, even when it reads
    // as a flag with a value (of the gateway's options or of the MQTT group's).
    const gateway::GatewayParse odd = parse_gateway_command_line(
        {"--bus", "replay:x.log", "--eds", "--scan=1.eds", "--mqtt", "h", "--client-id", "--help=x", "--topic", "a"});
    // Read as a flag, --help=x would fail, as --help=yes does in the test below.
    ASSERT_TRUE(odd.ok) << odd.error;
    EXPECT_EQ(odd.options.eds, "--scan=1.eds");
    EXPECT_EQ(odd.options.client_id, "--help=x");
    EXPECT_FALSE(odd.options.scan);
}

TEST(GatewayOptions, BadCommandLinesGiveOneLineEach) {
    struct Case {
        std::vector<std::string> args;
        // A part of the expected message, not the whole, so the wording around it may change.
        const char *error;
    } cases[] = {
        {{"--mqtt", "h", "--topic", "t"}, "no bus"},
        {{"--bus", "sim:1", "--mqtt", "h", "--topic", "t"}, "invalid --bus 'sim:1'"},
        {{"--bus", "socketcan:can0", "--topic", "t"}, "no broker"},
        {{"--bus", "socketcan:can0", "--mqtt", "h"}, "no topic prefix"},
        {with({"--mqtt", "h:0"}), "invalid --mqtt 'h:0'"},
        {with({"--mqtt", "::1"}), "invalid --mqtt '::1'"},
        {with({"--mqtt", "h\nx"}), "invalid --mqtt 'h\\nx'"},  // no control character in a host
        {with({"--topic", "lab/#"}), "no wildcards"},
        {with({"--topic", "lab//c"}), "no empty topic level"},
        {with({"--topic", "lab/"}), "no empty topic level"},
        {with({"--topic", "$SYS/x"}), "belong to the broker"},
        {with({"--rate", "0"}), "invalid --rate '0'"},
        {with({"--rate", "5x"}), "invalid --rate '5x'"},
        {with({"--mqtt-version", "3"}), "give 3.1.1 or 5"},
        {with({"--user", "u"}), "'--user' needs '--password-file'"},
        {with({"--password-file", "f"}), "'--password-file' needs '--user'"},
        {with({"--cert", "c", "--cafile", "ca"}), "'--cert' needs '--key'"},
        {with({"--cert", "c", "--key", "k"}), "'--cert' needs '--cafile'"},
        {with({"--record-node", "2"}), "'--record-node' needs '--record'"},
        {{"--bus", "replay:x.log", "--mqtt", "h", "--topic", "t", "--scan"}, "'--scan' needs a bus to send on"},
        {with({"--help=yes"}), "takes no value"},
        {with({"extra"}), "unexpected argument 'extra'"},
        {{"--bus", "socketcan:can0", "--mqtt", "broker.lab", "--topic", "t", "--user", "u", "--password-file", "f"},
         "would go in the clear"},
    };
    for (const Case &c : cases) {
        const gateway::GatewayParse p = parse_gateway_command_line(c.args);
        EXPECT_FALSE(p.ok) << c.error;
        EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
        // The host "h\nx" puts a real newline into the input; the message has to show it as a
        // backslash and an n to stay on one line.
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
    }
}

TEST(GatewayOptions, PasswordFile) {
    gchar *dir = g_dir_make_tmp("gateway-pw-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string base = dir;
    const auto write = [&](const std::string &name, const std::string &text, mode_t mode) {
        const std::string path = base + "/" + name;
        // The unnamed stream closes at the end of this statement, so the text is on disk before
        // the file is read.
        std::ofstream(path) << text;
        // The mode is set explicitly because that of a newly created file depends on the umask.
        chmod(path.c_str(), mode);
        return path;
    };
    std::string password, error, warning;
    // Only the first line counts, and its CR goes with the LF: "s3cret\r\n" gives six characters.
    EXPECT_TRUE(gateway::read_password_file(write("crlf", "s3cret\r\nsecond line\n", 0600), &password, &error,
                                            &warning));
    EXPECT_EQ(password, "s3cret");
    EXPECT_EQ(warning, "");
    // Mode 0644 lets group and others read: the call still succeeds, with a warning.
    EXPECT_TRUE(gateway::read_password_file(write("open", "pw", 0644), &password, &error, &warning));
    EXPECT_NE(warning.find("can be read by others"), std::string::npos);
    // The reader doesn't move on to the "x" in the second line.
    EXPECT_FALSE(gateway::read_password_file(write("empty", "\nx\n", 0600), &password, &error, &warning));
    EXPECT_NE(error.find("empty first line"), std::string::npos);
    // The path is the temporary directory itself.
    EXPECT_FALSE(gateway::read_password_file(base, &password, &error, &warning));
    EXPECT_NE(error.find("no regular file"), std::string::npos);
    EXPECT_FALSE(gateway::read_password_file(base + "/missing", &password, &error, &warning));
    EXPECT_NE(error.find("cannot read password file"), std::string::npos);
    // g_rmdir removes only an empty directory, so the files go first. The checks above are
    // EXPECTs, so a failed one still gets here.
    for (const char *name : {"crlf", "open", "empty"}) g_remove((base + "/" + name).c_str());
    g_rmdir(dir);
    g_free(dir);
}
