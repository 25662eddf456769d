// The list shared over NFS, without NFS: a dead writer's rename that lands
// late, a handle gone stale while another machine replaces the list, and a
// rename whose outcome is unknown, made through the platform's recorded calls.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dialogue_fixture.h"
#include "login/login.h"
#include "platform/abandonable.h"
#include "platform/program.h"
#include "terminal/scripted.h"
#include "recorded_calls.h"
#include "store/list_folder.h"
#include "store/list_format.h"
#include "store/list_lock.h"
#include "store/list_names.h"
#include "store/list_read.h"
#include "store/list_save.h"
#include "store/list_usable.h"
#include "store/user_table.h"
#include "test_drive.h"
#include "test_helpers.h"

namespace {

user_table table_of(const std::vector<user_record>& records)
{
    user_table table{};
    for (const user_record& r : records)
        table.records[table.count++] = r;
    return table;
}

const user_record ANN = make_record("ann", "annpass", "Mon Jan 02 03:04:05 2026");
const user_record BOB = make_record("bob", "bobpass", "Tue Jan 03 03:04:05 2026");
const user_record CY = make_record("cy", "cypass", "Wed Jan 04 03:04:05 2026");

// The save's temporary files in the folder.
std::vector<std::string> temporaries(const test_drive& drive)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(drive.folder))
        if (is_save_temporary(entry.path().filename().c_str(), "user.lis"))
            names.push_back(entry.path().filename());
    return names;
}

// ---- A dead writer's rename -------------------------------------------------------

// Writer A is killed inside its rename: the NFS client sends it later, by
// name, after A and its lock are gone. Writer B has the lock by then. Wherever
// B stands when A's rename lands, the list is a whole list at every moment,
// and B's save, reported done, is the list at the end.
TEST(dead_writer, a_rename_landing_after_the_next_writer_took_the_lock_spoils_nothing)
{
    const char* landings[] = {
        "unlink user.lis.new",  // B clears what dead writers left, once it holds the lock
        "open user.lis",        // B reads the list
        "create user.lis.new",  // B makes its new file
        "write user.lis.new",   // B writes it
        "fchmod user.lis.new",  // B makes it read-only
        "fsync user.lis.new",   // B flushes it
        "rename user.lis.new",  // B renames it over the list
        "fsync folder",         // B flushes the folder
    };
    const std::string old_file = list_lines({ANN});
    const std::string a_file = list_lines({ANN, BOB});
    const std::string b_file = list_lines({ANN, CY});
    for (const char* landing : landings) {
        SCOPED_TRACE(std::string("A's rename lands before B's ") + landing);
        test_drive drive({ANN});

        // A: its rename is under way, unanswered, when it dies; nothing of
        // it cleans up.
        std::string pending;
        {
            list_lock a = lock_user_list();
            ASSERT_TRUE(a.held());
            fail_next_call("rename user.lis.new", EINTR);
            fail_next_call("unlink user.lis.new", EINTR);
            save_result a_saved = save_user_list(a, table_of({ANN, BOB}), NO_UPDATE);
            forget_call_hooks();
            ASSERT_FALSE(a_saved);
            EXPECT_EQ(a_saved.outcome, SAVE_UNKNOWN) << "a rename that did not answer is no \"nothing changed\"";
            ASSERT_EQ(temporaries(drive).size(), 1u);
            pending = temporaries(drive)[0];
        }

        // B: takes the lock; A's rename lands at `landing`.
        std::string seen_after_landing = old_file;
        auto land = [&] {
            ::rename((drive.folder + "/" + pending).c_str(), drive.list_path.c_str());
            seen_after_landing = drive.read_list();
        };
        bool while_locking = std::strncmp(landing, "unlink", 6) == 0;
        if (while_locking)
            before_next_call(landing, land);
        list_lock b = lock_user_list();
        ASSERT_TRUE(b.held());
        if (!while_locking)
            before_next_call(landing, land);
        user_table read = load_user_list();
        save_result b_saved = save_user_list(b, table_of({ANN, CY}), NO_UPDATE);
        forget_call_hooks();

        EXPECT_TRUE(seen_after_landing == old_file || seen_after_landing == a_file || seen_after_landing == b_file)
            << "the list was, for a moment, " << seen_after_landing.size() << " bytes: \"" << seen_after_landing
            << "\"";
        EXPECT_GE(read.count, 1);
        EXPECT_TRUE(b_saved) << save_meaning(b_saved) << ": " << std::strerror(b_saved.error);
        EXPECT_EQ(drive.read_list(), b_file) << "B's save, reported done, is the list";
        EXPECT_EQ(temporaries(drive), std::vector<std::string>{});
    }
}

// A rename that fails after it happened (its answer lost, and sent again):
// the list changed, so the save says it does not know, never "nothing
// changed".
TEST(dead_writer, a_rename_whose_outcome_is_unknown_is_reported_so)
{
    test_drive drive({ANN});
    list_lock lock = lock_user_list();
    ASSERT_TRUE(lock.held());
    before_next_call("rename user.lis.new", [&] {
        ASSERT_EQ(temporaries(drive).size(), 1u);
        ::rename((drive.folder + "/" + temporaries(drive)[0]).c_str(), drive.list_path.c_str());
    });
    save_result saved = save_user_list(lock, table_of({ANN, BOB}), NO_UPDATE);
    forget_call_hooks();

    EXPECT_EQ(saved.outcome, SAVE_UNKNOWN);
    EXPECT_EQ(saved.error, ENOENT);
    EXPECT_STREQ(save_meaning(saved), "the list may be the old one or the new one");
    EXPECT_EQ(drive.read_list(), list_lines({ANN, BOB}));

    // A rename that failed and left its file: nothing changed, truly.
    fail_next_call("rename user.lis.new", EIO);
    saved = save_user_list(lock, table_of({ANN}), NO_UPDATE);
    forget_call_hooks();
    EXPECT_EQ(saved.outcome, SAVE_NOT_WRITTEN);
    EXPECT_STREQ(save_meaning(saved), "nothing changed");
    EXPECT_EQ(drive.read_list(), list_lines({ANN, BOB}));
    EXPECT_EQ(temporaries(drive), std::vector<std::string>{});
}

// Every save writes a file of its own, never one that is there.
TEST(dead_writer, every_save_has_a_temporary_name_of_its_own)
{
    test_drive drive({ANN});
    list_lock lock = lock_user_list();
    ASSERT_TRUE(lock.held());
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        before_next_call("rename user.lis.new", [&] { names.push_back(temporaries(drive).at(0)); });
        ASSERT_TRUE(save_user_list(lock, table_of({ANN}), NO_UPDATE));
    }
    forget_call_hooks();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(names[1], names[2]);
    for (const std::string& name : names)
        EXPECT_GT(name.size(), std::string("user.lis.new.").size()) << name;
}

// ---- Stale handles ----------------------------------------------------------------

// The list, replaced on another machine since this one looked its name up:
// open, fstat or read fails with ESTALE. Read again by name, it reads.
TEST(stale_handle, is_opened_again_by_name_and_read)
{
    test_drive drive({ANN, BOB});
    for (const char* call : {"open user.lis", "fstat user.lis", "read user.lis"}) {
        SCOPED_TRACE(call);
        fail_next_call(call, ESTALE);
        fail_next_call(call, ESTALE);
        list_read read{};
        user_table table = load_user_list(&read);
        forget_call_hooks();
        EXPECT_EQ(read.how, LIST_OPENED);
        EXPECT_EQ(table.count, 2);
    }
}

// Stale for good: a bounded number of tries, then said as what it is,
// never "not a plain file"; and an I/O error is one.
TEST(stale_handle, for_good_is_reported_as_such_after_a_few_tries)
{
    test_drive drive({ANN});
    struct failing {
        const char* call;
        int error;
        const char* said;
    } cases[] = {
        {"fstat user.lis", ESTALE, "Stale file handle"},
        {"open user.lis", ESTALE, "Stale file handle"},
        {"read user.lis", ESTALE, "Stale file handle"},
        {"fstat user.lis", EIO, "Input/output error"},
        {"read user.lis", EIO, "Input/output error"},
    };
    for (const failing& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.said);
        for (int i = 0; i < 50; ++i)
            fail_next_call(c.call, c.error);
        list_read read{};
        user_table table = load_user_list(&read);
        int tries = 50 - call_hooks_waiting();
        forget_call_hooks();
        EXPECT_EQ(read.how, LIST_UNREADABLE);
        EXPECT_EQ(read.error, c.error);
        EXPECT_STREQ(unreadable_because(read), c.said);
        EXPECT_EQ(table.count, 0);
        EXPECT_EQ(tries, c.error == ESTALE ? LIST_STALE_TRIES : 1) << "tries";
    }
}

// Ann's login on a scripted terminal, typing `typed` (the moment, the keys):
// the start's own reading of the list passes, the check's fstat fails with
// `error`. login's status.
int login_with_the_check_failing(int error, std::initializer_list<std::pair<long, const char*>> typed)
{
    start_dialogue();
    test_drive drive({ANN});
    for (const auto& [at, keys] : typed)
        script_type_at(at, keys);
    before_next_call("fstat user.lis", [error] { fail_next_call("fstat user.lis", error); });
    int status = -1;
    try {
        status = run_login(false);
    } catch (const script_exhausted&) {
    }
    forget_call_hooks();
    return status;
}

// A right password while the list is being replaced on another machine:
// admitted, never "Login incorrect".
TEST(stale_handle, never_refuses_a_right_password)
{
    EXPECT_EQ(login_with_the_check_failing(ESTALE, {{0, "ann\r"}, {1, "annpass\r"}}), 0);
    EXPECT_EQ(script_output().find("Login incorrect"), std::string::npos) << script_output();
    EXPECT_NE(script_output().find("Welcome to Korvane"), std::string::npos) << script_output();
}

// A list that cannot be read at the check (an I/O error) is said so: no
// "Login incorrect", no failed login logged; the next try admits.
TEST(stale_handle, an_unreadable_list_at_the_check_is_no_wrong_password)
{
    EXPECT_EQ(login_with_the_check_failing(EIO, {{0, "ann\r"}, {1, "annpass\r"}, {1000, "ann\r"}, {1001, "annpass\r"}}),
              0);
    EXPECT_EQ(script_output().find("Login incorrect"), std::string::npos) << script_output();
    EXPECT_NE(script_output().find("User list unreadable (Input/output error)\nlogin: "), std::string::npos)
        << script_output();
}

}  // namespace

namespace {

// ---- A file server that does not answer ---------------------------------------------

long long ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Whether the lock file can be locked now, tried for at most 3 s: a call
// given up lets go of the lock once its server answers at last.
bool lock_comes_free(const test_drive& drive)
{
    int fd = ::open((drive.list_path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    bool free = fd >= 0 && wait_until([fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, 3000);
    if (fd >= 0)
        ::close(fd);
    return free;
}

// Waits until every call given up has ended, for at most 3 s.
bool late_calls_end() { return wait_until([] { return works_under_way() == 0; }, 3000); }

// Waits until `n` calls hang, for at most 3 s.
bool calls_hang(int n) { return wait_until([n] { return hung_calls() == n; }, 3000); }

// The kernel retries inside one call while the server does not answer (its
// grace period after a restart): the lock's wait still ends within its
// bound, and says the server is not answering, not "busy".
TEST(no_answer, the_lock_s_wait_ends_in_time_and_says_so)
{
    test_drive drive({ANN});
    for (const char* call : {"flock user.lis.lock", "create user.lis.lock"}) {
        SCOPED_TRACE(call);
        hang_next_call(call);
        auto start = std::chrono::steady_clock::now();
        list_lock lock = lock_user_list();
        long long waited = ms_since(start);
        forget_call_hooks();
        EXPECT_TRUE(late_calls_end());
        EXPECT_EQ(lock.result(), LOCK_NO_ANSWER);
        EXPECT_GE(waited, LIST_LOCK_WAIT_MS - 50);
        EXPECT_LT(waited, LIST_LOCK_WAIT_MS + 1500);
        char why[4200];
        lock_trouble(lock, why, sizeof why);
        EXPECT_STREQ(why, "the list's file server is not answering");
    }
}

// A lock whose try the server answers only after it was given up: the late
// lock is let go, not kept by the program for the rest of its run.
TEST(no_answer, a_lock_taken_after_it_was_given_up_is_let_go)
{
    test_drive drive({ANN});
    hang_next_call("flock user.lis.lock");
    EXPECT_EQ(lock_user_list().result(), LOCK_NO_ANSWER);
    ASSERT_TRUE(calls_hang(1));
    release_hung_calls();
    EXPECT_TRUE(late_calls_end());  // the late try has taken the lock by now
    EXPECT_TRUE(lock_comes_free(drive));
    forget_call_hooks();
}

// A save whose step the server does not answer in time: the whole save ends
// within its bound and says what the step given up leaves. The lock stays
// held until the step has ended, so that no other writer comes between;
// then a new file given up is removed, a rename lands.
struct late_step_case {
    const char* call;
    save_outcome outcome;
    bool new_list;  // the list once the step has ended
};

class late_save_step : public testing::TestWithParam<late_step_case> {};

TEST_P(late_save_step, ends_in_time_and_leaves_a_whole_list)
{
    const late_step_case& c = GetParam();
    test_drive drive({ANN});
    list_lock lock = lock_user_list();
    ASSERT_TRUE(lock.held());
    hang_next_call(c.call);
    auto start = std::chrono::steady_clock::now();
    save_result saved = save_user_list(lock, table_of({ANN, BOB}), -1);
    long long waited = ms_since(start);
    EXPECT_EQ(saved.outcome, c.outcome);
    EXPECT_EQ(saved.error, ETIMEDOUT);
    EXPECT_LT(waited, LIST_ANSWER_WAIT_MS + 1500);
    ASSERT_TRUE(calls_hang(1));
    { list_lock gone = std::move(lock); }
    int fd = ::open((drive.list_path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock was let go while the step went on";
    ::close(fd);
    release_hung_calls();
    EXPECT_TRUE(late_calls_end());
    EXPECT_TRUE(lock_comes_free(drive));
    EXPECT_EQ(read_file(drive.list_path), list_lines(c.new_list ? std::vector<user_record>{ANN, BOB}
                                                                : std::vector<user_record>{ANN}));
    EXPECT_EQ(temporaries(drive), std::vector<std::string>{});
    forget_call_hooks();
}

const late_step_case late_step_cases[] = {
    {"create user.lis.new", SAVE_NOT_WRITTEN, false},
    {"fsync user.lis.new", SAVE_NOT_WRITTEN, false},
    {"rename user.lis.new", SAVE_UNKNOWN, true},
    {"fsync folder", SAVE_NOT_FLUSHED, true},
};

void PrintTo(const late_step_case& c, std::ostream* out) { *out << c.call; }

INSTANTIATE_TEST_SUITE_P(steps, late_save_step, testing::ValuesIn(late_step_cases));

// Reading the list (the console lock's check before it locks, a login's
// check) waits no longer either.
TEST(no_answer, a_reading_ends_in_time_and_says_so)
{
    test_drive drive({ANN});
    for (const char* call : {"open user.lis", "read user.lis"}) {
        SCOPED_TRACE(call);
        hang_next_call(call);
        auto start = std::chrono::steady_clock::now();
        list_read read{};
        load_user_list(&read);
        long long waited = ms_since(start);
        forget_call_hooks();
        EXPECT_TRUE(late_calls_end());
        EXPECT_EQ(read.how, LIST_NO_ANSWER);
        EXPECT_STREQ(unreadable_because(read), "the list's file server is not answering");
        EXPECT_GE(waited, LIST_ANSWER_WAIT_MS - 50);
        EXPECT_LT(waited, LIST_ANSWER_WAIT_MS + 1500);
    }
    EXPECT_EQ(load_user_list().count, 1) << "the timer is gone after the wait";
}

}  // namespace

namespace {

// Opening the list's folder waits no longer either: the start of a program
// (the console lock's check among them) says so in its one line.
TEST(no_answer, opening_the_folder_ends_in_time_and_says_so)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "root opens the folder part by part, each through the recorded calls";
    test_drive drive({ANN});
    forget_list_folder();
    script_reset();
    set_invoked_name("login", "login");
    hang_next_call("open " + drive.folder.substr(drive.folder.rfind('/') + 1));
    auto start = std::chrono::steady_clock::now();
    bool usable = user_list_usable();
    long long waited = ms_since(start);
    forget_call_hooks();
    EXPECT_TRUE(late_calls_end());
    forget_list_folder();
    EXPECT_FALSE(usable);
    EXPECT_EQ(script_errors(), "login: user list " + drive.list_path +
                                   ": unreadable (the list's file server is not answering); nobody could log in\n");
    EXPECT_LT(waited, LIST_ANSWER_WAIT_MS + 1500);
}

}  // namespace
