// The console lock on the machine's real virtual consoles, typed at through
// the terminal's input-injection ioctl as a keyboard would, its screen read
// back through /dev/vcsaN; and login as tmux's lock command in a real tmux
// server. Every test leaves console switching unlocked and the console it
// found active on the screen, also when it fails.
#include <dirent.h>
#include <fcntl.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pty_session.h"
#include "test_drive.h"

namespace {

const char* const SYSRQ = "/proc/sys/kernel/sysrq";

// How long a wait for something the lock does may last at most. Each such
// wait ends the moment it happens (or the lock ends): the event decides, not
// a clock a loaded machine can outrun. The limit only keeps a broken lock
// from holding a test for ever.
constexpr int EVENT_LIMIT_MS = 60000;

// ---- The kernel's consoles, as the test sees them ------------------------------------------

int active_console(int control)
{
    struct vt_stat state {};
    return ioctl(control, VT_GETSTATE, &state) == 0 ? state.v_active : -1;
}

unsigned short consoles_in_use(int control)
{
    struct vt_stat state {};
    ioctl(control, VT_GETSTATE, &state);
    return state.v_state;
}

bool allocated(int control, int number) { return (consoles_in_use(control) & (1u << number)) != 0; }

// Asks for console `number` and says whether it came to the screen within
// `ms`; with switching locked it never does.
bool switch_to(int control, int number, int ms)
{
    ioctl(control, VT_ACTIVATE, number);
    return wait_until([&] { return active_console(control) == number; }, ms);
}

// The text of console `number`'s cursor line, up to the cursor.
std::string before_cursor(int number)
{
    std::ifstream in("/dev/vcsa" + std::to_string(number), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4)
        return "";
    std::size_t columns = static_cast<unsigned char>(bytes[1]);
    std::size_t x = static_cast<unsigned char>(bytes[2]);
    std::size_t y = static_cast<unsigned char>(bytes[3]);
    std::string line;
    for (std::size_t i = 0; i < x; ++i) {
        std::size_t at = 4 + 2 * (y * columns + i);
        line += at < bytes.size() ? bytes[at] : ' ';
    }
    return line;
}

// Waits until console `number`'s cursor stands right after `prompt` at the
// start of a line, as after login's "login: " or "Password: ".
bool wait_for_prompt(int number, const std::string& prompt, int ms = EVENT_LIMIT_MS)
{
    return wait_until([&] { return before_cursor(number) == prompt; }, ms);
}

// Types on console `number` as its keyboard would.
void type_on(int number, const std::string& keys)
{
    int fd = ::open(("/dev/tty" + std::to_string(number)).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (char key : keys)
        ASSERT_EQ(ioctl(fd, TIOCSTI, &key), 0) << "TIOCSTI: " << std::strerror(errno);
    ::close(fd);  // an open console cannot be freed
}

// The processes whose controlling terminal is console `number`.
std::vector<pid_t> processes_on(int number)
{
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return found;
    int console = (4 << 8) | number;  // tty_nr of /dev/ttyN
    while (struct dirent* entry = ::readdir(proc)) {
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string state;
        int parent = 0, group = 0, session = 0, tty = 0;
        rest >> state >> parent >> group >> session >> tty;
        if (tty == console && state != "Z")
            found.push_back(std::atoi(entry->d_name));
    }
    ::closedir(proc);
    return found;
}

// ---- The fixture: a lock on the real consoles, always undone -------------------------------

class console_lock : public testing::Test {
protected:
    int control = -1;
    int original = -1;         // the console on the screen when the test began
    unsigned short in_use = 0; // the consoles the kernel held then
    int lock = -1;             // the lock's console, once it showed
    test_drive drive;
    std::unique_ptr<pty_session> program;

    void SetUp() override
    {
        control = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (control < 0 || (original = active_console(control)) < 0)
            GTEST_SKIP() << "skipped: no usable kernel virtual consoles here (/dev/tty0: " << std::strerror(errno)
                         << "); these tests need them, and root";
        in_use = consoles_in_use(control);
        drive.write_list(list_line(make_record("demo", "korvane", "Mon Jan 05 10:00:00 2026\n")));
    }

    void TearDown() override
    {
        if (control < 0)
            return;
        if (program && program->running()) {
            program->send_signal(SIGTERM);
            if (!program->wait_exit(5000))
                program->send_signal(SIGKILL);
        }
        program.reset();
        // Whatever a failed test left behind: a login on the lock's console,
        // switching locked, another console shown, the lock's console held.
        if (lock > 0)
            for (pid_t left : processes_on(lock))
                ::kill(left, SIGKILL);
        ioctl(control, VT_UNLOCKSWITCH, 0);
        switch_to(control, original, 3000);
        if (lock > 0 && (in_use & (1u << lock)) == 0)
            wait_until([&] { return ioctl(control, VT_DISALLOCATE, lock) == 0 || errno != EBUSY; }, 3000);
        ::close(control);
    }

    // Starts `name` from the build (the console lock unless told) and waits
    // for its console to come to the screen with login's prompt on it.
    void start(const char* name = "consolelock", std::vector<std::string> environment = {})
    {
        environment.push_back("KORVANE_DRIVE_C=" + drive.folder);
        program = std::make_unique<pty_session>(program_path(name), std::vector<std::string>{}, environment);
        ASSERT_TRUE(wait_until([&] { return active_console(control) != original || !program->running(); },
                               EVENT_LIMIT_MS) && program->running())
            << "the active console never changed; the lock said: " << program->screen;
        lock = active_console(control);
        ASSERT_TRUE(wait_for_prompt(lock, "login: ")) << "no login prompt on console " << lock << ": \""
                                                       << before_cursor(lock) << "\"";
    }

    // One attempt at login's prompts.
    void attempt(const std::string& name, const std::string& password)
    {
        ASSERT_TRUE(wait_for_prompt(lock, "login: ")) << before_cursor(lock);
        ASSERT_NO_FATAL_FAILURE(type_on(lock, name + "\r"));
        ASSERT_TRUE(wait_for_prompt(lock, "Password: ")) << before_cursor(lock);
        ASSERT_NO_FATAL_FAILURE(type_on(lock, password + "\r"));
    }

    // Still locked: the lock's console on the screen, and a switch asked of
    // the kernel does not happen.
    void expect_locked()
    {
        EXPECT_TRUE(program->running()) << program->screen;
        EXPECT_EQ(active_console(control), lock);
        EXPECT_FALSE(switch_to(control, original, 300)) << "switched away from a locked console";
        EXPECT_EQ(active_console(control), lock);
    }

    // Ended with status 0 and put back everything as the test found it.
    void expect_restored()
    {
        ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS)) << "the lock did not end";
        EXPECT_EQ(program->exit_code(), 0)
            << program->exit_status << ": " << program->screen;
        EXPECT_EQ(active_console(control), original);
        EXPECT_EQ(consoles_in_use(control), in_use) << "console " << lock << " was not freed";
        EXPECT_TRUE(processes_on(lock).empty()) << "a login outlived the lock";
        EXPECT_TRUE(switch_to(control, lock, EVENT_LIMIT_MS)) << "console switching stayed locked";
        EXPECT_TRUE(switch_to(control, original, EVENT_LIMIT_MS));
    }
};

TEST_F(console_lock, holds_every_console_until_a_listed_user_logs_in)
{
    std::string sysrq_before = read_file(SYSRQ);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_NE(lock, original);
    EXPECT_TRUE(allocated(control, lock));
    expect_locked();
    if (sysrq_before != "<missing>") {
        EXPECT_EQ(read_file(SYSRQ), "0\n") << "SysRq stayed on";
    }

    // A wrong password: a new prompt, everything still locked.
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "wrong"));
    ASSERT_TRUE(wait_for_prompt(lock, "login: ")) << before_cursor(lock);
    expect_locked();

    // The right one puts back the exact starting state.
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    EXPECT_EQ(read_file(SYSRQ), sysrq_before);
}

TEST_F(console_lock, a_login_that_ends_comes_back)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<pid_t> first = processes_on(lock);
    ASSERT_EQ(first.size(), 1u);

    // A key first, so that the new login's prompt is told from the old one.
    ASSERT_NO_FATAL_FAILURE(type_on(lock, "d"));
    ASSERT_TRUE(wait_for_prompt(lock, "login: d"));
    ::kill(first[0], SIGKILL);
    ASSERT_TRUE(wait_for_prompt(lock, "login: ")) << "no new login: \"" << before_cursor(lock) << "\"";
    std::vector<pid_t> second = processes_on(lock);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    expect_locked();

    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
}

TEST_F(console_lock, break_keys_and_hang_ups_change_nothing_and_sigterm_unlocks)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<pid_t> login = processes_on(lock);

    // Ctrl-C, Ctrl-\ and Ctrl-Z typed at the lock, the same as signals to
    // the lock itself, and its own terminal hung up.
    ASSERT_NO_FATAL_FAILURE(type_on(lock, "\x03\x1c\x1a"));
    for (int s : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP})
        program->send_signal(s);
    program->hang_up();
    expect_locked();
    EXPECT_EQ(processes_on(lock), login) << "login was ended";

    std::string sysrq_before = read_file(SYSRQ);
    program->send_signal(SIGTERM);
    ASSERT_TRUE(program->wait_exit(8000));
    EXPECT_EQ(program->exit_code(), 0) << program->exit_status;
    EXPECT_EQ(active_console(control), original);
    EXPECT_EQ(consoles_in_use(control), in_use);
    EXPECT_TRUE(processes_on(lock).empty()) << "login outlived the lock";
    EXPECT_TRUE(switch_to(control, lock, 3000)) << "console switching stayed locked";
    if (sysrq_before != "<missing>" && sysrq_before != "0\n") {
        EXPECT_NE(read_file(SYSRQ), "0\n");
    }
}

// SysRq through a stand-in for the kernel's file (this machine may have none).
struct sysrq_case {
    const char* what;
    const char* before;     // the file's content at start; nullptr: no file
    const char* while_locked;
};

const sysrq_case SYSRQ_CASES[] = {
    {"enabled_is_turned_off_and_back", "438\n", "0\n"},
    {"all_functions_is_turned_off_and_back", "1\n", "0\n"},
    {"already_off_stays_off", "0\n", "0\n"},
    {"machine_without_sysrq", nullptr, "<missing>"},
};

void PrintTo(const sysrq_case& c, std::ostream* out) { *out << c.what; }

class console_lock_sysrq : public console_lock, public testing::WithParamInterface<sysrq_case> {};

TEST_P(console_lock_sysrq, is_off_while_locked_and_as_it_was_after)
{
    const sysrq_case& c = GetParam();
    std::string file = drive.folder + "/sysrq";
    if (c.before != nullptr)
        write_file(file, c.before);
    ASSERT_NO_FATAL_FAILURE(start("consolelock_test_sysrq", {"KORVANE_TEST_SYSRQ=" + file}));
    EXPECT_EQ(read_file(file), c.while_locked);

    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    EXPECT_EQ(read_file(file), c.before != nullptr ? c.before : "<missing>");
}

INSTANTIATE_TEST_SUITE_P(cases, console_lock_sysrq, testing::ValuesIn(SYSRQ_CASES), case_name{});

TEST_F(console_lock, sigterm_during_sysrq_off_restores_it)
{
    std::string file = drive.folder + "/sysrq";
    write_file(file, "438\n");
    ASSERT_NO_FATAL_FAILURE(start("consolelock_test_sysrq", {"KORVANE_TEST_SYSRQ=" + file}));
    program->send_signal(SIGTERM);
    expect_restored();
    EXPECT_EQ(read_file(file), "438\n");
}

// Nobody could unlock: one line, a failure status, and nothing touched.
struct refusal_case {
    const char* what;
    std::function<void(const test_drive&)> make_list;
    const char* message;
};

const refusal_case REFUSALS[] = {
    {"no_list", [](const test_drive& d) { std::filesystem::remove(d.list_path); },
     "cannot read the user list "},
    {"empty_list", [](const test_drive& d) { d.write_list(""); }, "holds no record"},
    {"end_of_file_mark_only", [](const test_drive& d) { d.write_list("\x1a"); }, "holds no record"},
    {"list_is_a_link",
     [](const test_drive& d) {
         std::filesystem::rename(d.list_path, d.folder + "/real.lis");
         std::filesystem::create_symlink(d.folder + "/real.lis", d.list_path);
     },
     "(it is a symbolic link)"},
    {"list_is_a_folder",
     [](const test_drive& d) {
         std::filesystem::remove(d.list_path);
         std::filesystem::create_directory(d.list_path);
     },
     "(not a plain file)"},
};

void PrintTo(const refusal_case& c, std::ostream* out) { *out << c.what; }

class console_lock_refusal : public console_lock, public testing::WithParamInterface<refusal_case> {};

TEST_P(console_lock_refusal, says_why_and_locks_nothing)
{
    const refusal_case& c = GetParam();
    c.make_list(drive);
    pty_session lock_program(program_path("consolelock"), {}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(lock_program.wait_exit(5000));
    EXPECT_EQ(lock_program.exit_code(), 1)
        << lock_program.exit_status;
    EXPECT_NE(lock_program.screen.find(c.message), std::string::npos) << lock_program.screen;
    EXPECT_NE(lock_program.screen.find(drive.list_path), std::string::npos) << "which list?";
    EXPECT_NE(lock_program.screen.find("nobody could unlock, so nothing is locked"), std::string::npos);
    EXPECT_EQ(std::count(lock_program.screen.begin(), lock_program.screen.end(), '\n'), 1) << lock_program.screen;
    EXPECT_EQ(active_console(control), original);
    EXPECT_EQ(consoles_in_use(control), in_use);
}

INSTANTIATE_TEST_SUITE_P(cases, console_lock_refusal, testing::ValuesIn(REFUSALS), case_name{});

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

TEST_F(console_lock, unlock_recovers_switching_after_sigkill)
{
    ASSERT_NO_FATAL_FAILURE(start());
    program->send_signal(SIGKILL);
    ASSERT_TRUE(program->wait_exit(5000));
    EXPECT_FALSE(switch_to(control, original, 300)) << "SIGKILL cannot unlock";

    pty_session unlock(program_path("consolelock"), {"--unlock"}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(unlock.wait_exit(5000));
    EXPECT_EQ(unlock.exit_code(), 0) << unlock.screen;
    EXPECT_NE(unlock.screen.find("Console switching unlocked."), std::string::npos) << unlock.screen;
    EXPECT_TRUE(switch_to(control, original, 3000)) << "switching stayed locked";
}

TEST(console_lock_options, help_version_and_wrong_options)
{
    struct option_case {
        std::vector<std::string> arguments;
        int status;
        const char* says;
    } cases[] = {
        {{"--help"}, 0, "Usage: consolelock [--unlock | --help | --version]"},
        {{"--version"}, 0, "consolelock (Korvane) " KORVANE_VERSION "\r\n"},
        {{"--lock"}, 2, "consolelock: unknown option \"--lock\"; try 'consolelock --help'"},
        {{"--unlock", "--help"}, 2, "consolelock: one option at a time"},
    };
    for (const option_case& c : cases) {
        pty_session run(program_path("consolelock"), c.arguments, {});
        ASSERT_TRUE(run.wait_exit(5000));
        EXPECT_EQ(run.exit_code(), c.status)
            << c.arguments[0] << ": " << run.exit_status;
        EXPECT_NE(run.screen.find(c.says), std::string::npos) << c.arguments[0] << ": " << run.screen;
    }
}

}  // namespace
