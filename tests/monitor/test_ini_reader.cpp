// The INI reader under EDS files as they come from the field, and the CiA 306 numbers.
#include <gtest/gtest.h>

#include <string>

#include "platform/monitor/ini_reader.h"

namespace {

using monitor::EdsNumber;
using monitor::IniFile;
using monitor::parse_eds_number;

TEST(IniReader, ReadsFieldFilesWithCommentsCrLfAndAnyCase) {
    // The last line has no line end, and CRLF and LF are mixed; the lines are still counted from 1
    // as an editor would, with comments and blank lines included.
    const IniFile ini = IniFile::parse(
        "\xEF\xBB\xBF; written by a CANopen tool\r\n"
        "# another comment style\r\n"
        "\r\n"
        "[FileInfo]\r\n"
        "FileName = module.eds \r\n"
        "\tEDSVersion=4.0\r\n"
        "[1018sub1] ; the vendor\r\n"
        "ParameterName=Vendor-ID ; not a comment here\r\n"
        "DefaultValue=\r\n"
        "[1018SUB2]\n"
        "parametername=Product code\n"
        "=orphan\n"
        "no equals sign\n"
        "[broken\n"
        "Key=dropped with its section\n"
        "[FILEINFO]\n"
        "filename=second\n"
        "Description=merged");
    // The second [FILEINFO] merges into the first, and [broken opens no section, which leaves
    // fileinfo, 1018sub1 and 1018sub2.
    ASSERT_EQ(ini.sections().size(), 3u);
    // The first value of a repeated key wins, so "second" is dropped; the blank before the line
    // end is trimmed.
    EXPECT_EQ(*ini.value("fileinfo", "FILENAME"), "module.eds");
    EXPECT_EQ(*ini.value("FileInfo", "EDSVersion"), "4.0");
    EXPECT_EQ(*ini.value("FileInfo", "Description"), "merged");
    EXPECT_EQ(*ini.value("1018sub1", "ParameterName"), "Vendor-ID ; not a comment here");
    // A key with nothing after the equals sign has an empty value, while a missing key or section
    // gives a null pointer. Callers can tell the two apart.
    EXPECT_EQ(*ini.value("1018sub1", "DefaultValue"), "");
    EXPECT_EQ(*ini.value("1018sub2", "ParameterName"), "Product code");
    // The key after the broken header must not fall into the section before it, 1018sub2. It is
    // dropped without a diagnostic of its own.
    EXPECT_EQ(ini.value("1018sub2", "Key"), nullptr);
    EXPECT_EQ(ini.value("nosuch", "Key"), nullptr);
    EXPECT_EQ(ini.section("1018sub1")->find("parameterNAME")->line, 8);

    std::vector<int> lines;
    for (const auto &d : ini.diagnostics()) lines.push_back(d.line);
    // "=orphan", "no equals sign", "[broken", the repeated [FILEINFO], the repeated filename.
    EXPECT_EQ(lines, (std::vector<int>{12, 13, 14, 16, 17}));
}

TEST(IniReader, OddInputGivesDiagnosticsNotFailures) {
    struct Case {
        std::string text;
        size_t sections;
        size_t diagnostics;
    };
    // Text that contains a NUL is built with its length, 10, because a plain literal would end at
    // the NUL. A stray carriage return before the line end is no reason for a diagnostic.
    const Case cases[] = {
        {"", 0, 0},
        {"\n\n\r\n", 0, 0},
        {"key=value", 0, 1},              // outside any section
        {"[]\nkey=value", 0, 1},          // a section without a name
        {"[a]x\nk=v", 1, 1},              // text after the header
        {std::string("[a]\nk=v\0w\n", 10), 1, 0},  // a NUL is just a byte of the value
        {"[a]\r\r\nk=v\r", 1, 0},
        {"[a]\nk=v\nk=w", 1, 1},
    };
    for (const Case &c : cases) {
        const IniFile ini = IniFile::parse(c.text);
        EXPECT_EQ(ini.sections().size(), c.sections) << c.text;
        EXPECT_EQ(ini.diagnostics().size(), c.diagnostics) << c.text;
    }
    // The three bytes are v, the NUL and w.
    EXPECT_EQ(IniFile::parse(std::string("[a]\nk=v\0w\n", 10)).value("a", "k")->size(), 3u);
}

TEST(EdsNumbers, DecimalHexOctalSignsAndTheNodeId) {
    struct Case {
        const char *text;
        bool ok;
        bool relative;
        int64_t value;
    };
    // A comment after a number is accepted here, since the INI reader leaves it in the value. A
    // leading 0 means octal, so 017 is 8 + 7 = 15. Sixteen hex digits fill the 64 bits, and a
    // seventeenth is refused.
    const Case cases[] = {
        {"0", true, false, 0},
        {"42", true, false, 42},
        {"-5", true, false, -5},
        {"+5", true, false, 5},
        {"0x1A", true, false, 26},
        {"0X1a", true, false, 26},
        {"017", true, false, 15},
        {"0x80000000", true, false, 0x80000000},
        {"0xFFFFFFFFFFFFFFFF", true, false, -1},  // UNSIGNED64 keeps its bit pattern
        {"-9223372036854775808", true, false, INT64_MIN},
        {" 0x10 ; a comment", true, false, 16},
        {"$NODEID+0x180", true, true, 0x180},
        {"$nodeid + 0x180", true, true, 0x180},
        {"0x600+$NODEID", true, true, 0x600},
        {"$NODEID", true, true, 0},
        {"", false, false, 0},
        {"08", false, false, 0},      // not octal
        {"0x", false, false, 0},
        {"12abc", false, false, 0},
        {"0x1FFFFFFFFFFFFFFFF", false, false, 0},  // too long
        {"$NODEID+", false, false, 0},
        {"1+2", false, false, 0},
        {"-", false, false, 0},
        {"1.5", false, false, 0},
    };
    for (const Case &c : cases) {
        const EdsNumber n = parse_eds_number(c.text);
        EXPECT_EQ(n.ok, c.ok) << c.text;
        // A refused text promises nothing about the other fields, so they are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(n.node_id_relative, c.relative) << c.text;
        EXPECT_EQ(n.value, c.value) << c.text;
    }
    // resolve() adds the node id only to a relative number: 0x180 + 5 = 0x185, while 0x181 stays
    // as it is.
    EXPECT_EQ(parse_eds_number("$NODEID+0x180").resolve(5), 0x185);
    EXPECT_EQ(parse_eds_number("0x181").resolve(5), 0x181);
}

}  // namespace
