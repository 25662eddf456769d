// master's monitor and its dialogue (master/monitor.h), as an administrator
// at the terminal and an attacker who has taken the dialogue see them: the
// dialogue opens no file, its exit with status 0 or its death (at the login,
// after the admission, at the new password) changes nothing and brings the
// prompt back, the right answers then work, and a change asked before the
// monitor admitted the administrator is refused and counted, as a death is.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "injected_calls.h"
#include "master/judge_channel.h"
#include "master/master.h"
#include "pty_session.h"
#include "test_drive.h"

namespace {

class master_dialogue : public testing::Test {
protected:
    user_record root = make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026");
    user_record ann = make_record("ann", "annpass", "");
    test_drive drive{{root, ann}};

    // Sets ann's password to `password` through `session`, from its login
    // prompt on, and sees the program end with it done.
    void change_ann(pty_session& session, const std::string& password)
    {
        ASSERT_TRUE(session.log_in("root", "rootpw")) << session.screen.substr(session.answered);
        ASSERT_TRUE(session.answer("Modify: ", "ann\r")) << session.screen.substr(session.answered);
        ASSERT_TRUE(session.answer("Password: ", password + "\r")) << session.screen.substr(session.answered);
        ASSERT_TRUE(session.answer("Verify  : ", password + "\r")) << session.screen.substr(session.answered);
        ASSERT_TRUE(session.wait_for_reply("\r\nPassword Updated\r\n")) << session.screen.substr(session.answered);
        ASSERT_TRUE(session.wait_exit());
        EXPECT_EQ(session.exit_code(), MASTER_DONE);
        EXPECT_NE(drive.read_list().find("ann;" + stored_form("ann", password.c_str()) + ";"), std::string::npos)
            << drive.read_list();
    }
};

// Where a case stops its dialogue, and how.
enum class stage { login_prompt, login_password, admitted, new_password, verify };
enum class ending { killed, crashed, exit_zero };

struct end_case {
    const char* name;
    stage where;
    ending how;
};

std::ostream& operator<<(std::ostream& out, const end_case& c) { return out << c.name; }

class master_dialogue_ended : public master_dialogue, public testing::WithParamInterface<end_case> {};

// Takes `session` from its start to the prompt of `where`.
testing::AssertionResult go_to(pty_session& session, stage where)
{
    const char* const prompts[] = {"login: ", "Password: ", "Modify: ", "Password: ", "Verify  : "};
    const char* const keys[] = {"root\r", "rootpw\r", "ann\r", "newpass\r"};
    if (!session.wait_for("login: "))
        return testing::AssertionFailure() << "no prompt: " << session.screen;
    for (int step = 0; step < static_cast<int>(where); ++step)
        if (!session.answer(prompts[step], keys[step]))
            return testing::AssertionFailure() << "no " << prompts[step] << ": " << session.screen;
    if (!session.wait_for_reply(prompts[static_cast<int>(where)]))
        return testing::AssertionFailure() << "no " << prompts[static_cast<int>(where)] << ": " << session.screen;
    return testing::AssertionSuccess();
}

TEST_P(master_dialogue_ended, changes_nothing_and_the_right_answers_then_work)
{
    const end_case& c = GetParam();
    if (c.how == ending::exit_zero && !injection_supported())
        GTEST_SKIP() << "the exit is injected on x86-64 only";
    const std::string before = drive.read_list();
    pty_session session = start_program("master", drive.folder);
    ASSERT_TRUE(go_to(session, c.where));
    const pid_t dialogue = dialogue_of(session.pid);
    ASSERT_GT(dialogue, 0) << "no dialogue apart from the monitor";
    const std::size_t from = session.screen.size();
    if (c.how == ending::exit_zero)
        ASSERT_TRUE(inject_exit_zero(dialogue));
    else
        ASSERT_EQ(kill(dialogue, c.how == ending::killed ? SIGKILL : SIGSEGV), 0);

    ASSERT_TRUE(session.wait_for("login: ", from)) << "the prompt did not come back: " << session.screen.substr(from);
    EXPECT_TRUE(session.running()) << "master ended with its dialogue, status " << session.exit_status;
    EXPECT_EQ(session.screen.find("Korvane Master Program", from), std::string::npos) << "the banner again";
    EXPECT_EQ(session.screen.find("Modify: ", from), std::string::npos) << "past the login without one";
    EXPECT_EQ(drive.read_list(), before);
    EXPECT_NE(dialogue_of(session.pid), dialogue);

    session.answered = from;
    change_ann(session, "newpass");
}

const end_case end_cases[] = {
    {"exit_0_at_the_login_prompt", stage::login_prompt, ending::exit_zero},
    {"killed_at_the_login_password", stage::login_password, ending::killed},
    {"killed_after_the_admission", stage::admitted, ending::killed},
    {"crashed_after_the_admission", stage::admitted, ending::crashed},
    {"exit_0_after_the_admission", stage::admitted, ending::exit_zero},
    {"killed_at_the_new_password", stage::new_password, ending::killed},
    {"exit_0_at_verify", stage::verify, ending::exit_zero},
};

INSTANTIATE_TEST_SUITE_P(cases, master_dialogue_ended, testing::ValuesIn(end_cases),
                         [](const testing::TestParamInfo<end_case>& param) { return std::string(param.param.name); });

// The dialogue holds no descriptor of the list's folder and opens no file,
// the list least of all, before the admission or after it.
TEST_F(master_dialogue, opens_no_file)
{
    if (!injection_supported())
        GTEST_SKIP() << "calls are injected on x86-64 only";
    pty_session session = start_program("master", drive.folder);
    for (const stage where : {stage::login_prompt, stage::admitted}) {
        ASSERT_TRUE(where == stage::login_prompt ? go_to(session, where) : session.log_in("root", "rootpw"));
        ASSERT_TRUE(session.wait_for_reply(where == stage::login_prompt ? "login: " : "Modify: "));
        const pid_t dialogue = dialogue_of(session.pid);
        ASSERT_GT(dialogue, 0);
        for (const std::string& path : {drive.list_path, drive.folder, std::string("/etc/passwd")}) {
            const long open_arguments[6] = {AT_FDCWD, DATA_ADDRESS, O_RDONLY | O_CLOEXEC, 0, 0, 0};
            const injected_result opened = inject_call(dialogue, SYS_openat, open_arguments, path.c_str(),
                                                       path.size() + 1);
            ASSERT_TRUE(opened.injected && !opened.ended);
            EXPECT_LT(opened.result, 0) << path << " opened by the dialogue";
        }
    }
    EXPECT_TRUE(session.running());
}

// A change asked over the dialogue's socket before the monitor admitted the
// administrator is refused and counts as an attempt, as a dialogue's death
// does: the list is as it was, the prompt back, and the count reaches the
// lockout (the fourth attempt, master/config.h) that much sooner. An
// admission goes with the dialogue that had it: the next one is not
// admitted.
enum class first_act { forged_change, killed, admitted_killed_then_forged_change };

struct out_of_order_case {
    const char* name;
    first_act act;
    int wrong_after;  // wrong attempts after it
    bool admitted;    // the right password next
};

std::ostream& operator<<(std::ostream& out, const out_of_order_case& c) { return out << c.name; }

class dialogue_out_of_order : public master_dialogue, public testing::WithParamInterface<out_of_order_case> {
protected:
    // Sends a forged change of root's password from `session`'s dialogue.
    void forge_change(pty_session& session)
    {
        const pid_t dialogue = dialogue_of(session.pid);
        ASSERT_GT(dialogue, 0);
        const int fd = seqpacket_socket_of(dialogue);
        ASSERT_GE(fd, 0) << "the dialogue has no socket to its monitor";
        master_question forged{};
        forged.kind = ASK_CHANGE;
        std::strcpy(forged.name, "root");
        std::strcpy(forged.first, "evil");
        std::strcpy(forged.second, "evil");
        const long send_arguments[6] = {fd, DATA_ADDRESS, static_cast<long>(sizeof forged), MSG_NOSIGNAL, 0, 0};
        const injected_result sent = inject_call(dialogue, SYS_sendto, send_arguments, &forged, sizeof forged);
        ASSERT_TRUE(sent.injected);
        if (!sent.ended) {  // the monitor may kill the dialogue before its send returns
            ASSERT_EQ(sent.result, static_cast<long>(sizeof forged));
        }
    }

    // Kills `session`'s dialogue.
    static void kill_dialogue(pty_session& session)
    {
        const pid_t dialogue = dialogue_of(session.pid);
        ASSERT_GT(dialogue, 0);
        ASSERT_EQ(kill(dialogue, SIGKILL), 0);
    }
};

TEST_P(dialogue_out_of_order, is_refused_and_counted)
{
    if (!injection_supported())
        GTEST_SKIP() << "calls are injected on x86-64 only";
    const out_of_order_case& c = GetParam();
    const std::string before = drive.read_list();
    pty_session session = start_program("master", drive.folder);
    ASSERT_TRUE(session.wait_for("login: ")) << session.screen;
    if (c.act == first_act::admitted_killed_then_forged_change) {
        ASSERT_TRUE(session.log_in("root", "rootpw"));
        ASSERT_TRUE(session.wait_for_reply("Modify: ")) << session.screen;
        const std::size_t killed_at = session.screen.size();
        ASSERT_NO_FATAL_FAILURE(kill_dialogue(session));
        ASSERT_TRUE(session.wait_for("login: ", killed_at)) << session.screen.substr(killed_at);
    }
    const std::size_t from = session.screen.size();
    if (c.act == first_act::killed)
        ASSERT_NO_FATAL_FAILURE(kill_dialogue(session));
    else
        ASSERT_NO_FATAL_FAILURE(forge_change(session));

    ASSERT_TRUE(session.wait_for("login: ", from)) << "no new dialogue: " << session.screen.substr(from);
    EXPECT_EQ(drive.read_list(), before) << "the forged change was taken";
    EXPECT_EQ(session.screen.find("Password Updated", from), std::string::npos);
    session.answered = from;
    for (int wrong = 0; wrong < c.wrong_after; ++wrong) {
        ASSERT_TRUE(session.log_in("root", "wrong")) << session.screen.substr(session.answered);
        ASSERT_TRUE(session.wait_for_reply("Login incorrect\r\nlogin: ")) << session.screen.substr(session.answered);
    }
    if (c.admitted) {
        change_ann(session, "annnew");
    } else {
        ASSERT_TRUE(session.log_in("root", "rootpw"));
        EXPECT_TRUE(session.wait_for_reply("Login incorrect\r\nlogin: ")) << session.screen.substr(session.answered);
        EXPECT_TRUE(session.running());
        EXPECT_EQ(drive.read_list(), before);
    }
}

const out_of_order_case out_of_order_cases[] = {
    {"forged_change_then_admitted_at_attempt_3", first_act::forged_change, 1, true},
    {"forged_change_then_refused_at_attempt_4", first_act::forged_change, 2, false},
    {"killed_then_refused_at_attempt_4", first_act::killed, 2, false},
    {"admitted_killed_forged_change_then_refused_at_attempt_4", first_act::admitted_killed_then_forged_change, 0,
     false},
};

INSTANTIATE_TEST_SUITE_P(cases, dialogue_out_of_order, testing::ValuesIn(out_of_order_cases),
                         [](const testing::TestParamInfo<out_of_order_case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
