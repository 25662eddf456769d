// The user list's format: what loading reads and what saving writes back,
// its hidden attribute kept across a save.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "store/drive_c.h"
#include "store/list_lock.h"
#include "store/list_read.h"
#include "store/list_save.h"
#include "store/typed_twice.h"
#include "store/user_table.h"
#include "test_drive.h"

namespace {

// One record's three text fields as the loader should produce them, compared field by field
// against the table's records.
struct fields {
    std::string name, password, last_login;
};

// One format row: the raw bytes put on the drive, the records loading must yield, and the exact
// bytes a save with no update must write back.
struct format_case {
    const char* what;
    std::string file;
    std::vector<fields> records;
    std::string written_back;
};

// A 24-character login time, so a real line's last field can be measured against the loader's
// limits in the overlong cases.
const std::string TIME = "Mon Jan 02 03:04:05 2026";

// Saving always ends each record with CR LF and writes every field with both separators, so some
// rows come back different from what was read: a cut-short or blank-line record gains ";;" and
// bare LFs turn into CR LF.
const format_case format_cases[] = {
    {"plain line", "ann;PPPPPPPP;" + TIME + "\r\n", {{"ann", "PPPPPPPP", TIME}},
     "ann;PPPPPPPP;" + TIME + "\r\n"},
    {"last line without line break", "ann;P;x\r\nbob;Q;y", {{"ann", "P", "x"}, {"bob", "Q", "y"}},
     "ann;P;x\r\nbob;Q;y\r\n"},
    {"bare line feeds", "ann;P;x\nbob;Q;y\n", {{"ann", "P", "x"}, {"bob", "Q", "y"}},
     "ann;P;x\r\nbob;Q;y\r\n"},
    {"carriage returns anywhere are dropped", "a\rnn;P\r;x\r\r\n", {{"ann", "P", "x"}}, "ann;P;x\r\n"},
    {"end-of-file mark after the last line", "ann;P;x\r\n\x1a" "bob;Q;y\r\n", {{"ann", "P", "x"}},
     "ann;P;x\r\n"},
    {"end-of-file mark inside a line", "ann;P;x\r\nbob;Q\x1ay\r\n", {{"ann", "P", "x"}, {"bob", "Q", ""}},
     "ann;P;x\r\nbob;Q;\r\n"},
    {"empty file", "", {}, ""},
    {"only the separators", ";;\r\n", {{"", "", ""}}, ";;\r\n"},
    {"blank line between two lines", "ann;P;x\r\n\r\nbob;Q;y\r\n", {{"ann", "P", "x"}, {"\nbob", "Q", "y"}},
     "ann;P;x\r\n\r\nbob;Q;y\r\n"},
    {"blank line at the end", "ann;P;x\r\n\r\n", {{"ann", "P", "x"}, {"\n", "", ""}}, "ann;P;x\r\n\r\n;;\r\n"},
    {"name holding a separator reads shifted", "a;b;c;d\r\n", {{"a", "b", "c;d"}}, "a;b;c;d\r\n"},
    // 9 characters kept, the 10th lost, the 11th is the password; the last
    // login takes 29 characters, the 30th is lost, the rest starts a record.
    {"overlong name", "abcdefghijk;PPPPPPPP;" + TIME + "\r\n",
     {{"abcdefghi", "k", "PPPPPPPP;Mon Jan 02 03:04:05 "}, {"026\n", "", ""}},
     "abcdefghi;k;PPPPPPPP;Mon Jan 02 03:04:05 \r\n026\r\n;;\r\n"},
    {"overlong password", "ann;123456789X;x\r\n", {{"ann", "12345678", "X;x"}}, "ann;12345678;X;x\r\n"},
    {"bytes above 127 kept", "\xe9\xff;\x80\x90;\xfe\r\n", {{"\xe9\xff", "\x80\x90", "\xfe"}},
     "\xe9\xff;\x80\x90;\xfe\r\n"},
    {"file cut short in the name", "ann;P;x\r\nbo", {{"ann", "P", "x"}, {"bo", "", ""}},
     "ann;P;x\r\nbo;;\r\n"},
};

class user_list_format : public testing::TestWithParam<format_case> {};

TEST_P(user_list_format, loads_and_writes_back)
{
    // Each case gets a fresh test drive, so no list file carries over from one row to the next.
    const format_case& c = GetParam();
    test_drive drive;
    drive.write_list(c.file);

    user_table table = load_user_list();

    // ASSERT rather than EXPECT, so the loop never indexes past the expected records when the
    // counts differ.
    ASSERT_EQ(table.count, static_cast<int>(c.records.size()));
    for (int i = 0; i < table.count; ++i) {
        EXPECT_EQ(table.records[i].name, c.records[i].name) << "record " << i;
        EXPECT_EQ(table.records[i].password, c.records[i].password) << "record " << i;
        EXPECT_EQ(table.records[i].last_login, c.records[i].last_login) << "record " << i;
    }
    // NO_UPDATE saves the table as loaded, so the written bytes show only how the saver formats
    // what the loader read.
    ASSERT_TRUE(save_locked(table, NO_UPDATE));
    EXPECT_EQ(drive.read_list(), c.written_back);
}

// Each row of format_cases runs as its own test instance.
INSTANTIATE_TEST_SUITE_P(cases, user_list_format, testing::ValuesIn(format_cases), case_name());

// The one rule for a new password typed twice: the whole typed text, never
// a prefix of either entry, and an empty entry agrees with nothing else.
TEST(typed_twice, entries_agree_on_the_whole_text_alone)
{
    // Each row pairs the two typed entries with whether they must count as agreeing.
    const struct {
        const char* first;
        const char* second;
        bool agree;
    } cases[] = {
        {"abcd", "abcd", true},
        {"abcd", "abcdef", false},
        {"abcdef", "abcd", false},
        {"", "abcd", false},
        {"abcd", "", false},
        {"", "", true},
        {"abcd", "abce", false},
        {"12345678", "12345678", true},
        {"12345678", "12345670", false},
        {"x", "X", false},
    };
    for (const auto& c : cases) {
        // The empty braces zero the buffers, so every byte after the copied text is zero before
        // the comparison.
        password_buffer first{};
        password_buffer second{};
        // snprintf is bounded by the buffer's size, so an entry cannot overrun it.
        std::snprintf(first, sizeof first, "%s", c.first);
        std::snprintf(second, sizeof second, "%s", c.second);
        EXPECT_EQ(entries_agree(first, second), c.agree) << "\"" << c.first << "\" then \"" << c.second << "\"";
    }
}

// Nine lines, a to i, are written, but only the first seven may be loaded.
TEST(user_list, reads_at_most_seven_records)
{
    test_drive drive;
    std::string file;
    for (char c = 'a'; c <= 'i'; ++c)
        file += std::string(1, c) + ";P;x\r\n";
    drive.write_list(file);

    user_table table = load_user_list();
    // With seven records loaded, the seventh, index 6, is "g", and h and i are dropped.
    ASSERT_EQ(table.count, MAX_USERS);
    EXPECT_STREQ(table.records[6].name, "g");
    save_locked(table, NO_UPDATE);
    // Each line "x;P;x\r\n" is 7 bytes, so seven records make the first 49 bytes of the original
    // file.
    EXPECT_EQ(drive.read_list(), file.substr(0, 7 * 7));
}

TEST(user_list, unreadable_lists_are_empty_tables)
{
    test_drive drive;
    EXPECT_EQ(load_user_list().count, 0) << "missing";

    // The link points at a name that does not exist, and loading still gives zero records rather
    // than failing.
    ASSERT_EQ(::symlink("other", drive.list_path.c_str()), 0);
    EXPECT_EQ(load_user_list().count, 0) << "symbolic link";
    ::unlink(drive.list_path.c_str());

    // A folder at the list's path also loads as an empty table.
    ASSERT_EQ(::mkdir(drive.list_path.c_str(), 0700), 0);
    EXPECT_EQ(load_user_list().count, 0) << "folder";
}

TEST(user_list, updated_record_gets_one_line_break)
{
    test_drive drive;
    user_table table{};
    table.count = 2;
    table.records[0] = make_record("ann", "pw", "old");
    table.records[1] = make_record("bob", "pw", (TIME + "\n").c_str());

    // Index 1 marks bob's record as the one updated. His stored login time already ends in LF, yet
    // the file must show a single CR LF.
    ASSERT_TRUE(save_locked(table, 1));
    // Bob's password is taken from the table after the save, so the expectation matches whatever
    // the record then holds.
    EXPECT_EQ(drive.read_list(), list_line(table.records[0]) + "bob;" + table.records[1].password + ";" + TIME + "\r\n");
}

TEST(user_list, save_is_owner_only_read_only_and_leaves_no_temporary_file)
{
    test_drive drive;
    drive.write_list("ann;P;x\r\n");
    ::chmod(drive.list_path.c_str(), 0644);
    // The second write happens after the mode was opened to 0644, so the save starts from a
    // writable file.
    drive.write_list("ann;P;x\r\n");

    ASSERT_TRUE(save_locked(load_user_list(), NO_UPDATE));
    // Whatever the mode before, the saved list is owner-read-only, and no ".new" file is left
    // beside it.
    EXPECT_EQ(drive.list_mode(), 0400u);
    EXPECT_FALSE(std::filesystem::exists(drive.list_path + ".new"));
}

TEST(user_list, save_replaces_a_link_and_never_writes_through_it)
{
    test_drive drive;
    std::string target = drive.folder + "/elsewhere";
    write_file(target, "keep me");
    // The list path is a link to another file that holds "keep me".
    ASSERT_EQ(::symlink(target.c_str(), drive.list_path.c_str()), 0);
    user_table table{};
    table.count = 1;
    table.records[0] = make_record("ann", "pw", "x");

    ASSERT_TRUE(save_locked(table, NO_UPDATE));
    // The link's target keeps its bytes, and the list path now holds the new line itself.
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_EQ(drive.read_list(), list_line(table.records[0]));
}

TEST(hidden_list, save_keeps_the_hidden_attribute_of_the_list_it_replaces)
{
    test_drive drive;
    // The DOS attribute lives in a user extended attribute, so a file system without them skips
    // the test.
    if (!drive.keeps_user_attributes())
        GTEST_SKIP() << "the file system of " << drive.folder << " keeps no user extended attributes";
    drive.write_list("ann;P;x\r\n");
    ASSERT_TRUE(set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN));

    ASSERT_TRUE(save_locked(load_user_list(), NO_UPDATE));

    EXPECT_EQ(drive.dos_attribute(), "0x3") << "hidden kept; the new list is read-only from the start";
    EXPECT_EQ(drive.list_mode(), 0400u);
    // The attribute read back through the platform call must match what was set before the save.
    EXPECT_EQ(file_attributes(USER_LIST_PATH), ATTR_READ_ONLY | ATTR_HIDDEN);
}

}  // namespace
