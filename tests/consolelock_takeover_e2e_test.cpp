// A console lock killed with SIGKILL stays locked, and the next consolelock
// started (by hand, or the service restarted) takes that lock over: a new
// login on the lock's console, and a right password there gives back what
// the dead lock changed.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consolelock/lock_record.h"
#include "consolelock_fixture.h"

namespace consolelock_e2e {
namespace {

struct takeover_case {
    const char* what;
    bool service;  // --logind, locked by a session's Lock; else the plain lock
};

const takeover_case TAKEOVERS[] = {
    {"plain_lock", false},
    {"service", true},
};

void PrintTo(const takeover_case& c, std::ostream* out) { *out << c.what; }

class logged_lock_takeover : public logged_lock, public testing::WithParamInterface<takeover_case> {};

TEST_P(logged_lock_takeover, a_lock_killed_with_sigkill_is_taken_over_and_a_right_password_unlocks)
{
    const takeover_case& c = GetParam();
    const std::string sysrq = drive.folder + "/sysrq";  // the SysRq switch's stand-in
    write_file(sysrq, "438\n");
    const std::vector<std::string> environment = {"KORVANE_TEST_SYSRQ=" + sysrq};
    const std::vector<std::string> arguments = c.service ? std::vector<std::string>{"--logind"}
                                                         : std::vector<std::string>{};
    std::string printk_before = read_file(PRINTK);
    if (c.service) {
        ASSERT_NO_FATAL_FAILURE(start_service("consolelock_test_sysrq", environment));
        ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    } else {
        run(arguments, "consolelock_test_sysrq", environment);
    }
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    ASSERT_EQ(read_file(sysrq), "0\n");

    // Killed, the lock stays shut: its login on its console, switching locked.
    std::vector<pid_t> orphan = processes_on(lock);
    ASSERT_EQ(orphan.size(), 1u);
    kill_lock_and_watcher();
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    EXPECT_FALSE(switch_to(control, original, 300)) << "SIGKILL unlocked";
    EXPECT_EQ(processes_on(lock), orphan);

    // The next start takes it over at once, without being asked: a new
    // login replaces the orphan on the same console, still locked.
    run(arguments, "consolelock_test_sysrq", environment);
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> now = processes_on(lock);
            return now.size() == 1 && now != orphan && before_cursor(lock) == "login: ";
        },
        EVENT_LIMIT_MS))
        << "no new login on console " << lock << ": " << program->screen;
    ASSERT_TRUE(log->wait_for(on_lock("LOCK TAKEN OVER"))) << log->all();
    expect_locked();
    EXPECT_EQ(read_file(sysrq), "0\n");
    if (c.service) {
        EXPECT_TRUE(logind.locked_hint("c1"));
    }

    // A right password gives back what the dead lock changed.
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    if (c.service) {
        ASSERT_NO_FATAL_FAILURE(expect_waiting_again());
    } else {
        expect_restored();
    }
    EXPECT_EQ(read_file(sysrq), "438\n") << "SysRq not given back";
    EXPECT_EQ(read_file(PRINTK), printk_before) << "kernel messages stayed off";
    std::string record = read_file(RECORD);
    EXPECT_TRUE(record.empty() || record == "<missing>") << "the record outlived the lock";
    expect_logged({on_lock("CONSOLES LOCKED") + (c.service ? " (session lock)" : " (started)"),
                   on_lock("LOCK TAKEN OVER"), on_lock("LOGIN") + " BY demo", "CONSOLES UNLOCKED BY demo"});
}

INSTANTIATE_TEST_SUITE_P(cases, logged_lock_takeover, testing::ValuesIn(TAKEOVERS), case_name{});

// The service that took a dead lock over and is ended by SIGTERM frees the
// dead lock's console before it ends, as the plain lock does.
TEST_F(logged_lock, a_service_s_takeover_ended_by_sigterm_frees_the_dead_lock_s_console)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(logind.lock_session("c1"));
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    std::vector<pid_t> orphan = processes_on(lock);
    kill_lock_and_watcher();
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    run({"--logind"});
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> now = processes_on(lock);
            return now.size() == 1 && now != orphan && before_cursor(lock) == "login: ";
        },
        EVENT_LIMIT_MS))
        << program->screen;
    ASSERT_TRUE(log->wait_for(on_lock("LOCK TAKEN OVER"))) << log->all();
    program->send_signal(SIGTERM);
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    // Freed, not only closed: the kernel's text of a console it does not
    // hold cannot be opened, nor is its device there (looked at before
    // expect_restored switches there, which allocates it again).
    int text = ::open(("/dev/vcs" + std::to_string(lock)).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_LT(text, 0) << "console " << lock << " stayed allocated: " << program->screen;
    if (text >= 0)
        ::close(text);
    expect_restored();
}

// --unlock after a SIGKILL forgets the dead lock: the next start locks
// anew, from the console then on the screen.
TEST_F(logged_lock, unlock_forgets_the_dead_lock)
{
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    int dead_lock = lock;
    kill_lock_and_watcher();
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    pty_session unlock(program_path("consolelock"), {"--unlock"}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(unlock.wait_exit(EVENT_LIMIT_MS));
    EXPECT_EQ(unlock.exit_code(), 0) << unlock.screen;
    // Its login ended, the first console shown, its console freed: by --unlock.
    ASSERT_EQ(active_console(control), original);
    ASSERT_TRUE(wait_until([&] { return !allocated(control, dead_lock); }, EVENT_LIMIT_MS));

    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    expect_logged({"CONSOLES LOCKED ON /dev/tty" + std::to_string(dead_lock) + " (started)",
                   on_lock("CONSOLES LOCKED") + " (started)",
                   on_lock("LOGIN") + " BY demo", "CONSOLES UNLOCKED BY demo"});
}

// A plain lock keeps itself alive: its watcher takes the lock over when the
// lock is killed, and the lock starts a new watcher when its own is killed.
// Never a moment unlocked; the right password typed at the new login gives
// everything back, and no process of the lock stays.
struct watched_case {
    const char* what;
    bool watcher_first;  // the watcher killed (and started again) before the lock
};

const watched_case WATCHED[] = {
    {"the_lock", false},
    {"the_watcher_then_the_lock", true},
};

void PrintTo(const watched_case& c, std::ostream* out) { *out << c.what; }

class logged_lock_watched : public logged_lock, public testing::WithParamInterface<watched_case> {};

TEST_P(logged_lock_watched, a_killed_plain_lock_is_taken_over_by_its_watcher)
{
    std::vector<pid_t> started;  // every lock process, ended whatever happens
    terminated_at_end ending{started};
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    std::vector<pid_t> watcher;
    ASSERT_TRUE(wait_until([&] { return (watcher = watchers_of(program->pid)).size() == 1; }, EVENT_LIMIT_MS))
        << "the lock has no watcher";
    started.push_back(watcher[0]);
    if (GetParam().watcher_first) {
        ::kill(watcher[0], SIGKILL);
        std::vector<pid_t> again;
        ASSERT_TRUE(wait_until(
            [&] { return (again = watchers_of(program->pid)).size() == 1 && again != watcher; }, EVENT_LIMIT_MS))
            << "no new watcher";
        watcher = again;
        started.push_back(watcher[0]);
        expect_locked();
    }

    std::vector<pid_t> orphan = processes_on(lock);
    program->send_signal(SIGKILL);
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    EXPECT_FALSE(switch_to(control, original, 300)) << "SIGKILL unlocked";
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<pid_t> now = processes_on(lock);
            return now.size() == 1 && now != orphan && before_cursor(lock) == "login: ";
        },
        EVENT_LIMIT_MS))
        << "the watcher did not take the lock over";
    ASSERT_TRUE(log->wait_for(on_lock("LOCK TAKEN OVER"))) << log->all();
    EXPECT_EQ(active_console(control), lock);
    EXPECT_FALSE(switch_to(control, original, 300)) << "switched away from the lock taken over";
    std::vector<pid_t> next_watcher;
    EXPECT_TRUE(wait_until([&] { return (next_watcher = watchers_of(watcher[0])).size() == 1; }, EVENT_LIMIT_MS))
        << "the lock taken over has no watcher";
    started.insert(started.end(), next_watcher.begin(), next_watcher.end());

    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_TRUE(wait_until([&] { return active_console(control) == original; }, EVENT_LIMIT_MS)) << "never unlocked";
    EXPECT_TRUE(all_ended(started)) << "a process of the lock outlived it";
    EXPECT_TRUE(processes_on(lock).empty()) << "a login outlived the lock";
    EXPECT_TRUE(wait_until([&] { return consoles_in_use(control) == in_use; }, EVENT_LIMIT_MS))
        << "console " << lock << " was not freed";
    EXPECT_TRUE(switch_to(control, lock, EVENT_LIMIT_MS)) << "console switching stayed locked";
    EXPECT_TRUE(switch_to(control, original, EVENT_LIMIT_MS));
}

INSTANTIATE_TEST_SUITE_P(cases, logged_lock_watched, testing::ValuesIn(WATCHED), case_name{});

// --unlock after a SIGKILL puts back all the dead lock's record holds:
// SysRq, the kernel's messages, the keymap, the first console shown, the
// lock's console freed, its login ended.
TEST_F(logged_lock, unlock_puts_back_all_the_dead_lock_s_record_holds)
{
    planted_keys planted(control);
    ASSERT_TRUE(planted.planted_all) << "cannot bind the test's keys: " << std::strerror(errno);
    const std::vector<unsigned short> keymap_before = kernel_entries(control);
    const std::string printk_before = read_file(PRINTK);
    const std::string sysrq = drive.folder + "/sysrq";
    write_file(sysrq, "438\n");
    const std::vector<std::string> environment = {"KORVANE_TEST_SYSRQ=" + sysrq};
    run({}, "consolelock_test_sysrq", environment);
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    kill_lock_and_watcher();
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    ASSERT_EQ(read_file(sysrq), "0\n");

    pty_session unlock(program_path("consolelock_test_sysrq"), {"--unlock"},
                       {"KORVANE_DRIVE_C=" + drive.folder, "KORVANE_TEST_SYSRQ=" + sysrq});
    ASSERT_TRUE(unlock.wait_exit(EVENT_LIMIT_MS));
    EXPECT_EQ(unlock.exit_code(), 0) << unlock.screen;
    EXPECT_EQ(read_file(sysrq), "438\n") << "SysRq not given back";
    EXPECT_EQ(read_file(PRINTK), printk_before) << "kernel messages stayed off";
    EXPECT_EQ(kernel_entries(control), keymap_before) << "the keymap was not given back";
    EXPECT_EQ(active_console(control), original) << "the first console not shown again";
    EXPECT_TRUE(processes_on(lock).empty()) << "the dead lock's login runs on";
    EXPECT_TRUE(wait_until([&] { return consoles_in_use(control) == in_use; }, EVENT_LIMIT_MS))
        << "console " << lock << " was not freed";
    EXPECT_TRUE(switch_to(control, lock, EVENT_LIMIT_MS)) << "console switching stayed locked";
    EXPECT_TRUE(switch_to(control, original, EVENT_LIMIT_MS));
    EXPECT_EQ(read_file(RECORD), "<missing>") << "the record outlived --unlock";
}

// A lock that died while putting back (after an admission or a signal) is
// finished by the next start, plain or the service: all put back, nothing
// locked again, not taken over. Its death is made here by a SIGKILL while
// locked, its record then saying what the put-back would.
class logged_lock_finish : public logged_lock, public testing::WithParamInterface<takeover_case> {};

TEST_P(logged_lock_finish, a_lock_that_died_putting_back_is_finished_not_taken_over)
{
    const takeover_case& c = GetParam();
    planted_keys planted(control);
    ASSERT_TRUE(planted.planted_all) << "cannot bind the test's keys: " << std::strerror(errno);
    const std::vector<unsigned short> keymap_before = kernel_entries(control);
    const std::string sysrq = drive.folder + "/sysrq";
    write_file(sysrq, "438\n");
    const std::vector<std::string> environment = {"KORVANE_TEST_SYSRQ=" + sysrq};
    run({}, "consolelock_test_sysrq", environment);
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    kill_lock_and_watcher();
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    {
        const int stage = RECORD_PUTTING_BACK;
        int fd = ::open(RECORD, O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::pwrite(fd, &stage, sizeof stage, offsetof(lock_record, stage)), static_cast<ssize_t>(sizeof stage));
        ::close(fd);
    }

    if (c.service) {
        ASSERT_NO_FATAL_FAILURE(start_service("consolelock_test_sysrq", environment));
    } else {
        run({}, "consolelock_test_sysrq", environment);
        ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS)) << "the lock put back did not end";
        EXPECT_EQ(program->exit_code(), 0) << program->screen;
    }
    EXPECT_EQ(active_console(control), original) << program->screen;
    EXPECT_EQ(read_file(sysrq), "438\n") << "SysRq not given back";
    EXPECT_EQ(kernel_entries(control), keymap_before) << "the keymap was not given back";
    EXPECT_TRUE(processes_on(lock).empty()) << "the dead lock's login runs on";
    EXPECT_TRUE(wait_until([&] { return consoles_in_use(control) == in_use; }, EVENT_LIMIT_MS))
        << "console " << lock << " was not freed";
    EXPECT_TRUE(switch_to(control, lock, EVENT_LIMIT_MS)) << "console switching stayed locked";
    EXPECT_TRUE(switch_to(control, original, EVENT_LIMIT_MS));
    std::string record = read_file(RECORD);
    EXPECT_TRUE(record.empty() || record == "<missing>") << "the record outlived its put-back";
    ASSERT_TRUE(log->wait_for("CONSOLES PUT BACK AFTER A LOCK THAT DIED UNLOCKING")) << log->all();
    EXPECT_EQ(log->all().find("LOCK TAKEN OVER"), std::string::npos) << log->all();
}

INSTANTIATE_TEST_SUITE_P(cases, logged_lock_finish, testing::ValuesIn(TAKEOVERS), case_name{});

// A lock taken over checks the list too: with nobody able to unlock it
// holds (refusing would leave the consoles locked with no login at all),
// and says in the auth log how to mend it from elsewhere.
TEST_F(logged_lock, a_takeover_with_nobody_to_unlock_says_the_remedy)
{
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    kill_lock_and_watcher();
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    drive.write_list("");  // no record: nobody could unlock

    run({});
    ASSERT_TRUE(log->wait_for(on_lock("LOCK TAKEN OVER"), EVENT_LIMIT_MS)) << log->all() << program->screen;
    expect_locked();
    const std::string remedy = "NOBODY CAN UNLOCK THE LOCK TAKEN OVER ON /dev/tty" + std::to_string(lock) +
                               ": give an account a password with korvane-userlist passwd from elsewhere";
    EXPECT_TRUE(log->wait_for(remedy)) << log->all();
    for (const log_entry& entry : log->entries)
        if (entry.message == remedy) {
            EXPECT_EQ(entry.priority, LOG_WARNING) << entry.raw;
        }
    program->send_signal(SIGTERM);
    expect_restored();
}

// A record the lock cannot trust is neither written nor taken over: one
// through a link (which would write wherever it points), a file with a
// second name (written, it would write that other file), in a folder its
// group or others may write, or one of another boot. The lock holds as
// ever.
struct untrusted_case {
    const char* what;
    void (*make)(const std::string& folder);  // with the drive's folder for the link's target
    const char* says;                         // on the lock's terminal; "" for nothing
    bool other_in_run = false;                // the other file lies beside the record, else in the drive's folder
};

const char* const RECORD_FOLDER_PATH = "/run/korvane";
const char* const OTHER_NAME = "/run/korvane/elsewhere";  // a second name must lie on the record's file system

const untrusted_case UNTRUSTED[] = {
    {"a_link",
     [](const std::string& folder) {
         write_file(folder + "/elsewhere", "untouched");
         ASSERT_EQ(::symlink((folder + "/elsewhere").c_str(), RECORD), 0) << std::strerror(errno);
     },
     "consolelock: cannot keep the lock's record in /run/korvane: "},
    {"a_second_name",
     [](const std::string&) {
         write_file(OTHER_NAME, "untouched");
         ASSERT_EQ(::chmod(OTHER_NAME, 0600), 0);
         ASSERT_EQ(::link(OTHER_NAME, RECORD), 0) << std::strerror(errno);
     },
     "consolelock: cannot keep the lock's record in /run/korvane: Operation not permitted", true},
    {"a_folder_its_group_may_write",
     [](const std::string&) { ASSERT_EQ(::chmod(RECORD_FOLDER_PATH, 0770), 0) << std::strerror(errno); },
     "consolelock: cannot keep the lock's record in /run/korvane: Operation not permitted"},
    {"a_folder_others_may_write",
     [](const std::string&) { ASSERT_EQ(::chmod(RECORD_FOLDER_PATH, 0777), 0) << std::strerror(errno); },
     "consolelock: cannot keep the lock's record in /run/korvane: Operation not permitted"},
    {"a_record_of_another_boot",
     [](const std::string&) {
         // A whole record, as a lock of that boot would leave it.
         lock_record record{};
         std::memcpy(record.magic, "KVLOCK2\n", sizeof record.magic);
         std::snprintf(record.boot_id, sizeof record.boot_id, "00000000-0000-0000-0000-000000000000\n");
         record.first_console = 1;
         record.lock_console = 2;
         std::ofstream(RECORD, std::ios::binary).write(reinterpret_cast<const char*>(&record), sizeof record);
         ASSERT_EQ(::chmod(RECORD, 0600), 0);
     },
     ""},
};

void PrintTo(const untrusted_case& c, std::ostream* out) { *out << c.what; }

class logged_lock_untrusted : public logged_lock, public testing::WithParamInterface<untrusted_case> {};

TEST_P(logged_lock_untrusted, record_is_neither_written_nor_taken_over)
{
    const untrusted_case& c = GetParam();
    ::mkdir(RECORD_FOLDER_PATH, 0700);
    struct folder_mode_back {
        ~folder_mode_back()
        {
            ::chmod(RECORD_FOLDER_PATH, 0700);
            ::unlink(OTHER_NAME);
        }
    } mode_back;
    ASSERT_NO_FATAL_FAILURE(c.make(drive.folder));

    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
    EXPECT_EQ(program->screen.find(c.says), 0u) << program->screen;
    if (c.says[0] == '\0') {
        EXPECT_EQ(program->screen, "");
    }
    const bool other = c.what == std::string("a_link") || c.other_in_run;
    EXPECT_EQ(read_file(c.other_in_run ? std::string(OTHER_NAME) : drive.folder + "/elsewhere"),
              other ? "untouched" : "<missing>");
    expect_logged({on_lock("CONSOLES LOCKED") + " (started)", on_lock("LOGIN") + " BY demo",
                   "CONSOLES UNLOCKED BY demo"});
}

INSTANTIATE_TEST_SUITE_P(cases, logged_lock_untrusted, testing::ValuesIn(UNTRUSTED), case_name{});

// No login the lock starts holds a descriptor of the lock's record: root's
// file, which the login (run as the list's owner, maybe an ordinary user)
// could otherwise write.
TEST_F(logged_lock, logins_hold_no_descriptor_of_the_record)
{
    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    std::vector<pid_t> logins = processes_on(lock);
    ASSERT_EQ(logins.size(), 1u);
    const std::string fds = "/proc/" + std::to_string(logins[0]) + "/fd";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        EXPECT_NE(target, RECORD) << "login holds " << entry.path() << " of the record";
        ++seen;
    }
    EXPECT_GE(seen, 3) << "login's descriptors not seen";
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    expect_restored();
}

// A dead lock's login is ended only while it is still that process: one
// that took its number since (here: began later, a session on the lock's
// console of its own) runs on, and keeps its console; the lock is taken
// over on another.
TEST_F(logged_lock, a_process_that_took_the_dead_login_s_number_is_left_alone)
{
    int console = -1;
    ASSERT_EQ(ioctl(control, VT_OPENQRY, &console), 0);
    const std::string device = "/dev/tty" + std::to_string(console);
    pid_t other = fork();
    if (other == 0) {
        setsid();
        if (::open(device.c_str(), O_RDWR) >= 0)  // its terminal
            for (;;)
                pause();
        _exit(1);
    }
    ASSERT_GT(other, 0);
    struct ended {
        pid_t pid;
        int control, console;
        ~ended()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            wait_until([&] { return ioctl(control, VT_DISALLOCATE, console) == 0 || errno != EBUSY; }, 3000);
        }
    } end_it{other, control, console};
    ASSERT_TRUE(wait_until([&] { return processes_on(console) == std::vector<pid_t>{other}; }, EVENT_LIMIT_MS));

    // The record a lock on that console left, its login of that number
    // begun a tick before this process.
    std::string stat = read_file("/proc/" + std::to_string(other) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int n = 3; n < 22; ++n)
        fields >> field;
    unsigned long long started = 0;
    fields >> started;
    lock_record record{};
    std::memcpy(record.magic, "KVLOCK2\n", sizeof record.magic);
    std::snprintf(record.boot_id, sizeof record.boot_id, "%s",
                  read_file("/proc/sys/kernel/random/boot_id").c_str());
    record.first_console = original;
    record.lock_console = console;
    record.login = other;
    record.login_started = started - 1;
    ::mkdir("/run/korvane", 0700);
    std::ofstream(RECORD, std::ios::binary).write(reinterpret_cast<const char*>(&record), sizeof record);
    ASSERT_EQ(::chmod(RECORD, 0600), 0);

    run({});
    ASSERT_NO_FATAL_FAILURE(wait_locked());
    EXPECT_NE(lock, console) << "the lock took the console of a session not its own";
    ASSERT_TRUE(log->wait_for(on_lock("LOCK TAKEN OVER"))) << log->all();
    EXPECT_EQ(processes_on(console), std::vector<pid_t>{other}) << "a process not the dead lock's login was ended";
    ASSERT_NO_FATAL_FAILURE(attempt("demo", "korvane"));
    ASSERT_TRUE(program->wait_exit(EVENT_LIMIT_MS));
    EXPECT_EQ(program->exit_code(), 0) << program->screen;
    EXPECT_EQ(active_console(control), original);
    EXPECT_EQ(processes_on(console), std::vector<pid_t>{other});
}

}  // namespace
}  // namespace consolelock_e2e
