// One user list, many programs: the list's lock, the hidden attribute across
// saves, and many real processes logging in and changing accounts at once.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "login/login.h"
#include "master/master.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/scripted.h"
#include "store/user_list.h"
#include "test_drive.h"

namespace {

std::string lock_path(const test_drive& drive) { return drive.list_path + ".lock"; }

// ---- The lock -------------------------------------------------------------------

TEST(list_lock, is_an_owner_only_file_beside_the_list_and_stays_there)
{
    test_drive drive;
    {
        list_lock lock = lock_user_list();
        ASSERT_EQ(lock.result(), LOCK_HELD);
    }
    struct stat info {};
    ASSERT_EQ(::lstat(lock_path(drive).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(drive.list_exists()) << "locking never makes a list";
}

TEST(list_lock, a_lock_file_root_makes_belongs_to_the_list_s_owner)
{
    // Root (a login on the console) writes first: the owner's own master
    // must still be able to open the lock after it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file for another user";
    constexpr uid_t OWNER = 65534;
    test_drive drive;
    drive.write_list("ann;P;x\r\n");
    ASSERT_EQ(::chown(drive.list_path.c_str(), OWNER, OWNER), 0);
    {
        list_lock lock = lock_user_list();
        ASSERT_EQ(lock.result(), LOCK_HELD);
    }
    struct stat info {};
    ASSERT_EQ(::lstat(lock_path(drive).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, OWNER);
    EXPECT_EQ(info.st_gid, OWNER);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Only taking the lock makes one: a lock made any other way does not compile.
static_assert(!std::is_default_constructible_v<list_lock>);
static_assert(!std::is_copy_constructible_v<list_lock>);

TEST(list_lock, a_save_without_the_lock_held_writes_nothing)
{
    test_drive drive;
    drive.write_list("ann;P;x\r\n");
    ASSERT_EQ(::mkdir(lock_path(drive).c_str(), 0700), 0);
    list_lock not_taken = lock_user_list();
    ASSERT_EQ(not_taken.result(), LOCK_NOT_PLAIN);
    errno = 0;
    save_result saved = save_user_list(not_taken, load_user_list(), NO_UPDATE);
    EXPECT_FALSE(saved);
    EXPECT_EQ(saved.outcome, SAVE_NOT_WRITTEN);
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_EQ(drive.read_list(), "ann;P;x\r\n");
}

TEST(list_lock, waits_for_a_holder_and_gives_up_after_three_seconds)
{
    test_drive drive;

    // Another process holds the lock for a moment: it comes once given up.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        list_lock held = lock_user_list();
        bool locked = held.held();
        (void)!::write(ready[1], "x", 1);
        usleep(300 * 1000);
        _exit(locked ? 0 : 1);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    {
        list_lock lock = lock_user_list();
        EXPECT_EQ(lock.result(), LOCK_HELD);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0) << "the other process never held the lock";
    ::close(ready[0]);
    ::close(ready[1]);

    // Held for longer than anybody waits: busy after three seconds, not before
    // and not much later.
    list_lock held = lock_user_list();
    ASSERT_EQ(held.result(), LOCK_HELD);
    auto start = std::chrono::steady_clock::now();
    list_lock second = lock_user_list();
    EXPECT_EQ(second.result(), LOCK_BUSY);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 3000);
    EXPECT_LT(waited.count(), 10000);
    EXPECT_FALSE(second.held()) << "a busy lock keeps nothing open";
}

// Makes a socket file at `path`, as a program that listens there would.
void make_socket(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

TEST(list_lock, never_follows_a_link_nor_locks_anything_but_a_plain_file)
{
    struct lock_case {
        const char* what;
        void (*make)(const std::string& path, const std::string& folder);
        const char* kind;  // as the trouble names it
    };
    const lock_case cases[] = {
        {"a link to a file elsewhere",
         [](const std::string& path, const std::string& folder) {
             std::ofstream(folder + "/elsewhere").put('x');
             ASSERT_EQ(::symlink((folder + "/elsewhere").c_str(), path.c_str()), 0);
         },
         "a symbolic link"},
        {"a dangling link", [](const std::string& path, const std::string& folder) {
             ASSERT_EQ(::symlink((folder + "/nowhere").c_str(), path.c_str()), 0);
         },
         "a symbolic link"},
        {"a folder", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         "a folder"},
        {"a named pipe",
         [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "a named pipe"},
        {"a socket", [](const std::string& path, const std::string&) { make_socket(path); }, "a socket"},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.what);
        test_drive drive;
        ASSERT_NO_FATAL_FAILURE(c.make(lock_path(drive), drive.folder));
        list_lock lock = lock_user_list();
        EXPECT_EQ(lock.result(), LOCK_NOT_PLAIN);
        EXPECT_FALSE(lock.held());
        EXPECT_FALSE(std::filesystem::exists(drive.folder + "/nowhere")) << "made through the link";
        char why[4200];
        lock_trouble(lock, why, sizeof why);
        EXPECT_EQ(std::string(why), "its lock file " + lock_path(drive) + " is " + c.kind + ", not a plain file");
    }
}

TEST(list_lock, a_lock_file_that_cannot_be_made_is_named_with_the_reason)
{
    test_drive drive;
    ::chmod(drive.folder.c_str(), 0500);  // no new files; root is not held back, so the test drops to nobody
    ASSERT_EQ(::chown(drive.folder.c_str(), 65534, 65534), 0);
    pid_t child = fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(2);
        list_lock lock = lock_user_list();
        char why[4200];
        lock_trouble(lock, why, sizeof why);
        _exit(lock.result() == LOCK_FAILED && std::string(why) == "its lock file " + lock_path(drive) + ": Permission denied"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::chmod(drive.folder.c_str(), 0700);
}

// ---- Hidden across saves ------------------------------------------------------------

TEST(hidden_list, save_keeps_the_hidden_attribute_of_the_list_it_replaces)
{
    test_drive drive;
    if (!drive.keeps_user_attributes())
        GTEST_SKIP() << "the file system of " << drive.folder << " keeps no user extended attributes";
    drive.write_list("ann;P;x\r\n");
    ASSERT_TRUE(set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN));

    ASSERT_TRUE(save_locked(load_user_list(), NO_UPDATE));

    EXPECT_EQ(drive.dos_attribute(), "0x3") << "hidden kept; the new list is read-only from the start";
    EXPECT_EQ(drive.list_mode(), 0400u);
    EXPECT_EQ(file_attributes(USER_LIST_PATH), ATTR_READ_ONLY | ATTR_HIDDEN);
}

// ---- Many programs at once ------------------------------------------------------------

constexpr std::time_t BASE = 1767323045;  // Fri Jan 02 03:04:05 2026
constexpr int ROUNDS = 40;
constexpr int LOGINS = 2;
constexpr int MASTERS = 4;
const char* const LOGIN_NAMES[LOGINS] = {"l1", "l2"};
const char* const MASTER_NAMES[MASTERS] = {"m1", "m2", "m3", "m4"};

// Each process has a time of its own in every round, so that its last
// login shows which round wrote it.
std::time_t time_of(int process, int round) { return BASE + round * 100 + process; }

std::string time_text_of(std::time_t t)
{
    time_text_buffer text;
    time_text(t, text);
    return std::string(text, TIME_TEXT_LENGTH - 1);
}

std::string password_of(int round) { return "pw" + std::to_string(round); }

// Logs in as `name` in every round; exits 0 when every round admitted.
[[noreturn]] void login_rounds(int process, const char* name)
{
    for (int round = 0; round < ROUNDS; ++round) {
        script_reset(time_of(process, round));
        script_type_at(0, std::string(name) + "\r");
        script_type_at(1, "secret\r");
        try {
            run_login(false);
        } catch (const script_exhausted&) {
            _exit(255);
        }
    }
    _exit(0);
}

// Sets the password of `name` in every round, adding the account in the
// first; exits with 1 + the last round master reported done (0: none).
[[noreturn]] void master_rounds(int process, const char* name)
{
    int last_done = -1;
    for (int round = 0; round < ROUNDS; ++round) {
        script_reset(time_of(process, round));
        const std::string entries[] = {"root", "rootpw", name, password_of(round), password_of(round)};
        long at = 0;
        for (const std::string& entry : entries) {
            script_type_at(at, entry + "\r");
            at += 1000;
        }
        int status = -1;
        try {
            status = run_master();
        } catch (const script_exhausted&) {
        }
        if (status == MASTER_DONE)
            last_done = round;
        else if (status != MASTER_LIST_BUSY)
            _exit(255);
    }
    _exit(last_done + 1);
}

TEST(shared_list, no_change_reported_done_is_lost_or_doubled)
{
    test_drive drive;
    setenv("TZ", "UTC", 1);
    tzset();
    const user_record root = make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026");
    std::string file = list_line(root);
    for (const char* name : LOGIN_NAMES)
        file += list_line(make_record(name, "secret", ""));
    drive.write_list(file);

    // Every process waits at the gate, so that all start at once.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> logins, masters;
    for (int p = 0; p < LOGINS + MASTERS; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            (void)!::read(gate[0], &byte, 1);
            if (p < LOGINS)
                login_rounds(p, LOGIN_NAMES[p]);
            master_rounds(p, MASTER_NAMES[p - LOGINS]);
        }
        (p < LOGINS ? logins : masters).push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);

    // Bounded: a process still running after half a minute is stuck.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto finish = [&](pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            usleep(10 * 1000);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    for (pid_t pid : logins)
        EXPECT_EQ(finish(pid), 0) << "a login was not admitted in every round";
    int last_done[MASTERS];
    for (int m = 0; m < MASTERS; ++m) {
        last_done[m] = finish(masters[static_cast<std::size_t>(m)]) - 1;
        EXPECT_GE(last_done[m], 0) << MASTER_NAMES[m] << ": no round reported done";
        EXPECT_LT(last_done[m], ROUNDS) << MASTER_NAMES[m] << ": stuck or an unexpected status";
    }
    if (HasFailure())
        return;

    // Every account once, each with the change its program made last.
    user_table table = load_user_list_from(drive.list_path.c_str());
    ASSERT_EQ(table.count, 7) << drive.read_list();
    std::set<std::string> names;
    std::string written;
    for (int i = 0; i < table.count; ++i) {
        names.insert(table.records[i].name);
        written += list_line(table.records[i]);
    }
    EXPECT_EQ(names, (std::set<std::string>{"root", "l1", "l2", "m1", "m2", "m3", "m4"}))
        << "a record lost or doubled:\n" << drive.read_list();
    EXPECT_EQ(written, drive.read_list()) << "every line whole, ended by CR LF";
    EXPECT_EQ(list_line(table.records[0]), list_line(root));
    for (int i = 0; i < table.count; ++i) {
        const user_record& record = table.records[i];
        for (int l = 0; l < LOGINS; ++l)
            if (std::strcmp(record.name, LOGIN_NAMES[l]) == 0) {
                EXPECT_EQ(record.password, stored_form(record.name, "secret"));
                EXPECT_EQ(record.last_login, time_text_of(time_of(l, ROUNDS - 1))) << record.name;
            }
        for (int m = 0; m < MASTERS; ++m)
            if (std::strcmp(record.name, MASTER_NAMES[m]) == 0) {
                EXPECT_EQ(record.password, stored_form(record.name, password_of(last_done[m]).c_str()))
                    << record.name;
                EXPECT_EQ(record.last_login, time_text_of(time_of(LOGINS + m, last_done[m]))) << record.name;
            }
    }

    // Nothing left behind but the lock file.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(drive.folder))
        files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"user.lis", "user.lis.lock"}));
}

}  // namespace
