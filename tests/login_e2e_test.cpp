// The real login program in a pseudo-terminal, driven as a person would.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lock_steps.h"
#include "pty_session.h"
#include "test_drive.h"
#include "test_helpers.h"

namespace {

// Each test gets a fresh test_drive whose list holds ann and eve, and starts login against
// drive.folder through KORVANE_DRIVE_C or start_program.
class login_program : public testing::Test {
protected:
    // ann's stored last-login time is what the welcome screen must show as "last login" after her
    // admission.
    user_record ann = make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026");
    // eve's password is exactly eight characters, the case the Enter-after-eight test depends on.
    user_record eve = make_record("eve", "12345678", "");
    test_drive drive{{ann, eve}};
};

TEST_F(login_program, wrong_then_right_login_rewrites_the_list)
{
    pty_session login = start_program("login", drive.folder);
    // The modes are taken before login changed anything, so the final comparison shows whether
    // login put them back on its way out.
    const struct termios before = login.initial;  // read before the program started
    ASSERT_TRUE(login.wait_for("Korvane Login V1.0\r\n\r\nlogin: ")) << login.screen;

    ASSERT_TRUE(login.log_in("ann", "wrong")) << login.screen;
    ASSERT_TRUE(login.wait_for("Login incorrect\r\nlogin: ")) << login.screen;
    ASSERT_TRUE(login.log_in("ann", "annpass")) << login.screen;

    ASSERT_TRUE(login.wait_for("Welcome to Korvane\r\nlast login Mon Jan 02 03:04:05 2026\r\nCurrently: "))
        << login.screen;
    ASSERT_TRUE(login.wait_exit());
    EXPECT_EQ(login.screen.find("annpass"), std::string::npos) << "password echoed";

    std::string file = drive.read_list();
    // The first 4 + 8 + 1 = 13 characters, "ann;", the stored password field and its separator,
    // must come through the rewrite unchanged.
    EXPECT_EQ(file.substr(0, 4 + 8 + 1), "ann;" + std::string(ann.password) + ";");
    // The new date takes 24 characters (as in "Mon Jan 02 03:04:05 2026") and the line end 2, so
    // ann's line is 13 + 24 + 2 = 39 characters and eve's line follows it untouched.
    EXPECT_EQ(file.size(), 4 + 8 + 1 + 24 + 2 + list_line(eve).size());
    EXPECT_EQ(file.substr(file.size() - list_line(eve).size()), list_line(eve));
    // 0x3 is read-only plus hidden, the attributes a run leaves on the list.
    EXPECT_EQ(drive.dos_attribute(), "0x3");
    EXPECT_EQ(drive.list_mode(), 0400u);
    EXPECT_TRUE(same_modes(before, login.modes())) << "terminal modes not restored";
}

TEST_F(login_program, break_and_flow_control_keys_are_ordinary_keys)
{
    pty_session login = start_program("login", drive.folder);
    ASSERT_TRUE(login.wait_for("login: "));

    // Ctrl-C, Ctrl-\, Ctrl-Z and Ctrl-S at the name prompt, then erased.
    login.type("\x03\x1c\x1a\x13");
    // Login is given 300 ms to act on the keys before the test checks that it still runs.
    login.read_for(300);
    ASSERT_TRUE(login.running()) << "a break key ended login";
    // Four DELs erase the four control keys, so the name typed next is "ann" alone.
    login.type("\x7f\x7f\x7f\x7f");
    // Typed as the password, the same keys are just a wrong password.
    ASSERT_TRUE(login.log_in("ann", "\x03\x1c\x1a\x13")) << login.screen;
    ASSERT_TRUE(login.wait_for("Login incorrect\r\nlogin: ")) << login.screen;
    ASSERT_TRUE(login.running());

    ASSERT_TRUE(login.log_in("ann", "annpass")) << login.screen;
    ASSERT_TRUE(login.wait_for("Welcome to Korvane")) << login.screen;
    EXPECT_TRUE(login.wait_exit());
}

TEST_F(login_program, enter_after_an_eight_character_password_goes_with_it)
{
    pty_session login = start_program("login", drive.folder);
    ASSERT_TRUE(login.wait_for("login: "));
    // ann's password is not "12345678", so this is refused; its Enter comes right after the eighth
    // character.
    ASSERT_TRUE(login.log_in("ann", "12345678")) << login.screen;
    // The next name prompt waits for a name: the Enter was the password's.
    ASSERT_TRUE(login.wait_for_reply("Login incorrect\r\nlogin: ")) << login.screen;
    ASSERT_TRUE(login.log_in("eve", "12345678")) << login.screen;
    ASSERT_TRUE(login.wait_for("Welcome to Korvane")) << login.screen;
    EXPECT_TRUE(login.wait_exit());
    // An empty name read from that Enter would show as a name prompt followed at once by
    // "Password: ".
    EXPECT_EQ(login.screen.find("login: \r\nPassword: "), std::string::npos) << "an empty name was read";
}

// What runs after login on its terminal (here cat, after a marker) gets
// nothing of a password typed on past its eighth character, nor of a
// command typed right after it, at a person's speed.
TEST(login_then_a_program, gets_nothing_typed_at_the_login)
{
    // Eve's eight-character and amy's seven-character passwords give each case a password that
    // fills the field or stops one short of it.
    test_drive drive({make_record("eve", "abcdefgh", ""), make_record("amy", "abcdefg", "")});
    for (const password_tail_case& c : password_tail_cases) {
        SCOPED_TRACE(c.what);
        // The shell runs login, then prints AFTER and hands the terminal to cat, so any key login
        // left unread would come back in cat's echo after AFTER.
        pty_session terminal("/bin/sh", {"-c", "'" + program_path("login") + "'; echo AFTER; exec cat"},
                             {"KORVANE_DRIVE_C=" + drive.folder});
        ASSERT_TRUE(terminal.answer("login: ", std::string(c.name) + "\r")) << terminal.screen;
        ASSERT_TRUE(terminal.wait_for_reply("Password: ")) << terminal.screen;
        type_as_a_person(terminal, c.typed);
        ASSERT_TRUE(terminal.wait_for("Welcome to Korvane")) << terminal.screen;
        ASSERT_TRUE(terminal.wait_for("AFTER\r\n")) << terminal.screen;
        // The screen length here marks where the wait below starts looking, so earlier text cannot
        // satisfy it.
        std::size_t after = terminal.screen.size();
        terminal.type("DONE\r");  // echoed by the terminal, then cat's copy
        ASSERT_TRUE(terminal.wait_for("DONE\r\nDONE\r\n", after)) << terminal.screen.substr(after);
        EXPECT_EQ(terminal.screen.find("LEAK"), std::string::npos) << terminal.screen;
        const std::string end = "AFTER\r\nDONE\r\nDONE\r\n";  // nothing else after the login
        EXPECT_EQ(terminal.screen.substr(terminal.screen.size() - end.size()), end) << terminal.screen;
    }
}

TEST_F(login_program, terminate_and_hang_up_restore_the_terminal)
{
    for (int signal_number : {SIGTERM, SIGHUP}) {
        pty_session login = start_program("login", drive.folder);
        const struct termios before = login.initial;  // read before the program started
        ASSERT_TRUE(login.wait_for("login: "));
        // Keys at the name prompt make sure login has set its raw mode before the signal arrives.
        login.type("an");
        login.read_for(100);
        EXPECT_FALSE(same_modes(before, login.modes())) << "login runs in a raw mode";

        login.send_signal(signal_number);
        ASSERT_TRUE(login.wait_exit());
        // Login must die of the signal itself, yet leave the terminal modes and the list as they
        // were.
        EXPECT_TRUE(WIFSIGNALED(login.exit_status));
        EXPECT_TRUE(same_modes(before, login.modes())) << "signal " << signal_number;
        EXPECT_EQ(drive.read_list(), list_lines({ann, eve}));
    }
}

TEST_F(login_program, interrupt_signals_from_outside_change_nothing)
{
    pty_session login = start_program("login", drive.folder);
    ASSERT_TRUE(login.wait_for("login: "));
    // These are the signals the break keys would send, here delivered from outside the terminal.
    for (int signal_number : {SIGINT, SIGQUIT, SIGTSTP})
        login.send_signal(signal_number);
    login.read_for(300);
    ASSERT_TRUE(login.running());
    ASSERT_TRUE(login.log_in("ann", "annpass")) << login.screen;
    EXPECT_TRUE(login.wait_for("Welcome to Korvane")) << login.screen;
}

}  // namespace

namespace {

TEST_F(login_program, piped_input_works_key_by_key_and_its_end_saves_nothing)
{
    std::vector<std::string> env = {"KORVANE_DRIVE_C=" + drive.folder};
    std::string before = drive.read_list();

    // Without a terminal the input ends after the wrong password, and that end must make login
    // exit with a failure status.
    piped_result refused = run_piped(program_path("login"), env, "ann\nwrong\n");
    EXPECT_TRUE(WIFEXITED(refused.status) && WEXITSTATUS(refused.status) != 0)
        << "the end of input must end login, status " << refused.status;
    // Piped output has bare newlines, with no terminal to add carriage returns.
    EXPECT_NE(refused.output.find("Login incorrect\nlogin: "), std::string::npos) << refused.output;
    EXPECT_EQ(drive.read_list(), before);

    piped_result admitted = run_piped(program_path("login"), env, "ann\nannpass\n");
    EXPECT_TRUE(WIFEXITED(admitted.status) && WEXITSTATUS(admitted.status) == 0) << admitted.output;
    EXPECT_NE(admitted.output.find("Welcome to Korvane"), std::string::npos) << admitted.output;
}

TEST_F(login_program, hang_up_ends_login_and_saves_nothing)
{
    pty_session login = start_program("login", drive.folder);
    ASSERT_TRUE(login.wait_for("login: "));
    ASSERT_TRUE(login.answer("login: ", "ann\r"));
    ASSERT_TRUE(login.wait_for_reply("Password: "));
    // The hang-up comes while login waits for the password, after the name has been taken.
    login.hang_up();
    EXPECT_TRUE(login.wait_exit());
    EXPECT_EQ(drive.read_list(), list_lines({ann, eve}));
}

// Root's lock is the out-of-memory killer's last choice: a lock killed for
// memory would unlock its terminal (tmux unlocks when the lock ends).
TEST_F(login_program, roots_lock_is_the_out_of_memory_killers_last_choice)
{
    // The child tries to set its own score to -1000, which only a process allowed to lower it can
    // do; its exit status tells the test whether this machine can show anything.
    pid_t probe = fork();
    if (probe == 0) {
        int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        _exit(fd >= 0 && ::write(fd, "-1000", 5) == 5 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    if (geteuid() != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "root cannot lower oom_score_adj here (no CAP_SYS_RESOURCE): nothing to see";

    pty_session login = start_program("login", drive.folder);
    ASSERT_TRUE(login.wait_for("login: ")) << login.screen;
    // Login's own value is read through /proc by its pid while it waits at the prompt.
    EXPECT_EQ(read_file("/proc/" + std::to_string(login.pid) + "/oom_score_adj"), "-1000\n");
}

}  // namespace
