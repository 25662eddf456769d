// The console lock on the machine's real virtual consoles, typed at through
// the terminal's input-injection ioctl as a keyboard would, its screen read
// back through /dev/vcsaN; and login as tmux's lock command in a real tmux
// server. Every test leaves console switching unlocked and the console it
// found active on the screen, also when it fails.
#include <dirent.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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

#include "consolelock/virtual_console.h"
#include "log_socket.h"
#include "pty_session.h"
#include "test_drive.h"

namespace {

const char* const SYSRQ = "/proc/sys/kernel/sysrq";
const char* const PRINTK = "/proc/sys/kernel/printk";  // console log level, default, minimum, boot default

// The kernel's console log level and its minimum (which keeps its messages
// off the consoles).
int console_loglevel() { return std::atoi(read_file(PRINTK).c_str()); }
int minimum_console_loglevel()
{
    std::istringstream levels(read_file(PRINTK));
    int level[3] = {};
    levels >> level[0] >> level[1] >> level[2];
    return level[2];
}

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

// The whole text of console `number`, a line break after each row.
std::string screen_text(int number)
{
    std::ifstream in("/dev/vcsa" + std::to_string(number), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4)
        return "";
    std::size_t rows = static_cast<unsigned char>(bytes[0]), columns = static_cast<unsigned char>(bytes[1]);
    std::string text;
    for (std::size_t y = 0; y < rows; ++y) {
        for (std::size_t x = 0; x < columns; ++x) {
            std::size_t at = 4 + 2 * (y * columns + x);
            text += at < bytes.size() ? bytes[at] : ' ';
        }
        text += '\n';
    }
    return text;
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
    std::string programs_folder;  // where start() runs the programs from; the build's when empty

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
        ::klogctl(7, nullptr, 0);  // SYSLOG_ACTION_CONSOLE_ON: the kernel's messages back, if a lock kept them
        switch_to(control, original, 3000);
        if (lock > 0 && (in_use & (1u << lock)) == 0)
            wait_until([&] { return ioctl(control, VT_DISALLOCATE, lock) == 0 || errno != EBUSY; }, 3000);
        ::close(control);
    }

    // Starts `name` from the build (the console lock unless told) and waits
    // for its console to come to the screen with login's prompt on it.
    // `through`: a program and its arguments that start it (with its path
    // as their last argument), instead of the test itself.
    void start(const char* name = "consolelock", std::vector<std::string> environment = {},
               std::vector<std::string> through = {})
    {
        environment.push_back("KORVANE_DRIVE_C=" + drive.folder);
        std::string path = programs_folder.empty() ? program_path(name) : programs_folder + "/" + name;
        if (through.empty()) {
            program = std::make_unique<pty_session>(path, std::vector<std::string>{}, environment);
        } else {
            std::string starter = through.front();
            through.erase(through.begin());
            through.push_back(path);
            program = std::make_unique<pty_session>(starter, through, environment);
        }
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

    // Ended with status 0 (or by `signal_number`) and put back everything
    // as the test found it.
    void expect_restored(int signal_number = 0)
    {
        ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS)) << "the lock did not end";
        if (signal_number == 0) {
            EXPECT_EQ(program->exit_code(), 0) << program->exit_status << ": " << program->screen;
        } else {
            EXPECT_TRUE(WIFSIGNALED(program->exit_status) && WTERMSIG(program->exit_status) == signal_number)
                << program->exit_status << ": " << program->screen;
        }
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
    std::string printk_before = read_file(PRINTK);
    bool messages_on = console_loglevel() != minimum_console_loglevel();  // else kernel_messages_off_before_stay_off
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_NE(lock, original);
    EXPECT_TRUE(allocated(control, lock));
    expect_locked();
    if (sysrq_before != "<missing>") {
        EXPECT_EQ(read_file(SYSRQ), "0\n") << "SysRq stayed on";
    }
    EXPECT_TRUE(!messages_on || console_loglevel() == minimum_console_loglevel())
        << "kernel messages print over the prompt";

    // A wrong password: a new prompt, everything still locked.
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "wrong"));
    ASSERT_TRUE(wait_for_prompt(lock, "login: ")) << before_cursor(lock);
    expect_locked();

    // The right one puts back the exact starting state.
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    EXPECT_EQ(read_file(SYSRQ), sysrq_before);
    EXPECT_EQ(read_file(PRINTK), printk_before) << "kernel messages stayed off";
}

TEST_F(console_lock, each_login_on_a_list_in_an_ordinary_user_s_folder_runs_as_that_user)
{
    // Root never works in a folder another user controls: each login the
    // lock starts there is that user's, and so is the lock file it makes.
    constexpr unsigned OWNER = 65534;
    program_copies programs{"consolelock", "login"};
    programs_folder = programs.folder;
    // The login the lock runs says who it was started as, then is the real
    // one. It says so in the list's folder: the lock, confined, lets login
    // write nowhere else.
    const std::string started_as = drive.folder + "/started-as";
    std::filesystem::rename(programs.path("login"), programs.path("real-login"));
    write_file(programs.path("login"),
               "#!/bin/sh\nid -u > " + started_as + "\nexec " + programs.path("real-login") + " \"$@\"\n");
    write_file(started_as, "");
    ::chmod(programs.path("login").c_str(), 0755);
    ::chmod(started_as.c_str(), 0666);
    drive.seal_list();
    ASSERT_EQ(::chown(drive.folder.c_str(), OWNER, OWNER), 0);
    ASSERT_EQ(::chown(drive.list_path.c_str(), OWNER, OWNER), 0);

    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<pid_t> logins = processes_on(lock);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_TRUE(runs_as(logins[0], OWNER)) << "login runs as root in the owner's folder";
    EXPECT_EQ(read_file(started_as), "65534\n") << "login was started as root";

    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    struct stat info {};
    ASSERT_EQ(::lstat((drive.list_path + ".lock").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, OWNER);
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

// Only an admission (login's status 0) unlocks: a login that ends any
// other way is followed by the next, the lock held. The first login run is
// a stand-in that ends so; the next is the real one.
struct login_end_case {
    const char* what;
    const char* ends;  // shell text
};

const login_end_case LOGIN_ENDS[] = {
    {"exits_with_1", "exit 1"},
    {"exits_with_255", "exit 255"},
    {"killed_by_sigterm", "kill -TERM $$"},
    {"hung_up", "kill -HUP $$"},
};

void PrintTo(const login_end_case& c, std::ostream* out) { *out << c.what; }

class console_lock_login_end : public console_lock, public testing::WithParamInterface<login_end_case> {};

TEST_P(console_lock_login_end, is_no_admission)
{
    program_copies programs{"consolelock", "login"};
    programs_folder = programs.folder;
    const std::string ended = drive.folder + "/ended";  // where the confined lock lets its login write
    std::filesystem::rename(programs.path("login"), programs.path("real-login"));
    write_file(programs.path("login"), "#!/bin/sh\nif [ ! -e " + ended + " ]; then : > " + ended + "; " +
                                           GetParam().ends + "; fi\nexec " + programs.path("real-login") + "\n");
    ::chmod(programs.path("login").c_str(), 0755);

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(std::filesystem::exists(ended)) << "the stand-in never ran";
    expect_locked();
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
}

INSTANTIATE_TEST_SUITE_P(cases, console_lock_login_end, testing::ValuesIn(LOGIN_ENDS), case_name{});

// Kernel messages turned off before the lock (dmesg -D) stay off after it.
TEST_F(console_lock, kernel_messages_off_before_stay_off)
{
    ASSERT_EQ(::klogctl(6, nullptr, 0), 0) << std::strerror(errno);  // SYSLOG_ACTION_CONSOLE_OFF, as dmesg -D
    std::string printk_before = read_file(PRINTK);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    EXPECT_EQ(read_file(PRINTK), printk_before) << "the lock turned them back on";
}

// A login killed at once: the next starts on a console made clean again,
// whatever the killed one left, though the kernel hung the console up when
// it ended. Keys typed meanwhile are not the next login's name, and the
// screen holds its banner alone.
TEST_F(console_lock, a_killed_login_leaves_the_next_a_clean_console)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<pid_t> first = processes_on(lock);
    ASSERT_EQ(first.size(), 1u);
    ::kill(first[0], SIGKILL);
    // Within two seconds of its start: the lock pauses a second before the next.
    ASSERT_TRUE(wait_until([&] { return processes_on(lock).empty(); }, 1000));
    ASSERT_NO_FATAL_FAILURE(type_on(lock, "typedahead"));

    ASSERT_TRUE(wait_until([&] { return !processes_on(lock).empty() && processes_on(lock) != first; }, 5000));
    EXPECT_TRUE(wait_for_prompt(lock, "login: ")) << "keys typed ahead reached the next login: \""
                                                   << before_cursor(lock) << "\"";
    std::string text = screen_text(lock);
    EXPECT_EQ(text.find("Korvane Login V1.0"), text.rfind("Korvane Login V1.0")) << "the screen was not reset:\n"
                                                                                 << text;
    EXPECT_EQ(text.find("typedahead"), std::string::npos) << text;
    expect_locked();

    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
}

// A login ended while its saver drew in graphics mode, with the console's
// switching taken over (here the test sets the console so, as such a login
// leaves it): the next login, and the end of the lock, find the console in
// text mode with the kernel's own switching, and the first console comes
// back to the screen.
TEST_F(console_lock, a_login_ended_in_graphics_mode_leaves_text_mode_behind)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string device = "/dev/tty" + std::to_string(lock);
    auto set_graphics = [&] {
        int console = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct vt_mode process {};
        process.mode = VT_PROCESS;  // the kernel waits for an answer nobody gives
        bool set = console >= 0 && ioctl(console, KDSETMODE, KD_GRAPHICS) == 0 && ioctl(console, VT_SETMODE, &process) == 0;
        if (console >= 0)
            ::close(console);
        return set;
    };
    auto in_text_mode = [&] {
        int console = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int mode = -1;
        struct vt_mode vt {};
        bool text = console >= 0 && ioctl(console, KDGETMODE, &mode) == 0 && mode == KD_TEXT &&
                    ioctl(console, VT_GETMODE, &vt) == 0 && vt.mode == VT_AUTO;
        if (console >= 0)
            ::close(console);
        return text;
    };

    std::vector<pid_t> first = processes_on(lock);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(set_graphics());
    ::kill(first[0], SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !processes_on(lock).empty() && processes_on(lock) != first; }, 5000));
    ASSERT_TRUE(wait_for_prompt(lock, "login: ")) << before_cursor(lock);
    EXPECT_TRUE(in_text_mode()) << "the next login got the console in graphics mode";

    ASSERT_TRUE(set_graphics());
    program->send_signal(SIGTERM);
    expect_restored();
}

// Started with SIGCHLD ignored (which a program inherits): the lock still
// sees its login end, and a listed user's login unlocks.
TEST_F(console_lock, started_with_sigchld_ignored_an_admission_unlocks)
{
    ASSERT_EQ(::access("/usr/bin/perl", X_OK), 0) << "perl is missing";
    ASSERT_NO_FATAL_FAILURE(
        start("consolelock", {}, {"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die"}));
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
}

// Every signal that ends a program and can be caught gets what SIGTERM
// gets (everything put back, in order), then ends the lock by itself;
// those of the lock's own writes change nothing.
struct signal_case {
    const char* what;
    int signal_number;
    bool ends;
};

const signal_case SIGNAL_CASES[] = {
    {"SIGUSR1", SIGUSR1, true},
    {"SIGALRM", SIGALRM, true},
    {"SIGSEGV_sent", SIGSEGV, true},
    {"a_real_time_signal", 0, true},  // SIGRTMIN + 2, known only at run time
    {"SIGPIPE", SIGPIPE, false},
    {"SIGXFSZ", SIGXFSZ, false},
};

void PrintTo(const signal_case& c, std::ostream* out) { *out << c.what; }

class console_lock_signal : public console_lock, public testing::WithParamInterface<signal_case> {};

TEST_P(console_lock_signal, ends_the_lock_with_everything_put_back_or_changes_nothing)
{
    const signal_case& c = GetParam();
    int signal_number = c.signal_number != 0 ? c.signal_number : SIGRTMIN + 2;
    std::string file = drive.folder + "/sysrq";
    write_file(file, "438\n");
    std::string printk_before = read_file(PRINTK);
    ASSERT_NO_FATAL_FAILURE(start("consolelock_test_sysrq", {"KORVANE_TEST_SYSRQ=" + file}));
    std::vector<pid_t> login = processes_on(lock);

    program->send_signal(signal_number);
    if (c.ends) {
        expect_restored(signal_number);
        EXPECT_EQ(read_file(file), "438\n") << "SysRq not put back";
        EXPECT_EQ(read_file(PRINTK), printk_before) << "kernel messages stayed off";
        return;
    }
    expect_locked();
    EXPECT_EQ(processes_on(lock), login) << "login was ended";
    program->send_signal(SIGTERM);
    expect_restored();
}

INSTANTIATE_TEST_SUITE_P(cases, console_lock_signal, testing::ValuesIn(SIGNAL_CASES), case_name{});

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
    // The prompt start() waits for may be an old one still on the console
    // the lock took, seen before the lock reached SysRq: its turn comes.
    wait_until([&] { return read_file(file) == c.while_locked; }, EVENT_LIMIT_MS);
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

// The lock's check that a console the kernel offered as free was not taken
// by another program before the lock opened it: a session's terminal is
// taken. (The moment itself, between two calls, no test can reach.)
TEST_F(console_lock, a_console_that_is_a_session_s_terminal_is_taken)
{
    int number = -1;
    ASSERT_EQ(ioctl(control, VT_OPENQRY, &number), 0);
    EXPECT_FALSE(console_taken_by_another(number));
    std::string device = "/dev/tty" + std::to_string(number);
    pid_t holder = fork();
    if (holder == 0) {
        setsid();
        if (::open(device.c_str(), O_RDWR) >= 0)  // its controlling terminal
            pause();
        _exit(1);
    }
    ASSERT_GT(holder, 0);
    bool holds = wait_until([&] { return processes_on(number) == std::vector<pid_t>{holder}; }, EVENT_LIMIT_MS);
    bool taken = console_taken_by_another(number);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    wait_until([&] { return ioctl(control, VT_DISALLOCATE, number) == 0 || errno != EBUSY; }, 3000);
    ASSERT_TRUE(holds) << "the stand-in never held " << device;
    EXPECT_TRUE(taken);
}

TEST_F(console_lock, unlock_recovers_switching_after_sigkill)
{
    std::string printk_before = read_file(PRINTK);
    ASSERT_NO_FATAL_FAILURE(start());
    program->send_signal(SIGKILL);
    ASSERT_TRUE(program->wait_exit(5000));
    EXPECT_FALSE(switch_to(control, original, 300)) << "SIGKILL cannot unlock";
    EXPECT_EQ(console_loglevel(), minimum_console_loglevel());

    pty_session unlock(program_path("consolelock"), {"--unlock"}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(unlock.wait_exit(5000));
    EXPECT_EQ(unlock.exit_code(), 0) << unlock.screen;
    EXPECT_NE(unlock.screen.find("Console switching unlocked."), std::string::npos) << unlock.screen;
    EXPECT_TRUE(switch_to(control, original, 3000)) << "switching stayed locked";
    EXPECT_EQ(read_file(PRINTK), printk_before) << "kernel messages stayed off";
}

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
        pty_session run(program_path("consolelock"), c.arguments, {});
        ASSERT_TRUE(run.wait_exit(5000));
        EXPECT_EQ(run.exit_code(), c.status)
            << c.arguments[0] << ": " << run.exit_status;
        EXPECT_NE(run.screen.find(c.says), std::string::npos) << c.arguments[0] << ": " << run.screen;
    }
}

// ---- The auth log of the lock, and the lock at logind's request -----------------------------

const char* const LOGIND = "org.freedesktop.login1";
const char* const LOGIND_PATH = "/org/freedesktop/login1";
const char* const MANAGER = "org.freedesktop.login1.Manager";
const char* const SESSION = "org.freedesktop.login1.Session";
const char* const MOCK = "org.freedesktop.DBus.Mock";

// A system bus of the test's own (dbus-daemon) with python3-dbusmock's
// logind template on it, and the test's connection to it.
struct mock_logind {
    std::string address;
    std::unique_ptr<pty_session> daemon, logind;
    sd_bus* bus = nullptr;

    ~mock_logind()
    {
        sd_bus_flush_close_unref(bus);
        for (auto* running : {logind.get(), daemon.get()})
            if (running != nullptr && running->running()) {
                running->send_signal(SIGTERM);
                running->wait_exit(3000);
            }
    }

    // Starts the bus, and logind on it unless told not to.
    void start(const std::string& folder, bool with_logind = true)
    {
        std::string socket = folder + "/system_bus";
        write_file(folder + "/bus.conf",
                   "<busconfig><type>system</type><listen>unix:path=" + socket +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                       "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                       "</policy></busconfig>");
        address = "unix:path=" + socket;
        daemon = std::make_unique<pty_session>("/usr/bin/dbus-daemon",
                                               std::vector<std::string>{"--config-file=" + folder + "/bus.conf",
                                                                        "--nofork"},
                                               std::vector<std::string>{});
        // Ready when a connection is made: the socket's file comes before
        // the daemon listens on it.
        ASSERT_TRUE(wait_until([&] { return connect(); }, EVENT_LIMIT_MS)) << "no dbus-daemon: " << daemon->screen;
        if (!with_logind)
            return;
        logind = std::make_unique<pty_session>(
            "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--system", "--template", "logind"},
            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address});
        ASSERT_TRUE(wait_until([&] { return call(LOGIND_PATH, MANAGER, "ListSessions", ""); }, 10000))
            << "python3-dbusmock's logind did not come: " << logind->screen;
    }

    // Connects the test to the bus; false while the daemon does not answer.
    bool connect()
    {
        sd_bus* attempt = nullptr;
        if (sd_bus_new(&attempt) < 0)
            return false;
        sd_bus_set_address(attempt, address.c_str());
        sd_bus_set_bus_client(attempt, 1);
        if (sd_bus_start(attempt) < 0) {
            sd_bus_unref(attempt);
            return false;
        }
        bus = attempt;
        return true;
    }

    template <typename... Arguments>
    bool call(const char* path, const char* interface, const char* method, const char* types, Arguments... arguments)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_call_method(bus, LOGIND, path, interface, method, &error, nullptr, types, arguments...);
        sd_bus_error_free(&error);
        return r >= 0;
    }

    void add_session(const char* id, const char* seat)
    {
        ASSERT_TRUE(call(LOGIND_PATH, MOCK, "AddSession", "ssusb", id, seat, 1000u, "demo", 1));
    }

    static std::string session_path(const char* id) { return std::string(LOGIND_PATH) + "/session/" + id; }

    // What loginctl lock-session does: the session emits Lock.
    void lock_session(const char* id) { ASSERT_TRUE(call(session_path(id).c_str(), SESSION, "Lock", "")); }
    void unlock_session(const char* id) { ASSERT_TRUE(call(session_path(id).c_str(), SESSION, "Unlock", "")); }

    void prepare_for_sleep(bool going)
    {
        ASSERT_TRUE(call(LOGIND_PATH, MOCK, "EmitSignal", "sssav", MANAGER, "PrepareForSleep", "b", 1, "b",
                         static_cast<int>(going)));
    }

    bool locked_hint(const char* id)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int hint = 0;
        sd_bus_get_property_trivial(bus, LOGIND, session_path(id).c_str(), SESSION, "LockedHint", &error, 'b', &hint);
        sd_bus_error_free(&error);
        return hint != 0;
    }

    // The inhibitors held, as "what who why mode" each.
    std::vector<std::string> inhibitors()
    {
        std::vector<std::string> held;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(bus, LOGIND, LOGIND_PATH, MANAGER, "ListInhibitors", &error, &reply, "") >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
            const char *what, *who, *why, *mode;
            std::uint32_t uid, pid;
            while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0)
                held.push_back(std::string(what) + " " + who + " " + why + " " + mode);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return held;
    }
};

const std::vector<std::string> KORVANE_INHIBITOR = {"sleep Korvane lock the consoles before sleep delay"};

// The lock run through private_log, so that its auth log comes to the test;
// `--logind` on a bus of the test's own with logind's stand-in.
class logged_lock : public console_lock {
protected:
    std::unique_ptr<log_socket> log;
    mock_logind logind;

    void SetUp() override
    {
        console_lock::SetUp();
        if (IsSkipped())
            return;
        log = std::make_unique<log_socket>(drive.folder);
    }

    void run(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> environment = {"KORVANE_DRIVE_C=" + drive.folder};
        if (!logind.address.empty())
            environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + logind.address);
        program = std::make_unique<pty_session>(private_log_path(),
                                                in_private_log(log->path, program_path("consolelock"), arguments),
                                                environment);
    }

    // Starts the service with sessions c1 on seat0 and c2 on seat1, and
    // waits for its inhibitor.
    void start_service()
    {
        ASSERT_NO_FATAL_FAILURE(logind.start(drive.folder));
        ASSERT_NO_FATAL_FAILURE(logind.add_session("c1", "seat0"));
        ASSERT_NO_FATAL_FAILURE(logind.add_session("c2", "seat1"));
        run({"--logind"});
        ASSERT_TRUE(wait_until([&] { return logind.inhibitors() == KORVANE_INHIBITOR; }, 5000))
            << "no inhibitor; the lock said: " << program->screen;
        EXPECT_EQ(active_console(control), original);
    }

    // Waits for the lock's console to come to the screen with login's prompt.
    void wait_locked()
    {
        ASSERT_TRUE(wait_until([&] { return active_console(control) != original; }, 5000))
            << "the active console never changed; the lock said: " << program->screen;
        lock = active_console(control);
        ASSERT_TRUE(wait_for_prompt(lock, "login: ")) << "no login prompt on console " << lock;
    }

    // Unlocked, everything as the test found it, and the service still
    // there with a new inhibitor. The inhibitor comes before anything is put
    // back, the locked hint goes once everything is: only then may the test
    // switch to the lock's console (a switch asked while the kernel frees it
    // is dropped).
    void expect_waiting_again()
    {
        ASSERT_TRUE(wait_until([&] { return active_console(control) == original; }, EVENT_LIMIT_MS))
            << "never unlocked: " << program->screen;
        EXPECT_EQ(logind.inhibitors(), KORVANE_INHIBITOR) << "the consoles were given back before the inhibitor";
        ASSERT_TRUE(wait_until([&] { return !logind.locked_hint("c1"); }, EVENT_LIMIT_MS))
            << "still hinted locked: " << program->screen;
        EXPECT_EQ(active_console(control), original);
        EXPECT_EQ(consoles_in_use(control), in_use) << "console " << lock << " was not freed";
        EXPECT_TRUE(processes_on(lock).empty()) << "a login outlived the lock";
        EXPECT_FALSE(logind.locked_hint("c1"));
        EXPECT_TRUE(switch_to(control, lock, 3000)) << "console switching stayed locked";
        EXPECT_TRUE(switch_to(control, original, 3000));
        EXPECT_TRUE(program->running()) << program->screen;
    }

    void expect_logged(const std::vector<std::string>& messages)
    {
        log->wait_for_entries(messages.size());
        log->wait_for_entries(messages.size() + 1, 200);
        std::vector<std::string> got;
        for (const log_entry& entry : log->entries) {
            got.push_back(entry.message);
            bool lock_entry = entry.message.rfind("CONSOLES ", 0) == 0;
            bool admission = entry.message.rfind("LOGIN ON ", 0) == 0;
            EXPECT_EQ(entry.facility, LOG_AUTHPRIV) << entry.raw;
            EXPECT_EQ(entry.priority, admission ? LOG_INFO : LOG_NOTICE) << entry.raw;
            EXPECT_EQ(entry.ident, lock_entry ? "korvane-consolelock" : "korvane-login") << entry.raw;
            EXPECT_EQ(entry.raw.find("korvane\n"), std::string::npos) << "a password logged: " << entry.raw;
            EXPECT_EQ(entry.raw.find("wrong"), std::string::npos) << "a password logged: " << entry.raw;
        }
        EXPECT_EQ(got, messages) << log->all();
    }

    // The entries of login on the lock's console.
    std::string on_lock(const std::string& what) { return what + " ON /dev/tty" + std::to_string(lock); }
};

TEST_F(logged_lock, started_lock_logs_who_unlocked)
{
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    ASSERT_TRUE(log->wait_for(on_lock("CONSOLES LOCKED") + " (started)")) << log->all();
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "wrong"));
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    expect_logged({on_lock("CONSOLES LOCKED") + " (started)", on_lock("FAILED LOGIN 1") + " FOR demo",
                   on_lock("LOGIN") + " BY demo", "CONSOLES UNLOCKED BY demo"});
}

TEST_F(logged_lock, started_lock_ended_by_sigterm_says_so)
{
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    program->send_signal(SIGTERM);
    expect_restored();
    expect_logged({on_lock("CONSOLES LOCKED") + " (started)", "CONSOLES UNLOCKED BY SIGTERM"});
}

TEST_F(logged_lock, started_lock_ended_by_a_real_time_signal_names_it)
{
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    program->send_signal(SIGRTMIN + 3);
    expect_restored(SIGRTMIN + 3);
    expect_logged({on_lock("CONSOLES LOCKED") + " (started)", "CONSOLES UNLOCKED BY SIGRTMIN+3"});
}

TEST_F(logged_lock, logind_lock_locks_and_an_admission_waits_again)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_FALSE(logind.locked_hint("c1"));

    // A session of another seat is not ours to lock.
    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c2"));
    EXPECT_FALSE(wait_until([&] { return active_console(control) != original; }, 700)) << "seat1 locked the consoles";

    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    expect_locked();
    EXPECT_TRUE(wait_until([&] { return logind.inhibitors().empty(); }, 3000)) << "the inhibitor stayed while locked";
    EXPECT_TRUE(wait_until([&] { return logind.locked_hint("c1"); }, 3000)) << "no locked hint";

    // A second Lock changes nothing; Unlock is not obeyed.
    std::vector<pid_t> login = processes_on(lock);
    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(logind.unlock_session("c1"));
    expect_locked();
    EXPECT_EQ(processes_on(lock), login);

    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_NO_FATAL_FAILURE(expect_waiting_again());
    // The Lock that came while locked is not a new request.
    EXPECT_FALSE(wait_until([&] { return active_console(control) != original; }, 700)) << "locked again";

    // And the next Lock locks again.
    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_NO_FATAL_FAILURE(expect_waiting_again());

    program->send_signal(SIGTERM);
    ASSERT_TRUE(program->wait_exit(5000));
    EXPECT_EQ(program->exit_code(), 0) << program->exit_status << ": " << program->screen;
    EXPECT_TRUE(wait_until([&] { return logind.inhibitors().empty(); }, 3000)) << "the inhibitor outlived the service";
    expect_logged({on_lock("CONSOLES LOCKED") + " (session lock)", on_lock("LOGIN") + " BY demo",
                   "CONSOLES UNLOCKED BY demo", on_lock("CONSOLES LOCKED") + " (session lock)",
                   on_lock("LOGIN") + " BY demo", "CONSOLES UNLOCKED BY demo"});
}

TEST_F(logged_lock, sleep_locks_before_the_inhibitor_goes_and_waking_does_not_unlock)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(logind.prepare_for_sleep(true));

    // The moment the inhibitor is gone the machine may sleep: by then the
    // lock's console must be on the screen and switching locked.
    ASSERT_TRUE(wait_until([&] { return logind.inhibitors().empty(); }, 8000)) << program->screen;
    int shown = active_console(control);
    EXPECT_NE(shown, original) << "the inhibitor went before the lock's console was shown";
    EXPECT_FALSE(switch_to(control, original, 300)) << "the inhibitor went before switching was locked";
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    EXPECT_EQ(lock, shown);

    ASSERT_NO_FATAL_FAILURE(logind.prepare_for_sleep(false));
    ::usleep(500 * 1000);
    expect_locked();
    EXPECT_TRUE(logind.locked_hint("c1"));

    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_NO_FATAL_FAILURE(expect_waiting_again());
    expect_logged({on_lock("CONSOLES LOCKED") + " (sleep)", on_lock("LOGIN") + " BY demo",
                   "CONSOLES UNLOCKED BY demo"});
}

// A wake with no sleep before it locks nothing: the Lock sent after it is
// what locks, and the log says so. The service reads the two in order,
// however slow the machine.
TEST_F(logged_lock, a_wake_is_not_a_sleep)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(logind.prepare_for_sleep(false));
    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_NO_FATAL_FAILURE(expect_waiting_again());
    expect_logged({on_lock("CONSOLES LOCKED") + " (session lock)", on_lock("LOGIN") + " BY demo",
                   "CONSOLES UNLOCKED BY demo"});
}

// A sleep not yet woken from when the consoles are put back is never
// forgotten: one asked while they were locked (the service reads it as
// they are put back), or the one they were locked for, when the unlock
// came before the machine slept. They are locked again, for the sleep,
// with the inhibitor taken before the unlock held until then.
struct pending_sleep_case {
    const char* what;
    bool sleep_first;  // the sleep locks; else a Lock does, and the sleep comes while locked
};

const pending_sleep_case PENDING_SLEEPS[] = {
    {"asked_while_locked", false},
    {"the_one_locked_for_unlocked_before_the_machine_slept", true},
};

void PrintTo(const pending_sleep_case& c, std::ostream* out) { *out << c.what; }

class logged_lock_pending_sleep : public logged_lock, public testing::WithParamInterface<pending_sleep_case> {};

TEST_P(logged_lock_pending_sleep, locks_again_after_the_unlock)
{
    const pending_sleep_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_service());
    if (c.sleep_first) {
        ASSERT_NO_FATAL_FAILURE(logind.prepare_for_sleep(true));
    } else {
        ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    }
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    ASSERT_TRUE(wait_until([&] { return logind.inhibitors().empty(); }, EVENT_LIMIT_MS));
    if (!c.sleep_first) {
        ASSERT_NO_FATAL_FAILURE(logind.prepare_for_sleep(true));
    }
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));

    ASSERT_TRUE(log->wait_for("CONSOLES UNLOCKED BY demo", EVENT_LIMIT_MS)) << log->all();
    ASSERT_TRUE(log->wait_for_entries(4, EVENT_LIMIT_MS)) << "not locked again for the sleep: " << log->all();
    int first = lock;
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    EXPECT_TRUE(wait_until([&] { return logind.inhibitors().empty(); }, EVENT_LIMIT_MS)) << "the inhibitor stayed";
    expect_locked();

    ASSERT_NO_FATAL_FAILURE(logind.prepare_for_sleep(false));
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_NO_FATAL_FAILURE(expect_waiting_again());
    std::string why = c.sleep_first ? " (sleep)" : " (session lock)";
    expect_logged({"CONSOLES LOCKED ON /dev/tty" + std::to_string(first) + why,
                   "LOGIN ON /dev/tty" + std::to_string(first) + " BY demo", "CONSOLES UNLOCKED BY demo",
                   on_lock("CONSOLES LOCKED") + " (sleep)", on_lock("LOGIN") + " BY demo",
                   "CONSOLES UNLOCKED BY demo"});
}

INSTANTIATE_TEST_SUITE_P(cases, logged_lock_pending_sleep, testing::ValuesIn(PENDING_SLEEPS), case_name{});

// A sleep whose lock is refused (nobody could unlock) is said once and not
// asked again: the service waits for the wake, and locks at the next
// request once someone could unlock.
TEST_F(logged_lock, a_refused_lock_for_a_sleep_is_said_once)
{
    const std::string refusal = "holds no record: nobody could unlock, so nothing is locked";
    ASSERT_NO_FATAL_FAILURE(start_service());
    std::string list = read_file(drive.list_path);
    drive.write_list("");
    ASSERT_NO_FATAL_FAILURE(logind.prepare_for_sleep(true));
    ASSERT_TRUE(program->wait_for(refusal, 0, EVENT_LIMIT_MS)) << program->screen;
    ASSERT_NO_FATAL_FAILURE(logind.prepare_for_sleep(false));
    drive.write_list(list);
    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    program->read_for(0);
    std::size_t said = 0;
    for (std::size_t at = program->screen.find(refusal); at != std::string::npos;
         at = program->screen.find(refusal, at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << program->screen;
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_NO_FATAL_FAILURE(expect_waiting_again());
}

// A second consolelock, plain or a service, while one runs (waiting or
// locked): one line, and nothing changed. So too --unlock, which would
// unlock a running lock's switching.
TEST_F(logged_lock, a_second_consolelock_refuses_and_changes_nothing)
{
    auto refused = [&](const std::vector<std::string>& arguments) {
        pty_session second(program_path("consolelock"), arguments,
                           {"KORVANE_DRIVE_C=" + drive.folder, "DBUS_SYSTEM_BUS_ADDRESS=" + logind.address});
        ASSERT_TRUE(second.wait_exit(EVENT_LIMIT_MS));
        EXPECT_EQ(second.exit_code(), 6) << second.exit_status << ": " << second.screen;
        EXPECT_EQ(second.screen, "consolelock: another consolelock is running on this machine; nothing changed\r\n");
    };
    const std::vector<std::vector<std::string>> seconds = {{}, {"--logind"}, {"--unlock"}};

    ASSERT_NO_FATAL_FAILURE(start_service());
    for (const auto& arguments : seconds) {
        ASSERT_NO_FATAL_FAILURE(refused(arguments));
        EXPECT_EQ(active_console(control), original);
        EXPECT_EQ(consoles_in_use(control), in_use);
        EXPECT_EQ(logind.inhibitors(), KORVANE_INHIBITOR);
    }

    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    std::vector<pid_t> login = processes_on(lock);
    for (const auto& arguments : seconds) {
        ASSERT_NO_FATAL_FAILURE(refused(arguments));
        expect_locked();
        EXPECT_EQ(processes_on(lock), login);
    }
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_NO_FATAL_FAILURE(expect_waiting_again());
    program->send_signal(SIGTERM);
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));

    // And a service started under a plain lock.
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    for (const auto& arguments : seconds) {
        ASSERT_NO_FATAL_FAILURE(refused(arguments));
        expect_locked();
    }
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
}

TEST_F(logged_lock, sigterm_while_locked_by_logind_restores)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    program->send_signal(SIGTERM);
    expect_restored();
    EXPECT_FALSE(logind.locked_hint("c1")) << "the hint stayed locked";
    EXPECT_TRUE(logind.inhibitors().empty());
    expect_logged({on_lock("CONSOLES LOCKED") + " (session lock)", "CONSOLES UNLOCKED BY SIGTERM"});
}

TEST_F(console_lock, logind_mode_without_logind_says_so_and_ends)
{
    mock_logind bus_only;
    ASSERT_NO_FATAL_FAILURE(bus_only.start(drive.folder, false));
    struct refusal {
        std::string address;
        const char* says;
    } cases[] = {
        {"unix:path=" + drive.folder + "/no_bus", "consolelock: cannot reach the system bus: "},
        {bus_only.address, "consolelock: systemd-logind does not answer on the system bus: "},
    };
    for (const refusal& c : cases) {
        pty_session run(program_path("consolelock"), {"--logind"},
                        {"KORVANE_DRIVE_C=" + drive.folder, "DBUS_SYSTEM_BUS_ADDRESS=" + c.address});
        ASSERT_TRUE(run.wait_exit(10000)) << c.says;
        EXPECT_EQ(run.exit_code(), 5) << run.exit_status;
        EXPECT_EQ(run.screen.find(c.says), 0u) << run.screen;
        EXPECT_EQ(std::count(run.screen.begin(), run.screen.end(), '\n'), 1) << run.screen;
        EXPECT_EQ(active_console(control), original);
    }
}

TEST_F(console_lock, logind_mode_refuses_an_ordinary_user_before_waiting)
{
    mock_logind logind;
    ASSERT_NO_FATAL_FAILURE(logind.start(drive.folder));
    ::chmod(drive.folder.c_str(), 0755);
    pty_session as_nobody("/usr/bin/setpriv",
                          {"--reuid=65534", "--regid=65534", "--clear-groups", program_path("consolelock"), "--logind"},
                          {"KORVANE_DRIVE_C=" + drive.folder, "DBUS_SYSTEM_BUS_ADDRESS=" + logind.address});
    ASSERT_TRUE(as_nobody.wait_exit(5000)) << "it waited for logind with no consoles to lock";
    EXPECT_EQ(as_nobody.exit_code(), 3) << as_nobody.exit_status << ": " << as_nobody.screen;
    EXPECT_NE(as_nobody.screen.find("not on a Linux virtual console, or no permission: run it as root"),
              std::string::npos)
        << as_nobody.screen;
    EXPECT_TRUE(logind.inhibitors().empty());
}

}  // namespace
