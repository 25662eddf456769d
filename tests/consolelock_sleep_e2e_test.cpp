// consolelock as a service and the machine's sleep (logind's PrepareForSleep):
// locked before the inhibitor goes, and never left unlocked for a pending sleep.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock_fixture.h"

namespace consolelock_e2e {
namespace {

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

}  // namespace
}  // namespace consolelock_e2e
