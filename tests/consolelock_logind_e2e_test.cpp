// consolelock as a service (--logind) at the request of python3-dbusmock's
// logind on a bus of the test's own; sleep is consolelock_sleep_e2e_test.cpp.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock_fixture.h"

namespace consolelock_e2e {
namespace {

// Under logind's requests the lock runs a full cycle twice: a Lock for another seat's session is
// ignored, a Lock for c1 locks, a repeated Lock or an Unlock while locked changes nothing, and
// each admission returns the service to waiting instead of ending it.
TEST_F(logged_lock, logind_lock_locks_and_an_admission_waits_again)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_FALSE(logind.locked_hint("c1"));

    // A session of another seat is not ours to lock.
    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c2"));
    // This check can only fail: wait_until returns false when the active console stayed the
    // original for all 700 ms, so it shows no switch within that window and no later.
    EXPECT_FALSE(wait_until([&] { return active_console(control) != original; }, 700)) << "seat1 locked the consoles";

    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    expect_locked();
    // While locked, the inhibitor the waiting service holds must be gone within 3 s, and c1 must
    // carry the locked hint.
    EXPECT_TRUE(wait_until([&] { return logind.inhibitors().empty(); }, 3000)) << "the inhibitor stayed while locked";
    EXPECT_TRUE(wait_until([&] { return logind.locked_hint("c1"); }, 3000)) << "no locked hint";

    // A second Lock changes nothing; Unlock is not obeyed.
    std::vector<pid_t> login = processes_on(lock);
    // The login's pids are taken first: an unchanged list shows that neither the second Lock nor
    // the Unlock restarted the login.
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

    // SIGTERM while waiting is a clean end, exit code 0. The log then lists two lock cycles, each
    // marked "(session lock)".
    program->send_signal(SIGTERM);
    ASSERT_TRUE(program->wait_exit(5000));
    EXPECT_EQ(program->exit_code(), 0) << program->exit_status << ": " << program->screen;
    EXPECT_TRUE(wait_until([&] { return logind.inhibitors().empty(); }, 3000)) << "the inhibitor outlived the service";
    expect_logged({on_lock("CONSOLES LOCKED") + " (session lock)", on_lock("LOGIN") + " BY demo",
                   "CONSOLES UNLOCKED BY demo", on_lock("CONSOLES LOCKED") + " (session lock)",
                   on_lock("LOGIN") + " BY demo", "CONSOLES UNLOCKED BY demo"});
}

// A second consolelock, plain or a service, while one runs (waiting or
// locked): one line, and nothing changed. So too --unlock, which would
// unlock a running lock's switching.
TEST_F(logged_lock, a_second_consolelock_refuses_and_changes_nothing)
{
    // Starts another consolelock in its own pty, on the same drive folder and bus, and expects
    // exit code 6 with exactly the one refusal line; the pty's output ends that line with "\r\n".
    auto refused = [&](const std::vector<std::string>& arguments) {
        pty_session second(program_path("consolelock"), arguments,
                           {"KORVANE_DRIVE_C=" + drive.folder, "DBUS_SYSTEM_BUS_ADDRESS=" + logind.address});
        ASSERT_TRUE(second.wait_exit(EVENT_LIMIT_MS));
        EXPECT_EQ(second.exit_code(), 6) << second.exit_status << ": " << second.screen;
        EXPECT_EQ(second.screen, "consolelock: another consolelock is running on this machine; nothing changed\r\n");
    };
    // Plain, --logind and --unlock are each tried in three states: the service waiting, the
    // service locked, and a plain lock holding.
    const std::vector<std::vector<std::string>> seconds = {{}, {"--logind"}, {"--unlock"}};

    ASSERT_NO_FATAL_FAILURE(start_service());
    // While the service waits, a refused start must leave the active console, the consoles in use
    // and the service's own inhibitor exactly as they were.
    for (const auto& arguments : seconds) {
        ASSERT_NO_FATAL_FAILURE(refused(arguments));
        EXPECT_EQ(active_console(control), original);
        EXPECT_EQ(consoles_in_use(control), in_use);
        EXPECT_EQ(logind.inhibitors(), KORVANE_INHIBITOR);
    }

    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    // Kept so that each refusal can be shown to have left the running login in place.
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

// SIGTERM while locked by logind restores the consoles, clears c1's locked hint and releases the
// inhibitor; the log ends "UNLOCKED BY SIGTERM".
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

// The plain lock tells logind too, as root may: the seat's sessions are
// hinted locked while it holds, and no longer after. Where there is no
// logind (a bus without it, or no bus) it says nothing and locks as ever.
struct plain_hint_case {
    // Names the case in the test's name through PrintTo and case_name.
    const char* what;
    // Whether a bus answers at logind.address.
    bool bus;
    // Whether logind is on that bus; no case sets it without a bus.
    bool logind;
};

const plain_hint_case PLAIN_HINTS[] = {
    {"with_logind", true, true},
    {"bus_without_logind", true, false},
    {"no_bus", false, false},
};

void PrintTo(const plain_hint_case& c, std::ostream* out) { *out << c.what; }

class logged_lock_plain_hint : public logged_lock, public testing::WithParamInterface<plain_hint_case> {};

TEST_P(logged_lock_plain_hint, the_plain_lock_hints_the_seat_locked_where_logind_is)
{
    const plain_hint_case& c = GetParam();
    // Each case sets logind.address, which run() passes as the system bus address.
    if (c.logind) {
        ASSERT_NO_FATAL_FAILURE(start_logind());
    } else if (c.bus) {
        // The false argument starts the bus without the mock logind, as the bus_only refusal case
        // below relies on.
        ASSERT_NO_FATAL_FAILURE(logind.start(drive.folder, false));
    } else {
        // A socket path in the drive folder that nothing serves: the bus cannot be reached at all.
        logind.address = "unix:path=" + drive.folder + "/no_bus";
    }
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    if (c.logind) {
        EXPECT_TRUE(wait_until([&] { return logind.locked_hint("c1"); }, EVENT_LIMIT_MS)) << "no locked hint";
        EXPECT_FALSE(logind.locked_hint("c2")) << "a session of another seat hinted locked";
    }
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    if (c.logind) {
        EXPECT_FALSE(logind.locked_hint("c1")) << "still hinted locked";
    }
    // Stays empty in all three cases: a missing logind or bus produces no message from the plain
    // lock.
    EXPECT_EQ(program->screen, "") << "the lock said something";
    expect_logged({on_lock("CONSOLES LOCKED") + " (started)", on_lock("LOGIN") + " BY demo",
                   "CONSOLES UNLOCKED BY demo"});
}

INSTANTIATE_TEST_SUITE_P(cases, logged_lock_plain_hint, testing::ValuesIn(PLAIN_HINTS), case_name{});

// Unlike the plain lock, --logind cannot run without logind: both refusals end with exit code 5
// and a single line beginning with the listed words, before any console is switched.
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
        // Exactly one newline: the refusal is one line, whatever follows the colon.
        EXPECT_EQ(std::count(run.screen.begin(), run.screen.end(), '\n'), 1) << run.screen;
        EXPECT_EQ(active_console(control), original);
    }
}

// Run as uid and gid 65534 with no groups, --logind must stop with exit code 3 within 5 s instead
// of waiting for a Lock, and take no inhibitor.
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
}  // namespace consolelock_e2e
