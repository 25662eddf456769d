// consolelock's options and its refusals before it locks anything; the
// service's (--logind) are in consolelock_logind_e2e_test.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock_fixture.h"

namespace consolelock_e2e {
namespace {

// Nobody could unlock: one line, a failure status, and nothing touched.
struct refusal_case {
    const char* what;
    // Changes the list the fixture wrote before the lock is started; it gets the drive, so each
    // case builds its broken list in the drive's own folder.
    std::function<void(const test_drive&)> make_list;
    // Only a fragment of the refusal: the test finds it anywhere in the screen, beside the list's
    // path and the shared closing words.
    const char* message;
};

const refusal_case REFUSALS[] = {
    {"no_list", [](const test_drive& d) { std::filesystem::remove(d.list_path); },
     "cannot read the user list "},
    {"empty_list", [](const test_drive& d) { d.write_list(""); }, "holds no record"},
    {"end_of_file_mark_only", [](const test_drive& d) { d.write_list("\x1a"); }, "holds no record"},
    // Records, but none that a password admits (userlist's show: "unusable").
    {"only_a_line_end", [](const test_drive& d) { d.write_list("\r\n"); },
     "holds no record with a usable password"},
    {"blank_records", [](const test_drive& d) { d.write_list(";;\r\n;;;\r\n"); },
     "holds no record with a usable password"},
    {"no_password_form", [](const test_drive& d) { d.write_list("ann;x;y\r\n"); },
     "holds no record with a usable password"},
    {"only_an_eighth_record_usable",
     [](const test_drive& d) {
         // MAX_USERS blank records come first, so ann's usable record stands after as many records
         // as the lock reads, and the lock must still find no usable password.
         std::string list;
         for (int i = 0; i < MAX_USERS; ++i)
             list += ";;\r\n";
         d.write_list(list + list_line(make_record("ann", "annpass", "")));
     },
     "holds no record with a usable password"},
    {"list_is_a_link",
     [](const test_drive& d) {
         // The real file is kept and reached through the link, so its content stays readable and
         // only the link itself can cause the refusal.
         std::filesystem::rename(d.list_path, d.folder + "/real.lis");
         std::filesystem::create_symlink(d.folder + "/real.lis", d.list_path);
     },
     "(it is a symbolic link)"},
    {"list_is_a_folder",
     [](const test_drive& d) {
         // A folder at the list's path: something is there, but not a plain file.
         std::filesystem::remove(d.list_path);
         std::filesystem::create_directory(d.list_path);
     },
     "(not a plain file)"},
    {"list_its_folder_s_owner_cannot_read",
     [](const test_drive& d) {
         // Each login runs as the folder's owner, who could never read it.
         ASSERT_EQ(::chown(d.folder.c_str(), 65534, 65534), 0);
         ::chmod(d.list_path.c_str(), 0600);
     },
     "(Permission denied)"},
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.what; }

class console_lock_refusal : public console_lock, public testing::WithParamInterface<refusal_case> {};

TEST_P(console_lock_refusal, says_why_and_locks_nothing)
{
    const refusal_case& c = GetParam();
    c.make_list(drive);
    // The plain lock with no arguments, pointed at the test's drive; it must end by itself, so no
    // lock is ever taken here.
    pty_session lock_program(program_path("consolelock"), {}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(lock_program.wait_exit(5000));
    // Status 1 for every refusal of the list, whatever the reason.
    EXPECT_EQ(lock_program.exit_code(), 1)
        << lock_program.exit_status;
    EXPECT_NE(lock_program.screen.find(c.message), std::string::npos) << lock_program.screen;
    EXPECT_NE(lock_program.screen.find(drive.list_path), std::string::npos) << "which list?";
    EXPECT_NE(lock_program.screen.find("nobody could unlock, so nothing is locked"), std::string::npos);
    // Exactly one line break on the screen: the refusal is said in one line and nothing else is
    // printed.
    EXPECT_EQ(std::count(lock_program.screen.begin(), lock_program.screen.end(), '\n'), 1) << lock_program.screen;
    // Compared with what SetUp saw: no console was shown or left allocated by the refused lock.
    EXPECT_EQ(active_console(control), original);
    EXPECT_EQ(consoles_in_use(control), in_use);
}

INSTANTIATE_TEST_SUITE_P(cases, console_lock_refusal, testing::ValuesIn(REFUSALS), case_name{});

// Run as user 65534 from copies of the programs, with the folder opened to 0755 so that user can
// reach the list; status 3 is the lock's refusal of a user without the consoles' permissions.
TEST_F(console_lock, refuses_an_ordinary_user)
{
    ::chmod(drive.folder.c_str(), 0755);
    const program_copies programs({"consolelock", "login"});
    pty_session as_nobody(65534, programs.path("consolelock"), {}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(as_nobody.wait_exit(5000));
    EXPECT_EQ(as_nobody.exit_code(), 3)
        << as_nobody.exit_status << ": " << as_nobody.screen;
    EXPECT_NE(as_nobody.screen.find("not on a Linux virtual console, or no permission: run it as root"),
              std::string::npos)
        << as_nobody.screen;
    EXPECT_EQ(active_console(control), original);
    EXPECT_EQ(consoles_in_use(control), in_use);
}

// Installed under the korvane- name, the lock must look for korvane-login beside itself; the plain
// "login" copied there must not be run in its place, so the lock fails with status 1 and names the
// path it wanted.
TEST_F(console_lock, installed_it_runs_korvane_login_and_never_login)
{
    // korvane-consolelock beside a "login" that is not ours, and no korvane-login.
    std::string folder = drive.folder + "/bin";
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(program_path("consolelock"), folder + "/korvane-consolelock");
    std::filesystem::copy_file(program_path("login"), folder + "/login");
    pty_session installed(folder + "/korvane-consolelock", {}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(installed.wait_exit(5000));
    EXPECT_EQ(installed.exit_code(), 1) << installed.screen;
    EXPECT_NE(installed.screen.find("korvane-consolelock: cannot run " + folder + "/korvane-login"), std::string::npos)
        << installed.screen;
    EXPECT_EQ(active_console(control), original);
    EXPECT_EQ(consoles_in_use(control), in_use);
}

// A plain test without the fixture: these options end before any console is touched, so it runs
// where the console tests are skipped.
TEST(console_lock_options, help_version_and_wrong_options)
{
    struct option_case {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "Usage: consolelock [--logind | --unlock | --help | --version]"},
        {{"--version"}, 0, "consolelock (Korvane) " KORVANE_VERSION "\r\nconfinement: "},
        {{"--lock"}, 2, "consolelock: unknown option \"--lock\"; try 'consolelock --help'"},
        {{"--unlock", "--help"}, 2, "consolelock: one option at a time"},
    };
    for (const option_case& c : cases) {
        // No drive in the environment: none of these options reads the list.
        pty_session run(program_path("consolelock"), c.arguments, {});
        ASSERT_TRUE(run.wait_exit(5000));
        // The first argument names the failing case in the message.
        EXPECT_EQ(run.exit_code(), c.status)
            << c.arguments[0] << ": " << run.exit_status;
        EXPECT_NE(run.screen.find(c.says), std::string::npos) << c.arguments[0] << ": " << run.screen;
    }
}

}  // namespace
}  // namespace consolelock_e2e
