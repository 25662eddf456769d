// The login dialogue, run against the scripted console and clock and a real
// user list in a throw-away drive.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "admission/admission_report.h"
#include "dialogue_fixture.h"
#include "login/config.h"
#include "login/login.h"
#include "platform/files.h"
#include "platform/scripted_auth_log.h"
#include "recorded_calls.h"
#include "store/drive_c.h"
#include "store/list_read.h"
#include "store/user_table.h"
#include "terminal/keyboard.h"
#include "terminal/scripted.h"
#include "terminal/terminal_answers.h"
#include "test_drive.h"

namespace {

const std::string BANNER = "\nKorvane Login V1.0\n\n";
const std::string PROMPT = "login: ";

class login_dialogue : public testing::Test {
protected:
    user_record ann = make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026");
    user_record bob = make_record("bob", "bobpass", "");
    test_drive drive;

    void SetUp() override
    {
        start_dialogue();
    }

    void write_accounts(const std::vector<user_record>& records) { drive.write_list(list_lines(records)); }

    // Runs login until it admits someone; false when the script ran out.
    static bool run(bool saver_first = false)
    {
        try {
            run_login(saver_first);
            return true;
        } catch (const script_exhausted&) {
            return false;
        }
    }
};

// Keys for `count` attempts; each password is typed 1 ms after the name, so
// that it is not dropped as typed ahead.
void type_attempts(const std::vector<std::pair<std::string, std::string>>& attempts)
{
    long at = 0;
    for (const auto& [name, password] : attempts) {
        script_type_at(at, name + "\r");
        script_type_at(at + 1, password + "\r");
        at += 1000;
    }
}

TEST_F(login_dialogue, wrong_then_right_admits_and_rewrites_the_list)
{
    write_accounts({ann, bob});
    type_attempts({{"ann", "wrong"}, {"bob", "bobpass"}});

    ASSERT_TRUE(run());

    EXPECT_EQ(script_output(), BANNER + PROMPT + "ann\n\r\nLogin incorrect\n" + PROMPT + "bob\n\r\n" +
                                   "Welcome to Korvane\nlast login \nCurrently: Fri Jan 02 03:04:06 2026\n\n");
    EXPECT_EQ(script_errors(), "Password: Password: ");
    user_record updated = bob;
    std::strcpy(updated.last_login, "Fri Jan 02 03:04:06 2026");
    EXPECT_EQ(drive.read_list(), list_line(ann) + list_line(updated));
    EXPECT_EQ(drive.dos_attribute(), "0x3");
    EXPECT_EQ(drive.list_mode(), 0400u);
}

TEST_F(login_dialogue, lockout_from_the_thirtieth_attempt)
{
    for (int right_at : {29, 30}) {
        write_accounts({ann});
        script_reset();
        std::vector<std::pair<std::string, std::string>> attempts(static_cast<std::size_t>(right_at - 1),
                                                                  {"ann", "nope"});
        attempts.emplace_back("ann", "annpass");
        attempts.emplace_back("ann", "annpass");
        type_attempts(attempts);

        bool admitted = run();
        if (right_at < 30) {
            EXPECT_TRUE(admitted) << right_at;
            EXPECT_EQ(drive.dos_attribute(), "0x3");
        } else {
            EXPECT_FALSE(admitted) << "attempts " << right_at << " and later are refused";
            EXPECT_EQ(drive.read_list(), list_line(ann)) << "nothing saved";
        }
    }
}

// The auth log of a run: each refusal, the lockout once, the admission;
// a typed name only when it is an account's, and never a password.
TEST_F(login_dialogue, auth_log_tells_refusals_the_lockout_and_the_admission)
{
    const std::string tty = SCRIPT_TTY;
    struct log_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> attempts;
        std::vector<std::pair<auth_priority, std::string>> entries;
    };
    std::vector<std::pair<std::string, std::string>> to_lockout = {{"annpass", "ann"}};
    std::vector<std::pair<auth_priority, std::string>> lockout_entries = {
        {AUTH_NOTICE, "FAILED LOGIN 1 ON " + tty + " FOR UNKNOWN"}};
    for (int attempt = 2; attempt <= 31; ++attempt) {
        to_lockout.emplace_back("ann", attempt < 30 ? "nope" : "annpass");
        lockout_entries.emplace_back(AUTH_NOTICE, "FAILED LOGIN " + std::to_string(attempt) + " ON " + tty + " FOR ann");
        if (attempt == 30)
            lockout_entries.emplace_back(AUTH_WARNING, "TOO MANY LOGIN TRIES (30) ON " + tty);
    }
    const log_case cases[] = {
        {"refused_then_admitted",
         {{"ann", "wrong"}, {"bob", "bobpass"}},
         {{AUTH_NOTICE, "FAILED LOGIN 1 ON " + tty + " FOR ann"}, {AUTH_INFO, "LOGIN ON " + tty + " BY bob"}}},
        {"a_name_not_in_the_list_is_unknown",
         {{"bobpass", "x"}, {"Ann", "annpass"}, {"ann", "annpass"}},
         {{AUTH_NOTICE, "FAILED LOGIN 1 ON " + tty + " FOR UNKNOWN"},
          {AUTH_NOTICE, "FAILED LOGIN 2 ON " + tty + " FOR UNKNOWN"},
          {AUTH_INFO, "LOGIN ON " + tty + " BY ann"}}},
        {"lockout_is_told_once_at_the_thirtieth", to_lockout, lockout_entries},
    };
    for (const log_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_accounts({ann, bob});
        script_reset();
        type_attempts(c.attempts);
        run();
        std::vector<std::pair<auth_priority, std::string>> logged;
        for (const auth_entry& entry : script_auth_log()) {
            logged.emplace_back(entry.priority, entry.message);
            for (const char* secret : {"annpass", "bobpass", "nope", "wrong"})
                EXPECT_EQ(entry.message.find(secret), std::string::npos) << entry.message;
        }
        EXPECT_EQ(logged, c.entries);
    }
}

// The attempt count at the edges of its range: the lockout, once reached,
// holds however many attempts follow; the count never runs out and starts
// admitting again.
TEST_F(login_dialogue, lockout_holds_at_the_edge_of_the_count)
{
    struct count_case {
        int made;       // attempts counted before the first prompt
        bool admitted;  // whether the right password, typed at once, is accepted
    } cases[] = {
        {LOCKOUT_ATTEMPT - 2, true},   // the last attempt that can succeed
        {LOCKOUT_ATTEMPT - 1, false},  // the first that is never accepted
        {INT_MAX - 2, false},          // wrong twice, then the count would run past its end
        {INT_MAX, false},
    };
    for (const count_case& c : cases) {
        write_accounts({ann});
        script_reset();
        type_attempts({{"ann", "nope"}, {"ann", "nope"}, {"ann", "annpass"}, {"ann", "annpass"}, {"ann", "annpass"}});
        if (c.admitted) {
            script_reset();
            type_attempts({{"ann", "annpass"}});
        }

        bool admitted = false;
        try {
            run_login(false, c.made);
            admitted = true;
        } catch (const script_exhausted&) {
        }

        EXPECT_EQ(admitted, c.admitted) << c.made;
        if (!c.admitted) {
            EXPECT_EQ(script_output().find("Welcome"), std::string::npos) << c.made;
            EXPECT_EQ(drive.read_list(), list_line(ann)) << "nothing saved after " << c.made;
        }
    }
}

// The count of attempts a console lock hands each login it starts
// (KORVANE_ATTEMPTS_MADE): decimal digits alone are a count, taken from
// whoever started login as it can only make it stricter; anything else is
// read as the lockout reached, and said in the auth log.
TEST(attempts_made, are_read_strictly)
{
    struct made_case {
        const char* text;  // nullptr: no variable, login not started by a lock
        int made;
    } cases[] = {
        {nullptr, 0},
        {"0", 0},
        {"29", 29},
        {"007", 7},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},   // past the largest count: the largest
        {"99999999999999999999", INT_MAX},
        {"", LOCKOUT_ATTEMPT},     // malformed, each: the lockout's
        {"-1", LOCKOUT_ATTEMPT},
        {"+3", LOCKOUT_ATTEMPT},
        {" 3", LOCKOUT_ATTEMPT},
        {"3 ", LOCKOUT_ATTEMPT},
        {"0x10", LOCKOUT_ATTEMPT},
        {"1e3", LOCKOUT_ATTEMPT},
    };
    for (const made_case& c : cases) {
        script_auth_log_clear();
        if (c.text == nullptr)
            unsetenv(ATTEMPTS_VARIABLE);
        else
            setenv(ATTEMPTS_VARIABLE, c.text, 1);
        EXPECT_EQ(take_attempts_made(LOCKOUT_ATTEMPT), c.made) << (c.text != nullptr ? c.text : "(unset)");
        EXPECT_EQ(std::getenv(ATTEMPTS_VARIABLE), nullptr) << "the variable stayed for what login starts";
        const bool malformed = c.made == LOCKOUT_ATTEMPT;
        ASSERT_EQ(script_auth_log().size(), malformed ? 1u : 0u) << (c.text != nullptr ? c.text : "(unset)");
        if (malformed) {
            EXPECT_EQ(script_auth_log()[0].priority, AUTH_WARNING);
            EXPECT_EQ(script_auth_log()[0].message, std::string("login on ") + SCRIPT_TTY +
                                                        ": malformed count of attempts made (KORVANE_ATTEMPTS_MADE), "
                                                        "taken as the lockout's");
        }
    }
}

// Only an attempt judged against a list read counts: one whose list could
// not be read (here an I/O error at its check; a file server not answering
// is the same) is said and not counted, so the right password typed next is
// still the last attempt that can succeed.
TEST_F(login_dialogue, an_attempt_whose_list_could_not_be_read_is_not_counted)
{
    write_accounts({ann});
    type_attempts({{"ann", "annpass"}, {"ann", "annpass"}});
    // The start's reading passes; the first attempt's fails.
    before_next_call("fstat user.lis", [] { fail_next_call("fstat user.lis", EIO); });

    bool admitted = false;
    try {
        admitted = run_login(false, LOCKOUT_ATTEMPT - 2) == 0;
    } catch (const script_exhausted&) {
    }
    forget_call_hooks();

    EXPECT_TRUE(admitted) << script_output();
    EXPECT_NE(script_output().find("User list unreadable (Input/output error)\n" + PROMPT + "ann\n"), std::string::npos)
        << script_output();
}

TEST_F(login_dialogue, last_of_several_matching_records_is_admitted)
{
    user_record twin = make_record("ann", "annpass", "twin");
    write_accounts({ann, bob, twin});
    type_attempts({{"ann", "annpass"}});

    ASSERT_TRUE(run());

    EXPECT_NE(script_output().find("last login twin\n"), std::string::npos);
    std::string file = drive.read_list();
    EXPECT_EQ(file.substr(0, list_line(ann).size() + list_line(bob).size()), list_line(ann) + list_line(bob));
    EXPECT_EQ(file.substr(file.size() - 39), "ann;" + std::string(twin.password) + ";Fri Jan 02 03:04:05 2026\r\n");
}

// The saver starts after 181 polls of 333 ms without a key. Here it has no
// adapter and returns at once, so each start shows as a new "login: ".
constexpr long SAVER_AT_MS = 181 * 333L;

TEST_F(login_dialogue, a_terminals_late_answers_reach_neither_name_nor_password)
{
    write_accounts({ann});
    // The saver's questions answered after it stopped waiting, in order,
    // amid typing; the device attributes asked again after a picture.
    const std::string questions = std::string(KITTY_QUESTION) + GRAPHICS_SIZE_QUESTION + ATTRIBUTES_QUESTION;
    ask_terminal(false);
    note_attributes_asked();
    script_type_at(0, "a\x1b_Gi=31;OK\x1b\\n\x1b[?2;0;640;384Sn\r");
    script_type_at(1, "ann\x1b[?62;4cpass\x1b[?62;4c\r");

    ASSERT_TRUE(run()) << script_output();

    EXPECT_EQ(script_output().substr(0, questions.size() + BANNER.size() + PROMPT.size() + 4),
              questions + BANNER + PROMPT + "ann\n");
}

TEST_F(login_dialogue, idle_prompt_is_shown_again_after_181_polls)
{
    write_accounts({ann});
    // Poll 181 ends at 181 * 333 ms; a key a moment after it ends the watch.
    script_type_at(SAVER_AT_MS + 5, "ann\r");
    script_type_at(SAVER_AT_MS + 6, "annpass\r");

    ASSERT_TRUE(run());

    EXPECT_EQ(script_output().substr(0, BANNER.size() + 2 * PROMPT.size() + 3), BANNER + PROMPT + PROMPT + "ann");
    EXPECT_EQ(script_sleeps(), 182) << "181 polls, then the one the key ends";
}

TEST_F(login_dialogue, idle_count_starts_again_after_the_saver)
{
    write_accounts({ann});
    // Two idle minutes: the saver starts after 181 polls, and again only
    // after 181 more; a key a moment before the third start ends the watch.
    script_type_at(3 * SAVER_AT_MS - 5, "ann\r");
    script_type_at(3 * SAVER_AT_MS, "annpass\r");

    ASSERT_TRUE(run());

    EXPECT_EQ(script_output().substr(0, BANNER.size() + 3 * PROMPT.size() + 3),
              BANNER + PROMPT + PROMPT + PROMPT + "ann")
        << script_output().substr(0, 200);
    EXPECT_EQ(script_sleeps(), 543) << "3 times 181 polls, the last one ended by the key";
}

TEST_F(login_dialogue, key_before_the_saver_keeps_one_prompt)
{
    write_accounts({ann});
    const long saver_at = SAVER_AT_MS;
    script_type_at(saver_at - 5, "ann\r");
    script_type_at(saver_at, "annpass\r");

    ASSERT_TRUE(run());

    EXPECT_EQ(script_output().substr(0, BANNER.size() + PROMPT.size() + 3), BANNER + PROMPT + "ann");
}

// Types `keys` one a KEY_GAP_MS from `at` on, as a person types; the time
// of the last.
constexpr long KEY_GAP_MS = 120;
long type_slowly(long at, const std::string& keys)
{
    for (char key : keys)
        script_type_at(at += KEY_GAP_MS, std::string(1, key));
    return at;
}

TEST_F(login_dialogue, the_tail_of_a_wrong_password_reaches_not_the_next_name)
{
    write_accounts({make_record("eve", "12345678", "")});
    script_type_at(0, "eve\r");
    long at = type_slowly(0, "87654321 echo LEAK\r");
    script_type_at(at + 1000, "eve\r");
    type_slowly(at + 1000, "12345678\r");

    ASSERT_TRUE(run());

    EXPECT_NE(script_output().find("eve\n\r\nLogin incorrect\n" + PROMPT + "eve\n\r\nWelcome"), std::string::npos)
        << script_output();
}

// What is typed with and after the password, at a person's speed, reaches
// nothing after an admission: the tail of a long password goes with its
// Enter, and keys still coming are taken until the keyboard is quiet.
struct tail_case {
    const char* what;
    std::string typed;  // at "Password: ", the first 8 characters eve's
    long keys_for_ms = 0;  // then a key every KEY_GAP_MS for this long
};

const tail_case tail_cases[] = {
    {"eight, Enter, then a command", "12345678\r echo LEAK\r"},
    {"seven, Enter, then a command", "1234567\r echo LEAK\r"},
    {"eight and a command", "12345678 echo LEAK\r"},
    {"nine and a command", "123456789 echo LEAK\r"},
    {"twenty and a command", "12345678901234567890 echo LEAK\r"},
    // The wait for quiet has its limit: keys that go on are left.
    {"keys that never stop", "12345678\r", 10 * ADMISSION_QUIET_LIMIT_MS},
};

void PrintTo(const tail_case& c, std::ostream* out) { *out << c.what; }

class keys_after_admission : public login_dialogue, public testing::WithParamInterface<tail_case> {};

TEST_P(keys_after_admission, reach_nothing)
{
    const tail_case& c = GetParam();
    write_accounts({make_record("eve", "12345678", ""), make_record("amy", "1234567", "")});
    script_terminal(true);
    script_type_at(0, c.typed[7] == '\r' ? "amy\r" : "eve\r");
    long at = type_slowly(0, c.typed);
    const long entered = KEY_GAP_MS * static_cast<long>(c.typed.find('\r') + 1);  // the first Enter
    for (long more = KEY_GAP_MS; more <= c.keys_for_ms; more += KEY_GAP_MS)
        script_type_at(at + more, "k");

    ASSERT_TRUE(run());

    EXPECT_NE(script_output().find("Welcome to Korvane"), std::string::npos) << script_output();
    if (c.keys_for_ms > 0) {
        EXPECT_LE(script_clock_ms(), entered + ADMISSION_QUIET_LIMIT_MS + KEY_GAP_MS) << "the wait ends";
        return;
    }
    EXPECT_EQ(script_clock_ms(), at + ADMISSION_QUIET_MS) << "quiet after the last key";
    EXPECT_THROW(wait_key(), script_exhausted) << "a key was left for what runs next";
}

INSTANTIATE_TEST_SUITE_P(cases, keys_after_admission, testing::ValuesIn(tail_cases), case_name());

// A refusal to start stays on a terminal until a key typed after it, or
// REFUSAL_SHOW_MS; the key is taken. Input that is no terminal is not read.
struct refusal_case {
    const char* what;
    bool terminal;
    long key_at;  // -1: none
    long ends_at;
    bool key_left;
};

const refusal_case refusal_cases[] = {
    {"no key: a few seconds", true, -1, REFUSAL_SHOW_MS, false},
    {"a key ends it and is taken", true, 1000, 1000, false},
    {"not a terminal: at once", false, 1000, 0, true},
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.what; }

class refusal_in_sight : public login_dialogue, public testing::WithParamInterface<refusal_case> {};

TEST_P(refusal_in_sight, until_a_key_or_a_few_seconds)
{
    const refusal_case& c = GetParam();
    script_terminal(c.terminal);
    script_type("typed ahead\r");  // no key of the refusal's
    if (c.key_at >= 0)
        script_type_at(c.key_at, "\x1b[A");

    EXPECT_EQ(run_login(false), LOGIN_NO_LIST);  // no list

    EXPECT_NE(script_errors().find("nobody could log in"), std::string::npos) << script_errors();
    EXPECT_EQ(script_clock_ms(), c.ends_at);
    bool left = true;
    try {
        while (wait_key() != EXTENDED_KEY + SCAN_UP) {
        }
    } catch (const script_exhausted&) {
        left = false;
    }
    EXPECT_EQ(left, c.key_left);
}

INSTANTIATE_TEST_SUITE_P(cases, refusal_in_sight, testing::ValuesIn(refusal_cases), case_name());

TEST_F(login_dialogue, list_stays_read_only_and_hidden_while_nobody_is_admitted)
{
    write_accounts({ann});
    ::chmod(drive.list_path.c_str(), 0600);
    set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);  // as a run leaves it
    ASSERT_EQ(drive.list_mode(), 0400u);
    type_attempts({{"ann", "wrong"}});

    EXPECT_FALSE(run()) << "nobody admitted";

    EXPECT_EQ(drive.list_mode(), 0400u) << "no write bits given back at start-up";
    EXPECT_EQ(drive.dos_attribute(), "0x3") << "hidden kept";
    EXPECT_EQ(drive.read_list(), list_line(ann));
}

TEST_F(login_dialogue, a_change_made_between_the_check_and_the_save_is_kept)
{
    // Another program (master, say) changes the list after this login's
    // check, before its save: the save reads the list again under the lock.
    write_accounts({ann, bob});
    const user_record bob_changed = make_record("bob", "newpass", "Thu Jan 01 00:00:00 2026");
    before_next_call("flock user.lis.lock", [&] { write_accounts({ann, bob_changed}); });
    type_attempts({{"ann", "annpass"}});

    ASSERT_TRUE(run());
    forget_call_hooks();

    user_record updated = ann;
    std::strcpy(updated.last_login, "Fri Jan 02 03:04:05 2026");
    EXPECT_EQ(drive.read_list(), list_line(updated) + list_line(bob_changed));
}

TEST_F(login_dialogue, a_clock_past_the_year_9999_keeps_the_record_layout)
{
    write_accounts({ann, bob});
    script_reset(253402300800);  // 10000-01-01 00:00:00
    type_attempts({{"ann", "annpass"}});

    ASSERT_TRUE(run());

    EXPECT_NE(script_output().find("Currently: Fri Dec 31 23:59:59 9999\n\n"), std::string::npos) << script_output();
    user_record updated = ann;
    std::strcpy(updated.last_login, "Fri Dec 31 23:59:59 9999");
    EXPECT_EQ(drive.read_list(), list_line(updated) + list_line(bob));
    user_table loaded = load_user_list();
    ASSERT_EQ(loaded.count, 2);
    EXPECT_STREQ(loaded.records[1].name, "bob") << "the next record is whole";
}

TEST_F(login_dialogue, name_is_compared_whole)
{
    user_record nine = make_record("abcdefghi", "pw", "");
    write_accounts({nine});
    type_attempts({{"abcdefgh", "pw"}, {"abcdefghiX", "pw"}});

    ASSERT_TRUE(run());
    EXPECT_NE(script_output().find("Login incorrect\n" + PROMPT + "abcdefghi\n"), std::string::npos);
}

}  // namespace
