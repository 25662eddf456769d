// The list shared over NFS, without NFS: a dead writer's rename that lands
// late, a handle gone stale while another machine replaces the list, a
// rename whose outcome is unknown, and a file server that does not answer
// an edit's step, made through the platform's recorded calls.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
#include "master/master.h"
#include "platform/abandonable.h"
#include "platform/monotonic.h"
#include "platform/program.h"
#include "platform/scripted_auth_log.h"
#include "terminal/scripted.h"
#include "recorded_calls.h"
#include "store/list_edit.h"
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

// A leftover of a save cut short that cannot be removed could still be
// renamed over the list: the edit stops before it reads the list, and says
// so; nothing changes.
TEST(dead_writer, a_leftover_that_cannot_be_removed_stops_the_edit)
{
    test_drive drive({ANN});
    write_file(drive.list_path + ".new.0123456789abcdef", "left by a save cut short");
    fail_next_call("unlink user.lis.new", EIO);
    bool changed = false;
    edit_result edit = edit_user_list([&changed](list_now&) {
        changed = true;
        return 0;
    });
    forget_call_hooks();
    EXPECT_EQ(edit.outcome, EDIT_NO_LOCK);
    EXPECT_FALSE(changed);
    EXPECT_STREQ(edit_reason(edit), "what a save cut short left beside it cannot be removed: Input/output error");
    EXPECT_EQ(drive.read_list(), list_lines({ANN}));
    EXPECT_TRUE(lock_comes_free(drive));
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

// Stale for good (the list replaced again and again): opened again until
// the reading's bound, then the file server is not answering, never "Stale
// file handle", and the reading has ended by then; an I/O error is one,
// said at once.
TEST(stale_handle, for_good_is_retried_until_the_bound_and_never_shown)
{
    test_drive drive({ANN});
    struct failing {
        const char* call;
        int error;
        list_opening how;
        const char* said;
    } cases[] = {
        {"fstat user.lis", ESTALE, LIST_NO_ANSWER, "the list's file server is not answering"},
        {"open user.lis", ESTALE, LIST_NO_ANSWER, "the list's file server is not answering"},
        {"read user.lis", ESTALE, LIST_NO_ANSWER, "the list's file server is not answering"},
        {"fstat user.lis", EIO, LIST_UNREADABLE, "Input/output error"},
        {"read user.lis", EIO, LIST_UNREADABLE, "Input/output error"},
    };
    for (const failing& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.error));
        for (int i = 0; i < 1000; ++i)
            fail_next_call(c.call, c.error);
        auto start = std::chrono::steady_clock::now();
        list_read read{};
        user_table table = load_user_list(&read);
        long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        bool ended = wait_until([] { return works_under_way() == 0; }, 1000);  // still failing
        int tries = 1000 - call_hooks_waiting();
        forget_call_hooks();
        EXPECT_TRUE(ended) << "the reading goes on opening the list after its bound";
        EXPECT_EQ(read.how, c.how);
        EXPECT_STREQ(unreadable_because(read), c.said);
        EXPECT_EQ(table.count, 0);
        if (c.error == ESTALE) {
            EXPECT_EQ(read.error, ETIMEDOUT);
            EXPECT_GT(tries, 10) << "opened again until the bound";
            EXPECT_GE(waited, LIST_ANSWER_WAIT_MS - 200);
            EXPECT_LT(waited, LIST_ANSWER_WAIT_MS + 1500);
        } else {
            EXPECT_EQ(read.error, c.error);
            EXPECT_EQ(tries, 1) << "an I/O error is no stale handle";
        }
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


// The kernel retries inside one call while the server does not answer (its
// grace period after a restart): an edit still ends within its one bound,
// says the server is not answering, not "busy", and nothing changed.
TEST(no_answer, an_edit_waiting_for_the_lock_ends_in_time_and_says_so)
{
    test_drive drive({ANN});
    for (const char* call : {"flock user.lis.lock", "create user.lis.lock"}) {
        SCOPED_TRACE(call);
        hang_next_call(call);
        bool changed = false;
        auto start = std::chrono::steady_clock::now();
        edit_result edit = edit_user_list([&changed](list_now&) {
            changed = true;  // never run: the test's own variable outlives the edit
            return 0;
        });
        long long waited = ms_since(start);
        forget_call_hooks();
        EXPECT_TRUE(late_calls_end());
        EXPECT_EQ(edit.outcome, EDIT_NOT_WRITTEN);
        EXPECT_EQ(edit.step, EDIT_LOCKING);
        EXPECT_EQ(edit.error, ETIMEDOUT);
        EXPECT_FALSE(changed);
        EXPECT_GE(waited, LIST_EDIT_WAIT_MS - 50);
        EXPECT_LT(waited, LIST_EDIT_WAIT_MS + 1500);
        EXPECT_STREQ(edit_reason(edit), "the list's file server is not answering");
        EXPECT_STREQ(edit_meaning(edit), "nothing changed");
        EXPECT_EQ(drive.read_list(), list_lines({ANN}));
    }
}

// A lock whose try the server answers only after the edit was given up:
// the late lock is let go, the change never made.
TEST(no_answer, a_lock_taken_after_the_edit_was_given_up_is_let_go)
{
    test_drive drive({ANN});
    hang_next_call("flock user.lis.lock");
    EXPECT_EQ(edit_user_list([](list_now& list) { list.table.count = 0; return 0; }).outcome, EDIT_NOT_WRITTEN);
    ASSERT_TRUE(calls_hang(1));
    release_hung_calls();
    EXPECT_TRUE(late_calls_end());  // the late try has taken the lock by now
    EXPECT_TRUE(lock_comes_free(drive));
    EXPECT_EQ(drive.read_list(), list_lines({ANN}));
    forget_call_hooks();
}

// An edit whose step the server does not answer in time: the whole edit
// ends within its bound and says what the step given up leaves. The lock
// stays held until the step has ended, so that no other writer comes
// between; a work given up before the rename never renames and removes its
// new file, a rename under way lands.
struct late_step_case {
    const char* call;
    edit_step step;
    edit_outcome outcome;
    bool new_list;  // the list once the step has ended
};

class late_edit_step : public testing::TestWithParam<late_step_case> {};

TEST_P(late_edit_step, ends_in_time_and_leaves_a_whole_list)
{
    const late_step_case& c = GetParam();
    test_drive drive({ANN});
    write_file(drive.list_path + ".new.0123456789abcdef", "left by a save cut short");
    hang_next_call(c.call);
    auto start = std::chrono::steady_clock::now();
    edit_result edit = edit_user_list([](list_now& list) {
        list.table.records[list.table.count++] = BOB;
        return 0;
    });
    long long waited = ms_since(start);
    EXPECT_EQ(edit.outcome, c.outcome);
    EXPECT_EQ(edit.step, c.step);
    EXPECT_EQ(edit.error, ETIMEDOUT);
    EXPECT_STREQ(edit_reason(edit), "the list's file server is not answering");
    EXPECT_LT(waited, LIST_EDIT_WAIT_MS + 1500);
    ASSERT_TRUE(calls_hang(1));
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
    {"unlink user.lis.new", EDIT_LOCKING, EDIT_NOT_WRITTEN, false},
    {"read user.lis", EDIT_READING, EDIT_NOT_WRITTEN, false},
    {"create user.lis.new", EDIT_WRITING, EDIT_NOT_WRITTEN, false},
    {"fsync user.lis.new", EDIT_WRITING, EDIT_NOT_WRITTEN, false},
    {"rename user.lis.new", EDIT_REPLACING, EDIT_UNKNOWN, true},
    {"fsync folder", EDIT_FLUSHING, EDIT_NOT_FLUSHED, true},
};

void PrintTo(const late_step_case& c, std::ostream* out) { *out << c.call; }

INSTANTIATE_TEST_SUITE_P(steps, late_edit_step, testing::ValuesIn(late_step_cases));

// One deadline for the whole edit: a slow step leaves the steps after it
// only what remains of it, never a bound of their own.
TEST(no_answer, a_slow_step_shortens_the_wait_for_the_next)
{
    test_drive drive({ANN});
    for (const char* late : {"rename user.lis.new", "fsync folder"}) {
        SCOPED_TRACE(late);
        before_next_call("fsync user.lis.new", [] { ::usleep(LIST_EDIT_WAIT_MS * 1000 / 2); });
        hang_next_call(late);
        auto start = std::chrono::steady_clock::now();
        edit_result edit = edit_user_list([](list_now& list) { return list.table.count > 0 ? 0 : 1; });
        long long waited = ms_since(start);
        forget_call_hooks();
        EXPECT_TRUE(late_calls_end());
        EXPECT_EQ(edit.error, ETIMEDOUT);
        EXPECT_GE(waited, LIST_EDIT_WAIT_MS - 50);
        EXPECT_LT(waited, LIST_EDIT_WAIT_MS + 500) << "a step given a bound of its own";
    }
}

// The works' threads block every signal: the program's signals (a break
// key's, a terminal's hang-up, the saver's timer) reach its own thread.
TEST(no_answer, a_work_s_thread_blocks_every_signal)
{
    struct mask_reading : abandonable_work {
        sigset_t mask;
        void run() override { pthread_sigmask(SIG_BLOCK, nullptr, &mask); }
    };
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    auto work = std::make_shared<mask_reading>();
    ASSERT_TRUE(run_until(now_us() + 5000000, work));
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    sigset_t every;
    sigfillset(&every);  // every signal a program may block (the C library keeps two of its own)
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP || !sigismember(&every, signal))
            continue;
        EXPECT_TRUE(sigismember(&work->mask, signal)) << strsignal(signal) << " reaches the work";
        EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << strsignal(signal);
    }
}

// The programs that write the list end all the same when its file server
// does not answer their edit: login after its welcome, master after its
// change, each saying so, the list whole and nothing left beside it once
// the late call has ended.
struct program_case {
    const char* what;
    const char* hung;
    bool master;
};

class program_without_answer : public testing::TestWithParam<program_case> {};

TEST_P(program_without_answer, ends_in_time_and_says_so)
{
    const program_case& c = GetParam();
    start_dialogue();
    test_drive drive({ANN});
    long at = 0;
    for (const char* keys : {"ann\r", "annpass\r", "bob\r", "bobpass\r", "bobpass\r"}) {
        script_type_at(at, keys);
        at += 1000;
        if (!c.master && at == 2000)
            break;
    }
    hang_next_call(c.hung);
    auto start = std::chrono::steady_clock::now();
    int status = -1;
    try {
        status = c.master ? run_master() : run_login(false);
    } catch (const script_exhausted&) {
    }
    long long waited = ms_since(start);
    EXPECT_LT(waited, LIST_EDIT_WAIT_MS + 1500);
    if (c.master) {
        EXPECT_EQ(status, MASTER_SAVE_FAILED);
        EXPECT_NE(script_output().find("Password not changed: cannot write the user list (the list's file server is "
                                       "not answering)"),
                  std::string::npos)
            << script_output();
    } else {
        EXPECT_EQ(status, 0);
        bool said = false;
        for (const auth_entry& entry : script_auth_log())
            said = said || entry.message == "Last login of ann not recorded: cannot write the user list (the list's "
                                            "file server is not answering)";
        EXPECT_TRUE(said) << "no word of the last login in the auth log";
    }
    ASSERT_TRUE(calls_hang(1));
    release_hung_calls();
    EXPECT_TRUE(late_calls_end());
    forget_call_hooks();
    EXPECT_EQ(drive.read_list(), list_lines({ANN}));
    EXPECT_EQ(temporaries(drive), std::vector<std::string>{});
}

const program_case program_cases[] = {
    {"login, its lock not answered", "flock user.lis.lock", false},
    {"login, its new list not flushed in time", "fsync user.lis.new", false},
    {"master, its lock not answered", "flock user.lis.lock", true},
    {"master, its new list not flushed in time", "fsync user.lis.new", true},
};

INSTANTIATE_TEST_SUITE_P(cases, program_without_answer, testing::ValuesIn(program_cases), case_name());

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
