// The console lock on the real virtual consoles: every console held until a
// listed user logs in, and the login it runs (as whom, how it ends, what it leaves).
#include <linux/kd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock/virtual_console.h"
#include "consolelock_fixture.h"

namespace consolelock_e2e {
namespace {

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
    program_copies programs{"consolelock", "login", "consolelock_test_login_stand_in.so"};
    programs_folder = programs.folder;
    // The login the lock runs says who it was started as (the stand-in
    // preloaded: the lock runs no other program once confined). It says so
    // in the list's folder: the lock, confined, lets login write nowhere
    // else.
    const std::string started_as = drive.folder + "/started-as";
    write_file(started_as, "");
    ::chmod(started_as.c_str(), 0666);
    const std::vector<std::string> environment = with_login_stand_in({"KORVANE_TEST_STARTED_AS=" + started_as}, programs.folder);
    drive.seal_list();
    ASSERT_EQ(::chown(drive.folder.c_str(), OWNER, OWNER), 0);
    ASSERT_EQ(::chown(drive.list_path.c_str(), OWNER, OWNER), 0);

    ASSERT_NO_FATAL_FAILURE(start("consolelock", environment));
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
// other way is followed by the next, the lock held. The first login run
// ends so before its own code (the stand-in preloaded); the next is the
// real one.
struct login_end_case {
    const char* what;
    const char* ends;  // as the stand-in reads KORVANE_TEST_END_HOW
};

const login_end_case LOGIN_ENDS[] = {
    {"exits_with_1", "exit 1"},
    {"exits_with_255", "exit 255"},
    {"killed_by_sigterm", "SIGTERM"},
    {"hung_up", "SIGHUP"},
};

void PrintTo(const login_end_case& c, std::ostream* out) { *out << c.what; }

class console_lock_login_end : public console_lock, public testing::WithParamInterface<login_end_case> {};

TEST_P(console_lock_login_end, is_no_admission)
{
    const std::string ended = drive.folder + "/ended";  // where the confined lock lets its login write
    ASSERT_NO_FATAL_FAILURE(start("consolelock", with_login_stand_in({"KORVANE_TEST_FIRST_END=" + ended,
                                                                       std::string("KORVANE_TEST_END_HOW=") +
                                                                           GetParam().ends})));
    EXPECT_TRUE(std::filesystem::exists(ended)) << "the stand-in never ran";
    expect_locked();
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
}

INSTANTIATE_TEST_SUITE_P(cases, console_lock_login_end, testing::ValuesIn(LOGIN_ENDS), case_name{});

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

    ASSERT_TRUE(wait_for_another_login(lock, first, 5000));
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
    ASSERT_TRUE(wait_for_another_login(lock, first, 5000));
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

// The same, end to end: the first free console the kernel offers becomes
// another session's terminal just before the lock opens it (the test
// program's open makes it so). The lock leaves it to that session and locks
// on the next free one.
TEST_F(console_lock, a_console_taken_before_the_lock_opens_it_is_left_to_its_taker)
{
    int offered = -1;
    ASSERT_EQ(ioctl(control, VT_OPENQRY, &offered), 0);
    ASSERT_NO_FATAL_FAILURE(start("consolelock_test_taken"));
    // The taker is the lock's child that runs the lock's own program (its
    // logins run login) on that console (its watcher runs it too, on
    // none), however the test ends.
    struct takers {
        std::vector<pid_t> pids;
        ~takers()
        {
            for (pid_t p : pids)
                ::kill(p, SIGKILL);
        }
    } taker;
    const std::string own = std::filesystem::canonical(program_path("consolelock_test_taken")).string();
    const std::vector<pid_t> on_offered = processes_on(offered);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        std::string exe = std::filesystem::read_symlink(entry.path() / "exe", error).string();
        std::string stat = read_file((entry.path() / "stat").string());
        std::size_t after = stat.rfind(") ");
        if (exe == own && after != std::string::npos &&
            std::atoi(stat.c_str() + stat.find(' ', after + 2) + 1) == program->pid &&
            std::find(on_offered.begin(), on_offered.end(), std::atoi(entry.path().filename().c_str())) !=
                on_offered.end())
            taker.pids.push_back(std::atoi(entry.path().filename().c_str()));
    }
    ASSERT_EQ(taker.pids.size(), 1u) << "nobody took console " << offered;
    ASSERT_NE(lock, offered) << "the lock took a console another session had made its terminal";
    EXPECT_EQ(processes_on(offered), taker.pids);
    ::kill(taker.pids[0], SIGKILL);
    ASSERT_TRUE(wait_until([&] { return ioctl(control, VT_DISALLOCATE, offered) == 0 || errno != EBUSY; },
                           EVENT_LIMIT_MS));
    expect_locked();
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
}

}  // namespace
}  // namespace consolelock_e2e
