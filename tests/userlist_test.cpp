// The userlist commands on the scripted console with a real drive C.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dialogue_fixture.h"
#include "recorded_calls.h"
#include "terminal/scripted.h"
#include "store/list_lock.h"
#include "test_drive.h"
#include "userlist/config.h"
#include "userlist/userlist.h"
#include "userlist_lines.h"

namespace {

using namespace userlist_lines;

// ---- The commands, on the scripted console -----------------------------------------------

class userlist_command : public testing::Test {
protected:
    // Each test gets its own drive; KORVANE_DRIVE_C is changed with setenv by some tests to point
    // elsewhere.
    test_drive drive;

    void SetUp() override
    {
        // Every test starts with a new dialogue; the table-driven tests call start_dialogue again
        // before each case so no case inherits typed keys.
        start_dialogue();
    }

    // Runs `userlist` with `arguments`; -1 when it waited for more keys
    // than were typed.
    static int run(std::vector<std::string> arguments) { return run_as("userlist", std::move(arguments)); }

    // The same, run by the name `program` (argv[0]).
    static int run_as(const std::string& program, std::vector<std::string> arguments)
    {
        // argv[0] is the program name, which the messages use to name the program.
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        // data() gives writable pointers into the strings; they live in `arguments` until the call
        // returns.
        for (std::string& a : arguments)
            argv.push_back(a.data());
        // A terminating null pointer, as a program's own argv has.
        argv.push_back(nullptr);
        try {
            // argc counts the program name as well, so {"init"} gives 2.
            return run_userlist(static_cast<int>(arguments.size()), argv.data());
        } catch (const script_exhausted&) {
            // The script ran out of typed keys before the program stopped asking, so the run
            // returns -1.
            return -1;
        }
    }

    // The answers to init: each typed once its prompt has come.
    static void type_answers(const std::string& name, const std::string& first, const std::string& second)
    {
        // Index 0 is the name prompt, 1 the password and 2 its verification.
        script_type_at(0, name);
        script_type_at(1, first);
        script_type_at(2, second);
    }

    // The messages on standard error, prompts left out.
    static std::string messages()
    {
        // The prompts also go to standard error; removing them leaves just the messages.
        std::string errors = script_errors();
        for (const char* prompt : {"Password: ", "Verify  : "})
            for (std::size_t at; (at = errors.find(prompt)) != std::string::npos;)
                errors.erase(at, std::strlen(prompt));
        return errors;
    }
};

TEST_F(userlist_command, init_writes_the_administrator_when_there_is_no_list)
{
    type_answers("admin\r", "s3cret\r", "s3cret\r");

    // EXIT_DONE is the success status; the screen is shown when it differs.
    ASSERT_EQ(run({"init"}), EXIT_DONE) << script_screen();

    // One line ending in "\r\n": the name, the stored form and the time of the init as the last
    // login.
    EXPECT_EQ(drive.read_list(), "admin;" + stored_form("admin", "s3cret") + ";Fri Jan 02 03:04:05 2026\r\n");
    EXPECT_EQ(drive.list_mode(), 0400u);
    EXPECT_EQ(drive.dos_attribute(), "0x3");
    // The name is echoed as typed, and its Enter shows as "\n".
    EXPECT_NE(script_output().find("Administrator name: admin\n"), std::string::npos) << script_output();
    EXPECT_NE(script_output().find("Wrote " + drive.list_path), std::string::npos) << script_output();
    // Only the two prompts reach standard error when nothing goes wrong.
    EXPECT_EQ(script_errors(), "Password: Verify  : ");
    EXPECT_EQ(script_screen().find("s3cret"), std::string::npos) << "password echoed";
    // What init wrote must pass check with no problems.
    EXPECT_EQ(run({"check"}), EXIT_DONE) << script_output();
}

TEST_F(userlist_command, init_takes_an_empty_file_and_makes_a_missing_folder)
{
    // An empty file counts as no list, so init writes into it.
    drive.write_list("");
    type_answers("admin\r", "pw\r", "pw\r");
    ASSERT_EQ(run({"init"}), EXIT_DONE) << script_screen();
    EXPECT_EQ(drive.read_list().substr(0, 6), "admin;");

    std::string folder = drive.folder + "/korvane";
    // One missing folder level under the drive; init must create it.
    setenv("KORVANE_DRIVE_C", folder.c_str(), 1);
    // A new dialogue for the second init, since the first used the typed answers.
    start_dialogue();
    type_answers("root\r", "pw\r", "pw\r");
    ASSERT_EQ(run({"init"}), EXIT_DONE) << script_screen();
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits, leaving the permissions, which must be
    // owner-only.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_NE(script_output().find("Created the folder " + folder), std::string::npos) << script_output();
    EXPECT_EQ(read_file(folder + "/user.lis").substr(0, 5), "root;");
}

// One case of an init that must write nothing and print one message.
struct init_refusal {
    const char* what;
    std::string name;
    const char* first;  // nullptr: no password is asked for
    const char* second; // nullptr: the second entry is not asked for
    const char* message;
};

// "a\x01" "b" is split so the hex escape does not take in the b; the Ctrl-@ name needs its length,
// 7, since the literal holds a NUL and would stop at "ad" without it; the last case is seven ASCII
// bytes plus a two-byte character, nine bytes in all.
const init_refusal init_refusals[] = {
    {"empty name", "\r", nullptr, nullptr, "an empty name is refused: nothing written"},
    {"separator in the name", "a;b\r", nullptr, nullptr, "a name cannot hold ';'"},
    {"control character in the name", "a\x01" "b\r", nullptr, nullptr, "a name cannot hold a control character"},
    // Ctrl-@ is a key without a character code: ignored, the name is "admin".
    {"Ctrl-@ in the name is ignored", std::string("ad\0min\r", 7), "one\r", "two\r", "Verify error"},
    {"Ctrl-C at the name", "ad\x03\r", nullptr, nullptr, "cancelled: nothing written"},
    {"Ctrl-C at the password", "admin\r", "\x03\r", nullptr, "cancelled: nothing written"},
    {"entries differ", "admin\r", "one\r", "two\r", "Verify error: the two entries differ; nothing written"},
    {"entries differ in the 8th character", "admin\r", "12345678\r", "12345670\r", "Verify error"},
    {"empty password", "admin\r", "\r", "\r", "an empty password is refused: nothing written"},
    // A password has at most 8 characters: told so, whichever entry is longer.
    {"nine-character password", "admin\r", "123456789\r", nullptr, "a password has at most 8 bytes (a character outside ASCII takes 2 to 4): nothing written"},
    {"twenty-character password", "admin\r", "12345678901234567890\r", nullptr, "a password has at most 8 bytes"},
    {"nine-character second entry", "admin\r", "12345678\r", "123456789\r", "a password has at most 8 bytes"},
    {"a letter across the eighth byte", "admin\r", "abcdefg\xd0\xb6\r", nullptr, "a password has at most 8 bytes"},
};

TEST_F(userlist_command, init_refuses_with_one_message_and_writes_nothing)
{
    for (const init_refusal& r : init_refusals) {
        SCOPED_TRACE(r.what);
        // Each case starts a new dialogue so keys typed for an earlier case are not used.
        start_dialogue();
        script_type_at(0, r.name);
        if (r.first != nullptr)
            script_type_at(1, r.first);
        if (r.second != nullptr)
            script_type_at(2, r.second);

        // Every refusal exits with the problem status, whatever stage it stopped at.
        EXPECT_EQ(run({"init"}), EXIT_PROBLEMS);

        std::string message = messages();
        // rfind at position 0 returns 0 only when the message begins with the program name and the
        // expected text.
        EXPECT_EQ(message.rfind(std::string("userlist: ") + r.message, 0), 0u) << message;
        // The only newline is the last character, so the message is exactly one line.
        EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line: " << message;
        // A prompt appears only where the case typed an answer to it: a refusal at the name never
        // asks for a password.
        EXPECT_EQ(script_errors().find("Password: ") != std::string::npos, r.first != nullptr);
        EXPECT_EQ(script_errors().find("Verify  : ") != std::string::npos, r.second != nullptr);
        // No refusal may leave a list, not even an empty one.
        EXPECT_FALSE(drive.list_exists());
    }
}

TEST_F(userlist_command, init_refuses_a_list_that_holds_anything)
{
    // ";;" is a record with every field empty and still counts as one; an end-of-file mark first
    // leaves no record in a non-empty file.
    const std::pair<std::string, std::string> lists[] = {
        {ANN, "already holds 1 record: init changes nothing"},
        {ANN + BOB, "already holds 2 records"},
        {";;\r\n", "already holds 1 record"},
        {"\x1a" "ann;x;y\r\n", "holds no record but is not empty"},
    };
    for (const auto& [list, message] : lists) {
        SCOPED_TRACE(message);
        start_dialogue();
        drive.write_list(list);
        ::chmod(drive.list_path.c_str(), 0400);

        EXPECT_EQ(run({"init"}), EXIT_PROBLEMS);

        EXPECT_NE(messages().find(message), std::string::npos) << messages();
        // Standard output stays empty: init refuses before asking for the name.
        EXPECT_EQ(script_output(), "") << "no dialogue for a list that exists";
        EXPECT_EQ(drive.read_list(), list);
        EXPECT_EQ(drive.list_mode(), 0400u);
    }
}

TEST_F(userlist_command, show_prints_a_table_and_never_a_stored_form)
{
    // eve's stored form is cut to 5 characters and her last login is not a time text: two problems
    // in one record.
    drive.write_list(ANN + BOB + "eve;" + stored_form("eve", "x").substr(0, 5) + ";long ago\r\n");
    // Sealed, so the only problems are those in eve's line.
    drive.seal_list();  // as the programs keep it

    // show still prints the table but reports problems through its status.
    EXPECT_EQ(run({"show"}), EXIT_PROBLEMS);

    EXPECT_EQ(script_output(), "User list " + drive.list_path + ": 3 records\n\n"
                               "No.  Name        Password  Last login                Role\n"
                               "  1  ann         set       Mon Jan 02 03:04:05 2026  administrator\n"
                               "  2  bob         set       never\n"
                               "  3  eve         unusable  (not a time text)\n");
    // show only counts the problems and sends the reader to check for the details.
    EXPECT_EQ(messages(), "userlist: the list has 2 problems: see 'userlist check'\n");
    // Neither whole nor cut stored forms may appear anywhere on the screen.
    for (const std::string& form : {ANN_FORM, BOB_FORM, stored_form("eve", "x").substr(0, 5)})
        EXPECT_EQ(script_screen().find(form), std::string::npos) << form;
}

TEST_F(userlist_command, show_hides_a_stored_form_shifted_into_another_field)
{
    // The overlong name pushes the stored form into the last login.
    drive.write_list("abcdefghijk;" + ANN_FORM + ";" + TIME + "\r\n");
    // The 11-character name shows as its first 9 characters; the stored form that shifts into
    // another field must still stay hidden.
    EXPECT_EQ(run({"show"}), EXIT_PROBLEMS);
    EXPECT_EQ(script_screen().find(ANN_FORM), std::string::npos) << script_screen();
    EXPECT_NE(script_output().find("abcdefghi"), std::string::npos);

    script_reset();
    drive.write_list("a\x01\xe9;" + ANN_FORM + ";\r\n");
    EXPECT_EQ(run({"show"}), EXIT_PROBLEMS);
    // A control byte and a non-ASCII byte in a name show as \x escapes, keeping the table one line
    // per record.
    EXPECT_NE(script_output().find("  1  a\\x01\\xe9  "), std::string::npos) << script_output();
}

TEST_F(userlist_command, check_reports_by_path_and_line_and_sets_the_status)
{
    drive.write_list(ANN + BOB);
    drive.seal_list();
    EXPECT_EQ(run({"check"}), EXIT_DONE);
    // A clean list gives one line with the record count and no problems.
    EXPECT_EQ(script_output(), drive.list_path + ": 2 records, no problems\n");

    script_reset();
    drive.write_list(ANN + "\r\n" + BOB + "\x1a");
    drive.seal_list();
    EXPECT_EQ(run({"check"}), EXIT_PROBLEMS);
    // Each problem gives path, line number and what the next load or save will do, then a summary
    // line.
    EXPECT_EQ(script_output(), drive.list_path +
                                   ":2: blank line: the next load reads its line break into the name of record 2 "
                                   "instead of as a line of its own\n" +
                                   drive.list_path +
                                   ":4: end-of-file mark (code 26): the next load stops here and the next save "
                                   "drops it\n" +
                                   drive.list_path + ": 2 records read, 2 problems\n");

    script_reset();
    drive.write_list(ANN);
    ::chmod(drive.list_path.c_str(), 0644);
    // Without the seal, a list others may read or write is a problem.
    EXPECT_EQ(run({"check"}), EXIT_PROBLEMS);
    EXPECT_NE(script_output().find(": other users may read or write the list (mode 0644)"), std::string::npos)
        << script_output();

    // The programs keep the list read-only and hidden at every moment.
    script_reset();
    drive.write_list(ANN);
    // An empty attribute leaves the list without the attribute that makes it hidden.
    drive.set_dos_attribute("");
    ::chmod(drive.list_path.c_str(), 0600);
    EXPECT_EQ(run({"check"}), EXIT_PROBLEMS);
    // Mode 0600 and the missing attribute are reported separately.
    EXPECT_NE(script_output().find(": the list is writable (mode 0600)"), std::string::npos) << script_output();
    EXPECT_NE(script_output().find(": the list is not hidden"), std::string::npos) << script_output();
}

// What stops every save, beside a list that is itself sound: check reports
// it (and show counts it); init names the lock file and what is wrong.
TEST_F(userlist_command, what_stands_in_the_way_of_a_save_is_reported)
{
    // The lock file, the temporary name a save used before, and a name in the form a save leaves
    // when cut short.
    const std::string lock = drive.list_path + ".lock", temporary = drive.list_path + ".new",
                      leftover = drive.list_path + ".new.0123456789abcdef";
    struct in_the_way {
        const char* what;
        // A reference to one of the strings above, which outlive the array.
        const std::string& beside;  // what stands in the way
        std::function<int()> make;
        const char* finding;  // the text after the list's path; %s: `beside`
    } cases[] = {
        {"a named pipe as the lock file", lock, [&] { return ::mkfifo(lock.c_str(), 0600); },
         ": its lock file %s is a named pipe, not a plain file: every save fails until it is removed\n"},
        {"a link as the lock file", lock, [&] { return ::symlink("/nowhere", lock.c_str()); },
         ": its lock file %s is a symbolic link, not a plain file: every save fails until it is removed\n"},
        {"a folder at the name older versions wrote first", temporary,
         [&] { return ::mkdir(temporary.c_str(), 0700); },
         ": %s, named as a save's temporary file, is a folder: no save uses it, but nothing removes it\n"},
        {"a save's leftover", leftover, [&] { return ::mkfifo(leftover.c_str(), 0600); },
         ": %s was left by a save cut short: the next writer removes it\n"},
    };
    for (const in_the_way& c : cases) {
        SCOPED_TRACE(c.what);
        drive.write_list(ANN + BOB);
        drive.seal_list();
        // Each call returns 0 when it made the obstacle.
        ASSERT_EQ(c.make(), 0);
        script_reset();

        EXPECT_EQ(run({"check"}), EXIT_PROBLEMS);
        char finding[4096];
        // Puts the obstacle's path in place of %s in the expected text.
        std::snprintf(finding, sizeof finding, c.finding, c.beside.c_str());
        // The obstacle is one problem of its own, even though the list's lines are sound.
        EXPECT_EQ(script_output(), drive.list_path + finding + drive.list_path + ": 2 records read, 1 problem\n");
        ::rmdir(c.beside.c_str());
        ::unlink(c.beside.c_str());
    }

    // init, on an empty list, names the lock file.
    drive.write_list("");
    // A named pipe where the lock file should be stops the save after the dialogue.
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    script_reset();
    type_answers("admin\r", "pw\r", "pw\r");
    // EXIT_CANNOT_USE, not the problem status: init was refused by what surrounds the list.
    EXPECT_EQ(run({"init"}), EXIT_CANNOT_USE);
    EXPECT_NE(messages().find("cannot lock " + drive.list_path + ": its lock file " + lock +
                              " is a named pipe, not a plain file\n"),
              std::string::npos)
        << messages();
    // The empty list stays empty when the lock cannot be taken.
    EXPECT_EQ(drive.read_list(), "");
}

// ---- passwd: the owner sets an account's password --------------------------------------

// The list's line for `name` with the stored form of `password`.
std::string line_of(const std::string& name, const std::string& password, const std::string& last_login)
{
    // Builds a record the way the list stores it: name, stored form, last login, each separated by
    // ';', ending "\r\n".
    return name + ";" + stored_form(name.c_str(), password.c_str()) + ";" + last_login + "\r\n";
}

// Root's record, first in the list, used as the administrator in the passwd cases.
const std::string ROOT = line_of("root", "rootpw", TIME);

// One successful passwd run: the list before, the name given, the expected list after.
struct passwd_case {
    const char* what;
    std::string before;
    const char* name;
    std::string after;  // the list once the password "n3wpass" is set
};

// Lines other than the named account's stay byte for byte; of two records with one name, only the
// later is changed.
const passwd_case passwd_cases[] = {
    {"the administrator's forgotten password", ROOT + ANN + BOB, "root",
     line_of("root", "n3wpass", TIME) + ANN + BOB},
    {"an account of the middle", ROOT + ANN + BOB, "ann", ROOT + line_of("ann", "n3wpass", TIME) + BOB},
    {"an account never logged in keeps no last login", ROOT + ANN + BOB, "bob",
     ROOT + ANN + line_of("bob", "n3wpass", "")},
    {"two records of one name: the later, as master sets it", ROOT + ANN + line_of("ann", "other", TIME) + BOB,
     "ann", ROOT + ANN + line_of("ann", "n3wpass", TIME) + BOB},
};

TEST_F(userlist_command, passwd_sets_one_password_and_nothing_else)
{
    for (const passwd_case& c : passwd_cases) {
        SCOPED_TRACE(c.what);
        start_dialogue();
        drive.write_list(c.before);
        ::chmod(drive.list_path.c_str(), 0400);
        // Typed once the password prompt shows; passwd asks for no name.
        script_type_at(1, "n3wpass\r");  // once its prompt has come, at 0
        script_type_at(2, "n3wpass\r");

        // passwd takes the account name as an argument and only asks for the two entries.
        ASSERT_EQ(run({"passwd", c.name}), EXIT_DONE) << script_screen();

        EXPECT_EQ(drive.read_list(), c.after);
        // The save leaves the list read-only and hidden although the case began with no attribute.
        EXPECT_EQ(drive.list_mode(), 0400u);
        EXPECT_EQ(drive.dos_attribute(), "0x3");
        EXPECT_EQ(script_errors(), "Password: Verify  : ");
        EXPECT_EQ(script_screen().find("n3wpass"), std::string::npos) << "password echoed";
        EXPECT_NE(script_output().find("Password of \"" + std::string(c.name) + "\" updated.\n"), std::string::npos)
            << script_output();
    }
}

// One passwd run that must change nothing, with the expected status and message.
struct passwd_refusal {
    const char* what;
    std::vector<std::string> arguments;
    const char* first;  // nullptr: no password is asked for
    const char* second;
    int status;
    std::string message;  // the one line on standard error, after "userlist: "
};

TEST_F(userlist_command, passwd_refuses_with_one_message_and_changes_nothing)
{
    const std::string list = ROOT + ANN;
    // "an" must not match "ann"; in the stored-forms case the two entries must be compared beyond
    // the first 7 characters of their stored forms.
    const passwd_refusal refusals[] = {
        {"unknown name", {"passwd", "zed"}, nullptr, nullptr, EXIT_PROBLEMS,
         drive.list_path + " holds no account named \"zed\": nothing changed (see 'userlist show')"},
        {"a name that only begins like one", {"passwd", "an"}, nullptr, nullptr, EXIT_PROBLEMS,
         drive.list_path + " holds no account named \"an\": nothing changed (see 'userlist show')"},
        {"entries differ", {"passwd", "root"}, "one\r", "two\r", EXIT_PROBLEMS,
         "Verify error: the two entries differ; nothing written"},
        {"entries differ in the eighth character only", {"passwd", "ann"}, "newpass8\r", "newpass9\r",
         EXIT_PROBLEMS, "Verify error: the two entries differ; nothing written"},
        {"entries whose stored forms share their first 7 characters", {"passwd", "ann"}, "i(-oh$hj\r", "Gu;QG6z9\r",
         EXIT_PROBLEMS, "Verify error: the two entries differ; nothing written"},
        {"empty password", {"passwd", "root"}, "\r", "\r", EXIT_PROBLEMS,
         "an empty password is refused: nothing written"},
        {"Ctrl-C at the password", {"passwd", "root"}, "\x03\r", nullptr, EXIT_PROBLEMS,
         "cancelled: nothing written"},
        {"no name", {"passwd"}, nullptr, nullptr, EXIT_USAGE,
         "passwd needs the name of an account; try 'userlist --help'"},
        {"two names", {"passwd", "root", "ann"}, nullptr, nullptr, EXIT_USAGE,
         "one command at a time; try 'userlist --help'"},
    };
    for (const passwd_refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        start_dialogue();
        drive.write_list(list);
        ::chmod(drive.list_path.c_str(), 0400);
        if (r.first != nullptr)
            script_type_at(1, r.first);  // once its prompt has come, at 0
        if (r.second != nullptr)
            script_type_at(2, r.second);

        // Usage errors give EXIT_USAGE and the others EXIT_PROBLEMS, each per its case.
        EXPECT_EQ(run(r.arguments), r.status);

        // Exactly one line, after the program name.
        EXPECT_EQ(messages(), "userlist: " + r.message + "\n");
        EXPECT_EQ(script_errors().find("Password: ") != std::string::npos, r.first != nullptr);
        EXPECT_EQ(script_errors().find("Verify  : ") != std::string::npos, r.second != nullptr);
        EXPECT_EQ(drive.read_list(), list);
        EXPECT_EQ(drive.list_mode(), 0400u);
        // write_list leaves no attribute; an unchanged empty attribute shows no save took place.
        EXPECT_EQ(drive.dos_attribute(), "") << "attributes untouched";
    }
}

// A list its owner could no longer read once another user saved it, a list
// that is not there and one held by another writer are never written.
TEST_F(userlist_command, passwd_writes_only_the_owners_list_and_only_under_its_lock)
{
    script_type_at(1, "n3wpass\r");
    script_type_at(2, "n3wpass\r");
    // No list: passwd reports it has no list to set a password in.
    EXPECT_EQ(run({"passwd", "root"}), EXIT_NO_LIST);
    EXPECT_EQ(messages(), "userlist: there is no user list " + drive.list_path + "; create it with 'userlist init'\n");

    drive.write_list(ROOT + ANN);
    // Gives the list another owner, so this process is not its owner.
    ASSERT_EQ(::chown(drive.list_path.c_str(), 65534, 65534), 0);
    start_dialogue();
    script_type_at(1, "n3wpass\r");
    script_type_at(2, "n3wpass\r");
    // A list owned by another user is not written, even after both entries were given.
    EXPECT_EQ(run({"passwd", "root"}), EXIT_CANNOT_USE);
    EXPECT_EQ(messages(), "userlist: only the owner of " + drive.list_path +
                              " (uid 65534) can set passwords in it: nothing changed\n");
    EXPECT_EQ(drive.read_list(), ROOT + ANN);
    // Hands the list back to this process's effective user and group for the lock case.
    ASSERT_EQ(::chown(drive.list_path.c_str(), ::geteuid(), ::getegid()), 0);

    // The test holds the list's lock, as another writer would.
    list_lock held = lock_user_list_at(drive.list_path.c_str());
    ASSERT_EQ(held.result(), LOCK_HELD);
    start_dialogue();
    script_type_at(1, "n3wpass\r");
    script_type_at(2, "n3wpass\r");
    EXPECT_EQ(run({"passwd", "root"}), EXIT_CANNOT_USE);
    // Instead of waiting for the lock, passwd reports the list busy and writes nothing.
    EXPECT_EQ(messages(), "userlist: " + drive.list_path + " is busy: another program is writing it; nothing written\n");
    EXPECT_EQ(drive.read_list(), ROOT + ANN);
}

TEST_F(userlist_command, missing_and_unreadable_lists_have_their_own_status)
{
    for (const char* command : {"show", "check"}) {
        SCOPED_TRACE(command);
        // remove_all also removes the folder made in the list's place in the previous pass.
        std::filesystem::remove_all(drive.list_path);
        script_reset();
        // A missing list has its own status, EXIT_NO_LIST, for both show and check.
        EXPECT_EQ(run({command}), EXIT_NO_LIST);
        EXPECT_EQ(messages(), "userlist: there is no user list " + drive.list_path +
                                  "; create it with 'userlist init'\n");

        std::filesystem::create_directory(drive.list_path);
        script_reset();
        // A folder in the list's place is not read: EXIT_CANNOT_USE.
        EXPECT_EQ(run({command}), EXIT_CANNOT_USE);
        EXPECT_EQ(messages(), "userlist: " + drive.list_path + " is not a plain file: the programs never read it\n");
        std::filesystem::remove(drive.list_path);

        std::filesystem::create_symlink("/etc/hostname", drive.list_path);
        script_reset();
        // A symbolic link in the list's place is refused as well, wherever it points.
        EXPECT_EQ(run({command}), EXIT_CANNOT_USE);
        EXPECT_NE(messages().find("is a symbolic link"), std::string::npos) << messages();
        std::filesystem::remove(drive.list_path);
    }
    std::filesystem::create_symlink("/etc/hostname", drive.list_path);
    script_reset();
    EXPECT_EQ(run({"init"}), EXIT_CANNOT_USE) << "a link in the list's place";
    // init refuses without replacing or removing the link.
    EXPECT_TRUE(std::filesystem::is_symlink(drive.list_path));
    // Two missing folder levels; init creates only the last one, so it fails here.
    std::string deep = drive.folder + "/no/such";
    setenv("KORVANE_DRIVE_C", deep.c_str(), 1);
    script_reset();
    EXPECT_EQ(run({"init"}), EXIT_CANNOT_USE);
    EXPECT_NE(messages().find("cannot create the folder " + deep), std::string::npos) << messages();
}

// A list that could not be read is never a missing one: only the folder
// saying the name is absent is. A timeout, a stale handle, EIO or a refusal
// is said as it is, init writes nothing over it, and a lookup that says
// "no such file" while the list is there reads the list.
struct unreadable_case {
    // One read failure, made to happen on one named call, with the status and message expected.
    const char* what;
    std::vector<std::string> arguments;
    std::string before;   // the list beforehand
    const char* failing;  // the call made to fail
    int error;
    // True to make the failure happen on the read after the lock, so the first read succeeds.
    bool under_lock;      // failed when read again under the lock, not at first
    int status;
    const char* said;     // in the one message ("" with EXIT_DONE)
};

// A failure must never be reported as a missing list, and must never be written over.
TEST_F(userlist_command, an_unreadable_list_is_never_taken_for_a_missing_one)
{
    const unreadable_case cases[] = {
        {"passwd, EIO", {"passwd", "root"}, ROOT + ANN, "open user.lis", EIO, false, EXIT_CANNOT_USE,
         ": Input/output error"},
        {"passwd, a timeout", {"passwd", "root"}, ROOT + ANN, "open user.lis", ETIMEDOUT, false, EXIT_CANNOT_USE,
         ": the list's file server is not answering"},
        {"passwd, refused", {"passwd", "root"}, ROOT + ANN, "open user.lis", EACCES, false, EXIT_CANNOT_USE,
         ": Permission denied"},
        {"show, the list's read failing", {"show"}, ROOT + ANN, "read user.lis", EIO, false, EXIT_CANNOT_USE,
         ": Input/output error"},
        {"show, a lookup that says missing while the list is there", {"show"}, ROOT + ANN, "open user.lis", ENOENT,
         false, EXIT_DONE, ""},
        {"init over a list it cannot read", {"init"}, ROOT + ANN, "open user.lis", EIO, false, EXIT_CANNOT_USE,
         ": Input/output error"},
        {"init, an empty list unreadable under the lock", {"init"}, "", "open user.lis", EIO, true, EXIT_CANNOT_USE,
         ": Input/output error"},
        {"init, an empty list's read failing under the lock", {"init"}, "", "read user.lis", EIO, true,
         EXIT_CANNOT_USE, ": Input/output error"},
    };
    for (const unreadable_case& c : cases) {
        SCOPED_TRACE(c.what);
        start_dialogue();
        drive.write_list(c.before);
        drive.seal_list();
        type_answers("admin\r", "n3wpass\r", "n3wpass\r");
        // The hook arms the failure only when the lock is taken; [c] copies the case into the
        // hook.
        if (c.under_lock)
            before_next_call("flock user.lis.lock", [c] { fail_next_call(c.failing, c.error); });
        else
            fail_next_call(c.failing, c.error);

        EXPECT_EQ(run(c.arguments), c.status) << script_screen();
        // Removes any hook the run did not use so it cannot affect the next case.
        forget_call_hooks();

        // No case may change the list, whatever its status.
        EXPECT_EQ(drive.read_list(), c.before) << "written over";
        EXPECT_EQ(messages().find("there is no user list"), std::string::npos) << messages();
        if (c.status == EXIT_DONE)
            EXPECT_EQ(messages(), "");
        else
            EXPECT_NE(messages().find(c.said), std::string::npos) << messages();
    }
}

TEST_F(userlist_command, command_line)
{
    // No command, an unknown command or two commands are usage errors; help and version succeed.
    const std::pair<std::vector<std::string>, int> runs[] = {
        {{}, EXIT_USAGE},          {{"bogus"}, EXIT_USAGE},      {{"show", "check"}, EXIT_USAGE},
        {{"--help"}, EXIT_DONE},   {{"-h"}, EXIT_DONE},          {{"--version"}, EXIT_DONE},
    };
    for (const auto& [arguments, status] : runs) {
        script_reset();
        EXPECT_EQ(run(arguments), status) << testing::PrintToString(arguments);
    }
    script_reset();
    run({"--help"});
    // The help names the list path in use, which follows KORVANE_DRIVE_C.
    EXPECT_NE(script_output().find("The user list: " + drive.list_path + "\n"), std::string::npos) << script_output();
    script_reset();
    run({"--version"});
    // The version text runs on one line with the scripted console's confinement below it.
    EXPECT_EQ(script_output(), "userlist (Korvane) " KORVANE_VERSION "\nconfinement: none (scripted)\n");
    script_reset();
    run({"bogus"});
    EXPECT_EQ(messages(), "userlist: unknown command \"bogus\"; try 'userlist --help'\n");
}

// show counts the problems that check lists, those of the file as a whole
// (its mode, its size) included.
TEST_F(userlist_command, show_and_check_count_the_same_problems)
{
    // A record with two problems: its stored form is cut to 5 characters and its last login is not
    // a time text.
    const std::string EVE = "eve;" + stored_form("eve", "x").substr(0, 5) + ";long ago\r\n";
    // A list, its mode and attribute, and the number of problems check and show must both count.
    const struct {
        const char* what;
        std::string file;
        unsigned mode;
        std::string dos_attribute;
        int problems;
    } lists[] = {
        {"clean: owner-only, read-only and hidden", ANN + BOB, 0400, "0x3", 0},
        {"clean, others may read it", ANN + BOB, 0444, "0x3", 1},
        {"writable", ANN + BOB, 0600, "0x2", 1},
        {"not hidden", ANN + BOB, 0400, "0x1", 1},
        {"without an attribute byte", ANN + BOB, 0400, "", 1},
        {"four problems in the lines, others may read and write it", ANN + "\r\n" + BOB + EVE + "\x1a", 0644,
         "0x3", 6},
        {"more bytes than are checked", ANN + BOB + "\x1a" + std::string(70000, 'x'), 0400, "0x3", 2},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(list.what);
        drive.write_list(list.file);
        drive.set_dos_attribute(list.dos_attribute);
        ::chmod(drive.list_path.c_str(), list.mode);
        // Singular for one problem: "1 problem", "6 problems".
        std::string count = std::to_string(list.problems) + (list.problems == 1 ? " problem" : " problems");

        script_reset();
        int check_status = run({"check"});
        std::string said = script_output();
        // With problems, check's summary ends ", N problem(s)"; a clean list gives "no problems".
        EXPECT_NE(said.find(list.problems == 0 ? "no problems\n" : ", " + count + "\n"), std::string::npos) << said;

        script_reset();
        int show_status = run({"show"});
        // show prints the same count, or no message when there are none.
        EXPECT_EQ(messages(), list.problems == 0 ? "" : "userlist: the list has " + count + ": see 'userlist check'\n");
        // Both commands give the same status for the same list.
        EXPECT_EQ(show_status, check_status);
        EXPECT_EQ(show_status, list.problems == 0 ? EXIT_DONE : EXIT_PROBLEMS);
    }
}

// Installed, the programs are korvane-userlist and korvane-master: the
// messages name them so.
TEST_F(userlist_command, messages_name_the_programs_as_they_were_run)
{
    const std::string program = "/usr/local/bin/korvane-userlist";
    // Only the last part of the path names the program in its messages and hints.
    run_as(program, {"bogus"});
    EXPECT_EQ(messages(), "korvane-userlist: unknown command \"bogus\"; try 'korvane-userlist --help'\n");

    script_reset();
    run_as(program, {"show"});
    EXPECT_EQ(messages(), "korvane-userlist: there is no user list " + drive.list_path +
                              "; create it with 'korvane-userlist init'\n");

    script_reset();
    type_answers("admin\r", "pw\r", "pw\r");
    ASSERT_EQ(run_as(program, {"init"}), EXIT_DONE) << script_screen();
    // The hint after init names the master by the installed name as well.
    EXPECT_NE(script_output().find("only that one can use korvane-master.\n"), std::string::npos)
        << script_output();

    script_reset();
    // The second init finds the list written by the first and refuses it.
    EXPECT_EQ(run_as(program, {"init"}), EXIT_PROBLEMS);
    EXPECT_NE(messages().find("adds accounts with korvane-master)"), std::string::npos) << messages();

    // A name that is none of its own: it goes by its plain name (the file
    // that runs here, the test program, bears none of its names either).
    script_reset();
    EXPECT_EQ(run_as("lock-tool", {"init"}), EXIT_PROBLEMS);
    // A name that is not one of its own falls back to "userlist" and "master".
    EXPECT_EQ(messages().rfind("userlist: ", 0), 0u) << messages();
    EXPECT_NE(messages().find("adds accounts with master)"), std::string::npos) << messages();
}

}  // namespace
