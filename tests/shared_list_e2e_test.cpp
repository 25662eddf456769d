// Several real programs on one user list, each in its own pseudo-terminal:
// logins waiting at their prompts while master changes the list, a lock
// held by a stuck program, and an owner who is not root.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "master/master.h"
#include "pty_session.h"
#include "store/list_lock.h"
#include "store/list_read.h"
#include "store/user_table.h"
#include "test_drive.h"

namespace {

// The status the program ends with; -1 when it still runs after
// `timeout_ms` or a signal ended it.
int exit_status(pty_session& session, int timeout_ms = 5000)
{
    session.wait_exit(timeout_ms);
    return session.exit_code();
}

const user_record ROOT = make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026");
const user_record ANN = make_record("ann", "annpass", "Tue Jan 03 04:05:06 2026");

class shared_list : public testing::Test {
protected:
    test_drive drive{{ROOT, ANN}};
    const user_record& root = ROOT;
    const user_record& ann = ANN;

    pty_session start(const char* program) { return start_program(program, drive.folder); }

    // Logs in to a master run as root, up to "Modify: ".
    static void log_in_as_root(pty_session& master)
    {
        ASSERT_TRUE(master.wait_for("login: ")) << master.screen;
        ASSERT_TRUE(master.log_in("root", "rootpw")) << master.screen;
        ASSERT_TRUE(master.wait_for_reply("Modify: ")) << master.screen;
    }

    // One whole master run that sets `name`'s password.
    void set_password(const std::string& name, const std::string& password)
    {
        pty_session master = start("master");
        log_in_as_root(master);
        ASSERT_TRUE(master.answer("Modify: ", name + "\r")) << master.screen;
        ASSERT_TRUE(master.answer("Password: ", password + "\r")) << master.screen;
        ASSERT_TRUE(master.answer("Verify  : ", password + "\r")) << master.screen;
        ASSERT_TRUE(master.wait_for_reply("\r\nPassword Updated\r\n")) << master.screen;
        ASSERT_EQ(exit_status(master), MASTER_DONE);
    }

    user_record record_named(const char* name) const
    {
        user_table table = load_user_list_from(drive.list_path.c_str());
        for (int i = table.count - 1; i >= 0; --i)
            if (std::string(table.records[i].name) == name)
                return table.records[i];
        return user_record{};
    }
};

// The story of two terminals: a login waits while master adds bob; the
// administrator logs in there, and bob stays. A second waiting login
// admits bob and refuses ann's old password once master has changed it.
TEST_F(shared_list, waiting_logins_keep_and_see_every_change)
{
    pty_session first = start("login");
    pty_session second = start("login");
    ASSERT_TRUE(first.wait_for("login: ")) << first.screen;
    ASSERT_TRUE(second.wait_for("login: ")) << second.screen;

    set_password("bob", "bobpass");
    const user_record bob = record_named("bob");
    ASSERT_EQ(bob.password, stored_form("bob", "bobpass"));

    ASSERT_TRUE(first.log_in("root", "rootpw")) << first.screen;
    ASSERT_TRUE(first.wait_for_reply("Welcome to Korvane\r\nlast login Mon Jan 02 03:04:05 2026\r\n"))
        << first.screen;
    ASSERT_EQ(exit_status(first), 0);
    user_table after_root = load_user_list_from(drive.list_path.c_str());
    ASSERT_EQ(after_root.count, 3) << drive.read_list();
    EXPECT_STRNE(after_root.records[0].last_login, root.last_login) << "root's new last login";
    EXPECT_EQ(list_line(after_root.records[1]), list_line(ann));
    EXPECT_EQ(list_line(after_root.records[2]), list_line(bob)) << "bob kept";

    set_password("ann", "annnew");
    ASSERT_TRUE(second.log_in("ann", "annpass")) << second.screen;
    ASSERT_TRUE(second.wait_for_reply("Login incorrect\r\nlogin: ")) << "the old password still admits";
    ASSERT_TRUE(second.log_in("bob", "bobpass")) << second.screen;
    ASSERT_TRUE(second.wait_for_reply("Welcome to Korvane\r\nlast login " + std::string(bob.last_login) + "\r\n"))
        << second.screen;
    ASSERT_EQ(exit_status(second), 0);

    user_table last = load_user_list_from(drive.list_path.c_str());
    ASSERT_EQ(last.count, 3) << drive.read_list();
    EXPECT_EQ(list_line(last.records[0]), list_line(after_root.records[0]));
    EXPECT_EQ(last.records[1].password, stored_form("ann", "annnew"));
    EXPECT_EQ(last.records[2].password, stored_form("bob", "bobpass"));
    EXPECT_STRNE(last.records[2].last_login, bob.last_login) << "bob's new last login";
}

// The list changes while master waits at "Verify  : " for a new account:
// the change is made on the list as it is then.
struct meanwhile_case {
    const char* what;
    std::vector<user_record> meanwhile;  // the list written while master waits
    std::string said;                     // what master says after the second entry
    int status;
    std::vector<const char*> names_after;  // the list's names afterwards
};

void PrintTo(const meanwhile_case& c, std::ostream* out) { *out << c.what; }

class changed_meanwhile : public shared_list, public testing::WithParamInterface<meanwhile_case> {};

TEST_P(changed_meanwhile, master_changes_the_list_as_it_is_now)
{
    const meanwhile_case& c = GetParam();
    pty_session master = start("master");
    log_in_as_root(master);
    ASSERT_TRUE(master.answer("Modify: ", "zed\r")) << master.screen;
    ASSERT_TRUE(master.answer("Password: ", "zedpass\r")) << master.screen;
    ASSERT_TRUE(master.wait_for_reply("Adding user\r\nVerify  : ")) << master.screen;

    const std::string file = list_lines(c.meanwhile);
    drive.write_list(file);
    ASSERT_TRUE(master.answer("Verify  : ", "zedpass\r")) << master.screen;
    ASSERT_TRUE(master.wait_for_reply(c.said)) << master.screen;
    EXPECT_EQ(exit_status(master), c.status);

    user_table after = load_user_list_from(drive.list_path.c_str());
    std::vector<std::string> names;
    for (int i = 0; i < after.count; ++i)
        names.emplace_back(after.records[i].name);
    EXPECT_EQ(names, std::vector<std::string>(c.names_after.begin(), c.names_after.end()));
    if (c.status == MASTER_DONE)
        EXPECT_EQ(record_named("zed").password, stored_form("zed", "zedpass"));
    else
        EXPECT_EQ(drive.read_list(), file) << "nothing written";
}

const user_record OTHER_ZED = make_record("zed", "other", "");
const user_record U4 = make_record("u4", "p", ""), U5 = make_record("u5", "p", ""), U6 = make_record("u6", "p", ""),
                  U7 = make_record("u7", "p", ""), U8 = make_record("u8", "p", "");

const meanwhile_case meanwhile_cases[] = {
    {"another account was added: zed goes after it", {ROOT, ANN, U4}, "\r\nPassword Updated\r\n", MASTER_DONE,
     {"root", "ann", "u4", "zed"}},
    {"zed was added meanwhile: set, not doubled", {ROOT, OTHER_ZED, ANN}, "\r\nPassword Updated\r\n", MASTER_DONE,
     {"root", "zed", "ann"}},
    {"the list filled up meanwhile", {ROOT, ANN, U4, U5, U6, U7, U8},
     "\r\nUser list full: no room for another user\r\n", MASTER_UNCHANGED,
     {"root", "ann", "u4", "u5", "u6", "u7", "u8"}},
    {"the list was emptied meanwhile", {},
     "\r\nPassword not changed: cannot write the user list (it is gone, empty or unreadable)\r\n", MASTER_SAVE_FAILED, {}},
};

INSTANTIATE_TEST_SUITE_P(cases, changed_meanwhile, testing::ValuesIn(meanwhile_cases), case_name());

// A program holds the list's lock and never lets go (stuck, or stopped):
// master gives up after three seconds and says so, login admits and writes
// nothing. Both wait at the same time.
TEST_F(shared_list, held_lock_makes_master_give_up_and_login_write_nothing)
{
    list_lock stuck = lock_user_list_at(drive.list_path.c_str());
    ASSERT_EQ(stuck.result(), LOCK_HELD);
    const std::string before = drive.read_list();
    pty_session master = start("master");
    pty_session login = start("login");
    log_in_as_root(master);
    ASSERT_TRUE(master.answer("Modify: ", "ann\r")) << master.screen;
    ASSERT_TRUE(master.answer("Password: ", "newpass\r")) << master.screen;
    ASSERT_TRUE(master.wait_for_reply("Verify  : ")) << master.screen;
    ASSERT_TRUE(login.wait_for("login: "));
    ASSERT_TRUE(login.log_in("ann", "annpass")) << login.screen;

    const std::string busy = "\r\n\r\nUser list busy: another program is writing it; nothing was changed\r\n";
    ASSERT_TRUE(master.answer("Verify  : ", "newpass\r")) << master.screen;
    ASSERT_TRUE(master.wait_for_reply(busy, 10000)) << master.screen;
    EXPECT_EQ(exit_status(master), MASTER_LIST_BUSY);
    EXPECT_EQ(master.screen.substr(master.screen.size() - busy.size()), busy) << "one line, nothing after it";
    ASSERT_TRUE(login.wait_for("Welcome to Korvane\r\nlast login Tue Jan 03 04:05:06 2026\r\n", 0, 10000));
    EXPECT_EQ(exit_status(login, 10000), 0);
    EXPECT_EQ(drive.read_list(), before);
}

// ---- An owner who is not root ---------------------------------------------------------

// Takes the hidden attribute away again, as the owner can, so that the next
// program has to set it itself.
void unhide(const test_drive& drive)
{
    ::chmod(drive.list_path.c_str(), 0600);
    ::removexattr(drive.list_path.c_str(), "user.DOSATTRIB");
    ::chmod(drive.list_path.c_str(), 0400);
}

// What the owner runs, in order: each program's dialogue as the text it
// waits for and the keys then typed.
struct owner_run {
    const char* program;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> dialogue;
};

const owner_run owner_runs[] = {
    {"userlist", {"init"},
     {{"Administrator name: ", "admin\r"}, {"Password: ", "S3cret\r"}, {"Verify  : ", "S3cret\r"},
      {"(owner only, read-only, hidden).", ""}}},
    {"master", {},
     {{"login: ", "admin\r"}, {"Password: ", "S3cret\r"}, {"Modify: ", "bob\r"}, {"Password: ", "bobpass\r"},
      {"Verify  : ", "bobpass\r"}, {"Password Updated", ""}}},
    {"login", {}, {{"login: ", "bob\r"}, {"Password: ", "bobpass\r"}, {"Welcome to Korvane", ""}}},
};

// userlist init, master and login (the copies in `programs`) run by the
// list's owner; the first problem found, or "" when the list was read-only
// and hidden after each.
std::string run_as_owner(const test_drive& drive, const program_copies& programs)
{
    for (const owner_run& run : owner_runs) {
        if (drive.list_exists())
            unhide(drive);
        pty_session session(programs.path(run.program), run.arguments, {"KORVANE_DRIVE_C=" + drive.folder});
        for (const auto& [text, keys] : run.dialogue)
            if (!session.answer(text, keys))
                return std::string(run.program) + ": no \"" + text + "\":\n" + session.screen;
        if (exit_status(session) != 0)
            return std::string(run.program) + " failed:\n" + session.screen;
        if (drive.dos_attribute() != "0x3" || drive.list_mode() != 0400)
            return std::string("not hidden and read-only after ") + run.program;
    }
    if (load_user_list_from(drive.list_path.c_str()).count != 2)
        return "the list lost a record: " + drive.read_list();
    return "";
}

TEST(unprivileged_owner, every_program_leaves_the_list_hidden)
{
    test_drive drive;
    if (!drive.keeps_user_attributes())
        GTEST_SKIP() << "the file system of " << drive.folder << " keeps no user extended attributes";
    ASSERT_EQ(::chown(drive.folder.c_str(), 65534, 65534), 0);
    const program_copies programs({"userlist", "master", "login"});

    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        std::string problem = "cannot drop privileges";
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
            try {
                problem = run_as_owner(drive, programs);
            } catch (const std::exception& e) {
                problem = e.what();
            }
        }
        (void)!::write(report[1], problem.data(), problem.size());
        _exit(0);
    }
    ::close(report[1]);
    std::string problem;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        problem.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    waitpid(pid, nullptr, 0);
    if (problem == "cannot drop privileges")
        GTEST_SKIP() << "cannot run as uid 65534 here";
    EXPECT_EQ(problem, "");
}

// ---- Root in another user's folder --------------------------------------------------

constexpr unsigned OWNER = 65534;

// A list in a folder of uid 65534, read-only and hidden as the programs keep
// it, and the programs where that uid can run them.
class root_in_owners_folder : public testing::Test {
protected:
    test_drive drive{{ROOT, ANN}};
    program_copies programs{"login", "master"};

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        drive.seal_list();
        ASSERT_EQ(::chown(drive.folder.c_str(), OWNER, OWNER), 0);
        ASSERT_EQ(::chown(drive.list_path.c_str(), OWNER, OWNER), 0);
    }

    // Runs `program` as root, or as `user`.
    pty_session start(const char* program, uid_t user = NO_USER)
    {
        const std::vector<std::string> environment = {"KORVANE_DRIVE_C=" + drive.folder};
        if (user == NO_USER)
            return pty_session(programs.path(program), {}, environment);
        return pty_session(user, programs.path(program), {}, environment);
    }
};

TEST_F(root_in_owners_folder, login_and_master_become_the_owner_before_they_read_the_list)
{
    for (const char* program : {"login", "master"}) {
        SCOPED_TRACE(program);
        pty_session session = start(program);
        ASSERT_TRUE(session.wait_for("login: ")) << session.screen;
        EXPECT_TRUE(runs_as(session.pid, OWNER)) << "still root in the owner's folder";
    }
}

TEST_F(root_in_owners_folder, a_root_login_then_the_owner_s_master_both_write)
{
    // Root's login writes first and makes the lock file: the owner's master
    // must still be able to take the lock and write after it.
    pty_session login = start("login");
    ASSERT_TRUE(login.wait_for("login: ")) << login.screen;
    ASSERT_TRUE(login.log_in("ann", "annpass")) << login.screen;
    ASSERT_TRUE(login.wait_for_reply("Welcome to Korvane")) << login.screen;
    ASSERT_EQ(exit_status(login), 0) << login.screen;

    struct stat info {};
    ASSERT_EQ(::lstat((drive.list_path + ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, OWNER) << "root's login left its lock file to root";
    ASSERT_EQ(::lstat(drive.list_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, OWNER);
    EXPECT_EQ(info.st_mode & 07777, 0400u);

    pty_session master = start("master", OWNER);
    ASSERT_TRUE(master.wait_for("login: ")) << master.screen;
    ASSERT_TRUE(master.log_in("root", "rootpw")) << master.screen;
    ASSERT_TRUE(master.answer("Modify: ", "ann\r")) << master.screen;
    ASSERT_TRUE(master.answer("Password: ", "annnew\r")) << master.screen;
    ASSERT_TRUE(master.answer("Verify  : ", "annnew\r")) << master.screen;
    ASSERT_TRUE(master.wait_for_reply("\r\nPassword Updated\r\n")) << master.screen;
    EXPECT_EQ(exit_status(master), MASTER_DONE);
}

}  // namespace
