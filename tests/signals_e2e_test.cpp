// Break keys and signals at every prompt of both programs: the keys and
// SIGINT, SIGQUIT, SIGTSTP change nothing; SIGTERM and SIGHUP end the program
// with the terminal's modes restored and the user list untouched.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty_session.h"
#include "test_drive.h"

namespace {

struct step {
    std::string typed;
    std::string shown;  // what must show before the next step
};

struct prompt_case {
    const char* what;
    const char* program;
    std::vector<step> steps;
};

const prompt_case prompt_cases[] = {
    {"login name", "login", {{"", "login: "}}},
    {"login password", "login", {{"", "login: "}, {"ann\r", "Password: "}}},
    {"master login", "master", {{"", "login: "}}},
    {"master password", "master", {{"", "login: "}, {"ann\r", "Password: "}}},
    {"master modify", "master", {{"", "login: "}, {"ann\r", "Password: "}, {"annpass\r", "Modify: "}}},
    {"master new password", "master",
     {{"", "login: "}, {"ann\r", "Password: "}, {"annpass\r", "Modify: "}, {"bob\r", "Password: "}}},
    {"master verify", "master",
     {{"", "login: "}, {"ann\r", "Password: "}, {"annpass\r", "Modify: "}, {"bob\r", "Password: "},
      {"new\r", "Verify  : "}}},
};

class at_every_prompt : public testing::TestWithParam<prompt_case> {
protected:
    test_drive drive;
    std::string list = list_line(make_record("ann", "annpass", "old")) + list_line(make_record("bob", "bobpass", ""));

    void SetUp() override { drive.write_list(list); }

    pty_session start() { return pty_session(program_path(GetParam().program), {}, {"KORVANE_DRIVE_C=" + drive.folder}); }

    // Walks the program to the prompt of the case.
    static void walk_to_prompt(pty_session& session)
    {
        for (const step& s : GetParam().steps) {
            std::size_t from = session.screen.size();
            session.type(s.typed);
            ASSERT_TRUE(session.wait_for(s.shown, from)) << session.screen;
        }
    }
};

TEST_P(at_every_prompt, break_keys_and_stop_signals_change_nothing)
{
    pty_session session = start();
    walk_to_prompt(session);
    std::size_t shown = session.screen.size();
    session.type("\x03\x1c\x1a\x13");
    for (int signal_number : {SIGINT, SIGQUIT, SIGTSTP})
        session.send_signal(signal_number);
    session.read_for(300);
    ASSERT_TRUE(session.running()) << "ended at " << GetParam().what;
    // Flow control is off: output still flows after Ctrl-S.
    session.type("\x7f\x7f\x7f\x7fz");
    const std::string& prompt = GetParam().steps.back().shown;
    if (prompt == "login: " || prompt == "Modify: ") {
        EXPECT_TRUE(session.wait_for("z", shown)) << "no echo after Ctrl-S";
    }
    EXPECT_EQ(drive.read_list(), list);
}

TEST_P(at_every_prompt, terminate_and_hang_up_restore_the_terminal)
{
    for (int signal_number : {SIGTERM, SIGHUP}) {
        drive.write_list(list);
        pty_session session = start();
        walk_to_prompt(session);
        ASSERT_FALSE(same_modes(session.initial, session.modes())) << "the program runs in a raw mode";
        session.send_signal(signal_number);
        ASSERT_TRUE(session.wait_exit());
        EXPECT_TRUE(WIFSIGNALED(session.exit_status) && WTERMSIG(session.exit_status) == signal_number);
        EXPECT_TRUE(same_modes(session.initial, session.modes())) << "signal " << signal_number;
        EXPECT_EQ(drive.read_list(), list);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, at_every_prompt, testing::ValuesIn(prompt_cases), case_name());

}  // namespace
