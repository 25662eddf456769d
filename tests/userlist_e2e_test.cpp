// The real userlist program in a pseudo-terminal, with login and master
// admitting the administrator it made; and an installation of all of them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_session.h"
#include "test_drive.h"

#ifndef KORVANE_BUILD_DIR
#define KORVANE_BUILD_DIR "build"
#endif
#ifndef KORVANE_CMAKE
#define KORVANE_CMAKE "cmake"
#endif

namespace {

const std::string TIME = "Mon Jan 02 03:04:05 2026";

int exit_code(const pty_session& session)
{
    return WIFEXITED(session.exit_status) ? WEXITSTATUS(session.exit_status) : -1;
}

// Types `text` once `prompt` has come (after position `from`), leaving the
// program a moment to drop keys typed ahead, as it does at a password prompt.
void answer(pty_session& session, const std::string& prompt, const std::string& text, std::size_t from = 0)
{
    ASSERT_TRUE(session.wait_for(prompt, from)) << session.screen;
    session.read_for(50);
    session.type(text);
}

class userlist_program : public testing::Test {
protected:
    test_drive drive;

    pty_session start(const std::string& program, std::vector<std::string> arguments = {})
    {
        return pty_session(program_path(program.c_str()), arguments, {"KORVANE_DRIVE_C=" + drive.folder});
    }

    // Runs `userlist init` as a person would and waits for it to end.
    void init(const std::string& program, const std::string& name, const std::string& password)
    {
        pty_session userlist(program, {"init"}, {"KORVANE_DRIVE_C=" + drive.folder});
        answer(userlist, "Administrator name: ", name + "\r");
        answer(userlist, "Password: ", password + "\r");
        answer(userlist, "Verify  : ", password + "\r");
        ASSERT_TRUE(userlist.wait_exit()) << userlist.screen;
        EXPECT_EQ(exit_code(userlist), 0) << userlist.screen;
        EXPECT_EQ(userlist.screen.find(password), std::string::npos) << "password echoed";
    }

    // Logs in to a program that shows "login: ".
    static void log_in(pty_session& program, const std::string& name, const std::string& password)
    {
        answer(program, "login: ", name + "\r");
        answer(program, "Password: ", password + "\r");
    }
};

TEST_F(userlist_program, init_on_no_list_then_login_admits_that_administrator)
{
    init(program_path("userlist"), "chief", "Top5ecr");
    std::string list = drive.read_list();
    ASSERT_EQ(list.substr(0, 6 + 8 + 1), "chief;" + stored_form("chief", "Top5ecr") + ";");
    EXPECT_EQ(drive.list_mode(), 0400u);
    EXPECT_EQ(drive.dos_attribute(), "0x3");
    std::string made = list.substr(15, 24);

    pty_session login = start("login");
    log_in(login, "chief", "Top5ecr");
    ASSERT_TRUE(login.wait_for("Welcome to Korvane\r\nlast login " + made + "\r\n")) << login.screen;
    ASSERT_TRUE(login.wait_exit());
    EXPECT_EQ(drive.read_list().substr(0, 15), list.substr(0, 15));
}

TEST_F(userlist_program, init_then_master_admits_that_administrator)
{
#ifndef KORVANE_HAVE_MASTER
    GTEST_SKIP() << "master is not built in this tree";
#else
    init(program_path("userlist"), "chief", "Top5ecr");
    std::string made = drive.read_list().substr(15, 24);

    pty_session master = start("master");
    ASSERT_TRUE(master.wait_for("Korvane Master Program V1.0")) << master.screen;
    log_in(master, "chief", "Top5ecr");
    ASSERT_TRUE(master.wait_for("Welcome, last login " + made + "\r\n")) << master.screen;
    answer(master, "Modify: ", "\r");
    ASSERT_TRUE(master.wait_exit()) << master.screen;
#endif
}

TEST_F(userlist_program, init_refuses_an_existing_list)
{
    std::string list = list_line(make_record("ann", "annpass", TIME.c_str()));
    drive.write_list(list);
    pty_session userlist = start("userlist", {"init"});
    ASSERT_TRUE(userlist.wait_exit()) << userlist.screen;
    EXPECT_EQ(exit_code(userlist), 1);
    EXPECT_NE(userlist.screen.find("already holds 1 record: init changes nothing"), std::string::npos)
        << userlist.screen;
    EXPECT_EQ(userlist.screen.find("Administrator name"), std::string::npos);
    EXPECT_EQ(drive.read_list(), list);
}

TEST_F(userlist_program, check_and_show_read_the_list_as_the_programs_do)
{
    user_record ann = make_record("ann", "annpass", TIME.c_str());
    user_record bob = make_record("bob", "bobpass", "");
    drive.write_list(list_line(ann) + list_line(bob));
    ::chmod(drive.list_path.c_str(), 0600);

    pty_session clean = start("userlist", {"check"});
    ASSERT_TRUE(clean.wait_exit());
    EXPECT_EQ(exit_code(clean), 0) << clean.screen;

    pty_session show = start("userlist", {"show"});
    ASSERT_TRUE(show.wait_exit());
    EXPECT_EQ(exit_code(show), 0) << show.screen;
    EXPECT_NE(show.screen.find("  1  ann         set       " + TIME + "  administrator\r\n"), std::string::npos)
        << show.screen;
    EXPECT_EQ(show.screen.find(ann.password), std::string::npos);
    EXPECT_EQ(show.screen.find(bob.password), std::string::npos);

    drive.write_list(list_line(ann) + "\r\n" + list_line(bob));
    pty_session blank = start("userlist", {"check"});
    ASSERT_TRUE(blank.wait_exit());
    EXPECT_EQ(exit_code(blank), 1);
    EXPECT_NE(blank.screen.find(drive.list_path + ":2: blank line"), std::string::npos) << blank.screen;

    std::filesystem::remove(drive.list_path);
    pty_session none = start("userlist", {"check"});
    ASSERT_TRUE(none.wait_exit());
    EXPECT_EQ(exit_code(none), 3) << none.screen;
}

// ---- Installation ------------------------------------------------------------------------------

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(installation, installs_the_programs_and_their_manual_pages)
{
    char pattern[] = "/tmp/korvane-prefix-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string prefix = pattern;
    std::string command = std::string("'") + KORVANE_CMAKE + "' --install '" + KORVANE_BUILD_DIR + "' --prefix '" +
                          prefix + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    for (const char* page : {"man1/korvane-login.1", "man8/korvane-userlist.8", "man5/korvane-user.lis.5"}) {
        std::string text = read_text(prefix + "/share/man/" + page);
        SCOPED_TRACE(page);
        EXPECT_NE(text.find(".SH NAME"), std::string::npos);
        EXPECT_NE(text.find(".SH DESCRIPTION"), std::string::npos);
        EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder was not filled in";
        if (std::string(page).find("man5") != std::string::npos)
            continue;  // the file format has no keys or diagnostics
        for (const char* section : {".SH SYNOPSIS", ".SH KEYS", ".SH FILES", ".SH ENVIRONMENT", ".SH DIAGNOSTICS"}) {
            EXPECT_NE(text.find(section), std::string::npos) << section;
        }
    }
#ifdef KORVANE_HAVE_MASTER
    EXPECT_TRUE(std::filesystem::exists(prefix + "/bin/korvane-master"));
    EXPECT_TRUE(std::filesystem::exists(prefix + "/share/man/man8/korvane-master.8"));
#endif
    EXPECT_FALSE(std::filesystem::exists(prefix + "/bin/login")) << "the system's login must not be shadowed";

    test_drive drive;
    std::vector<std::string> environment = {"KORVANE_DRIVE_C=" + drive.folder};
    {
        pty_session version(prefix + "/bin/korvane-userlist", {"--version"}, environment);
        ASSERT_TRUE(version.wait_exit());
        EXPECT_NE(version.screen.find("korvane-userlist (Korvane) " KORVANE_VERSION), std::string::npos)
            << version.screen;
    }
    {
        pty_session init(prefix + "/bin/korvane-userlist", {"init"}, environment);
        answer(init, "Administrator name: ", "chief\r");
        answer(init, "Password: ", "Top5ecr\r");
        answer(init, "Verify  : ", "Top5ecr\r");
        ASSERT_TRUE(init.wait_exit()) << init.screen;
        EXPECT_EQ(exit_code(init), 0) << init.screen;
    }
    {
        pty_session check(prefix + "/bin/korvane-userlist", {"check"}, environment);
        ASSERT_TRUE(check.wait_exit());
        EXPECT_EQ(exit_code(check), 0) << check.screen;
    }
    {
        pty_session login(prefix + "/bin/korvane-login", {}, environment);
        answer(login, "login: ", "chief\r");
        answer(login, "Password: ", "Top5ecr\r");
        EXPECT_TRUE(login.wait_for("Welcome to Korvane")) << login.screen;
        EXPECT_TRUE(login.wait_exit());
    }
    std::error_code ignored;
    std::filesystem::remove_all(prefix, ignored);
}

}  // namespace
