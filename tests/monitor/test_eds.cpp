// The object dictionary and PDO layout read from an EDS: the module's own file, and
// small files with the faults a hand-edited EDS has.
#include <gtest/gtest.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <string>

#include "monitor_fixtures.h"
#include "platform/monitor/eds.h"
#include "platform/monitor/eds_location.h"

namespace {

using monitor::Eds;
using monitor::ObjectEntry;
using monitor_test::module_eds;

// An entry is found by index and sub-index. The brackets at the end of a ParameterName hold the
// unit: "Vpp measured [mV]" keeps its full name and is also split into a label and "mV".
TEST(Eds, ModuleEntriesCarryNameUnitTypeAccessAndMapping) {
    const Eds &eds = module_eds();
    const ObjectEntry *vpp = eds.find(0x6402, 4);
    ASSERT_NE(vpp, nullptr);
    EXPECT_EQ(vpp->name, "Vpp measured [mV]");
    EXPECT_EQ(vpp->label, "Vpp measured");
    EXPECT_EQ(vpp->unit, "mV");
    // The object's name and type belong to index 0x6402 as a whole, while name, data type and
    // access belong to sub-index 4.
    EXPECT_EQ(vpp->object_name, "Read analogue input 32-bit");
    EXPECT_EQ(vpp->object_type, monitor::kObjectArray);
    EXPECT_EQ(vpp->data_type, monitor::kInteger32);
    EXPECT_EQ(vpp->access, monitor::Access::ro);
    EXPECT_TRUE(vpp->pdo_mapping);

    const ObjectEntry *rate = eds.find(0x214F, 0);
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(rate->unit, "1/s");
    EXPECT_TRUE(rate->writable());
    // has_limits tells whether the two limits mean anything, so it is checked before they are.
    EXPECT_TRUE(rate->has_limits);
    EXPECT_EQ(rate->low_limit, 1);
    EXPECT_EQ(rate->high_limit, 200);

    const ObjectEntry *name = eds.find(0x1008, 0);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->unit, "");
    // Without a bracketed unit the label is the whole name and the unit is empty.
    EXPECT_EQ(name->label, name->name);
    // A missing sub-index of a known object and an unknown index both give a null pointer.
    EXPECT_EQ(eds.find(0x1008, 1), nullptr);
    EXPECT_EQ(eds.find(0x7000, 0), nullptr);
}

TEST(Eds, ModulePdoLayoutGivesIdentifiersAndBitPositions) {
    const Eds &eds = module_eds();
    struct Expected {
        bool transmit;
        unsigned number;
        uint32_t identifier_node5;
        std::vector<std::pair<uint16_t, uint8_t>> fields;  // index, bits
    };
    // The layout lists receive PDOs first, then transmit PDOs, by number. The identifier is the
    // EDS base plus the node: 0x180 + 5 = 0x185 for TPDO1, whose fields of 8 + 24 + 8 + 24 bits
    // fill the 8 bytes.
    const Expected expected[] = {
        {false, 1, 0x205, {{0x5003, 8}}},
        {false, 2, 0x305, {{0x6412, 32}}},
        {true, 1, 0x185, {{0x5001, 8}, {0x5001, 24}, {0x5001, 8}, {0x5001, 24}}},
        {true, 2, 0x285, {{0x5002, 32}, {0x5002, 8}}},
        {true, 3, 0x385, {{0x6402, 32}, {0x6402, 32}}},
        {true, 4, 0x485, {{0x6402, 32}, {0x2405, 16}, {0x2405, 8}, {0x2011, 8}}},
    };
    // The fatal check keeps the loop from reading past the expected table if the file ever gives
    // more PDOs.
    ASSERT_EQ(eds.pdos().size(), 6u);
    for (size_t i = 0; i < eds.pdos().size(); ++i) {
        const monitor::PdoDescription &p = eds.pdos()[i];
        const Expected &e = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.transmit, e.transmit);
        EXPECT_EQ(p.number, e.number);
        EXPECT_EQ(p.identifier(5), e.identifier_node5);
        EXPECT_TRUE(p.valid);
        ASSERT_EQ(p.fields.size(), e.fields.size());
        unsigned offset = 0;
        for (size_t f = 0; f < p.fields.size(); ++f) {
            EXPECT_EQ(p.fields[f].index, e.fields[f].first);
            EXPECT_EQ(p.fields[f].bits, e.fields[f].second);
            // A field begins where the one before it ended. For TPDO1 the offsets are 0, 8, 32 and
            // 40.
            EXPECT_EQ(p.fields[f].bit_offset, offset);
            EXPECT_GE(p.fields[f].entry, 0);
            offset += p.fields[f].bits;
        }
        EXPECT_EQ(p.total_bits, offset);
        // Addresses are compared: the lookup must return the element of pdos() itself, not an
        // equal one.
        EXPECT_EQ(eds.pdo_at(e.identifier_node5, 5, e.transmit), &p);
    }
    EXPECT_EQ(eds.pdo_at(0x185, 5, false), nullptr);
    EXPECT_EQ(eds.pdo_at(0x186, 5, true), nullptr);
}

// A small EDS: one good TPDO with a dummy, and the mistakes of a hand-edited file.
const char kSmallEds[] =
    "[OptionalObjects]\n"
    "SupportedObjects=5\n"
    "1=0x1800\n2=0x1A00\n3=0x6000\n4=0x6001\n5=0x1801\n"
    "[1800]\nParameterName=TPDO1 communication parameter\nObjectType=0x9\nSubNumber=2\n"
    "[1800sub0]\nParameterName=Highest sub-index supported\nDataType=0x0005\nAccessType=const\nDefaultValue=1\n"
    "[1800sub1]\nParameterName=COB-ID\nDataType=0x0007\nAccessType=rw\nDefaultValue=0x180+$NODEID\n"
    "[1A00]\nParameterName=TPDO1 mapping\nObjectType=9\nSubNumber=4\n"
    "[1a00SUB0]\nParameterName=Count\nDataType=5\nAccessType=rw\nDefaultValue=3\n"
    "[1A00sub1]\nParameterName=Mapped 1\nDataType=7\nAccessType=rw\nDefaultValue=0x60000020\n"
    "[1A00sub2]\nParameterName=Mapped 2\nDataType=7\nAccessType=rw\nDefaultValue=0x00050008\n"
    "[1A00sub3]\nParameterName=Mapped 3\nDataType=7\nAccessType=rw\nDefaultValue=0x60010008\n"
    "[6000]\nParameterName=Speed [rpm]\nObjectType=0x7\nDataType=0x0003\nAccessType=rwr\nPDOMapping=1\n"
    "[6001]\nParameterName=Weird\nObjectType=0x7\nDataType=0x0099\nAccessType=sometimes\nPDOMapping=2\n"
    "[1801]\nParameterName=TPDO2 communication parameter\nObjectType=0x9\nSubNumber=2\n"
    "[1801sub1]\nParameterName=COB-ID\nDataType=0x0007\nAccessType=rw\nDefaultValue=0x80000280\n"
    "[7000]\nParameterName=Not listed\nObjectType=0x7\nDataType=0x0005\nAccessType=ro\n";

TEST(Eds, HandEditedFilesAreReadAsFarAsTheyGoAndTheRestIsReported) {
    // parse() returns what it could read instead of failing, and the problems are listed in
    // diagnostics().
    const Eds eds = Eds::parse(kSmallEds);
    const ObjectEntry *speed = eds.find(0x6000, 0);
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->label, "Speed");
    EXPECT_EQ(speed->unit, "rpm");
    EXPECT_EQ(speed->access, monitor::Access::rwr);
    // Section [7000] is complete, but no object list names it, so it is left out and reported.
    EXPECT_EQ(eds.find(0x7000, 0), nullptr);

    ASSERT_EQ(eds.pdos().size(), 2u);
    const monitor::PdoDescription &tpdo1 = eds.pdos()[0];
    // The COB-ID is 0x180+$NODEID, resolved only when a node is given: 0x180 + 3.
    EXPECT_EQ(tpdo1.identifier(3), 0x183u);
    // The count of 3 stands in a section spelled [1a00SUB0], so the three fields also show that
    // the letter case of section names does not matter.
    ASSERT_EQ(tpdo1.fields.size(), 3u);
    EXPECT_EQ(tpdo1.fields[1].entry, -1);  // the dummy UNSIGNED8: padding
    // A mapping value packs index, sub-index and bit length: 0x60000020 is 0x6000 sub 0 with 32
    // bits. The object is only 16 bits wide, which is reported, but the mapped length still
    // counts, so the third field begins at 32 + 8 = 40.
    EXPECT_EQ(tpdo1.fields[2].bit_offset, 40u);
    EXPECT_EQ(tpdo1.total_bits, 48u);
    // The COB-ID is 0x80000280. A set bit 31 means that the PDO does not exist, so it stays in the
    // list as invalid and the lookup by 0x280 skips it.
    EXPECT_FALSE(eds.pdos()[1].valid);  // bit 31 of its COB-ID
    EXPECT_EQ(eds.pdo_at(0x280, 0, true), nullptr);

    std::string all;
    // The messages are joined and searched for parts of the text, so neither their order nor
    // additional messages matter.
    for (const auto &d : eds.diagnostics()) all += d.message + "\n";
    for (const char *expected : {"unknown DataType", "no usable AccessType", "PDOMapping is neither",
                                 "[7000] is in no object list", "[1801] SubNumber does not match",
                                 "maps 32 bits of 0x6000 sub 0, a INTEGER16", "0x6001 sub 0, which has PDOMapping=0", "TPDO2: no mapping parameter 0x1A01"}) {
        EXPECT_NE(all.find(expected), std::string::npos) << expected << " in:\n" << all;
    }
}

TEST(Eds, ValuesByDataType) {
    struct Case {
        uint16_t type;
        uint64_t bits;
        unsigned count;
        const char *text;
    };
    // The same bits give different values by type: 0xFF is -1 as INTEGER8 and 255 as UNSIGNED8.
    // For INTEGER24 the sign is bit 23, so 0x800000 is negative and 0x7FFFFF is the largest value.
    const Case cases[] = {
        {monitor::kInteger24, 0x800000, 24, "-8388608"},
        {monitor::kInteger24, 0x7FFFFF, 24, "8388607"},
        {monitor::kInteger8, 0xFF, 8, "-1"},
        {monitor::kUnsigned8, 0xFF, 8, "255"},
        {monitor::kUnsigned32, 0xFFFFFFFF, 32, "4294967295"},
        {monitor::kInteger64, 0x8000000000000000ull, 64, "-9223372036854775808"},
        {monitor::kReal32, 0x3FC00000, 32, "1.5"},
        {monitor::kReal64, 0x3FF8000000000000ull, 64, "1.5"},
        {monitor::kBoolean, 1, 1, "true"},
        {monitor::kInteger16, 0x12348000, 16, "-32768"},  // bits above the count are not used
    };
    for (const Case &c : cases)
        EXPECT_EQ(monitor::format_value(monitor::value_from_bits(c.type, c.bits, c.count)), c.text) << c.text;
    const uint8_t text[] = {'A', '"', 0x01};
    // Visible strings are quoted, with quotes and unprintable bytes escaped, so a control byte
    // cannot disturb a line of text. A domain is shown as plain hex bytes.
    EXPECT_EQ(monitor::format_value(monitor::value_from_bytes(monitor::kVisibleString, text, 3)), "\"A\\\"\\x01\"");
    EXPECT_EQ(monitor::format_value(monitor::value_from_bytes(monitor::kDomain, text, 3)), "41 22 01");

    const uint8_t data[] = {0xF0, 0x0F};
    uint64_t v = 0;
    // Bits are numbered from the lowest bit of the first byte. F0 0F read little-endian is 0x0FF0,
    // and 8 bits from bit 4 are 0xFF.
    EXPECT_TRUE(monitor::extract_bits(data, 2, 4, 8, &v));
    EXPECT_EQ(v, 0xFFu);
    // Bits 9 to 16 would need a 17th bit, but two bytes hold 16, so the read is refused. A width
    // of 0 is refused as well.
    EXPECT_FALSE(monitor::extract_bits(data, 2, 9, 8, &v));
    EXPECT_FALSE(monitor::extract_bits(data, 2, 0, 0, &v));
}

TEST(Eds, ModuleFileIsFoundBesideTheProgramOrInTheInstalledDataDir) {
    gchar *root = g_dir_make_tmp("tesk-eds-XXXXXX", nullptr);
    ASSERT_NE(root, nullptr);
    const std::string bin = std::string(root) + "/bin";
    const std::string share = std::string(root) + "/share/tesk-engineering";
    ASSERT_EQ(g_mkdir_with_parents(bin.c_str(), 0700), 0);
    ASSERT_EQ(g_mkdir_with_parents(share.c_str(), 0700), 0);

    // With neither file in place the result is an empty string.
    EXPECT_EQ(monitor::find_module_eds(bin), "");
    const std::string installed = share + "/tesk-hv.eds";
    ASSERT_TRUE(g_file_set_contents(installed.c_str(), "x", 1, nullptr));
    // The path comes back as it was put together, with "/bin/.." still in it, so a comparison must
    // not expect a shortened form.
    EXPECT_EQ(monitor::find_module_eds(bin), bin + "/../share/tesk-engineering/tesk-hv.eds");
    const std::string beside = bin + "/tesk-hv.eds";
    ASSERT_TRUE(g_file_set_contents(beside.c_str(), "x", 1, nullptr));
    // Both files exist now, and the one beside the program wins.
    EXPECT_EQ(monitor::find_module_eds(bin), beside);

    Eds eds;
    std::string error;
    EXPECT_FALSE(eds.load_file(bin + "/missing.eds", &error));
    // The message must tell both which file was tried and why it could not be read.
    EXPECT_NE(error.find("missing.eds"), std::string::npos);
    EXPECT_NE(error.find("No such file"), std::string::npos);

    // Files go first and inner directories before outer ones, because g_rmdir() removes only empty
    // directories.
    g_remove(beside.c_str());
    g_remove(installed.c_str());
    g_rmdir(share.c_str());
    g_rmdir((std::string(root) + "/share").c_str());
    g_rmdir(bin.c_str());
    g_rmdir(root);
    g_free(root);
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(EdsFile, OnlyABoundedRegularFileThatNamesObjectsIsRead) {
    gchar *root = g_dir_make_tmp("tesk-eds-XXXXXX", nullptr);
    ASSERT_NE(root, nullptr);
    const std::string dir = root;
    // The path has been copied into a string, so the buffer from GLib can be released here.
    g_free(root);
    // The text is written with its own size instead of up to a NUL, which the binary case needs:
    // its content begins with a NUL byte.
    auto file = [&dir](const char *name, const std::string &text) {
        const std::string path = dir + "/" + name;
        EXPECT_TRUE(g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr));
        return path;
    };
    const std::string fifo = dir + "/fifo.eds";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = file("huge.eds", "[FileInfo]\n");
    // truncate() extends the file to one byte above the limit without writing 16 MiB of data, so
    // the test meets the boundary at little cost.
    ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(Eds::kMaxFileBytes) + 1), 0);
    // The cases fall into three groups: things that are not regular files, a file that is too
    // large, and readable files without an object list. Reading /dev/zero would not come to an
    // end, and the directory gets a message of its own.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {fifo, "cannot read EDS file " + fifo + ": not a regular file"},  // no writer: would block
        {"/dev/zero", "cannot read EDS file /dev/zero: not a regular file"},
        {dir, "cannot read EDS file " + dir + ": is a directory"},
        {huge, "cannot read EDS file " + huge + ": larger than 16 MiB"},
        {file("empty.eds", ""), "EDS file " + dir + "/empty.eds names no objects"},
        {file("binary.eds", std::string("\0\x01\x02\xff\xfe\n\x7f" "ELF", 10)),
         "EDS file " + dir + "/binary.eds names no objects"},
        {file("info.eds", "[FileInfo]\nFileName=info.eds\n[DeviceInfo]\nVendorName=Nobody\n"),
         "EDS file " + dir + "/info.eds names no objects"},
    };
    for (const auto &c : cases) {
        // Each case begins with a copy of the loaded module EDS, so it can be seen that a failed
        // load leaves the earlier content in place.
        Eds eds = module_eds();
        std::string error;
        EXPECT_FALSE(eds.load_file(c.path, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(eds.objects().empty()) << "what was loaded stays";
    }
    // A file that names one object is read.
    const std::string one = file("one.eds", "[OptionalObjects]\nSupportedObjects=1\n1=0x2000\n[2000]\n"
                                            "ParameterName=Setpoint\nObjectType=0x7\nDataType=0x0007\n"
                                            "AccessType=rw\n");
    Eds eds;
    std::string error;
    EXPECT_TRUE(eds.load_file(one, &error)) << error;
    // The list holds object indexes, one for the single object named in the file.
    EXPECT_EQ(eds.objects(), std::vector<uint16_t>{0x2000});
    for (const char *name : {"fifo.eds", "huge.eds", "empty.eds", "binary.eds", "info.eds", "one.eds"}) {
        g_remove((dir + "/" + name).c_str());
    }
    g_rmdir(dir.c_str());
}

}  // namespace
