// The session key file: missing, corrupt and unmovable files, a round trip that keeps
// what belongs to others, a save that fails or is killed before its rename, and the
// removal of what a killed save left.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/file_replace.h"
#include "platform/lorvex/host/session.h"
#include "tests/fixtures/in_child.h"
#include "tests/fixtures/temp_dir.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

// The names are sorted because g_dir_read_name() gives them in no fixed order, so the tests can
// compare whole lists. GLib leaves out "." and ".." and owns the returned string, which is why
// each name is copied. A directory that cannot be opened gives an empty list, just as an empty one
// does.
Names names_in(const std::string &path) {
    Names names;
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
        while (const gchar *name = g_dir_read_name(dir)) names.push_back(name);
        g_dir_close(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The state on disk before an interrupted save. Its value 5 differs from the 9 that the killed
// writer puts in its temporary file, so a later load shows which of the two texts survived.
const char kOldSession[] = "[Tesk Engineering]\nps_nodesel=5\n";

TEST(SessionFile, MissingFileGivesAnEmptySessionWithoutWarning) {
    TempDir tmp;
    lorvex::Session s(tmp.file("none/session.ini"), "Tesk Engineering");
    std::string warning;
    // load() returns false here and for a corrupt file alike; only the warning tells the two
    // apart. The session stays writable so that a first save can create the file.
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
        // A key file gives each entry one line, so this line break has to be escaped on save and
        // restored on load. The comparison after the reload checks both halves.
        ASSERT_TRUE(s.set("note", "two\nlines", &error)) << error;
        ASSERT_TRUE(s.save(&error)) << error;
    }
    // The text is added after the first session has gone, so the second can only know it from the
    // file. The leading line break puts the comment on a line of its own whatever the saved text
    // ends with.
    write_file(path, read_file(path) + "\n# kept\n[Other Plug-in]\nspeed=250\n");
    {
        lorvex::Session s(path, "Tesk Engineering");
        std::string warning, error;
        ASSERT_TRUE(s.load(&warning)) << warning;
        // Entries is a vector, so this comparison also fixes the order: the keys come back in the
        // order in which they were set.
        EXPECT_EQ(s.entries(), (Entries{{"ps_nodesel", "42"}, {"note", "two\nlines"}}));
        ASSERT_TRUE(s.set("ps_nodesel", "7", &error));
        ASSERT_TRUE(s.save(&error)) << error;
    }
    const std::string text = read_file(path);
    EXPECT_NE(text.find("ps_nodesel=7"), std::string::npos) << text;
    EXPECT_NE(text.find("[Other Plug-in]\nspeed=250"), std::string::npos) << text;
    EXPECT_NE(text.find("# kept"), std::string::npos) << text;
    // The same file read under the other group's name must give that group's entry alone, with
    // neither ps_nodesel nor note mixed in.
    lorvex::Session other(path, "Other Plug-in");
    std::string warning;
    other.load(&warning);
    EXPECT_EQ(other.entries(), (Entries{{"speed", "250"}}));
}

TEST(SessionFile, CorruptFileIsKeptAsideAndNeverOverwritten) {
    TempDir tmp;
    const std::string path = tmp.file("session.ini");
    // The first two lines are valid and only the third is not. A load that kept what it had parsed
    // so far would show ps_nodesel=5, which the check for empty entries rules out.
    const std::string corrupt = "[Tesk Engineering]\nps_nodesel=5\nthis line is no key\n";
    write_file(path, corrupt);
    lorvex::Session s(path, "Tesk Engineering");
    std::string warning, error;
    EXPECT_FALSE(s.load(&warning));
    EXPECT_NE(warning.find("session file " + path + " is unreadable"), std::string::npos) << warning;
    EXPECT_NE(warning.find("kept as " + path + ".bad"), std::string::npos) << warning;
    EXPECT_TRUE(s.entries().empty()) << "defaults, not the half-read file";
    EXPECT_EQ(read_file(path + ".bad"), corrupt);
    // The bad file is moved, not copied. That frees the path, so the save below can write there
    // without destroying anything.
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
    // Together with .bad this takes nine names, .bad and .bad.2 to .bad.9, which is where the
    // session gives up. If it tried further names, this loop would have to fill those too, or the
    // file would be moved after all.
    for (int n = 2; n <= 9; ++n) write_file(path + ".bad." + std::to_string(n), "older");
    lorvex::Session s(path, "Tesk Engineering");
    std::string warning, error;
    s.load(&warning);
    EXPECT_NE(warning.find("cannot be moved aside"), std::string::npos) << warning;
    EXPECT_FALSE(s.writable());
    // The result of set() is left unchecked on purpose: what counts is that save() refuses and the
    // file keeps its bytes.
    s.set("ps_nodesel", "3", &error);
    EXPECT_FALSE(s.save(&error));
    EXPECT_EQ(read_file(path), "garbage without a group\n");
}

TEST(SessionFile, KeysAKeyFileCannotHoldAreRefused) {
    lorvex::Session s("/unused", "g");
    // Written as they are, these keys would not read back as themselves: "a=b" would become key a
    // with value b, "[x]" a group header, the outer spaces would be lost and the line break would
    // split the entry in two.
    for (const char *key : {"", "a=b", "[x]", " lead", "trail ", "two\nlines"}) {
        std::string error;
        EXPECT_FALSE(s.set(key, "1", &error)) << key;
        EXPECT_NE(error.find("cannot be stored"), std::string::npos);
    }
    EXPECT_TRUE(s.entries().empty());
}

TEST(SessionFile, GroupNameComesFromThePluginName) {
    EXPECT_EQ(lorvex::Session::group_for("Tesk Engineering"), "Tesk Engineering");
    // Brackets delimit a group header in the file, so each one becomes an underscore. An empty or
    // null name falls back to "plugin", which keeps the group from being nameless.
    EXPECT_EQ(lorvex::Session::group_for("odd[name]"), "odd_name_");
    EXPECT_EQ(lorvex::Session::group_for(""), "plugin");
    EXPECT_EQ(lorvex::Session::group_for(nullptr), "plugin");
}

TEST(SessionFile, ASaveThatDoesNotFitLeavesTheOldFile) {
    TempDir tmp;
    const std::string path = tmp.file("session.ini");
    write_file(path, kOldSession);
    lorvex::Session s(path, "Tesk Engineering");
    std::string warning, error;
    ASSERT_TRUE(s.load(&warning)) << warning;
    // The long value makes the new text much larger than the old, so that the save in the child
    // runs into its limit and fails with EFBIG.
    ASSERT_TRUE(s.set("comment", std::string(200, 'x'), &error)) << error;
    const ChildEnd end = InChild::run({16, false}, [&](InChild &) {
        std::string failed;
        return s.save(&failed) ? std::string("saved") : failed;
    });
    EXPECT_EQ(end.text, "cannot write session " + path + ": " + std::strerror(EFBIG));
    EXPECT_EQ(read_file(path), kOldSession);
    // The listing must hold exactly one name, so a temporary file left under any name at all would
    // fail here.
    EXPECT_EQ(names_in(tmp.path()), Names{"session.ini"}) << "no temporary file left";
}

TEST(SessionFile, WhatASaveKilledBeforeItsRenameLeftIsRemovedAtTheNextStart) {
    TempDir tmp;
    const std::string path = tmp.file("session.ini");
    write_file(path, kOldSession);
    // The save's own writer, killed between its write and its rename.
    const ChildEnd killed = InChild::run({}, [&](InChild &child) {
        struct file_replace r;
        const char *problem = nullptr;
        if (file_replace_open(&r, path.c_str(), &problem) < 0) return std::string(problem);
        const char text[] = "[Tesk Engineering]\nps_nodesel=9\n";
        // The size leaves out the terminating NUL, which is no part of the file's text.
        file_replace_write(&r, text, sizeof text - 1, &problem);
        // The temporary file's name has to go out before the signal, as the lambda's return value
        // never arrives. SIGKILL cannot be caught, so no cleanup runs and the file stays behind.
        child.send(r.temp);
        raise(SIGKILL);
        return std::string("not killed");
    });
    ASSERT_EQ(killed.signal, SIGKILL);
    const std::string stray = killed.text;
    ASSERT_TRUE(file_exists(stray)) << stray;
    EXPECT_EQ(read_file(path), kOldSession) << "the rename never came";

    // Beside it, what looks alike and is no stray of this session: left alone.
    const std::string elsewhere = tmp.file("elsewhere.ini");
    write_file(elsewhere, "someone's");
    // Each name is spared for a different reason: a directory, a symbolic link, a file newer than
    // the start, another file's temporary, and a name without the leading dot. The code below
    // picks the first three by index, so their order matters.
    const Names alike = {".session.ini.Dir123.tmp", ".session.ini.Link12.tmp", ".session.ini.Newer1.tmp",
                         ".other.ini.Ab12Cd.tmp", "session.ini.Ab12Cd"};
    ASSERT_EQ(mkdir(tmp.file(alike[0]).c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), tmp.file(alike[1]).c_str()), 0);
    for (size_t i = 2; i < alike.size(); ++i) write_file(tmp.file(alike[i]), "x");

    // The stray already exists at this point and so is older than the start. The pause then makes
    // sure that the file rewritten below gets a later modification time, even where file times are
    // coarse.
    const int64_t started_us = g_get_real_time();
    g_usleep(20 * 1000);
    write_file(tmp.file(alike[2]), "written by a save of a run started after this one");
    lorvex::Session s(path, "Tesk Engineering");
    EXPECT_EQ(s.remove_stray_temporaries(started_us),
              "removed the temporary files an interrupted save of session " + path + " left: " + stray);
    EXPECT_FALSE(file_exists(stray));
    // The expected list is the full directory content, sorted as names_in() sorts it, so both a
    // missing and an extra file show up.
    Names left = alike;
    left.push_back("elsewhere.ini");
    left.push_back("session.ini");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(tmp.path()), left);
    EXPECT_EQ(read_file(elsewhere), "someone's") << "a link's file is not touched";
    EXPECT_EQ(s.remove_stray_temporaries(started_us), "") << "nothing more to remove";
    std::string warning;
    ASSERT_TRUE(s.load(&warning)) << warning;
    // The value is 5 and not the 9 of the killed save: the stray was removed, not taken over.
    EXPECT_EQ(s.entries(), (Entries{{"ps_nodesel", "5"}}));
}

}  // namespace
