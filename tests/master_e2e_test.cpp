// The real master program in a pseudo-terminal, driven as an administrator
// would; an account it makes then logs in to the real login program.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "master/master.h"
#include "lock_steps.h"
#include "pty_session.h"
#include "test_drive.h"

namespace {

// Fixture whose drive is built from root and ann; members initialize in declaration order, so
// drive must stay declared after the two records it reads.
class master_program : public testing::Test {
protected:
    // This last-login text is what the welcome line at the Modify prompt repeats back.
    user_record root = make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026");
    user_record ann = make_record("ann", "annpass", "");
    test_drive drive{{root, ann}};

    // Waits first, so the exit code is read only once the program has ended; a failure shows the
    // screen if it is still running, or the raw wait status if the code differs.
    static testing::AssertionResult exited_with(pty_session& session, int status)
    {
        if (!session.wait_exit())
            return testing::AssertionFailure() << "still running:\n" << session.screen;
        if (session.exit_code() != status)
            return testing::AssertionFailure() << "wait status " << session.exit_status;
        return testing::AssertionSuccess();
    }
};

TEST_F(master_program, added_account_logs_in_to_login)
{
    pty_session master = start_program("master", drive.folder);
    ASSERT_TRUE(master.wait_for("\r\nKorvane Master Program V1.0\r\n\r\nlogin: ")) << master.screen;
    ASSERT_TRUE(master.log_in("root", "rootpw")) << master.screen;
    ASSERT_TRUE(master.wait_for_reply("Modify: ")) << master.screen;
    const std::string welcome = "Welcome, last login Mon Jan 02 03:04:05 2026\r\nCurrently: ";
    // The 24 characters after the welcome are the current time, as wide as "Mon Jan 02 03:04:05
    // 2026"; the same text is expected as zed's last login in the list and at the login program.
    std::size_t at = master.screen.find(welcome);
    ASSERT_NE(at, std::string::npos) << master.screen;
    const std::string started = master.screen.substr(at + welcome.size(), 24);
    // Nothing may follow the time but four CR LF pairs and the prompt.
    EXPECT_EQ(master.screen.substr(at + welcome.size() + 24), "\r\n\r\n\r\n\r\nModify: ");

    ASSERT_TRUE(master.answer("Modify: ", "zed\r")) << master.screen;
    ASSERT_TRUE(master.answer("Password: ", "zedpass\r")) << master.screen;
    // "Adding user" appears because zed is not yet in the list.
    ASSERT_TRUE(master.answer("Adding user\r\nVerify  : ", "zedpass\r")) << master.screen;
    ASSERT_TRUE(master.wait_for_reply("\r\nPassword Updated\r\n")) << master.screen;
    ASSERT_TRUE(exited_with(master, MASTER_DONE));
    // Neither entry of the new password may appear on the screen.
    EXPECT_EQ(master.screen.find("zedpass"), std::string::npos) << "password echoed";

    // The new record goes after the existing ones, every line ending in CR LF.
    EXPECT_EQ(drive.read_list(),
              list_line(root) + list_line(ann) + "zed;" + stored_form("zed", "zedpass") + ";" + started + "\r\n");
    EXPECT_EQ(drive.dos_attribute(), "0x3");
    EXPECT_EQ(drive.list_mode(), 0400u);

    // The login program reads the same folder, so it sees the list master just saved.
    pty_session login = start_program("login", drive.folder);
    ASSERT_TRUE(login.wait_for("login: ")) << login.screen;
    ASSERT_TRUE(login.log_in("zed", "zedpass")) << login.screen;
    ASSERT_TRUE(login.wait_for_reply("Welcome to Korvane\r\nlast login " + started + "\r\n")) << login.screen;
    EXPECT_TRUE(login.wait_exit());
}

// Three wrong attempts use up the count; the fourth, though right, is refused as well.
TEST_F(master_program, fourth_attempt_is_refused_even_when_right)
{
    pty_session master = start_program("master", drive.folder);
    ASSERT_TRUE(master.wait_for("login: "));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(master.log_in("root", "wrong")) << master.screen;
        ASSERT_TRUE(master.wait_for_reply("Login incorrect\r\nlogin: ")) << master.screen;
    }
    ASSERT_TRUE(master.log_in("root", "rootpw")) << master.screen;
    ASSERT_TRUE(master.wait_for_reply("Login incorrect\r\nlogin: ")) << master.screen;
    // The lockout does not end master: it keeps prompting, so the test ends it with SIGTERM and
    // checks that the list is untouched.
    EXPECT_TRUE(master.running());

    master.send_signal(SIGTERM);
    ASSERT_TRUE(master.wait_exit());
    EXPECT_EQ(drive.read_list(), list_lines({root, ann}));
}

// A list restored from a backup, writable and visible: an empty name ends
// the run without a save, and the list is sealed where it lies.
TEST_F(master_program, empty_name_seals_the_list_without_rewriting_it)
{
    drive.write_list(list_line(root) + "ann;x;y\n");  // a save would write CR LF
    ::chmod(drive.list_path.c_str(), 0644);
    pty_session master = start_program("master", drive.folder);
    ASSERT_TRUE(master.wait_for("login: "));
    ASSERT_TRUE(master.log_in("root", "rootpw")) << master.screen;
    ASSERT_TRUE(master.answer("Modify: ", "\r")) << master.screen;

    ASSERT_TRUE(exited_with(master, MASTER_DONE));
    EXPECT_EQ(drive.read_list(), list_line(root) + "ann;x;y\n") << "rewritten";
    // 0644 loses its write bits, leaving the read bits: 0444.
    EXPECT_EQ(drive.list_mode(), 0444u);
    EXPECT_EQ(drive.dos_attribute(), "0x3");
}

// Each hidden entry ends with its Enter, typed at a person's speed, also
// after 8 characters: the Enter is no answer to the next prompt. A longer
// entry is refused as such.
struct entry_case {
    const char* what;
    std::string first, second;  // the new password's entries; no second when empty
    // The text expected on the screen after the last entry.
    std::string verdict;
    // The exit status expected with that verdict.
    int status;
    const char* saved;  // the stored password of ann afterwards; nullptr: the list unchanged
};

// The second case types no Verify entry because a nine-character first entry is refused before
// Verify is asked.
const entry_case entry_cases[] = {
    {"eight characters and Enter each", "newpass8\r", "newpass8\r", "\r\nPassword Updated\r\n", MASTER_DONE, "newpass8"},
    {"nine characters", "newpass89\r", "", "\r\nPassword refused: a password has at most 8 bytes (a character outside ASCII takes 2 to 4)\r\n",
     MASTER_UNCHANGED, nullptr},
    {"nine characters at the second entry", "newpass8\r", "newpass89\r",
     "\r\nPassword refused: a password has at most 8 bytes (a character outside ASCII takes 2 to 4)\r\n", MASTER_UNCHANGED, nullptr},
};

TEST_F(master_program, each_entry_ends_with_its_enter_and_holds_at_most_8_characters)
{
    // An eight-character login password makes the administrator's own Enter follow its eighth
    // character too.
    const user_record root8 = make_record("root", "rootpas8", "Mon Jan 02 03:04:05 2026");
    for (const entry_case& c : entry_cases) {
        SCOPED_TRACE(c.what);
        // The list is rewritten for each case, since a saved case changes ann's record.
        drive.write_list(list_lines({root8, ann}));
        const std::string before = drive.read_list();
        pty_session master = start_program("master", drive.folder);
        ASSERT_TRUE(master.answer("login: ", "root\r")) << master.screen;
        ASSERT_TRUE(master.wait_for_reply("Password: ")) << master.screen;
        type_as_a_person(master, "rootpas8\r");
        ASSERT_TRUE(master.answer("Modify: ", "ann\r")) << master.screen;
        ASSERT_TRUE(master.wait_for_reply("Password: ")) << master.screen;
        type_as_a_person(master, c.first);
        // An empty second entry means no Verify prompt is awaited.
        if (!c.second.empty()) {
            ASSERT_TRUE(master.wait_for_reply("Verify  : ")) << master.screen;
            type_as_a_person(master, c.second);
        }
        ASSERT_TRUE(master.wait_for_reply(c.verdict)) << master.screen;
        ASSERT_TRUE(exited_with(master, c.status));
        // A refused case must leave every byte as it was; a saved one is found by ann's stored
        // form after the previous line's CR LF, with the time field left unchecked.
        if (c.saved == nullptr)
            EXPECT_EQ(drive.read_list(), before);
        else
            EXPECT_NE(drive.read_list().find("\r\nann;" + stored_form("ann", c.saved) + ";"), std::string::npos)
                << drive.read_list();
    }
}

}  // namespace
