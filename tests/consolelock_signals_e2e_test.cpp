// The console lock and signals: a fatal one ends it with everything put back,
// break keys and hang-ups change nothing, --unlock recovers after SIGKILL.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock_fixture.h"

namespace consolelock_e2e {
namespace {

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

TEST_F(console_lock, unlock_recovers_switching_after_sigkill)
{
    std::string printk_before = read_file(PRINTK);
    ASSERT_NO_FATAL_FAILURE(start());
    kill_lock_and_watcher();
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

}  // namespace
}  // namespace consolelock_e2e
