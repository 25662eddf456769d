// The console lock's count of attempts across its logins: a login killed
// (as SAK or a kill would end it) leaves its count with the lock, and the
// next login goes on from there, as does the login of a lock that took a
// killed lock over (started again, by hand or as the service, or its
// watcher). 30 wrong attempts lock everyone out, however many logins they
// span.
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock/lock_record.h"
#include "consolelock_fixture.h"

namespace consolelock_e2e {
namespace {

constexpr int LOCKOUT = 30;  // login's first attempt never accepted (login/config.h)

class counted_lock : public logged_lock {
protected:
    // Wrong attempts `first` to `last` at the lock's prompt, each seen
    // counted in the auth log (login tells the lock before it answers).
    void wrong_attempts(int first, int last)
    {
        for (int n = first; n <= last; ++n) {
            ASSERT_NO_FATAL_FAILURE(attempt("demo", "wrong"));
            ASSERT_TRUE(log->wait_for(failed(n), EVENT_LIMIT_MS)) << log->all();
        }
    }

    // Kills the login on the lock's console with SIGKILL (its dialogue dies
    // with it) and waits for the next login's prompt.
    void kill_login()
    {
        std::vector<pid_t> killed = processes_on(lock);
        ASSERT_EQ(killed.size(), 1u) << "not one login on console " << lock;
        ASSERT_EQ(::kill(killed[0], SIGKILL), 0);
        ASSERT_TRUE(wait_for_another_login(lock, killed)) << "no login after the killed one";
        ASSERT_TRUE(wait_for_login_prompt(lock)) << before_cursor(lock);
    }

    // Waits until the lock's record holds `n` attempts: the lock keeps what
    // login reports a moment after login logged it.
    bool wait_for_recorded(int n)
    {
        return wait_until(
            [&] {
                std::string text = read_file(RECORD);
                lock_record record{};
                if (text.size() != sizeof record)
                    return false;
                std::memcpy(&record, text.data(), sizeof record);
                return record.attempts == n;
            },
            EVENT_LIMIT_MS);
    }

    std::string failed(int n) { return on_lock("FAILED LOGIN " + std::to_string(n)) + " FOR demo"; }
};

TEST_F(counted_lock, a_killed_login_s_count_goes_on_in_the_next)
{
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    ASSERT_NO_FATAL_FAILURE(wrong_attempts(1, 2));
    ASSERT_NO_FATAL_FAILURE(kill_login());
    ASSERT_NO_FATAL_FAILURE(wrong_attempts(3, 3));
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    expect_logged({on_lock("CONSOLES LOCKED") + " (started)", failed(1), failed(2), failed(3),
                   on_lock("LOGIN") + " BY demo", "CONSOLES UNLOCKED BY demo"});
}

// Killed after every tenth attempt, the lockout's one included: the right
// password typed after 30 wrong ones is refused, and the lock holds.
TEST_F(counted_lock, thirty_wrong_attempts_across_killed_logins_refuse_the_right_password)
{
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    for (int first = 1; first <= LOCKOUT; first += 10) {
        ASSERT_NO_FATAL_FAILURE(wrong_attempts(first, first + 9));
        ASSERT_NO_FATAL_FAILURE(kill_login());
    }
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_TRUE(log->wait_for(failed(LOCKOUT + 1), EVENT_LIMIT_MS)) << "the right password admitted: " << log->all();
    ASSERT_TRUE(wait_for_prompt(lock, "login: ")) << before_cursor(lock);
    expect_locked();
    program->send_signal(SIGTERM);
    expect_restored();
    int lockouts = 0;
    for (const log_entry& entry : log->entries)
        lockouts += entry.message == on_lock("TOO MANY LOGIN TRIES (30)") ? 1 : 0;
    EXPECT_EQ(lockouts, 1) << log->all();
}

// A lock killed with SIGKILL after two wrong attempts: the lock that takes
// it over starts its login at that count.
struct takeover_case {
    const char* what;
    bool service;      // --logind, locked by a session's Lock; else the plain lock
    bool by_watcher;   // the plain lock's watcher takes over; else the lock started again
};

const takeover_case TAKEOVERS[] = {
    {"plain_lock_started_again", false, false},
    {"plain_lock_s_watcher", false, true},
    {"service_started_again", true, false},
};

void PrintTo(const takeover_case& c, std::ostream* out) { *out << c.what; }

class counted_takeover : public counted_lock, public testing::WithParamInterface<takeover_case> {};

TEST_P(counted_takeover, goes_on_from_the_dead_lock_s_count)
{
    const takeover_case& c = GetParam();
    std::vector<pid_t> started;  // the watcher's lock and its watcher: ended, whatever happens
    terminated_at_end ending{started};
    const std::vector<std::string> arguments =
        c.service ? std::vector<std::string>{"--logind"} : std::vector<std::string>{};
    if (c.service) {
        ASSERT_NO_FATAL_FAILURE(start_service());
        ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    } else {
        run(arguments);
    }
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    ASSERT_NO_FATAL_FAILURE(wrong_attempts(1, 2));
    ASSERT_TRUE(wait_for_recorded(2)) << "the lock's record never held the count";

    std::vector<pid_t> orphan = processes_on(lock);
    if (c.by_watcher) {
        ASSERT_TRUE(wait_until([&] { return (started = watchers_of(program->pid)).size() == 1; }, EVENT_LIMIT_MS))
            << "the lock has no watcher";
        program->send_signal(SIGKILL);
    } else {
        kill_lock_and_watcher();
    }
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    if (!c.by_watcher)
        run(arguments);
    ASSERT_TRUE(log->wait_for(on_lock("LOCK TAKEN OVER"), EVENT_LIMIT_MS)) << log->all();
    ASSERT_TRUE(wait_for_another_login(lock, orphan)) << "no login after the takeover";
    if (c.by_watcher) {
        std::vector<pid_t> next_watcher;
        ASSERT_TRUE(wait_until([&] { return (next_watcher = watchers_of(started[0])).size() == 1; }, EVENT_LIMIT_MS))
            << "the lock taken over has no watcher";
        started.push_back(next_watcher[0]);
    }
    ASSERT_TRUE(wait_for_login_prompt(lock)) << before_cursor(lock);

    ASSERT_NO_FATAL_FAILURE(wrong_attempts(3, 3));
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_TRUE(log->wait_for("CONSOLES UNLOCKED BY demo", EVENT_LIMIT_MS)) << log->all();
    ASSERT_TRUE(wait_until([&] { return active_console(control) == original; }, EVENT_LIMIT_MS)) << "never unlocked";
    EXPECT_TRUE(all_ended(started)) << "a process of the lock outlived it";
}

INSTANTIATE_TEST_SUITE_P(cases, counted_takeover, testing::ValuesIn(TAKEOVERS), case_name{});

}  // namespace
}  // namespace consolelock_e2e
