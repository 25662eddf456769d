// What login and master do before they take the terminal: --help and
// --version answer and end, a list nobody could log in with (missing, or no
// record a password admits) is refused. In
// each case the program ends at once, with the terminal as it found it.
// login locks first and reads the list behind the lock: its refusal comes
// below its banner and prompt.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "pty_session.h"
#include "test_drive.h"

namespace {

struct start_case {
    const char* what;
    const char* program;    // as built
    const char* run_as;     // the name it is run by (a link to it)
    std::vector<std::string> arguments;
    bool good_list;         // else no list at all
    int status;
    std::string shown;      // the start of what it writes
    bool installed = false; // run a copy named korvane-<program>, as installed
};

void PrintTo(const start_case& c, std::ostream* out) { *out << c.what; }

// What login shows before it reads the list: its banner, and its prompt on
// a line that a refusal ends (with an argument the saver would come first,
// the banner right before it: nothing is shown before the list is read).
std::string lock_shown(const std::string& program, const std::vector<std::string>& arguments)
{
    return program == "login" && arguments.empty() ? "\r\nKorvane Login V1.0\r\n\r\nlogin: \r\n" : "";
}

// At a terminal login's refusal stays until a key: once it shows and login
// reads keys one by one (no echo), a key ends it.
void end_a_held_refusal(pty_session& session)
{
    ASSERT_TRUE(session.wait_for("nobody could log in")) << session.screen;
    ASSERT_TRUE(wait_until([&] { return (session.modes().c_lflag & ECHO) == 0; }, 5000)) << "no key awaited";
    EXPECT_TRUE(session.running()) << "the refusal went at once";
    session.type("x");
}

const start_case start_cases[] = {
    {"login --help", "login", "korvane-login", {"--help"}, true, 0, "Usage: korvane-login [ANYTHING...]\r\n"},
    {"master --help", "master", "korvane-master", {"--help"}, true, 0, "Usage: korvane-master\r\n"},
    {"login --version", "login", "korvane-login", {"--version"}, true, 0, "korvane-login (Korvane) 1.0\r\nconfinement: "},
    {"master --version", "master", "korvane-master", {"--version"}, true, 0, "korvane-master (Korvane) 1.0\r\nconfinement: "},
    {"login --help without a list", "login", "login", {"--help"}, false, 0, "Usage: login [ANYTHING...]\r\n"},
    {"login with no list", "login", "korvane-login", {}, false, 3, "korvane-login: user list "},
    {"login with an argument and no list", "login", "login", {"x"}, false, 3, "login: user list "},
    {"master with no list", "master", "korvane-master", {}, false, 3, "korvane-master: user list "},
    {"master --help with more is an ignored argument", "master", "master", {"--help", "x"}, false, 3,
     "master: user list "},
    // Run by a name that is none of its own (GNU screen runs its lock program
    // as SCREEN-LOCK), a program goes by the name of its file.
    {"login run as SCREEN-LOCK", "login", "SCREEN-LOCK", {}, false, 3, "login: user list "},
    {"korvane-login run as SCREEN-LOCK", "login", "SCREEN-LOCK", {}, false, 3, "korvane-login: user list ", true},
    {"master run as another name", "master", "lock", {}, false, 3, "master: user list "},
    {"korvane-master --help run as another name", "master", "admin", {"--help"}, true, 0,
     "Usage: korvane-master\r\n", true},
};

class before_the_terminal : public testing::TestWithParam<start_case> {
protected:
    test_drive drive;
};

TEST_P(before_the_terminal, the_program_answers_and_ends_leaving_it_as_it_was)
{
    const start_case& c = GetParam();
    if (c.good_list)
        drive.write_list(list_line(make_record("ann", "annpass", "")));
    std::string program = program_path(c.program);
    if (c.installed) {
        program = drive.folder + "/korvane-" + c.program;
        std::filesystem::copy_file(program_path(c.program), program);
    }
    const std::string link = drive.folder + "/" + c.run_as;
    ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);

    pty_session session(link, c.arguments, {"KORVANE_DRIVE_C=" + drive.folder});
    if (c.status != 0 && std::string(c.program) == "login") {
        ASSERT_NO_FATAL_FAILURE(end_a_held_refusal(session));
    }
    ASSERT_TRUE(session.wait_exit(10000)) << "still running: " << session.screen;
    session.read_for(50);

    ASSERT_TRUE(WIFEXITED(session.exit_status));
    EXPECT_EQ(WEXITSTATUS(session.exit_status), c.status);
    const std::string before = c.status != 0 ? lock_shown(c.program, c.arguments) : "";
    EXPECT_EQ(session.screen.rfind(before + c.shown, 0), 0u) << session.screen;
    EXPECT_EQ(session.screen.find('\x1b'), std::string::npos) << "no control sequences: " << session.screen;
    EXPECT_TRUE(same_modes(session.initial, session.modes()));
    if (c.status != 0) {
        // The way to make a list, named as the program goes by.
        const char* userlist = c.shown.rfind("korvane-", 0) == 0 ? "korvane-userlist" : "userlist";
        EXPECT_EQ(session.screen, before + c.shown + drive.list_path + ": missing; nobody could log in; create it with '" +
                                      userlist + " init'\r\n");
        EXPECT_FALSE(drive.list_exists()) << "nothing created";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, before_the_terminal, testing::ValuesIn(start_cases), case_name());

// A list whose records no password admits (blank records here) is refused
// as a missing list is: one line, at a terminal held until a key for login,
// status 3, the list and the terminal as they were.
TEST(a_list_nobody_can_log_in_with, is_refused_as_a_missing_list_is)
{
    for (const char* program : {"login", "master"}) {
        SCOPED_TRACE(program);
        test_drive drive;
        const std::string list = "\r\n;;\r\nann;x;y\r\n";
        drive.write_list(list);
        const std::string before_attributes = drive.dos_attribute();
        pty_session session(program_path(program), {}, {"KORVANE_DRIVE_C=" + drive.folder});
        if (std::string(program) == "login") {
            ASSERT_NO_FATAL_FAILURE(end_a_held_refusal(session));
        }
        ASSERT_TRUE(session.wait_exit(10000)) << "still running: " << session.screen;
        session.read_for(50);
        ASSERT_TRUE(WIFEXITED(session.exit_status));
        EXPECT_EQ(WEXITSTATUS(session.exit_status), 3);
        const std::string why = std::string(program) == "login"
                                    ? "no record with a usable password"
                                    : "its first record (the administrator) has no usable password";
        EXPECT_EQ(session.screen, lock_shown(program, {}) +
                  std::string(program) + ": user list " + drive.list_path + ": " + why + "; nobody could log in\r\n");
        EXPECT_TRUE(same_modes(session.initial, session.modes()));
        EXPECT_EQ(drive.read_list(), list);
        EXPECT_EQ(drive.dos_attribute(), before_attributes);
    }
}

}  // namespace
