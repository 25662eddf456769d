// login and master refuse to start on a user list nobody could log in with:
// one line naming the program, the list and why, and nothing else done.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "login/login.h"
#include "master/master.h"
#include "terminal/keyboard.h"
#include "platform/program.h"
#include "terminal/scripted.h"
#include "test_drive.h"

namespace {

enum class program { login, master };

struct refusal_case {
    const char* what;
    program run;
    void (*make_list)(const test_drive&);  // nullptr: no list at all
    const char* why;
    bool as_nobody = false;  // run as an ordinary user, who may not read the folder
    const char* remedy = "";  // what the line ends with
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.what; }

void empty_file(const test_drive& drive) { drive.write_list(""); }
void end_of_file_mark_only(const test_drive& drive) { drive.write_list("\x1a" "ann;x;y\r\n"); }
void a_folder(const test_drive& drive) { ::mkdir(drive.list_path.c_str(), 0700); }
void a_link(const test_drive& drive)
{
    drive.write_list("ann;x;y\r\n");
    ::rename(drive.list_path.c_str(), (drive.folder + "/real").c_str());
    EXPECT_EQ(::symlink("real", drive.list_path.c_str()), 0);
}
void a_good_list(const test_drive& drive) { drive.write_list("ann;x;y\r\n"); }

const refusal_case refusal_cases[] = {
    {"login, missing list", program::login, nullptr, "missing", false, "; create it with 'korvane-userlist init'"},
    {"master, missing list", program::master, nullptr, "missing", false, "; create it with 'korvane-userlist init'"},
    {"login, empty list", program::login, empty_file, "no records"},
    {"master, empty list", program::master, empty_file, "no records"},
    {"login, end-of-file mark first", program::login, end_of_file_mark_only, "no records"},
    {"master, a folder in its place", program::master, a_folder, "unreadable (not a plain file)"},
    {"login, a symbolic link", program::login, a_link, "unreadable (not a plain file)"},
    {"login, folder closed to its user", program::login, a_good_list, "unreadable (Permission denied)", true},
    {"master, folder closed to its user", program::master, a_good_list, "unreadable (Permission denied)", true},
};

class refused_start : public testing::TestWithParam<refusal_case> {
protected:
    test_drive drive;

    void SetUp() override { script_reset(); }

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
    if (c.make_list != nullptr)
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
            bool sound = status == refused && script_errors() == expected && script_output().empty() && key_waiting();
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
        EXPECT_EQ(script_output(), "") << "no banner, no prompt";
        EXPECT_TRUE(key_waiting()) << "no key was read";
    }
    EXPECT_EQ(drive.read_list(), before);
    EXPECT_EQ(drive.dos_attribute(), "") << "attributes untouched";
    set_invoked_name("korvane", "korvane");
}

INSTANTIATE_TEST_SUITE_P(cases, refused_start, testing::ValuesIn(refusal_cases), case_name());

}  // namespace
