// Break keys and signals at every prompt of both programs: the keys and
// SIGINT, SIGQUIT, SIGTSTP change nothing; SIGTERM, SIGHUP and every other
// fatal signal end the program by that signal, with the terminal's modes
// restored and the user list untouched.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_session.h"
#include "test_drive.h"

namespace {

struct step {
    std::string prompt;
    std::string keys;  // typed once the prompt shows
};

struct prompt_case {
    const char* what;
    const char* program;
    std::vector<step> steps;
};

const prompt_case prompt_cases[] = {
    {"login name", "login", {{"login: ", ""}}},
    {"login password", "login", {{"login: ", "ann\r"}, {"Password: ", ""}}},
    {"master login", "master", {{"login: ", ""}}},
    {"master password", "master", {{"login: ", "ann\r"}, {"Password: ", ""}}},
    {"master modify", "master", {{"login: ", "ann\r"}, {"Password: ", "annpass\r"}, {"Modify: ", ""}}},
    {"master new password", "master",
     {{"login: ", "ann\r"}, {"Password: ", "annpass\r"}, {"Modify: ", "bob\r"}, {"Password: ", ""}}},
    {"master verify", "master",
     {{"login: ", "ann\r"}, {"Password: ", "annpass\r"}, {"Modify: ", "bob\r"}, {"Password: ", "new\r"},
      {"Verify  : ", ""}}},
};

class at_every_prompt : public testing::TestWithParam<prompt_case> {
protected:
    test_drive drive;
    std::string list = list_line(make_record("ann", "annpass", "old")) + list_line(make_record("bob", "bobpass", ""));

    void SetUp() override { drive.write_list(list); }

    pty_session start() { return start_program(GetParam().program, drive.folder); }

    // Walks the program to the prompt of the case.
    static void walk_to_prompt(pty_session& session)
    {
        for (const step& s : GetParam().steps)
            ASSERT_TRUE(session.answer(s.prompt, s.keys)) << session.screen;
    }
};

TEST_P(at_every_prompt, break_keys_and_stop_signals_change_nothing)
{
    pty_session session = start();
    ASSERT_NO_FATAL_FAILURE(walk_to_prompt(session));
    std::size_t shown = session.screen.size();
    session.type("\x03\x1c\x1a\x13");
    for (int signal_number : {SIGINT, SIGQUIT, SIGTSTP})
        session.send_signal(signal_number);
    session.read_for(300);
    ASSERT_TRUE(session.running()) << "ended at " << GetParam().what;
    // Flow control is off: output still flows after Ctrl-S.
    session.type("\x7f\x7f\x7f\x7fz");
    const std::string& prompt = GetParam().steps.back().prompt;
    if (prompt == "login: " || prompt == "Modify: ") {
        EXPECT_TRUE(session.wait_for("z", shown)) << "no echo after Ctrl-S";
    }
    EXPECT_EQ(drive.read_list(), list);
}

TEST_P(at_every_prompt, terminate_and_hang_up_restore_the_terminal)
{
    for (int signal_number : {SIGTERM, SIGHUP}) {
        drive.write_list(list);
        pty_session session = start();
        ASSERT_NO_FATAL_FAILURE(walk_to_prompt(session));
        ASSERT_FALSE(same_modes(session.initial, session.modes())) << "the program runs in a raw mode";
        session.send_signal(signal_number);
        ASSERT_TRUE(session.wait_exit());
        EXPECT_TRUE(WIFSIGNALED(session.exit_status) && WTERMSIG(session.exit_status) == signal_number);
        EXPECT_TRUE(same_modes(session.initial, session.modes())) << "signal " << signal_number;
        EXPECT_EQ(drive.read_list(), list);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, at_every_prompt, testing::ValuesIn(prompt_cases), case_name());

// The break and flow-control keys are a password like any other: they reach
// the program as typed, none is taken by the terminal.
struct break_key_password_case {
    const char* what;
    const char* program;
    const char* welcome;
};

const break_key_password_case break_key_passwords[] = {
    {"login", "login", "Welcome to Korvane"},
    {"master", "master", "Welcome, last login"},
};

void PrintTo(const break_key_password_case& c, std::ostream* out) { *out << c.what; }

class break_key_password : public testing::TestWithParam<break_key_password_case> {};

TEST_P(break_key_password, admits_its_account)
{
    const char* const BREAK_KEYS = "\x03\x1c\x1a\x13";  // Ctrl-C, Ctrl-\, Ctrl-Z, Ctrl-S
    test_drive drive{{make_record("ann", BREAK_KEYS, "old")}};
    pty_session session = start_program(GetParam().program, drive.folder);
    ASSERT_TRUE(session.log_in("ann", BREAK_KEYS)) << session.screen;
    EXPECT_TRUE(session.wait_for_reply(GetParam().welcome)) << session.screen;
}

INSTANTIATE_TEST_SUITE_P(cases, break_key_password, testing::ValuesIn(break_key_passwords), case_name());

// ---- Every fatal signal -----------------------------------------------------------

struct fatal_case {
    const char* what;
    int signal_number;
};

// Each ends the program by default; SIGXFSZ is left out (ignored, so that a
// save over the size limit fails instead), as are the break keys' signals.
const fatal_case fatal_cases[] = {
    {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},     {"SIGALRM", SIGALRM},   {"SIGPIPE", SIGPIPE},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF}, {"SIGIO", SIGIO},       {"SIGPWR", SIGPWR},
    {"SIGSYS", SIGSYS},   {"SIGXCPU", SIGXCPU},     {"SIGSTKFLT", SIGSTKFLT}, {"SIGABRT", SIGABRT},
    {"SIGSEGV", SIGSEGV}, {"SIGBUS", SIGBUS},       {"SIGILL", SIGILL},     {"SIGFPE", SIGFPE},
    {"SIGTRAP", SIGTRAP}, {"SIGTERM", SIGTERM},     {"SIGHUP", SIGHUP},
    {"SIGRTMIN", 0},      {"SIGRTMIN_5", 5},        {"SIGRTMAX", -1},
};

void PrintTo(const fatal_case& c, std::ostream* out) { *out << c.what; }

// The signal of a case; the real-time ones are known only at run time.
int signal_of(const fatal_case& c)
{
    std::string what = c.what;
    if (what == "SIGRTMAX")
        return SIGRTMAX;
    if (what.rfind("SIGRTMIN", 0) == 0)
        return SIGRTMIN + c.signal_number;
    return c.signal_number;
}

class fatal_signal : public testing::TestWithParam<fatal_case> {
protected:
    test_drive drive;
    std::string list = list_line(make_record("ann", "annpass", "old"));
    struct rlimit core_limit {};

    // No core files from the crash signals in the test's folder.
    void SetUp() override
    {
        drive.write_list(list);
        getrlimit(RLIMIT_CORE, &core_limit);
        struct rlimit none = {0, core_limit.rlim_max};
        setrlimit(RLIMIT_CORE, &none);
    }
    void TearDown() override { setrlimit(RLIMIT_CORE, &core_limit); }

    // Sends the case's signal and checks the program ended by it, with its
    // terminal as it found it.
    void expect_ended_by_the_signal(pty_session& session)
    {
        int signal_number = signal_of(GetParam());
        ASSERT_FALSE(same_modes(session.initial, session.modes())) << "the program runs in a raw mode";
        session.send_signal(signal_number);
        ASSERT_TRUE(session.wait_exit());
        EXPECT_TRUE(WIFSIGNALED(session.exit_status)) << "status " << session.exit_status;
        EXPECT_EQ(WTERMSIG(session.exit_status), signal_number);
        EXPECT_TRUE(same_modes(session.initial, session.modes())) << "terminal modes not restored";
        EXPECT_EQ(drive.read_list(), list);
    }
};

TEST_P(fatal_signal, at_the_prompt_restores_the_terminal_and_ends_by_that_signal)
{
    for (const char* program : {"login", "master"}) {
        SCOPED_TRACE(program);
        pty_session session = start_program(program, drive.folder);
        ASSERT_TRUE(session.wait_for("login: ")) << session.screen;
        expect_ended_by_the_signal(session);
    }
}

TEST_P(fatal_signal, during_the_saver_also_leaves_its_screen)
{
    pty_session session = start_program("login", drive.folder, {"x"}, {"KORVANE_ADAPTER=vga"});
    ASSERT_TRUE(session.wait_for("\x1b[?1049h")) << "no saver";
    session.read_for(100);
    std::size_t from = session.screen.size();
    expect_ended_by_the_signal(session);
    std::string end = session.screen.substr(from);
    EXPECT_NE(end.find("\x1b[?1049l"), std::string::npos) << "the alternate screen is still on";
    EXPECT_NE(end.find("\x1b[?25h"), std::string::npos) << "the cursor is still hidden";
}

INSTANTIATE_TEST_SUITE_P(cases, fatal_signal, testing::ValuesIn(fatal_cases), case_name());

// Before login takes the terminal over, the terminal is in its ordinary
// modes (tmux puts them back before it starts the lock command), so a break
// key typed then sends its signal. login ignores them before it does
// anything else: before it first looks at the user list. Seen in the system
// calls it makes (the run ends at once: there is no list).
TEST(break_keys, are_ignored_before_login_looks_at_the_list)
{
    ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is missing: scripts/setup.sh installs it";
    test_drive drive;
    std::string trace = drive.folder + "/trace";
    // The leak checker of a sanitized build cannot work under a tracer.
    std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" KORVANE_DRIVE_C='" +
                          drive.folder + "' /usr/bin/strace -f -qq -e trace=rt_sigaction,openat -o '" +
                          trace + "' '" + program_path("login") + "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(WEXITSTATUS(std::system(command.c_str())), 3) << "no list: login refuses";

    std::string calls = read_file(trace);
    // The list's folder is opened first (part by part from / for root), on
    // a thread of its own (hence -f).
    std::size_t list_looked_at = calls.find(drive.folder.substr(drive.folder.rfind('/') + 1));
    ASSERT_NE(list_looked_at, std::string::npos) << calls;
    for (const char* signal_name : {"SIGINT", "SIGQUIT", "SIGTSTP"}) {
        std::size_t ignored = calls.find(std::string("rt_sigaction(") + signal_name + ", {sa_handler=SIG_IGN");
        EXPECT_LT(ignored, list_looked_at) << signal_name << " is not ignored first:\n" << calls;
    }
}

// ---- The moments a signal handler cannot be tried at from outside ----------------

// A small program on the real console (console_test_program) brings each
// about: the terminal comes back as it was, with the restore text written,
// and the program ends by the signal.
struct moment_case {
    const char* what;
    const char* mode;
    int signal_number;
};

const moment_case moment_cases[] = {
    {"stack overflow", "overflow", SIGSEGV},
    {"SIGTERM the moment the raw modes are set", "signal-as-modes-change", SIGTERM},
    {"restore text changed by its caller after it was set", "restore-text-spoiled", SIGTERM},
};

void PrintTo(const moment_case& c, std::ostream* out) { *out << c.what; }

class at_a_moment : public testing::TestWithParam<moment_case> {
protected:
    struct rlimit core_limit {};

    // No core file from the overflow in the test's folder.
    void SetUp() override
    {
        getrlimit(RLIMIT_CORE, &core_limit);
        struct rlimit none = {0, core_limit.rlim_max};
        setrlimit(RLIMIT_CORE, &none);
    }
    void TearDown() override { setrlimit(RLIMIT_CORE, &core_limit); }
};

TEST_P(at_a_moment, the_terminal_is_given_back)
{
    const moment_case& c = GetParam();
    pty_session session(program_path("console_test_program"), {c.mode}, {});
    if (std::string(c.mode) == "overflow") {
        ASSERT_TRUE(session.wait_for("ready")) << session.screen;
        ASSERT_FALSE(same_modes(session.initial, session.modes())) << "the program runs in a raw mode";
        session.type("k");
    }
    ASSERT_TRUE(session.wait_exit()) << session.screen;
    session.read_for(100);
    EXPECT_TRUE(WIFSIGNALED(session.exit_status) && WTERMSIG(session.exit_status) == c.signal_number)
        << "status " << session.exit_status << ": " << session.screen;
    EXPECT_TRUE(same_modes(session.initial, session.modes())) << "terminal modes not restored";
    EXPECT_NE(session.screen.find("<restored>"), std::string::npos) << "no restore text: " << session.screen;
}

INSTANTIATE_TEST_SUITE_P(cases, at_a_moment, testing::ValuesIn(moment_cases), case_name());

// ---- No core dump holds a typed password ---------------------------------------------

// Each program that reads passwords, run by an ordinary user, at its
// password prompt: not dumpable (its files in /proc then belong to root,
// not to the user who runs it) and with a core size limit of zero that it cannot
// raise again. Started by root in that user's folder, login and master
// become the user; the kernel then gives the dumpable flag the value of
// fs.suid_dumpable, which these cases set to 1 ("dumpable") meanwhile.
struct password_reader_case {
    const char* what;
    const char* program;
    std::vector<std::string> arguments;
    std::vector<step> steps;  // the last one's prompt asks for a password
    uid_t started_by = 65534;
};

const password_reader_case password_readers[] = {
    {"login", "login", {}, {{"login: ", "ann\r"}, {"Password: ", ""}}},
    {"master", "master", {}, {{"login: ", "ann\r"}, {"Password: ", ""}}},
    {"userlist init", "userlist", {"init"}, {{"Administrator name: ", "ann\r"}, {"Password: ", ""}}},
    {"userlist passwd", "userlist", {"passwd", "ann"}, {{"Password: ", ""}}},
    {"login started by root", "login", {}, {{"login: ", "ann\r"}, {"Password: ", ""}}, 0},
    {"master started by root", "master", {}, {{"login: ", "ann\r"}, {"Password: ", ""}}, 0},
};

// Sets fs.suid_dumpable for the life of the value, where it can be set.
struct suid_dumpable_setting {
    std::string before;
    explicit suid_dumpable_setting(const char* value)
    {
        before = read_file("/proc/sys/fs/suid_dumpable");
        if (!before.empty())
            write_file("/proc/sys/fs/suid_dumpable", value);
    }
    ~suid_dumpable_setting()
    {
        if (!before.empty())
            write_file("/proc/sys/fs/suid_dumpable", before);
    }
    suid_dumpable_setting(const suid_dumpable_setting&) = delete;
    suid_dumpable_setting& operator=(const suid_dumpable_setting&) = delete;
};

void PrintTo(const password_reader_case& c, std::ostream* out) { *out << c.what; }

class password_reader : public testing::TestWithParam<password_reader_case> {};

TEST_P(password_reader, leaves_no_core_dump)
{
    const password_reader_case& c = GetParam();
    test_drive drive;
    if (c.arguments.empty() || c.arguments[0] != "init")
        drive.write_list(list_line(make_record("ann", "annpass", "old")));
    ASSERT_EQ(::chown(drive.folder.c_str(), 65534, 65534), 0);
    if (drive.list_exists()) {
        ASSERT_EQ(::chown(drive.list_path.c_str(), 65534, 65534), 0);
    }

    program_copies copies{c.program};
    suid_dumpable_setting dumpable_after_a_change_of_user("1");
    pty_session session(c.started_by, copies.path(c.program), c.arguments, {"KORVANE_DRIVE_C=" + drive.folder});
    for (const step& s : c.steps)
        ASSERT_TRUE(session.answer(s.prompt, s.keys)) << session.screen;

    struct stat entry {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(session.pid) + "/status").c_str(), &entry), 0);
    EXPECT_EQ(entry.st_uid, 0u) << "dumpable: its /proc files belong to the user who runs it";
    std::string limits = read_file("/proc/" + std::to_string(session.pid) + "/limits");
    std::size_t core = limits.find("Max core file size");
    ASSERT_NE(core, std::string::npos) << limits;
    std::istringstream line(limits.substr(core + std::strlen("Max core file size")));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0");
}

INSTANTIATE_TEST_SUITE_P(cases, password_reader, testing::ValuesIn(password_readers), case_name());

}  // namespace
