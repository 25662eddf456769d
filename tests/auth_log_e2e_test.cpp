// The auth log of the real programs: each runs in a mount namespace whose
// /dev/log is the test's own datagram socket, driven in a pseudo-terminal;
// the entries must be the administrators' words, with the right priority,
// facility and name, and never a password, a stored form or a typed name
// that is not an account.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "log_socket.h"
#include "pty_session.h"
#include "store/list_lock.h"
#include "test_drive.h"

namespace {

// One entry the program must send; priority is the syslog level, compared with each received
// entry's priority.
struct expected_entry {
    int priority;
    std::string message;  // "{tty}" stands for the program's terminal, "{list}" for the list's path
};

// One run of a real program: `what` names the test instance, and `program` both selects the binary
// through program_path and must appear in the entry's ident as "korvane-" followed by it.
struct log_case {
    const char* what;
    const char* program;
    std::vector<std::string> arguments;
    // Drives the terminal and may use the drive to take the list's lock or block saves at a chosen
    // prompt; it runs under ASSERT_NO_FATAL_FAILURE, so a failed ASSERT inside it ends the test.
    std::function<void(pty_session&, const test_drive&)> dialogue;
    std::vector<expected_entry> entries;  // exactly these, in this order
    // Searched for in the raw datagram of every entry, not only the message, so a secret in any
    // part of the entry is caught.
    std::vector<std::string> secrets;     // never in any entry
};

// The drive of every case starts with exactly these two records; ann's date is what the standalone
// test looks for to see whether a last login was written over it.
const user_record ROOT = make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026");
const user_record ANN = make_record("ann", "annpass", "Tue Jan 03 03:04:05 2026");

// Holds the list's lock for as long as the dialogue runs.
void while_list_busy(const test_drive& drive, const std::function<void()>& steps)
{
    // The lock stays held while `steps` runs; if it cannot be taken, the ASSERT returns before any
    // step, and the dialogue fails rather than run without contention.
    list_lock held = lock_user_list_at(drive.list_path.c_str());
    ASSERT_EQ(held.result(), LOCK_HELD);
    steps();
}

// A folder where no file can be made: the next save fails.
void block_the_save(const test_drive& drive) { ASSERT_TRUE(drive.block_saves()); }

// Each case gets a fresh drive and log socket, so no case sees another's entries or list.
const log_case CASES[] = {
    {"login_refused_then_admitted", "login", {},
     [](pty_session& p, const test_drive&) {
         ASSERT_TRUE(p.log_in("ann", "wrongpw")) << p.screen;
         ASSERT_TRUE(p.log_in("ann", "annpass")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_NOTICE, "FAILED LOGIN 1 ON {tty} FOR ann"}, {LOG_INFO, "LOGIN ON {tty} BY ann"}},
     {"wrongpw", "annpass"}},
    {"login_password_typed_as_the_name_is_unknown", "login", {},
     [](pty_session& p, const test_drive&) {
         // A password typed at the name prompt is not an account, so the entry must say UNKNOWN
         // rather than quote it; "s3cret" is in the secrets for that reason.
         ASSERT_TRUE(p.log_in("s3cret", "x")) << p.screen;
         ASSERT_TRUE(p.log_in("root", "nope")) << p.screen;
         ASSERT_TRUE(p.log_in("root", "rootpw")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_NOTICE, "FAILED LOGIN 1 ON {tty} FOR UNKNOWN"},
      {LOG_NOTICE, "FAILED LOGIN 2 ON {tty} FOR root"},
      {LOG_INFO, "LOGIN ON {tty} BY root"}},
     {"s3cret", "nope", "rootpw"}},
    {"login_admitted_while_the_list_is_busy", "login", {},
     [](pty_session& p, const test_drive& d) {
         while_list_busy(d, [&] {
             ASSERT_TRUE(p.log_in("ann", "annpass")) << p.screen;
             // A longer wait than the default, since the program first finds the list busy before
             // it gives up and exits.
             ASSERT_TRUE(p.wait_exit(8000)) << p.screen;
         });
     },
     {{LOG_INFO, "LOGIN ON {tty} BY ann"},
      {LOG_ERR, "User list busy: another program is writing it; the last login of ann was not recorded"}},
     {"annpass"}},
    {"master_changes_a_password", "master", {},
     [](pty_session& p, const test_drive&) {
         ASSERT_TRUE(p.log_in("root", "wrong1")) << p.screen;
         ASSERT_TRUE(p.log_in("root", "rootpw")) << p.screen;
         ASSERT_TRUE(p.answer("Modify: ", "ann\r")) << p.screen;
         ASSERT_TRUE(p.answer("Password: ", "newpass\r")) << p.screen;
         ASSERT_TRUE(p.answer("Verify  : ", "newpass\r")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_NOTICE, "FAILED LOGIN 1 ON {tty} FOR root"},
      {LOG_INFO, "ADMINISTRATOR LOGIN ON {tty} BY root"},
      {LOG_NOTICE, "PASSWORD CHANGED FOR ann BY root ON {tty}"}},
     {"wrong1", "rootpw", "newpass", stored_form("ann", "newpass")}},
    {"master_adds_a_user", "master", {},
     [](pty_session& p, const test_drive&) {
         ASSERT_TRUE(p.log_in("root", "rootpw")) << p.screen;
         ASSERT_TRUE(p.answer("Modify: ", "zed\r")) << p.screen;
         ASSERT_TRUE(p.answer("Password: ", "zedpass\r")) << p.screen;
         ASSERT_TRUE(p.answer("Verify  : ", "zedpass\r")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_INFO, "ADMINISTRATOR LOGIN ON {tty} BY root"}, {LOG_NOTICE, "USER ADDED zed BY root ON {tty}"}},
     {"rootpw", "zedpass", stored_form("zed", "zedpass")}},
    {"master_lockout_begins_at_the_fourth_attempt", "master", {},
     [](pty_session& p, const test_drive&) {
         // ann fails here with her correct password, so the count of failures includes attempts by
         // a name the administrator program does not admit.
         ASSERT_TRUE(p.log_in("ann", "annpass")) << p.screen;
         ASSERT_TRUE(p.log_in("rootpw", "root")) << p.screen;
         ASSERT_TRUE(p.log_in("root", "bad")) << p.screen;
         // Root's correct password on the fourth attempt still fails: the lockout has begun, and
         // the warning with the count 4 follows this failure.
         ASSERT_TRUE(p.log_in("root", "rootpw")) << p.screen;
         ASSERT_TRUE(p.log_in("root", "rootpw")) << p.screen;
         // The program keeps prompting after the fifth failure, so the test waits for the prompt
         // and then ends it with SIGTERM; no entry is expected for the signal.
         ASSERT_TRUE(p.wait_for_reply("login: ")) << p.screen;
         p.send_signal(SIGTERM);
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_NOTICE, "FAILED LOGIN 1 ON {tty} FOR ann"},
      {LOG_NOTICE, "FAILED LOGIN 2 ON {tty} FOR UNKNOWN"},
      {LOG_NOTICE, "FAILED LOGIN 3 ON {tty} FOR root"},
      {LOG_NOTICE, "FAILED LOGIN 4 ON {tty} FOR root"},
      {LOG_WARNING, "TOO MANY LOGIN TRIES (4) ON {tty}"},
      {LOG_NOTICE, "FAILED LOGIN 5 ON {tty} FOR root"}},
     {"annpass", "rootpw", "bad"}},
    {"master_finds_the_list_busy", "master", {},
     [](pty_session& p, const test_drive& d) {
         ASSERT_TRUE(p.log_in("root", "rootpw")) << p.screen;
         ASSERT_TRUE(p.answer("Modify: ", "ann\r")) << p.screen;
         ASSERT_TRUE(p.answer("Password: ", "newpass\r")) << p.screen;
         // The lock is taken after the first password but before the verification, so the save
         // that follows "Verify" is the step that finds the list busy.
         while_list_busy(d, [&] {
             ASSERT_TRUE(p.answer("Verify  : ", "newpass\r")) << p.screen;
             ASSERT_TRUE(p.wait_exit(8000)) << p.screen;
         });
     },
     {{LOG_INFO, "ADMINISTRATOR LOGIN ON {tty} BY root"},
      {LOG_ERR, "User list busy: another program is writing it; nothing was changed"}},
     {"rootpw", "newpass", stored_form("ann", "newpass")}},
    {"login_save_fails", "login", {},
     [](pty_session& p, const test_drive& d) {
         ASSERT_TRUE(p.wait_for("login: ")) << p.screen;  // its log socket is made by then
         // Blocked only once the prompt is up, so the program's own start is unaffected and only
         // the last-login save fails.
         block_the_save(d);
         ASSERT_TRUE(p.log_in("ann", "annpass")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_INFO, "LOGIN ON {tty} BY ann"},
      {LOG_ERR, "Last login of ann not recorded: cannot write the user list (Operation not permitted)"}},
     {"annpass"}},
    {"master_save_fails", "master", {},
     [](pty_session& p, const test_drive& d) {
         ASSERT_TRUE(p.log_in("root", "rootpw")) << p.screen;
         ASSERT_TRUE(p.answer("Modify: ", "ann\r")) << p.screen;
         ASSERT_TRUE(p.answer("Password: ", "newpass\r")) << p.screen;
         // As in the login case, the folder is blocked between the two passwords, so only the
         // final save fails.
         block_the_save(d);
         ASSERT_TRUE(p.answer("Verify  : ", "newpass\r")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_INFO, "ADMINISTRATOR LOGIN ON {tty} BY root"},
      {LOG_ERR, "Password not changed: cannot write the user list (Operation not permitted)"}},
     {"rootpw", "newpass", stored_form("ann", "newpass")}},
    {"userlist_save_fails", "userlist", {"init"},
     [](pty_session& p, const test_drive& d) {
         // The list is removed beforehand for "init" arguments, so this dialogue creates it from
         // nothing.
         ASSERT_TRUE(p.answer("Administrator name: ", "boss\r")) << p.screen;
         ASSERT_TRUE(p.answer("Password: ", "bosspw\r")) << p.screen;
         block_the_save(d);
         ASSERT_TRUE(p.answer("Verify  : ", "bosspw\r")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_ERR, "cannot write {list}: Operation not permitted; nothing changed"}},
     {"bosspw", stored_form("boss", "bosspw")}},
    {"userlist_passwd_sets_a_password", "userlist", {"passwd", "ann"},
     [](pty_session& p, const test_drive&) {
         ASSERT_TRUE(p.answer("Password: ", "fresh1\r")) << p.screen;
         ASSERT_TRUE(p.answer("Verify  : ", "fresh1\r")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_NOTICE, "PASSWORD CHANGED FOR ann BY THE LIST'S OWNER (uid 0)"}},
     {"fresh1", stored_form("ann", "fresh1")}},
    {"userlist_passwd_save_fails", "userlist", {"passwd", "ann"},
     [](pty_session& p, const test_drive& d) {
         ASSERT_TRUE(p.answer("Password: ", "fresh1\r")) << p.screen;
         block_the_save(d);
         ASSERT_TRUE(p.answer("Verify  : ", "fresh1\r")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_ERR, "cannot write {list}: Operation not permitted; nothing changed"}},
     {"fresh1", stored_form("ann", "fresh1")}},
    {"userlist_creates_the_list", "userlist", {"init"},
     [](pty_session& p, const test_drive&) {
         ASSERT_TRUE(p.answer("Administrator name: ", "boss\r")) << p.screen;
         ASSERT_TRUE(p.answer("Password: ", "bosspw\r")) << p.screen;
         ASSERT_TRUE(p.answer("Verify  : ", "bosspw\r")) << p.screen;
         ASSERT_TRUE(p.wait_exit()) << p.screen;
     },
     {{LOG_NOTICE, "USER LIST CREATED ({list}) WITH ADMINISTRATOR boss"}},
     {"bosspw", stored_form("boss", "bosspw")}},
};

// Lets gtest print a case by its `what` instead of dumping the struct's bytes.
void PrintTo(const log_case& c, std::ostream* out) { *out << c.what; }

// Replaces every occurrence of each mark, searching from the start each time; e.g. "LOGIN ON {tty}
// BY ann" with tty "/dev/pts/3" becomes "LOGIN ON /dev/pts/3 BY ann".
std::string filled(std::string text, const std::string& tty, const std::string& list)
{
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{tty}", tty}, {"{list}", list}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
    return text;
}

class auth_log_event : public testing::TestWithParam<log_case> {};

TEST_P(auth_log_event, is_logged_in_its_words_and_nothing_secret)
{
    const log_case& c = GetParam();
    // Fresh list with root and ann for this case.
    test_drive drive{{ROOT, ANN}};
    // "init" must make the list, so it must not exist when the program starts.
    if (c.arguments == std::vector<std::string>{"init"})
        std::filesystem::remove(drive.list_path);
    // The socket lives in the drive's folder; in_private_log makes it the program's /dev/log
    // inside its own mount namespace.
    log_socket log(drive.folder);
    pty_session program(private_log_path(), in_private_log(log.path, program_path(c.program), c.arguments),
                        {"KORVANE_DRIVE_C=" + drive.folder});
    // The name of the pseudo-terminal's slave end, which is the terminal the program reports in
    // its entries.
    std::string tty = ttyname(program.slave);
    ASSERT_NO_FATAL_FAILURE(c.dialogue(program, drive));

    // First waits for the expected count, then waits briefly for one more: an extra entry that
    // arrives in that window makes the size check below fail.
    log.wait_for_entries(c.entries.size());
    log.wait_for_entries(c.entries.size() + 1, 200);  // nothing more
    ASSERT_EQ(log.entries.size(), c.entries.size()) << log.all() << program.screen;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const log_entry& got = log.entries[i];
        EXPECT_EQ(got.message, filled(c.entries[i].message, tty, drive.list_path)) << log.all();
        EXPECT_EQ(got.priority, c.entries[i].priority) << got.raw;
        // Every entry, of every case, must go to the authpriv facility.
        EXPECT_EQ(got.facility, LOG_AUTHPRIV) << got.raw;
        EXPECT_EQ(got.ident, std::string("korvane-") + c.program) << got.raw;
        // The pid must be the program's own, so an entry sent by any other process fails.
        EXPECT_EQ(got.pid, program.pid) << got.raw;
    }
    // Checked over all entries received, including any beyond the expected count.
    for (const log_entry& got : log.entries)
        for (const std::string& secret : c.secrets)
            EXPECT_EQ(got.raw.find(secret), std::string::npos) << "\"" << secret << "\" logged: " << got.raw;
}

// case_name gives each instance its `what` as the test name.
INSTANTIATE_TEST_SUITE_P(cases, auth_log_event, testing::ValuesIn(CASES), case_name{});

// A machine without a syslog socket: /dev/log is a plain file. The programs
// work as before and say nothing of it.
TEST(auth_log, without_a_syslog_socket_nothing_changes)
{
    test_drive drive{{ROOT, ANN}};
    // A plain empty file bound where /dev/log would be: sending to it cannot work, and the program
    // must neither fail nor write into it.
    std::string not_a_socket = drive.folder + "/log";
    write_file(not_a_socket, "");
    pty_session login(private_log_path(), in_private_log(not_a_socket, program_path("login")),
                      {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(login.log_in("ann", "wrong")) << login.screen;
    // The visible dialogue is unchanged: the refusal and the next prompt still appear.
    ASSERT_TRUE(login.wait_for_reply("Login incorrect\r\nlogin: ")) << login.screen;
    ASSERT_TRUE(login.log_in("ann", "annpass")) << login.screen;
    ASSERT_TRUE(login.wait_for_reply("Welcome to Korvane\r\n")) << login.screen;
    ASSERT_TRUE(login.wait_exit()) << login.screen;
    // Exit code 0 shows the missing log did not turn into an error.
    EXPECT_EQ(login.exit_code(), 0);
    // Still empty: nothing was appended to the file in place of the socket.
    EXPECT_EQ(read_file(not_a_socket), "");
    // ann's stored password is untouched by the login.
    EXPECT_NE(drive.read_list().find("ann;" + stored_form("ann", "annpass") + ";"), std::string::npos);
    // The login replaces ann's last-login date, so the old date must be gone; its presence means
    // the record was not saved.
    EXPECT_EQ(drive.read_list().find("Tue Jan 03"), std::string::npos) << "the last login was not recorded";
}

// A kernel without Landlock: the program runs with the system call
// allowlist alone, says so once in the auth log, and works as before.
TEST(auth_log, a_kernel_without_landlock_is_said_once)
{
    test_drive drive{{ROOT, ANN}};
    log_socket log(drive.folder);
    // The wrapper runs login on a kernel presented as having no Landlock; login is its argument.
    pty_session login(private_log_path(),
                      in_private_log(log.path, program_path("without_landlock"), {program_path("login")}),
                      {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(login.log_in("ann", "wrong")) << login.screen;
    ASSERT_TRUE(login.wait_for_reply("Login incorrect\r\nlogin: ")) << login.screen;
    ASSERT_TRUE(login.log_in("ann", "annpass")) << login.screen;
    ASSERT_TRUE(login.wait_exit()) << login.screen;
    EXPECT_EQ(login.exit_code(), 0);
    // Three entries: the notice about the missing Landlock, then the failure and the login, with
    // no fourth within the short wait.
    log.wait_for_entries(3);
    log.wait_for_entries(4, 200);  // nothing more
    std::string messages;
    for (const log_entry& got : log.entries)
        messages += got.message + "\n";
    EXPECT_EQ(messages, "running without Landlock (this kernel has none): files and TCP not confined\n"
                        "FAILED LOGIN 1 ON " + std::string(ttyname(login.slave)) + " FOR ann\n"
                        "LOGIN ON " + std::string(ttyname(login.slave)) + " BY ann\n");
    // The notice about running without Landlock is sent at notice priority.
    EXPECT_EQ(log.entries.front().priority, LOG_NOTICE);

    // Run directly, without a private log, since only the text printed for --version is checked
    // here.
    pty_session version(program_path("without_landlock"), {program_path("login"), "--version"}, {});
    ASSERT_TRUE(version.wait_exit());
    EXPECT_NE(version.screen.find("\r\nconfinement: seccomp allowlist only (this kernel has no Landlock)\r\n"),
              std::string::npos)
        << version.screen;
}

}  // namespace
