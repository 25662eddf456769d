// The user list's lock: a plain owner-only file beside the list, a bounded
// wait, never a link, needed by every save; and who owns the lock file.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <utility>

#include "store/list_folder.h"
#include "store/list_lock.h"
#include "store/list_names.h"
#include "store/list_owner.h"
#include "store/list_read.h"
#include "store/list_save.h"
#include "store/user_table.h"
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

// ---- Who owns the lock file -------------------------------------------------------

constexpr uid_t LIST_OWNER = 4242;  // the list's owner

// A file already at the lock's name (a hard link to a file of root's, say)
// is nobody's to give away: only the lock file root makes goes to the list's
// owner.
TEST(lock_file, found_there_is_never_given_away)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    test_drive drive;
    drive.write_list("ann;P;x\r\n");
    ASSERT_EQ(::chown(drive.list_path.c_str(), LIST_OWNER, LIST_OWNER), 0);
    std::string lock_path = drive.list_path + ".lock";
    write_file(lock_path, "root's own\n");
    {
        list_lock lock = lock_user_list();
        ASSERT_TRUE(lock.held());
    }
    struct stat info {};
    ASSERT_EQ(::lstat(lock_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u) << "an existing file was given to the list's owner";
    EXPECT_EQ(info.st_gid, 0u);
}

// The lock file root makes takes the list's owner and group, whichever of
// the two differs from root's.
TEST(lock_file, made_by_root_takes_the_list_s_owner_and_group)
{
    if (::geteuid() != 0 || ::getegid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    const std::pair<uid_t, gid_t> owners[] = {{LIST_OWNER, LIST_OWNER}, {LIST_OWNER, 0}, {0, LIST_OWNER}};
    for (const auto& [uid, gid] : owners) {
        SCOPED_TRACE(std::to_string(uid) + ":" + std::to_string(gid));
        test_drive drive;
        drive.write_list("ann;P;x\r\n");
        ASSERT_EQ(::chown(drive.list_path.c_str(), uid, gid), 0);
        {
            list_lock lock = lock_user_list();
            ASSERT_TRUE(lock.held());
        }
        struct stat info {};
        ASSERT_EQ(::lstat((drive.list_path + ".lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, uid);
        EXPECT_EQ(info.st_gid, gid);
    }
}

}  // namespace
