// The console lock and the kernel's own ways onto the screen: SysRq off while
// locked and the kernel's messages off the prompt, each as it was after.
#include <string>

#include <gtest/gtest.h>

#include "consolelock_fixture.h"

namespace consolelock_e2e {
namespace {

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

}  // namespace
}  // namespace consolelock_e2e
