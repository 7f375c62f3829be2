// The session key file: missing, corrupt and unmovable files, and a round trip that
// keeps what belongs to others.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/lorvex/host/session.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(SessionFile, MissingFileGivesAnEmptySessionWithoutWarning) {
    TempDir tmp;
    lorvex::Session s(tmp.file("none/session.ini"), "Tesk Engineering");
    std::string warning;
    EXPECT_FALSE(s.load(&warning));
    EXPECT_EQ(warning, "");
    EXPECT_TRUE(s.entries().empty());
    EXPECT_TRUE(s.writable());
}

TEST(SessionFile, RoundTripKeepsOtherGroupsAndComments) {
    TempDir tmp;
    const std::string path = tmp.file("cfg/lorvex/session.ini");  // directories made on save
    {
        lorvex::Session s(path, "Tesk Engineering");
        std::string warning, error;
        s.load(&warning);
        ASSERT_TRUE(s.set("ps_nodesel", "42", &error)) << error;
        ASSERT_TRUE(s.set("note", "two\nlines", &error)) << error;
        ASSERT_TRUE(s.save(&error)) << error;
    }
    write_file(path, read_file(path) + "\n# kept\n[Other Plug-in]\nspeed=250\n");
    {
        lorvex::Session s(path, "Tesk Engineering");
        std::string warning, error;
        ASSERT_TRUE(s.load(&warning)) << warning;
        EXPECT_EQ(s.entries(), (Entries{{"ps_nodesel", "42"}, {"note", "two\nlines"}}));
        ASSERT_TRUE(s.set("ps_nodesel", "7", &error));
        ASSERT_TRUE(s.save(&error)) << error;
    }
    const std::string text = read_file(path);
    EXPECT_NE(text.find("ps_nodesel=7"), std::string::npos) << text;
    EXPECT_NE(text.find("[Other Plug-in]\nspeed=250"), std::string::npos) << text;
    EXPECT_NE(text.find("# kept"), std::string::npos) << text;
    lorvex::Session other(path, "Other Plug-in");
    std::string warning;
    other.load(&warning);
    EXPECT_EQ(other.entries(), (Entries{{"speed", "250"}}));
}

TEST(SessionFile, CorruptFileIsKeptAsideAndNeverOverwritten) {
    TempDir tmp;
    const std::string path = tmp.file("session.ini");
    const std::string corrupt = "[Tesk Engineering]\nps_nodesel=5\nthis line is no key\n";
    write_file(path, corrupt);
    lorvex::Session s(path, "Tesk Engineering");
    std::string warning, error;
    EXPECT_FALSE(s.load(&warning));
    EXPECT_NE(warning.find("session file " + path + " is unreadable"), std::string::npos) << warning;
    EXPECT_NE(warning.find("kept as " + path + ".bad"), std::string::npos) << warning;
    EXPECT_TRUE(s.entries().empty()) << "defaults, not the half-read file";
    EXPECT_EQ(read_file(path + ".bad"), corrupt);
    EXPECT_FALSE(file_exists(path));

    ASSERT_TRUE(s.set("ps_nodesel", "3", &error));
    ASSERT_TRUE(s.save(&error)) << error;
    EXPECT_EQ(read_file(path + ".bad"), corrupt);

    // A second bad file does not replace the first one.
    write_file(path, "\xff\xfe not text");
    lorvex::Session again(path, "Tesk Engineering");
    again.load(&warning);
    EXPECT_NE(warning.find("kept as " + path + ".bad.2"), std::string::npos) << warning;
    EXPECT_EQ(read_file(path + ".bad"), corrupt);
}

TEST(SessionFile, BadFileThatCannotBeMovedAsideIsNotSavedOver) {
    TempDir tmp;
    const std::string path = tmp.file("session.ini");
    write_file(path, "garbage without a group\n");
    write_file(path + ".bad", "older");
    for (int n = 2; n <= 9; ++n) write_file(path + ".bad." + std::to_string(n), "older");
    lorvex::Session s(path, "Tesk Engineering");
    std::string warning, error;
    s.load(&warning);
    EXPECT_NE(warning.find("cannot be moved aside"), std::string::npos) << warning;
    EXPECT_FALSE(s.writable());
    s.set("ps_nodesel", "3", &error);
    EXPECT_FALSE(s.save(&error));
    EXPECT_EQ(read_file(path), "garbage without a group\n");
}

TEST(SessionFile, KeysAKeyFileCannotHoldAreRefused) {
    lorvex::Session s("/unused", "g");
    for (const char *key : {"", "a=b", "[x]", " lead", "trail ", "two\nlines"}) {
        std::string error;
        EXPECT_FALSE(s.set(key, "1", &error)) << key;
        EXPECT_NE(error.find("cannot be stored"), std::string::npos);
    }
    EXPECT_TRUE(s.entries().empty());
}

TEST(SessionFile, GroupNameComesFromThePluginName) {
    EXPECT_EQ(lorvex::Session::group_for("Tesk Engineering"), "Tesk Engineering");
    EXPECT_EQ(lorvex::Session::group_for("odd[name]"), "odd_name_");
    EXPECT_EQ(lorvex::Session::group_for(""), "plugin");
    EXPECT_EQ(lorvex::Session::group_for(nullptr), "plugin");
}

}  // namespace
