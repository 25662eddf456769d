// The user list under faults: a save cut short at any point leaves the old
// list or the new one, whole, and never a half-written file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "recorded_calls.h"
#include "store/drive_c.h"
#include "store/list_lock.h"
#include "store/list_names.h"
#include "store/list_read.h"
#include "store/list_save.h"
#include "store/user_table.h"
#include "test_drive.h"

namespace {

// Two tables whose files differ in size and content.
user_table table_of(int count, const char* last_login)
{
    user_table table{};
    const char* names[] = {"ann", "bob", "cy", "dee", "eve", "fay", "gus"};
    for (int i = 0; i < count; ++i)
        table.records[table.count++] = make_record(names[i], "pw", last_login);
    return table;
}

std::string file_of(const user_table& table)
{
    std::string file;
    for (int i = 0; i < table.count; ++i)
        file += list_line(table.records[i]);
    return file;
}

// Runs `body` in a child process; returns its exit status.
template <typename F>
int in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class store_faults : public testing::Test {
protected:
    test_drive drive;
    user_table old_table = table_of(2, "old");
    user_table new_table = table_of(7, "Fri Jan 02 03:04:05 2026 and more");
    std::optional<list_lock> lock;  // held from the start, as by every writer: the faults hit the save alone

    void SetUp() override
    {
        lock.emplace(lock_user_list());
        ASSERT_EQ(lock->result(), LOCK_HELD);
        ASSERT_TRUE(save_user_list(*lock, old_table, NO_UPDATE));
    }
    void expect_old_list_untouched()
    {
        EXPECT_EQ(drive.read_list(), file_of(old_table));
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
    // The save's temporary files in the folder.
    std::vector<std::string> temporaries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(drive.folder))
            if (is_save_temporary(entry.path().filename().c_str(), "user.lis"))
                names.push_back(entry.path().filename());
        return names;
    }
};

// Ways a save fails. Each runs in a child process and exits SAVED, FAILED or
// CANNOT_TRY (this machine cannot make the fault).
constexpr int SAVED = 1, FAILED = 0, CANNOT_TRY = 2;

struct save_fault {
    const char* what;
    void (*prepare)(const test_drive&);  // in the test, before the child runs; may be nullptr
    rlim_t size_limit;                   // RLIM_INFINITY: none
    bool as_nobody;                      // drop to an ordinary user, for whom the folder is closed
};

void no_new_files(const test_drive& drive) { ASSERT_TRUE(drive.block_saves()); }
void folder_read_only(const test_drive& drive) { ::chmod(drive.folder.c_str(), 0500); }

const save_fault save_faults[] = {
    {"a folder where no file can be made, root's neither", no_new_files, RLIM_INFINITY, false},
    {"file size limit 0", nullptr, 0, false},
    {"file size limit 1", nullptr, 1, false},
    {"file size limit 40", nullptr, 40, false},
    {"file size limit 300", nullptr, 300, false},
    {"folder without write permission", folder_read_only, RLIM_INFINITY, true},
};

TEST_F(store_faults, failed_save_says_so_and_keeps_the_old_list)
{
    for (const save_fault& f : save_faults) {
        SCOPED_TRACE(f.what);
        if (f.prepare != nullptr)
            f.prepare(drive);
        int status = in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            if (f.size_limit != RLIM_INFINITY) {
                struct rlimit small = {f.size_limit, f.size_limit};
                setrlimit(RLIMIT_FSIZE, &small);
            }
            // Root may write anywhere: try it as an ordinary user where we can.
            if (f.as_nobody && ::geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(CANNOT_TRY);
            _exit(save_user_list(*lock, new_table, NO_UPDATE) ? SAVED : FAILED);
        });
        ::chmod(drive.folder.c_str(), 0700);
        drive.unblock_saves();
        if (WEXITSTATUS(status) == CANNOT_TRY)
            continue;
        EXPECT_EQ(WEXITSTATUS(status), FAILED) << "the save reported success";
        expect_old_list_untouched();
    }
}

// A file system mounted for a test, unmounted however the test ends.
struct mounted {
    std::string at;
    bool done = false;
    mounted(const std::string& where, const char* options) : at(where)
    {
        ::mkdir(at.c_str(), 0700);
        done = ::mount("korvane-test", at.c_str(), "tmpfs", 0, options) == 0;
    }
    ~mounted()
    {
        if (done && ::umount2(at.c_str(), 0) != 0)
            ::umount2(at.c_str(), MNT_DETACH);  // busy still: gone from the tree all the same
    }
    mounted(const mounted&) = delete;
    mounted& operator=(const mounted&) = delete;
};

TEST_F(store_faults, full_disk_keeps_the_old_list)
{
    // A small file system of our own, where this machine lets us mount one.
    mounted small(drive.folder + "/small", "size=4k,mode=0700");
    if (!small.done)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    std::string list = small.at + "/user.lis";
    std::optional<list_lock> small_lock;
    small_lock.emplace(lock_user_list_at(list.c_str()));
    ASSERT_EQ(small_lock->result(), LOCK_HELD);
    ASSERT_TRUE(save_user_list(*small_lock, old_table, NO_UPDATE));
    std::string filler = small.at + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    char block[512] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);

    bool saved = static_cast<bool>(save_user_list(*small_lock, new_table, NO_UPDATE));
    user_table after = load_user_list_from(list.c_str());
    small_lock.reset();

    EXPECT_FALSE(saved);
    EXPECT_EQ(after.count, old_table.count);
}

TEST_F(store_faults, killed_at_random_moments_leaves_a_whole_list)
{
    std::mt19937 random(12345);
    int old_seen = 0, new_seen = 0;
    for (int round = 0; round < 200; ++round) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0;; ++i)
                save_user_list(*lock, i % 2 == 0 ? new_table : old_table, NO_UPDATE);
        }
        usleep(static_cast<useconds_t>(random() % 3000));
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);

        std::string file = drive.read_list();
        ASSERT_TRUE(file == file_of(old_table) || file == file_of(new_table))
            << "round " << round << ": half-written list of " << file.size() << " bytes";
        (file == file_of(old_table) ? old_seen : new_seen)++;
    }
    // The leftovers of the killed saves go when the lock is next taken.
    lock.reset();
    lock.emplace(lock_user_list());
    ASSERT_EQ(lock->result(), LOCK_HELD);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    ASSERT_TRUE(save_user_list(*lock, old_table, NO_UPDATE));
    expect_old_list_untouched();
    std::printf("[ figures  ] 200 kills during saves: %d old lists, %d new lists, 0 broken\n", old_seen,
                new_seen);
}

TEST_F(store_faults, list_stays_owner_only_read_only_and_hidden_through_saves_and_attribute_changes)
{
    ::chmod(drive.list_path.c_str(), 0644);
    ASSERT_TRUE(save_user_list(*lock, new_table, NO_UPDATE));
    EXPECT_EQ(drive.list_mode(), 0400u) << "a save writes an owner-only, read-only list";

    ASSERT_TRUE(set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN));
    EXPECT_EQ(drive.list_mode(), 0400u);
    EXPECT_EQ(drive.dos_attribute(), "0x3");

    ASSERT_TRUE(save_user_list(*lock, old_table, NO_UPDATE));
    EXPECT_EQ(drive.list_mode(), 0400u);
    EXPECT_EQ(drive.dos_attribute(), "0x3") << "read-only and hidden across the save";
    EXPECT_EQ(last_renamed_file().mode, 0400u) << "read-only before it became the list";
    EXPECT_EQ(last_renamed_file().dos_attribute, "0x3") << "hidden before it became the list";
}

TEST_F(store_faults, save_writes_the_new_list_whole_to_disk_before_it_takes_the_name)
{
    // Nothing on disk shows the order until the power fails: the calls show it.
    start_recording_calls();
    bool saved = static_cast<bool>(save_user_list(*lock, new_table, NO_UPDATE));
    std::vector<std::string> calls = stop_recording_calls();

    ASSERT_TRUE(saved);
    const std::vector<std::string> expected = {
        "create user.lis.new.* exclusive",       // a new file of its own, never one that is there
        "write user.lis.new.*",                  // the whole content
        "fchmod user.lis.new.*",                 // read-only
        "fsync user.lis.new.*",                  // on disk before it has the name
        "rename user.lis.new.* user.lis",        // old list or new, whole
        "fsync folder",                          // the new name on disk
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(store_faults, a_folder_that_cannot_be_flushed_is_a_new_list_not_sure_to_last)
{
    fail_next_call("fsync folder", EIO);
    errno = 0;
    save_result saved = save_user_list(*lock, new_table, NO_UPDATE);
    int reason = errno;
    forget_call_hooks();

    EXPECT_FALSE(saved) << "the new name may not be on disk";
    EXPECT_EQ(saved.outcome, SAVE_NOT_FLUSHED) << "the new list is in place: not \"nothing changed\"";
    EXPECT_EQ(reason, EIO);
    EXPECT_EQ(drive.read_list(), file_of(new_table));
    EXPECT_STREQ(save_meaning(saved), "the new list is in place but may not survive a power cut");
}

TEST_F(store_faults, a_file_linked_in_at_the_temporary_name_is_left_untouched)
{
    // Linked in just before the new file is made, at the name older
    // versions wrote first: the save writes a file of its own and never
    // into it.
    std::string bait = drive.folder + "/bait";
    write_file(bait, "keep me");
    std::string temporary = drive.list_path + ".new";
    before_next_call("create user.lis.new", [&] { ASSERT_EQ(::link(bait.c_str(), temporary.c_str()), 0); });

    bool saved = static_cast<bool>(save_user_list(*lock, new_table, NO_UPDATE));
    forget_call_hooks();

    EXPECT_TRUE(saved);
    EXPECT_EQ(read_file(bait), "keep me");
    EXPECT_EQ(drive.read_list(), file_of(new_table));
}

TEST_F(store_faults, attributes_never_go_to_a_link_swapped_in_after_the_check)
{
    // The folder's owner swaps the list for a link to another file between
    // the check and the change (inotify tells them when): the change stays
    // with the file that was checked. As root, a set-uid file of theirs would
    // otherwise get a mode of their choosing.
    std::string bait = drive.folder + "/bait";
    write_file(bait, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(bait.c_str(), 04755), 0);
    std::string moved = drive.folder + "/moved";
    auto swap = [&] {
        ASSERT_EQ(::rename(drive.list_path.c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(bait.c_str(), drive.list_path.c_str()), 0);
    };
    ::chmod(drive.list_path.c_str(), 0600);  // not read-only yet: the mode must change
    before_next_call("chmod user.lis", swap);
    before_next_call("fchmod user.lis", swap);

    set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);
    forget_call_hooks();

    struct stat info {};
    ASSERT_EQ(::stat(bait.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 04755u) << "the mode went through the link";
    char text[32];
    EXPECT_LT(::getxattr(bait.c_str(), "user.DOSATTRIB", text, sizeof text), 0) << "the attribute went through the link";
    EXPECT_EQ(::stat(moved.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0400u) << "the file that was checked is the one changed";

    // Only permission bits are ever given: never set-uid, set-gid or sticky.
    ASSERT_EQ(::rename(moved.c_str(), drive.list_path.c_str()), 0);
    for (mode_t special : {07600, 07400}) {
        ASSERT_EQ(::chmod(drive.list_path.c_str(), special), 0);
        set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);
        EXPECT_EQ(drive.list_mode(), 0400u) << std::oct << special;
    }
}

TEST_F(store_faults, save_by_root_leaves_the_list_with_its_owner)
{
    // A login run as root (on the console, say) admits a user of a list
    // that belongs to an ordinary user: the list must stay that user's.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the list away";
    constexpr uid_t OWNER = 65534;
    ASSERT_EQ(::chown(drive.list_path.c_str(), OWNER, OWNER), 0);
    ASSERT_TRUE(save_user_list(*lock, new_table, NO_UPDATE));
    struct stat info {};
    ASSERT_EQ(::stat(drive.list_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, OWNER);
    EXPECT_EQ(info.st_gid, OWNER);
    EXPECT_EQ(info.st_mode & 07777, 0400u);
}

TEST_F(store_faults, hostile_lists_load_without_harm)
{
    // Megabytes of carriage returns: all dropped, nothing read.
    drive.write_list(std::string(32 << 20, '\r'));
    EXPECT_EQ(load_user_list().count, 0);

    // Megabytes of garbage: at most seven records, each field within bounds.
    std::mt19937 random(7);
    std::string garbage(8 << 20, '\0');
    for (char& c : garbage)
        c = static_cast<char>(random());
    drive.write_list(garbage);
    user_table table = load_user_list();
    EXPECT_LE(table.count, MAX_USERS);
    for (int i = 0; i < table.count; ++i) {
        EXPECT_LE(std::strlen(table.records[i].name), static_cast<std::size_t>(USER_NAME_MAX));
        EXPECT_LE(std::strlen(table.records[i].password), static_cast<std::size_t>(PASSWORD_MAX));
        EXPECT_LE(std::strlen(table.records[i].last_login), static_cast<std::size_t>(LAST_LOGIN_MAX));
    }

    // Unreadable: an empty table (tried as an ordinary user where we can).
    drive.write_list(file_of(old_table));
    ::chmod(drive.list_path.c_str(), 0);
    int status = in_child([] {
        if (::geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(2);
        _exit(load_user_list().count == 0 ? 0 : 1);
    });
    if (WEXITSTATUS(status) != 2) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "an unreadable list is an empty table";
    }
}

}  // namespace
