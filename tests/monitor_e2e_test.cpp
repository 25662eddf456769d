// login's monitor and its dialogue (login/monitor.h), as a person at the
// terminal and an attacker who has taken the dialogue see them: whatever
// ends the dialogue (a kill, a crash, an exit of its own with status 0, at
// the prompt or in the saver) leaves the terminal locked, the prompt comes
// back, the count of attempts goes on, and only the right password admits.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "injected_calls.h"
#include "pty_session.h"
#include "test_drive.h"

namespace {

constexpr const char* ENTER_ALTERNATE = "\x1b[?1049h";
constexpr int LOCKOUT = 30;  // the first attempt never accepted (login/config.h)

// How a case ends its dialogue.
enum class ending { killed, crashed, exit_zero };

struct end_case {
    const char* name;
    ending how;
    bool in_saver;  // started with an argument: the saver runs
};

std::ostream& operator<<(std::ostream& out, const end_case& c) { return out << c.name; }

class dialogue_ended : public testing::TestWithParam<end_case> {
protected:
    test_drive drive;
    void SetUp() override { drive.write_list(list_line(make_record("ann", "annpass", "old"))); }
};

TEST_P(dialogue_ended, leaves_the_lock_and_the_right_password_admits)
{
    const end_case& c = GetParam();
    pty_session session = c.in_saver ? start_program("login", drive.folder, {"x"}, {"KORVANE_ADAPTER=vga"})
                                     : start_program("login", drive.folder);
    ASSERT_TRUE(session.wait_for(c.in_saver ? ENTER_ALTERNATE : "login: ")) << session.screen;
    const pid_t dialogue = dialogue_of(session.pid);
    ASSERT_GT(dialogue, 0) << "no dialogue apart from the monitor";
    const std::size_t from = session.screen.size();
    if (c.how == ending::exit_zero) {
#if !defined(__x86_64__)
        GTEST_SKIP() << "the exit is injected on x86-64 only";
#endif
        ASSERT_TRUE(inject_exit_zero(dialogue));
    } else {
        ASSERT_EQ(kill(dialogue, c.how == ending::killed ? SIGKILL : SIGSEGV), 0);
    }
    ASSERT_TRUE(session.wait_for("login: ", from)) << "the prompt did not come back: " << session.screen.substr(from);
    EXPECT_TRUE(session.running()) << "the lock ended with its dialogue, status " << session.exit_status;
    EXPECT_FALSE(same_modes(session.initial, session.modes())) << "the terminal is back in its ordinary modes";
    EXPECT_NE(dialogue_of(session.pid), dialogue);

    session.answered = from;
    ASSERT_TRUE(session.log_in("ann", "annpass")) << session.screen.substr(from);
    ASSERT_TRUE(session.wait_for_reply("Welcome to Korvane")) << session.screen.substr(from);
    ASSERT_TRUE(session.wait_exit(8000));
    EXPECT_EQ(session.exit_code(), 0);
    EXPECT_TRUE(same_modes(session.initial, session.modes())) << "terminal modes not restored";
    EXPECT_NE(drive.read_list().find("ann"), std::string::npos);
}

const end_case end_cases[] = {
    {"killed_at_the_prompt", ending::killed, false},
    {"crashed_at_the_prompt", ending::crashed, false},
    {"exit_0_at_the_prompt", ending::exit_zero, false},
    {"killed_in_the_saver", ending::killed, true},
    {"crashed_in_the_saver", ending::crashed, true},
    {"exit_0_in_the_saver", ending::exit_zero, true},
};

INSTANTIATE_TEST_SUITE_P(cases, dialogue_ended, testing::ValuesIn(end_cases),
                         [](const testing::TestParamInfo<end_case>& param) { return std::string(param.param.name); });

// The count of attempts lives in the monitor: dialogues killed between wrong
// attempts count as attempts, and the right password is refused from the
// lockout's attempt on, admitted the one before.
struct count_case {
    int counted_before;  // attempts counted before the right password
    bool admitted;
};

class attempts_across_dialogues : public testing::TestWithParam<count_case> {
protected:
    test_drive drive;
    void SetUp() override { drive.write_list(list_line(make_record("ann", "annpass", "old"))); }
};

TEST_P(attempts_across_dialogues, reach_the_lockout_together)
{
    const count_case& c = GetParam();
    pty_session session = start_program("login", drive.folder);
    constexpr int KILLS = 3;
    int counted = 0;
    for (int kill_number = 0; kill_number < KILLS; ++kill_number) {
        ASSERT_TRUE(session.wait_for("login: ", session.answered)) << session.screen;
        const pid_t dialogue = dialogue_of(session.pid);
        ASSERT_GT(dialogue, 0);
        session.answered = session.screen.size();
        ASSERT_EQ(kill(dialogue, SIGKILL), 0);
        ++counted;
    }
    while (counted < c.counted_before) {
        ASSERT_TRUE(session.log_in("ann", "wrong" + std::to_string(counted))) << session.screen.substr(session.answered);
        ASSERT_TRUE(session.wait_for_reply("Login incorrect")) << "attempt " << counted + 1;
        ++counted;
    }
    ASSERT_TRUE(session.log_in("ann", "annpass"));
    if (c.admitted) {
        EXPECT_TRUE(session.wait_for_reply("Welcome to Korvane")) << session.screen.substr(session.answered);
        EXPECT_TRUE(session.wait_exit(8000));
        EXPECT_EQ(session.exit_code(), 0);
    } else {
        EXPECT_TRUE(session.wait_for_reply("Login incorrect")) << session.screen.substr(session.answered);
        EXPECT_TRUE(session.running());
    }
}

INSTANTIATE_TEST_SUITE_P(cases, attempts_across_dialogues,
                         testing::Values(count_case{LOCKOUT - 2, true}, count_case{LOCKOUT - 1, false}),
                         [](const testing::TestParamInfo<count_case>& param) {
                             return std::string(param.param.admitted ? "admitted_at_attempt_" : "refused_at_attempt_") +
                                    std::to_string(param.param.counted_before + 1);
                         });

}  // namespace
