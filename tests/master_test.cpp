// The master dialogue, run against the scripted console and clock and a real
// user list in a throw-away drive.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include <filesystem>

#include <algorithm>
#include <climits>
#include <ctime>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dialogue_fixture.h"
#include "master/config.h"
#include "master/master.h"
#include "platform/files.h"
#include "recorded_calls.h"
#include "store/drive_c.h"
#include "store/list_names.h"
#include "store/list_read.h"
#include "store/user_table.h"
#include "terminal/scripted.h"
#include "test_drive.h"

namespace {

constexpr std::time_t START = DIALOGUE_START;  // when master starts
const char* const START_TEXT = "Fri Jan 02 03:04:05 2026";

const std::string BANNER = "\nKorvane Master Program V1.0\n\n";
const std::string WELCOME = "Welcome, last login Mon Jan 02 03:04:05 2026\n"
                            "Currently: Fri Jan 02 03:04:05 2026\n\n\n\n";  // the time text's own line feed, then three
const std::string REFUSED = "\nName refused: \";\" and control characters cannot be stored\n";

const user_record ROOT = make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026");
const user_record ANN = make_record("ann", "annpass", "Tue Jan 03 04:05:06 2026");
const user_record ANN_TWIN = make_record("ann", "twinpass", "Wed Jan 04 05:06:07 2026");
const user_record BOB = make_record("bob", "bobpass", "");
const std::vector<user_record> THREE = {ROOT, ANN, BOB};
const std::vector<user_record> SIX = {ROOT, ANN, BOB, make_record("u4", "p", ""), make_record("u5", "p", ""),
                                      make_record("u6", "p", "")};
const std::vector<user_record> SEVEN = {ROOT, ANN, BOB, SIX[3], SIX[4], SIX[5], make_record("u7", "p", "")};

// A record as master sets it: the new password and the start time.
user_record changed(const char* name, const char* password) { return make_record(name, password, START_TEXT); }

// The records with bare line feeds, as a list may come from elsewhere; any
// save turns them into CR LF (list_lines), so the bytes show whether master
// saved.
std::string unix_lines(const std::vector<user_record>& records)
{
    std::string file;
    for (const user_record& r : records)
        file += std::string(r.name) + ";" + r.password + ";" + r.last_login + "\n";
    return file;
}

// Types each entry and Enter one second after the one before, from `at` on,
// so that no password is dropped as typed ahead.
void type_entries_from(long at, const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries) {
        script_type_at(at, entry + "\r");
        at += 1000;
    }
}

void type_entries(const std::vector<std::string>& entries) { type_entries_from(0, entries); }

class master_run : public testing::Test {
protected:
    test_drive drive;
    int status = -1;

    void SetUp() override
    {
        start_dialogue(START);
    }

    // Runs master; false when it never got past its login (the keys ran out).
    bool run()
    {
        try {
            status = run_master();
            return true;
        } catch (const script_exhausted&) {
            return false;
        }
    }
};

// ---- One account per run ------------------------------------------------------

struct change_case {
    const char* what;
    std::vector<user_record> before;
    std::string target;  // typed at "Modify: "
    std::string first, second;
    std::string screen;  // everything from "Modify: " on
    bool saved;
    std::vector<user_record> after;  // the list written, when saved
    int status;
    bool save_fails = false;  // a folder stands where the new list is written first
};

void PrintTo(const change_case& c, std::ostream* out) { *out << c.what; }

std::string screen_of(const std::string& target, bool adding, const char* verdict)
{
    return "Modify: " + target + "\nPassword: \r\n" + (adding ? "Adding user\n" : "") + "Verify  : \r\n" + verdict;
}
const char* const UPDATED = "\nPassword Updated\n";
const char* const VERIFY_ERROR = "\nVerify error\n";
const char* const TOO_LONG = "\nPassword refused: a password has at most 8 bytes (a character outside ASCII takes 2 to 4)\n";

const change_case change_cases[] = {
    {"known account", THREE, "ann", "newpass", "newpass", screen_of("ann", false, UPDATED), true,
     {ROOT, changed("ann", "newpass"), BOB}, MASTER_DONE},
    {"new account goes last", THREE, "zed", "zedpass", "zedpass", screen_of("zed", true, UPDATED), true,
     {ROOT, ANN, BOB, changed("zed", "zedpass")}, MASTER_DONE},
    {"the administrator's own account", THREE, "root", "newroot", "newroot", screen_of("root", false, UPDATED),
     true, {changed("root", "newroot"), ANN, BOB}, MASTER_DONE},
    {"two records of one name: the later changes", {ROOT, ANN, ANN_TWIN, BOB}, "ann", "newpass", "newpass",
     screen_of("ann", false, UPDATED), true, {ROOT, ANN, changed("ann", "newpass"), BOB}, MASTER_DONE},
    {"known account, entries differ after the first character", THREE, "ann", "newpass", "newpasz",
     screen_of("ann", false, VERIFY_ERROR), true, THREE, MASTER_UNCHANGED},
    // The two entries agree on the typed text in full: a typo in the last
    // character shows, also where the scramble of the two texts shares its
    // first 7 characters.
    {"entries differ in the eighth character only", THREE, "ann", "newpass8", "newpass9",
     screen_of("ann", false, VERIFY_ERROR), true, THREE, MASTER_UNCHANGED},
    {"entries whose stored forms share their first 7 characters", THREE, "ann", "i(-oh$hj", "Gu;QG6z9",
     screen_of("ann", false, VERIFY_ERROR), true, THREE, MASTER_UNCHANGED},
    {"new account, entries differ: the list as loaded", THREE, "zed", "zedpass", "xedpass",
     screen_of("zed", true, VERIFY_ERROR), true, THREE, MASTER_UNCHANGED},
    // A password has at most 8 characters: a longer entry is refused as
    // such, whichever it is; its first 8 would otherwise be set unseen.
    {"eight-character entries agreed", THREE, "ann", "newpass8", "newpass8", screen_of("ann", false, UPDATED), true,
     {ROOT, changed("ann", "newpass8"), BOB}, MASTER_DONE},
    {"nine-character first entry", THREE, "ann", "newpass89", "newpass89",
     "Modify: ann\nPassword: \r\n" + std::string(TOO_LONG), false, {}, MASTER_UNCHANGED},
    {"twenty-character first entry", THREE, "zed", "12345678901234567890", "x",
     "Modify: zed\nPassword: \r\n" + std::string(TOO_LONG), false, {}, MASTER_UNCHANGED},
    {"nine-character second entry", THREE, "ann", "newpass8", "newpass89", screen_of("ann", false, TOO_LONG), false,
     {}, MASTER_UNCHANGED},
    // The limit counts bytes, as the list stores them: four Cyrillic letters
    // fill it; a letter whose second byte would be the ninth is refused, never
    // cut in half.
    {"eight bytes of four Cyrillic letters agreed", THREE, "ann", "\xd0\xb6\xd0\xb8\xd0\xb7\xd0\xbd",
     "\xd0\xb6\xd0\xb8\xd0\xb7\xd0\xbd", screen_of("ann", false, UPDATED), true,
     {ROOT, changed("ann", "\xd0\xb6\xd0\xb8\xd0\xb7\xd0\xbd"), BOB}, MASTER_DONE},
    {"a letter across the eighth byte", THREE, "ann", "abcdefg\xd0\xb6", "abcdefg\xd0\xb6",
     "Modify: ann\nPassword: \r\n" + std::string(TOO_LONG), false, {}, MASTER_UNCHANGED},
    {"empty password agreed", THREE, "ann", "", "", screen_of("ann", false, UPDATED), true,
     {ROOT, changed("ann", ""), BOB}, MASTER_DONE},
    // read_line keeps nine characters; the loader reads nine back.
    {"nine-character name, the tenth ignored", THREE, "abcdefghij", "pw", "pw",
     screen_of("abcdefghi", true, UPDATED), true, {ROOT, ANN, BOB, changed("abcdefghi", "pw")}, MASTER_DONE},
    {"bytes above 127 are plain bytes", THREE, "\xe9l\xe8ve", "pw", "pw", screen_of("\xe9l\xe8ve", true, UPDATED),
     true, {ROOT, ANN, BOB, changed("\xe9l\xe8ve", "pw")}, MASTER_DONE},
    {"six accounts: the seventh is added", SIX, "zed", "zedpass", "zedpass", screen_of("zed", true, UPDATED), true,
     {ROOT, ANN, BOB, SIX[3], SIX[4], SIX[5], changed("zed", "zedpass")}, MASTER_DONE},
    {"full list: a known account still changes", SEVEN, "u7", "pw7", "pw7", screen_of("u7", false, UPDATED), true,
     {ROOT, ANN, BOB, SEVEN[3], SEVEN[4], SEVEN[5], changed("u7", "pw7")}, MASTER_DONE},
    {"full list: no eighth account", SEVEN, "zed", "zedpass", "zedpass",
     "Modify: zed\nPassword: \r\nUser list full: no room for another user\n", false, {}, MASTER_UNCHANGED},
    {"empty name: nothing asked, nothing saved", THREE, "", "x", "x", "Modify: ", false, {}, MASTER_DONE},
    {"a save that fails changes nothing and says so in one line", THREE, "ann", "newpass", "newpass",
     screen_of("ann", false, "\nPassword not changed: cannot write the user list (Operation not permitted)\n"), false, {},
     MASTER_SAVE_FAILED, true},
    // Names the list cannot hold are refused before any password is asked.
    {"name with the field separator", THREE, ";ann", "x", "x", "Modify: ;ann" + REFUSED, false, {},
     MASTER_UNCHANGED},
    {"name with a tab", THREE, "a\tb", "x", "x", "Modify: a^Ib" + REFUSED, false, {}, MASTER_UNCHANGED},
    {"name with the end-of-file mark", THREE, "ann\x1a", "x", "x", "Modify: ann^Z" + REFUSED, false, {},
     MASTER_UNCHANGED},
    // Ctrl-@ is a key without a character code: ignored like a cursor key.
    {"Ctrl-@ in a name is ignored", THREE, std::string("ab\0cd", 5), "x", "x", screen_of("abcd", true, UPDATED),
     true, {ROOT, ANN, BOB, changed("abcd", "x")}, MASTER_DONE},
};

class one_account : public master_run, public testing::WithParamInterface<change_case> {};

TEST_P(one_account, is_set_added_or_left_alone)
{
    const change_case& c = GetParam();
    drive.write_list(unix_lines(c.before));
    if (c.save_fails) {
        ASSERT_TRUE(drive.block_saves());
    }
    type_entries({"root", "rootpw", c.target, c.first, c.second});

    ASSERT_TRUE(run());

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(script_screen(), BANNER + "login: root\nPassword: \r\n" + WELCOME + c.screen);
    EXPECT_EQ(drive.read_list(), c.saved ? list_lines(c.after) : unix_lines(c.before));
    if (c.saved) {
        EXPECT_EQ(drive.dos_attribute(), "0x3") << "written hidden";
        EXPECT_EQ(drive.list_mode() & 0222, 0u) << "written read-only";
        user_table loaded = load_user_list_from(drive.list_path.c_str());
        ASSERT_EQ(loaded.count, static_cast<int>(c.after.size())) << "the list reads back as written";
        EXPECT_STREQ(loaded.records[loaded.count - 1].name, c.after.back().name);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, one_account, testing::ValuesIn(change_cases), case_name());

// A list restored from a backup, writable and visible: an empty name after
// the login seals it again (read-only and hidden, its other attributes
// kept) without rewriting it; a run that ends before its login leaves it
// as it is.
TEST_F(master_run, an_empty_name_seals_the_list_without_rewriting_it)
{
    for (bool logs_in : {false, true}) {
        SCOPED_TRACE(logs_in ? "past the login" : "ended at the login");
        script_reset(START);
        drive.write_list(unix_lines(THREE));
        ::chmod(drive.list_path.c_str(), 0644);
        drive.set_dos_attribute("0x20");
        if (logs_in)
            type_entries({"root", "rootpw", ""});
        else
            type_entries({"root"});

        EXPECT_EQ(run(), logs_in);

        EXPECT_EQ(drive.read_list(), unix_lines(THREE)) << "rewritten";
        EXPECT_EQ(drive.list_mode(), logs_in ? 0444u : 0644u);
        EXPECT_EQ(drive.dos_attribute(), logs_in ? "0x23" : "0x20");
        EXPECT_FALSE(std::filesystem::exists(drive.list_path + ".new")) << "nothing else written";
    }
}

// The case above stands only while the two texts' stored forms share their
// first 7 characters and differ in the 8th.
TEST(entries_twice, the_pair_with_alike_stored_forms_is_one)
{
    std::string a = stored_form("ann", "i(-oh$hj"), b = stored_form("ann", "Gu;QG6z9");
    EXPECT_EQ(a.substr(0, 7), b.substr(0, 7));
    EXPECT_NE(a, b);
}

// Something other than a plain file at the lock file's name: the change is
// refused, and the message names the lock file and what is wrong with it.
TEST_F(master_run, a_lock_file_that_is_not_a_plain_file_is_named)
{
    const std::pair<const char*, int (*)(const char*)> kinds[] = {
        {"a named pipe", [](const char* path) { return ::mkfifo(path, 0600); }},
        {"a folder", [](const char* path) { return ::mkdir(path, 0700); }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        drive.write_list(unix_lines(THREE));
        std::string lock = drive.list_path + ".lock";
        ASSERT_EQ(make(lock.c_str()), 0);
        script_reset(START);
        type_entries({"root", "rootpw", "ann", "newpass", "newpass"});

        ASSERT_TRUE(run());

        EXPECT_EQ(status, MASTER_SAVE_FAILED);
        std::string said = "\nPassword not changed: cannot write the user list (its lock file " + lock + " is " + kind +
                           ", not a plain file)\n";
        EXPECT_EQ(script_screen().substr(script_screen().size() - std::min(said.size(), script_screen().size())), said);
        EXPECT_EQ(drive.read_list(), unix_lines(THREE));
        ::rmdir(lock.c_str());
        ::unlink(lock.c_str());
    }
}

// What becomes of a save that did not end well is said as it is: a folder
// that could not be flushed holds the new list, which may not survive a
// power cut; a rename that failed after it happened may have changed the
// list. Neither is "not changed".
TEST_F(master_run, a_save_not_sure_to_last_says_what_happened)
{
    struct outcome {
        const char* what;
        std::function<void()> fault;
        std::string said;
    } outcomes[] = {
        {"the folder not flushed", [] { fail_next_call("fsync folder", EIO); },
         "\nPassword Updated, but the new list may not survive a power cut: its folder could not be flushed "
         "(Input/output error)\n"},
        {"the rename's outcome unknown",
         [this] {
             before_next_call("rename user.lis.new", [this] {
                 for (const auto& entry : std::filesystem::directory_iterator(drive.folder))
                     if (is_save_temporary(entry.path().filename().c_str(), "user.lis"))
                         std::filesystem::rename(entry.path(), drive.list_path);
             });
         },
         "\nPassword change uncertain: the user list may be the old one or the new one (No such file or "
         "directory)\n"},
    };
    for (const outcome& o : outcomes) {
        SCOPED_TRACE(o.what);
        drive.write_list(unix_lines(THREE));
        script_reset(START);
        type_entries({"root", "rootpw", "ann", "newpass", "newpass"});
        o.fault();

        ASSERT_TRUE(run());
        forget_call_hooks();

        EXPECT_EQ(status, MASTER_SAVE_FAILED);
        EXPECT_EQ(script_screen().substr(script_screen().size() - std::min(o.said.size(), script_screen().size())),
                  o.said);
        EXPECT_EQ(drive.read_list(), list_lines({ROOT, changed("ann", "newpass"), BOB})) << "the change is the list";
    }
}

// ---- The administrator's login -------------------------------------------------

using attempt = std::pair<std::string, std::string>;

struct login_case {
    const char* what;
    std::vector<attempt> attempts;
    bool admitted;
};

const login_case login_cases[] = {
    {"right on the third attempt", {{"root", "x"}, {"ann", "annpass"}, {"root", "rootpw"}}, true},
    {"right on the fourth attempt and later is refused",
     {{"root", "x"}, {"root", "x"}, {"root", "x"}, {"root", "rootpw"}, {"root", "rootpw"}}, false},
    {"a later record never logs in", {{"ann", "annpass"}, {"bob", "bobpass"}, {"ann", "annpass"}}, false},
    {"the name is compared whole, case counting",
     {{"Root", "rootpw"}, {"root ", "rootpw"}, {"roo", "rootpw"}}, false},
};

TEST_F(master_run, only_the_first_record_logs_in_on_attempts_one_to_three)
{
    for (const login_case& c : login_cases) {
        SCOPED_TRACE(c.what);
        drive.write_list(unix_lines(THREE));
        ::chmod(drive.list_path.c_str(), 0600);
        set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);  // as a run leaves it
        script_reset(START);
        std::vector<std::string> entries;
        for (const auto& [name, password] : c.attempts) {
            entries.push_back(name);
            entries.push_back(password);
        }
        entries.push_back("");  // at "Modify: ", when admitted
        type_entries(entries);

        bool admitted = run();

        EXPECT_EQ(admitted, c.admitted);
        std::size_t refusals = 0;
        for (std::size_t at = 0; (at = script_output().find("Login incorrect\n", at)) != std::string::npos; ++at)
            ++refusals;
        // Refused: every attempt was read, and the next one begun.
        EXPECT_EQ(refusals, c.attempts.size() - (admitted ? 1 : 0));
        if (!admitted) {
            EXPECT_EQ(drive.read_list(), unix_lines(THREE));
            // The run never got past its login: the list was never given its
            // write bits back, nor lost its hidden attribute.
            EXPECT_EQ(drive.list_mode(), 0400u) << "read-only at start-up";
            EXPECT_EQ(drive.dos_attribute(), "0x3") << "hidden";
        }
    }
}

// The attempt count at the edges of its range: from the fourth attempt on
// the administrator is refused however many attempts follow; the count
// never runs out and starts admitting again.
TEST_F(master_run, lockout_holds_at_the_edge_of_the_count)
{
    struct count_case {
        int made;       // attempts counted before the first prompt
        bool admitted;  // whether the right password, typed at once, is accepted
    } cases[] = {
        {MASTER_LOCKOUT_ATTEMPT - 2, true},   // the third attempt
        {MASTER_LOCKOUT_ATTEMPT - 1, false},  // the fourth
        {INT_MAX - 2, false},                 // wrong twice, then the count would run past its end
        {INT_MAX, false},
    };
    for (const count_case& c : cases) {
        drive.write_list(unix_lines(THREE));
        script_reset(START);
        if (c.admitted)
            type_entries({"root", "rootpw", ""});
        else
            type_entries({"root", "x", "root", "x", "root", "rootpw", "root", "rootpw", "root", "rootpw", ""});

        bool admitted = false;
        try {
            run_master(c.made);
            admitted = true;
        } catch (const script_exhausted&) {
        }

        EXPECT_EQ(admitted, c.admitted) << c.made;
        if (!c.admitted) {
            EXPECT_EQ(script_output().find("Welcome"), std::string::npos) << c.made;
        }
    }
}

TEST_F(master_run, a_clock_past_the_year_9999_keeps_the_record_layout)
{
    script_reset(253402300800);  // 10000-01-01 00:00:00
    drive.write_list(unix_lines(THREE));
    type_entries({"root", "rootpw", "ann", "newpass", "newpass"});

    ASSERT_TRUE(run());

    EXPECT_NE(script_screen().find("Currently: Fri Dec 31 23:59:59 9999\n\n\n\n"), std::string::npos);
    EXPECT_EQ(drive.read_list(), list_lines({ROOT, make_record("ann", "newpass", "Fri Dec 31 23:59:59 9999"), BOB}));
    EXPECT_EQ(load_user_list().count, 3) << "the next record is whole";
}

TEST_F(master_run, enter_after_an_eight_character_login_password_goes_with_it)
{
    const user_record root8 = make_record("root", "12345678", "Mon Jan 02 03:04:05 2026");
    drive.write_list(unix_lines({root8, ANN}));
    script_type_at(0, "root\r");
    script_type_at(1000, "12345678");  // the eighth key ends the password
    script_type_at(2000, "\r");        // its Enter, typed after it, is taken with it
    type_entries_from(3000, {"ann", "newpass", "newpass"});

    ASSERT_TRUE(run());

    EXPECT_EQ(status, MASTER_DONE);
    EXPECT_EQ(script_screen(), BANNER + "login: root\nPassword: \r\n" + WELCOME + screen_of("ann", false, UPDATED));
    EXPECT_EQ(drive.read_list(), list_lines({root8, changed("ann", "newpass")}));
}

}  // namespace
