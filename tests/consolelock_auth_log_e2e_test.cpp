// The auth log of a started console lock: who unlocked, or the signal that
// ended it. The service's entries are checked in its logind and sleep files.
#include <string>

#include <gtest/gtest.h>

#include "consolelock_fixture.h"

namespace consolelock_e2e {
namespace {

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

}  // namespace
}  // namespace consolelock_e2e
