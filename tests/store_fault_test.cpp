// The user list under faults: a save cut short at any point leaves the old
// list or the new one, whole, and never a half-written file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "platform/platform.h"
#include "store/user_list.h"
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

    void SetUp() override { ASSERT_TRUE(save_user_list(old_table, NO_UPDATE)); }
    void expect_old_list_untouched()
    {
        EXPECT_EQ(drive.read_list(), file_of(old_table));
        EXPECT_FALSE(std::filesystem::exists(drive.list_path + ".new"));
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

void folder_in_the_way(const test_drive& drive) { ::mkdir((drive.list_path + ".new").c_str(), 0700); }
void folder_read_only(const test_drive& drive) { ::chmod(drive.folder.c_str(), 0500); }

const save_fault save_faults[] = {
    {"a folder where the new list is written first", folder_in_the_way, RLIM_INFINITY, false},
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
            _exit(save_user_list(new_table, NO_UPDATE) ? SAVED : FAILED);
        });
        ::chmod(drive.folder.c_str(), 0700);
        ::rmdir((drive.list_path + ".new").c_str());
        if (WEXITSTATUS(status) == CANNOT_TRY)
            continue;
        EXPECT_EQ(WEXITSTATUS(status), FAILED) << "the save reported success";
        expect_old_list_untouched();
    }
}

TEST_F(store_faults, full_disk_keeps_the_old_list)
{
    // A small file system of our own, where this machine lets us mount one.
    std::string small = drive.folder + "/small";
    ::mkdir(small.c_str(), 0700);
    if (::mount("korvane-test", small.c_str(), "tmpfs", 0, "size=4k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    std::string list = small + "/user.lis";
    ASSERT_TRUE(save_user_list_to(list.c_str(), old_table, NO_UPDATE));
    std::string filler = small + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    char block[512] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    ::close(fd);

    bool saved = save_user_list_to(list.c_str(), new_table, NO_UPDATE);
    user_table after = load_user_list_from(list.c_str());
    ::umount(small.c_str());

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
                save_user_list(i % 2 == 0 ? new_table : old_table, NO_UPDATE);
        }
        usleep(static_cast<useconds_t>(random() % 3000));
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);

        std::string file = drive.read_list();
        ASSERT_TRUE(file == file_of(old_table) || file == file_of(new_table))
            << "round " << round << ": half-written list of " << file.size() << " bytes";
        (file == file_of(old_table) ? old_seen : new_seen)++;
    }
    // A leftover of the last killed save is cleaned by the next one.
    ASSERT_TRUE(save_user_list(old_table, NO_UPDATE));
    expect_old_list_untouched();
    std::printf("[ figures  ] 200 kills during saves: %d old lists, %d new lists, 0 broken\n", old_seen,
                new_seen);
}

TEST_F(store_faults, list_stays_owner_only_through_saves_and_attribute_changes)
{
    ::chmod(drive.list_path.c_str(), 0644);
    struct step {
        const char* what;
        bool (*run)(const user_table&);
    };
    const step steps[] = {
        {"clear_read_only", [](const user_table&) { return clear_read_only(USER_LIST_PATH); }},
        {"save", [](const user_table& t) { return save_user_list(t, NO_UPDATE); }},
        {"set_attributes", [](const user_table&) { return set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN); }},
        {"clear_read_only again", [](const user_table&) { return clear_read_only(USER_LIST_PATH); }},
        {"save again", [](const user_table& t) { return save_user_list(t, NO_UPDATE); }},
    };
    for (const step& s : steps) {
        s.run(new_table);
        if (std::string(s.what).rfind("save", 0) == 0) {
            EXPECT_EQ(drive.list_mode() & 077, 0u) << "after " << s.what;
        }
    }
    set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);
    EXPECT_EQ(drive.list_mode(), 0400u);
    EXPECT_EQ(drive.dos_attribute(), "0x3");
    clear_read_only(USER_LIST_PATH);
    EXPECT_EQ(drive.list_mode(), 0600u);
    EXPECT_EQ(drive.dos_attribute(), "0x2") << "hidden is kept";
}

TEST_F(store_faults, save_by_root_leaves_the_list_with_its_owner)
{
    // A login run as root (on the console, say) admits a user of a list
    // that belongs to an ordinary user: the list must stay that user's.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the list away";
    constexpr uid_t OWNER = 65534;
    ASSERT_EQ(::chown(drive.list_path.c_str(), OWNER, OWNER), 0);
    ASSERT_TRUE(save_user_list(new_table, NO_UPDATE));
    struct stat info {};
    ASSERT_EQ(::stat(drive.list_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, OWNER);
    EXPECT_EQ(info.st_gid, OWNER);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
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
        EXPECT_LE(std::strlen(table.records[i].name), static_cast<std::size_t>(NAME_MAX));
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
