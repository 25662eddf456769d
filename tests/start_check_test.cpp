// login and master refuse to start on a user list nobody could log in with
// (missing, unreadable, or no record a password admits): one line naming the
// program, the list and why, and nothing else done (login has locked
// first: its banner and prompt show before the list is read).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "login/login.h"
#include "master/master.h"
#include "terminal/keyboard.h"
#include "platform/program.h"
#include "terminal/scripted.h"
#include "recorded_calls.h"
#include "test_drive.h"

namespace {

enum class program { login, master };

struct refusal_case {
    std::string what;
    program run;
    std::function<void(const test_drive&)> make_list;  // empty: no list at all
    const char* why;
    bool as_nobody = false;  // run as an ordinary user, who may not read the folder
    const char* remedy = "";  // what the line ends with
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.what; }

void end_of_file_mark_only(const test_drive& drive) { drive.write_list("\x1a" "ann;x;y\r\n"); }
void a_folder(const test_drive& drive) { ::mkdir(drive.list_path.c_str(), 0700); }
void a_link(const test_drive& drive)
{
    drive.write_list("ann;x;y\r\n");
    ::rename(drive.list_path.c_str(), (drive.folder + "/real").c_str());
    EXPECT_EQ(::symlink("real", drive.list_path.c_str()), 0);
}
void a_good_list(const test_drive& drive) { drive.write_list(list_line(make_record("ann", "x", "y"))); }
// Only a later record usable: login admits by it, master (the first record
// alone logs in) could not.
void first_record_unusable(const test_drive& drive)
{
    drive.write_list("admin;x;\r\n" + list_line(make_record("ann", "annpass", "")));
}

// Lists that read, but whose records no password admits, as userlist's show
// judges them ("unusable"): each refused by login and by master.
struct unusable_list {
    const char* what;
    std::string bytes;
    const char* why;
};

const std::string BLANK_RECORD = ";;\r\n";
const unusable_list unusable_lists[] = {
    {"empty", "", "no records"},
    {"only an end mark", "\x1a", "no records"},
    {"only a line end", "\r\n", "no record with a usable password"},
    {"a blank record", BLANK_RECORD, "no record with a usable password"},
    {"blank records and lines", "\r\n\r\n;;\r\n;;;\r\n", "no record with a usable password"},
    {"no password form", "ann;x;y\r\n", "no record with a usable password"},
    {"a form one character short", "ann;" + stored_form("ann", "annpass").substr(0, 7) + ";\r\n",
     "no record with a usable password"},
    {"a form behind an end mark", "ann;x;\r\n\x1a" + list_line(make_record("bob", "bobpass", "")),
     "no record with a usable password"},
    // The programs keep seven records: an eighth is dropped, its password too.
    {"only an eighth record usable", [] {
         std::string list;
         for (int i = 0; i < MAX_USERS; ++i)
             list += BLANK_RECORD;
         return list + list_line(make_record("ann", "annpass", ""));
     }(),
     "no record with a usable password"},
};

const refusal_case fixed_refusal_cases[] = {
    {"login, missing list", program::login, nullptr, "missing", false, "; create it with 'korvane-userlist init'"},
    {"master, missing list", program::master, nullptr, "missing", false, "; create it with 'korvane-userlist init'"},
    {"login, end-of-file mark first", program::login, end_of_file_mark_only, "no records"},
    {"master, a folder in its place", program::master, a_folder, "unreadable (not a plain file)"},
    {"login, a symbolic link", program::login, a_link, "unreadable (not a plain file)"},
    {"login, folder closed to its user", program::login, a_good_list, "unreadable (Permission denied)", true},
    {"master, folder closed to its user", program::master, a_good_list, "unreadable (Permission denied)", true},
    {"master, only a later record usable", program::master, first_record_unusable,
     "its first record (the administrator) has no usable password"},
    // A list that could not be read is never a missing one, and a file
    // server's own timeout is said as every other step says it. (login
    // locks all the same and judges the list again at the next attempt:
    // login_test.cpp.)
    {"master, its file server timing out", program::master,
     [](const test_drive& drive) {
         a_good_list(drive);
         fail_next_call("open user.lis", ETIMEDOUT);
     },
     "unreadable (the list's file server is not answering)"},
    {"master, an I/O error", program::master,
     [](const test_drive& drive) {
         a_good_list(drive);
         fail_next_call("open user.lis", EIO);
     },
     "unreadable (Input/output error)"},
};

std::vector<refusal_case> all_refusal_cases()
{
    std::vector<refusal_case> cases(std::begin(fixed_refusal_cases), std::end(fixed_refusal_cases));
    for (const unusable_list& list : unusable_lists)
        for (program run : {program::login, program::master}) {
            std::string bytes = list.bytes;
            // master judges its first record alone, and says so.
            const bool no_password = std::string(list.why) == "no record with a usable password";
            const char* why = run == program::master && no_password
                                  ? "its first record (the administrator) has no usable password"
                                  : list.why;
            cases.push_back({std::string(run == program::login ? "login, " : "master, ") + list.what, run,
                             [bytes](const test_drive& drive) { drive.write_list(bytes); }, why});
        }
    return cases;
}

class refused_start : public testing::TestWithParam<refusal_case> {
protected:
    test_drive drive;

    void SetUp() override { script_reset(); }

    // What the program showed before it read the list: login locks first
    // (its banner, its prompt, and the line the refusal ends); master
    // nothing.
    static std::string locked_first()
    {
        return GetParam().run == program::login ? "\nKorvane Login V1.0\n\nlogin: \n" : "";
    }

    // Runs the program of the case with keys waiting; its exit status.
    static int run()
    {
        script_type("ann\rx\r");
        try {
            return GetParam().run == program::login ? run_login(false) : run_master();
        } catch (const script_exhausted&) {
            return -1;  // it went on to the dialogue
        }
    }
};

TEST_P(refused_start, says_why_in_one_line_and_touches_nothing)
{
    const refusal_case& c = GetParam();
    if (c.make_list)
        c.make_list(drive);
    const std::string before = drive.read_list();
    const char* name = c.run == program::login ? "korvane-login" : "korvane-master";
    set_invoked_name((std::string("/usr/local/bin/") + name).c_str(), c.run == program::login ? "login" : "master");
    const std::string expected = std::string(name) + ": user list " + drive.list_path + ": " + c.why +
                                 "; nobody could log in" + c.remedy + "\n";
    const int refused = c.run == program::login ? LOGIN_NO_LIST : MASTER_NO_LIST;

    if (c.as_nobody) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            int status = run();
            bool sound = status == refused && script_errors() == expected && script_output() == locked_first() &&
                         key_waiting();
            _exit(sound ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WEXITSTATUS(status) == 2)
            GTEST_SKIP() << "cannot drop privileges here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "expected " << expected;
    } else {
        EXPECT_EQ(run(), refused);
        EXPECT_EQ(script_errors(), expected);
        EXPECT_EQ(script_output(), locked_first()) << "the banner and the prompt, before the list is read";
        EXPECT_TRUE(key_waiting()) << "no key was read";
    }
    EXPECT_EQ(drive.read_list(), before);
    EXPECT_EQ(drive.dos_attribute(), "") << "attributes untouched";
    set_invoked_name("korvane", "korvane");
}

INSTANTIATE_TEST_SUITE_P(cases, refused_start, testing::ValuesIn(all_refusal_cases()), case_name());

// The list master refuses for its first record locks login all the same:
// a later record's password opens it.
TEST(usable_start, login_takes_a_list_whose_later_record_is_usable)
{
    test_drive drive;
    script_reset();
    first_record_unusable(drive);
    script_type("ann\r");
    try {
        run_login(false);
        ADD_FAILURE() << "login ended: " << script_errors();
    } catch (const script_exhausted&) {
        // it went on to the dialogue, and waits for the password
    }
    EXPECT_EQ(script_errors(), "Password: ") << "no refusal, the password asked";
    EXPECT_NE(script_output().find("login: ann"), std::string::npos) << script_output();
}

}  // namespace
