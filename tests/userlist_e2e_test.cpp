// The real userlist program in a pseudo-terminal, with login and master
// admitting the administrator it made; and an installation of all of them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pty_session.h"
#include "store/list_lock.h"
#include "store/list_read.h"
#include "store/list_save.h"
#include "store/user_table.h"
#include "test_drive.h"

#ifndef KORVANE_BUILD_DIR
// Used when the build does not pass its own build folder; a relative path is taken from the folder
// the tests run in.
#define KORVANE_BUILD_DIR "build"
#endif
#ifndef KORVANE_CMAKE
// Used when the build names no cmake program, so the one found on the search path runs the
// installation.
#define KORVANE_CMAKE "cmake"
#endif

namespace {

// A 24-character time text in the form the list keeps as a last login, used when records are made
// by hand.
const std::string TIME = "Mon Jan 02 03:04:05 2026";

#ifdef KORVANE_HAVE_MASTER
// master shows its banner, admits `name` with `password`, shows
// `last_login` as the administrator's, and ends at an empty Modify.
void master_admits(const test_drive& drive, const std::string& name, const std::string& password,
                   const std::string& last_login)
{
    // Runs the built master against the same drive C folder that init or passwd wrote, so it reads
    // that list.
    pty_session master = start_program("master", drive.folder);
    ASSERT_TRUE(master.wait_for("Korvane Master Program V1.0")) << master.screen;
    ASSERT_TRUE(master.log_in(name, password)) << master.screen;
    // The pseudo-terminal shows each line end as "\r\n", so the expected text carries it; matching
    // the whole line also proves nothing follows the time on it.
    ASSERT_TRUE(master.wait_for("Welcome, last login " + last_login + "\r\n")) << master.screen;
    // An empty answer to Modify is what ends master here; the exit wait below depends on it.
    ASSERT_TRUE(master.answer("Modify: ", "\r")) << master.screen;
    ASSERT_TRUE(master.wait_exit()) << master.screen;
}
#endif

// Runs `userlist init` (installed or built at `program`) as a person would
// and waits for it to end.
void init(const std::string& program, const test_drive& drive, const std::string& name, const std::string& password)
{
    // Points drive C at the test's own folder through the environment, so the program reads and
    // writes only there.
    pty_session userlist(program, {"init"}, {"KORVANE_DRIVE_C=" + drive.folder});
    // Each answer ends with "\r", the Enter key on a terminal; each is sent only once its prompt
    // has shown.
    ASSERT_TRUE(userlist.answer("Administrator name: ", name + "\r")) << userlist.screen;
    ASSERT_TRUE(userlist.answer("Password: ", password + "\r")) << userlist.screen;
    ASSERT_TRUE(userlist.answer("Verify  : ", password + "\r")) << userlist.screen;
    ASSERT_TRUE(userlist.wait_exit()) << userlist.screen;
    EXPECT_EQ(userlist.exit_code(), 0) << userlist.screen;
    // Both entries were typed on a real terminal, so the password must be absent from everything
    // it displayed.
    EXPECT_EQ(userlist.screen.find(password), std::string::npos) << "password echoed";
}

// Gives every test a fresh drive, since the fixture is built anew for each TEST_F.
class userlist_program : public testing::Test {
protected:
    test_drive drive;
};

TEST_F(userlist_program, init_on_no_list_then_login_admits_that_administrator)
{
    // The helper stops only itself on a failed ASSERT, so the test must check for a fatal failure
    // before reading the list.
    ASSERT_NO_FATAL_FAILURE(init(program_path("userlist"), drive, "chief", "Top5ecr"));
    std::string list = drive.read_list();
    // "chief;" is 6 bytes, the stored form 8 and the separator 1, so the first 15 bytes must be
    // exactly the name, the stored form and ';'.
    ASSERT_EQ(list.substr(0, 6 + 8 + 1), "chief;" + stored_form("chief", "Top5ecr") + ";");
    // Owner read-only: init must leave the list sealed as the programs keep it.
    EXPECT_EQ(drive.list_mode(), 0400u);
    // Together with mode 0400 this is the sealed state; the problem counts in the unit tests treat
    // "0x3" as read-only and hidden.
    EXPECT_EQ(drive.dos_attribute(), "0x3");
    // After those 15 bytes come the 24 characters of the time text init stamped, taken as the last
    // login login should report.
    std::string made = list.substr(15, 24);

    pty_session login = start_program("login", drive.folder);
    ASSERT_TRUE(login.log_in("chief", "Top5ecr")) << login.screen;
    // login reports the last login as it was before this one, which is the time init wrote.
    ASSERT_TRUE(login.wait_for("Welcome to Korvane\r\nlast login " + made + "\r\n")) << login.screen;
    ASSERT_TRUE(login.wait_exit());
    // Logging in may rewrite the last login but must leave the name and stored form, the first 15
    // bytes, as init wrote them.
    EXPECT_EQ(drive.read_list().substr(0, 15), list.substr(0, 15));
}

TEST_F(userlist_program, init_then_master_admits_that_administrator)
{
#ifndef KORVANE_HAVE_MASTER
    // The test is skipped, not failed, when the tree has no master to run.
    GTEST_SKIP() << "master is not built in this tree";
#else
    ASSERT_NO_FATAL_FAILURE(init(program_path("userlist"), drive, "chief", "Top5ecr"));
    // The 24-character time text after "chief;", the stored form and ';' (15 bytes) is what master
    // must show as the last login.
    std::string made = drive.read_list().substr(15, 24);

    ASSERT_NO_FATAL_FAILURE(master_admits(drive, "chief", "Top5ecr", made));
#endif
}

TEST_F(userlist_program, init_refuses_an_existing_list)
{
    // One valid record, so the refusal message can count exactly one.
    std::string list = list_line(make_record("ann", "annpass", TIME.c_str()));
    drive.write_list(list);
    pty_session userlist = start_program("userlist", drive.folder, {"init"});
    ASSERT_TRUE(userlist.wait_exit()) << userlist.screen;
    // Status 1 is the refusal of an existing list, not a failure to read or write it.
    EXPECT_EQ(userlist.exit_code(), 1);
    EXPECT_NE(userlist.screen.find("already holds 1 record: init changes nothing"), std::string::npos)
        << userlist.screen;
    // A refused init must not start the dialogue at all.
    EXPECT_EQ(userlist.screen.find("Administrator name"), std::string::npos);
    EXPECT_EQ(drive.read_list(), list);
}

// Inits at once on a missing folder: one makes the folder and writes the
// list; the others find the folder made meanwhile (no error) and the list
// written (the usual refusal). The moment between a look and the making is
// short: many rounds, three at a time.
TEST_F(userlist_program, inits_at_once_make_the_folder_once_without_an_error)
{
    // Three processes at once widen the window between looking for the folder and making it, and
    // 100 rounds repeat that race.
    const int AT_ONCE = 3;
    for (int round = 0; round < 100; ++round) {
        // Each round uses a folder that does not yet exist, so every round races to create it.
        std::string folder = drive.folder + "/round" + std::to_string(round);
        // Through a pipe the three entries are lines: the name, the password and its verification.
        std::string answers = "printf 'chief\\nTop5ecr\\nTop5ecr\\n' | KORVANE_DRIVE_C='" + folder + "' '" +
                              program_path("userlist") + "' init";
        std::string all;
        for (int i = 0; i < AT_ONCE; ++i)
            all += "(" + answers + ") >'" + folder + "." + std::to_string(i) + "' 2>&1 & ";
        // A bare wait exits 0 once all background jobs end, so the status below only shows the
        // shell ran; each init's outcome is judged from its output.
        all += "wait";
        ASSERT_EQ(std::system(all.c_str()), 0);
        std::string said;
        for (int i = 0; i < AT_ONCE; ++i)
            said += read_file(folder + "." + std::to_string(i));
        // Losing the race to make the folder must not count as an error: the folder exists either
        // way.
        ASSERT_EQ(said.find("cannot create the folder"), std::string::npos) << "round " << round << ": " << said;
        std::size_t wrote = said.find("Wrote ");
        EXPECT_NE(wrote, std::string::npos) << said;
        // A second "Wrote " after the first would mean two inits both wrote the list.
        EXPECT_EQ(said.find("Wrote ", wrote + 1), std::string::npos) << "written twice: " << said;
        EXPECT_EQ(read_file(folder + "/user.lis").substr(0, 6), "chief;");
    }
}

TEST_F(userlist_program, check_and_show_read_the_list_as_the_programs_do)
{
    user_record ann = make_record("ann", "annpass", TIME.c_str());
    // An empty last login means the account never logged in; show prints "never" for it.
    user_record bob = make_record("bob", "bobpass", "");
    drive.write_list(list_line(ann) + list_line(bob));
    // Sealing makes the file-level checks pass, so check's status depends only on the lines.
    drive.seal_list();

    pty_session clean = start_program("userlist", drive.folder, {"check"});
    ASSERT_TRUE(clean.wait_exit());
    EXPECT_EQ(clean.exit_code(), 0) << clean.screen;

    pty_session show = start_program("userlist", drive.folder, {"show"});
    ASSERT_TRUE(show.wait_exit());
    EXPECT_EQ(show.exit_code(), 0) << show.screen;
    // The row shows "set" and the last login, never the stored form, and marks the first record as
    // the administrator.
    EXPECT_NE(show.screen.find("  1  ann         set       " + TIME + "  administrator\r\n"), std::string::npos)
        << show.screen;
    // The record's password field must not reach the screen for either account.
    EXPECT_EQ(show.screen.find(ann.password), std::string::npos);
    EXPECT_EQ(show.screen.find(bob.password), std::string::npos);

    drive.write_list(list_line(ann) + "\r\n" + list_line(bob));
    drive.seal_list();
    pty_session blank = start_program("userlist", drive.folder, {"check"});
    ASSERT_TRUE(blank.wait_exit());
    // Status 1 means problems were found in a list that could be read.
    EXPECT_EQ(blank.exit_code(), 1);
    EXPECT_NE(blank.screen.find(drive.list_path + ":2: blank line"), std::string::npos) << blank.screen;

    std::filesystem::remove(drive.list_path);
    pty_session none = start_program("userlist", drive.folder, {"check"});
    ASSERT_TRUE(none.wait_exit());
    // A missing list has a status of its own, 3, apart from the problem status 1.
    EXPECT_EQ(none.exit_code(), 3) << none.screen;
}

// ---- passwd: the way back from a forgotten password ----------------------------------------

// The administrator's password is forgotten; the list's owner sets a new one
// with passwd while another program changes the list, and both changes stay.
TEST_F(userlist_program, passwd_gives_the_administrator_a_new_password_keeping_other_changes)
{
    drive.write_list(list_line(make_record("chief", "forgot", TIME.c_str())) +
                     list_line(make_record("ann", "annpass", TIME.c_str())));
    pty_session userlist = start_program("userlist", drive.folder, {"passwd", "chief"});
    ASSERT_TRUE(userlist.answer("Password: ", "N3wchief\r")) << userlist.screen;
    // Waits for the Verify prompt without answering it, so the other writer saves between the two
    // entries.
    ASSERT_TRUE(userlist.wait_for_reply("Verify  : ")) << userlist.screen;
    {
        // Meanwhile another writer adds an account, under the list's lock.
        list_lock lock = lock_user_list();
        // The in-process writer must get the lock; passwd is not holding it while it waits for an
        // entry.
        ASSERT_EQ(lock.result(), LOCK_HELD);
        user_table table = load_user_list();
        // Appends a third record by advancing the count past the loaded ones.
        table.records[table.count++] = make_record("zed", "zedpass", TIME.c_str());
        ASSERT_TRUE(save_user_list(lock, table, NO_UPDATE));
    }
    ASSERT_TRUE(userlist.answer("Verify  : ", "N3wchief\r")) << userlist.screen;
    ASSERT_TRUE(userlist.wait_exit()) << userlist.screen;
    EXPECT_EQ(userlist.exit_code(), 0) << userlist.screen;
    EXPECT_NE(userlist.screen.find("Password of \"chief\" updated.\r\n"), std::string::npos) << userlist.screen;
    EXPECT_EQ(userlist.screen.find("N3wchief"), std::string::npos) << "password echoed";
    // zed is there beside chief's new password, so passwd applied its change to the list as it
    // stood after the other save, not to the copy it read at first.
    EXPECT_EQ(drive.read_list(), list_line(make_record("chief", "N3wchief", TIME.c_str())) +
                                     list_line(make_record("ann", "annpass", TIME.c_str())) +
                                     list_line(make_record("zed", "zedpass", TIME.c_str())));
#ifdef KORVANE_HAVE_MASTER
    // master must admit the new password, and the last login stays the original TIME because
    // passwd does not stamp it.
    ASSERT_NO_FATAL_FAILURE(master_admits(drive, "chief", "N3wchief", TIME));
#endif
}

// Through a pipe the entries are lines, as for init.
TEST_F(userlist_program, passwd_takes_its_entries_from_a_pipe)
{
    const std::string list = list_line(make_record("chief", "forgot", TIME.c_str()));
    drive.write_list(list);
    const std::vector<std::string> env = {"KORVANE_DRIVE_C=" + drive.folder};

    // Entries that differ must fail with status 1 and leave the list exactly as it was.
    piped_result differ = run_piped(program_path("userlist"), {"passwd", "chief"}, env, "one\ntwo\n");
    EXPECT_TRUE(WIFEXITED(differ.status) && WEXITSTATUS(differ.status) == 1) << differ.output;
    EXPECT_NE(differ.output.find("Verify error: the two entries differ; nothing written\n"), std::string::npos)
        << differ.output;
    EXPECT_EQ(drive.read_list(), list);

    // Matching entries set the password, and the last login stays TIME.
    piped_result agreed = run_piped(program_path("userlist"), {"passwd", "chief"}, env, "an0ther\nan0ther\n");
    EXPECT_TRUE(WIFEXITED(agreed.status) && WEXITSTATUS(agreed.status) == 0) << agreed.output;
    EXPECT_EQ(drive.read_list(), list_line(make_record("chief", "an0ther", TIME.c_str())));

    pty_session login = start_program("login", drive.folder);
    ASSERT_TRUE(login.log_in("chief", "an0ther")) << login.screen;
    // The built login must accept the password passwd set through the pipe.
    EXPECT_TRUE(login.wait_for("Welcome to Korvane")) << login.screen;
}

// ---- Installation ------------------------------------------------------------------------------

TEST(installation, installs_the_programs_and_their_manual_pages)
{
    // mkdtemp replaces the trailing XXXXXX in the array itself, so the array holds the made
    // folder's path afterwards.
    char pattern[] = "/tmp/korvane-prefix-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string prefix = pattern;
    // One component (all there is), so that the build's own install
    // manifest, which the uninstall reads, is left alone.
    std::string command = std::string("'") + KORVANE_CMAKE + "' --install '" + KORVANE_BUILD_DIR +
                          "' --component Unspecified --prefix '" + prefix + "' >/dev/null";
    // A nonzero status means the installation failed; the command is shown with the failure.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // One page for each of login, userlist and the list's file format, in their manual sections.
    for (const char* page : {"man1/korvane-login.1", "man8/korvane-userlist.8", "man5/korvane-user.lis.5"}) {
        std::string text = read_file(prefix + "/share/man/" + page);
        SCOPED_TRACE(page);
        EXPECT_NE(text.find(".SH NAME"), std::string::npos);
        EXPECT_NE(text.find(".SH DESCRIPTION"), std::string::npos);
        // An '@' left in a page means a build-time placeholder was not replaced.
        EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder was not filled in";
        if (std::string(page).find("man5") != std::string::npos)
            continue;  // the file format has no keys or diagnostics
        // Only the two program pages are held to these sections; the format page has already
        // continued above.
        for (const char* section : {".SH SYNOPSIS", ".SH KEYS", ".SH FILES", ".SH ENVIRONMENT", ".SH DIAGNOSTICS"}) {
            EXPECT_NE(text.find(section), std::string::npos) << section;
        }
    }
#ifdef KORVANE_HAVE_MASTER
    EXPECT_TRUE(std::filesystem::exists(prefix + "/bin/korvane-master"));
    EXPECT_TRUE(std::filesystem::exists(prefix + "/share/man/man8/korvane-master.8"));
#endif
    // The installed login bears the korvane- prefix, so none appears under the plain name.
    EXPECT_FALSE(std::filesystem::exists(prefix + "/bin/login")) << "the system's login must not be shadowed";

    // A fresh drive for the installed programs, apart from the installation prefix.
    test_drive drive;
    std::vector<std::string> environment = {"KORVANE_DRIVE_C=" + drive.folder};
    {
        pty_session version(prefix + "/bin/korvane-userlist", {"--version"}, environment);
        ASSERT_TRUE(version.wait_exit());
        // KORVANE_VERSION is a string literal joined to the text before it at compile time.
        EXPECT_NE(version.screen.find("korvane-userlist (Korvane) " KORVANE_VERSION), std::string::npos)
            << version.screen;
    }
    // The same dialogue as for the built program, now run by the installed one.
    ASSERT_NO_FATAL_FAILURE(init(prefix + "/bin/korvane-userlist", drive, "chief", "Top5ecr"));
    {
        pty_session check(prefix + "/bin/korvane-userlist", {"check"}, environment);
        ASSERT_TRUE(check.wait_exit());
        EXPECT_EQ(check.exit_code(), 0) << check.screen;
    }
    {
        pty_session login(prefix + "/bin/korvane-login", {}, environment);
        ASSERT_TRUE(login.log_in("chief", "Top5ecr")) << login.screen;
        EXPECT_TRUE(login.wait_for("Welcome to Korvane")) << login.screen;
        EXPECT_TRUE(login.wait_exit());
    }
    // Checked only when that program was installed.
    if (std::filesystem::exists(prefix + "/bin/korvane-consolelock")) {
        // Its help names the login it runs: the one installed beside it.
        pty_session help(prefix + "/bin/korvane-consolelock", {"--help"}, environment);
        ASSERT_TRUE(help.wait_exit());
        EXPECT_NE(help.screen.find("runs korvane-login there"), std::string::npos) << help.screen;
    }
    std::error_code ignored;
    // The error_code form keeps a failed cleanup from throwing and failing the test.
    std::filesystem::remove_all(prefix, ignored);
}

}  // namespace
