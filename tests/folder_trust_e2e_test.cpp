// Root and a folder another user controls, end to end: the real programs as
// root, and an ordinary user made by the test racing them in their own
// folder. Root never makes a folder there, never works through a link of
// theirs, and a folder swapped after the programs opened it changes nothing
// they do.
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "pty_session.h"
#include "store/list_read.h"
#include "store/user_table.h"
#include "test_drive.h"

namespace {

const user_record ROOT = make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026");
const user_record ANN = make_record("ann", "annpass", "Tue Jan 03 03:04:05 2026");

// Runs `steps` in a child process as `user`; the child's pid.
pid_t as_user(const made_user& user, const std::function<void()>& steps)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
            _exit(2);
        steps();
        _exit(0);
    }
    return pid;
}

// Whether the child `pid` ended with status 0.
bool ended_well(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A user's home in the test drive, and root's own list in a folder of root's
// beside it: what a user's trick would reach.
class root_against_a_user : public testing::Test {
protected:
    made_user user;
    test_drive drive;
    std::string home;          // the user's, 0755
    std::string root_folder;   // root's, 0700, with root's list
    std::string root_list;
    std::string root_list_bytes = list_lines({ROOT});

    void SetUp() override
    {
        if (!user.made)
            GTEST_SKIP() << "needs root and useradd to make a user";
        ASSERT_EQ(::chmod(drive.folder.c_str(), 0755), 0);
        home = drive.folder + "/home";
        ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
        root_folder = drive.folder + "/root";
        ASSERT_EQ(::mkdir(root_folder.c_str(), 0700), 0);
        root_list = root_folder + "/user.lis";
        write_file(root_list, root_list_bytes);
        ASSERT_EQ(::chmod(root_list.c_str(), 0644), 0);
    }

    // The user's own list folder in their home, with a list of theirs.
    std::string users_list_folder()
    {
        std::string folder = home + "/korvane";
        pid_t pid = as_user(user, [&] {
            if (::mkdir(folder.c_str(), 0700) != 0)
                _exit(1);
            write_file(folder + "/user.lis", list_lines({ROOT, ANN}));
            ::chmod((folder + "/user.lis").c_str(), 0400);
        });
        EXPECT_TRUE(ended_well(pid));
        return folder;
    }

    // Root's folder and list as they were made: nothing added, nothing changed.
    void expect_root_s_folder_untouched()
    {
        EXPECT_EQ(read_file(root_list), root_list_bytes);
        struct stat info {};
        ASSERT_EQ(::lstat(root_list.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u) << "the mode of root's file changed";
        char text[32];
        EXPECT_LT(::lgetxattr(root_list.c_str(), "user.DOSATTRIB", text, sizeof text), 0) << "an attribute was set";
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(root_folder))
            files += entry.path() != root_list;
        EXPECT_EQ(files, 0u) << "a file was made in root's folder";
    }
};

// Root's init with the list's folder missing in the user's home: no folder
// is made there (the user could swap it later), and the refusal names it.
TEST_F(root_against_a_user, init_makes_no_folder_in_the_user_s_folder)
{
    std::string folder = home + "/korvane";
    pty_session init(program_path("userlist"), {"init"}, {"KORVANE_DRIVE_C=" + folder});
    ASSERT_TRUE(init.wait_exit()) << init.screen;
    EXPECT_EQ(init.exit_code(), 4) << init.screen;
    EXPECT_NE(init.screen.find(folder + "/user.lis: the folder " + home + " belongs to uid " +
                               std::to_string(user.uid) + ", not to root; root uses a list only where nobody but "
                               "root and the list's owner can change the folders above it: nothing done"),
              std::string::npos)
        << init.screen;
    EXPECT_FALSE(std::filesystem::exists(folder)) << "root made a folder in the user's home";
}

// Root's init through a folder that is the user's link to root's folder:
// refused, nothing written where the link points.
TEST_F(root_against_a_user, init_never_writes_through_the_user_s_link)
{
    std::string link = home + "/korvane";
    std::filesystem::remove(root_list);
    root_list_bytes = "";
    write_file(root_list, root_list_bytes);
    ASSERT_EQ(::chmod(root_list.c_str(), 0644), 0);
    ASSERT_TRUE(ended_well(as_user(user, [&] { _exit(::symlink(root_folder.c_str(), link.c_str()) == 0 ? 0 : 1); })));

    pty_session init(program_path("userlist"), {"init"}, {"KORVANE_DRIVE_C=" + link});
    ASSERT_TRUE(init.wait_exit()) << init.screen;
    EXPECT_EQ(init.exit_code(), 4) << init.screen;
    EXPECT_NE(init.screen.find(link + " is a symbolic link"), std::string::npos) << init.screen;
    expect_root_s_folder_untouched();
}

// Root's passwd in the user's folder: while root types the password, the
// user swaps the folder for a link to root's folder. Root's list never gets
// the new password: the run stays in the folder it opened, as its owner.
TEST_F(root_against_a_user, passwd_stays_in_the_folder_it_opened)
{
    std::string folder = users_list_folder();
    pty_session passwd(program_path("userlist"), {"passwd", "root"}, {"KORVANE_DRIVE_C=" + folder});
    ASSERT_TRUE(passwd.answer("Password: ", "newpw\r")) << passwd.screen;
    ASSERT_TRUE(ended_well(as_user(user, [&] {
        if (::rename(folder.c_str(), (folder + "-old").c_str()) != 0 ||
            ::symlink(root_folder.c_str(), folder.c_str()) != 0)
            _exit(1);
    })));
    ASSERT_TRUE(passwd.answer("Verify  : ", "newpw\r")) << passwd.screen;
    ASSERT_TRUE(passwd.wait_exit()) << passwd.screen;

    EXPECT_EQ(passwd.exit_code(), 0) << passwd.screen;
    expect_root_s_folder_untouched();
    user_table changed = load_user_list_from((folder + "-old/user.lis").c_str());
    ASSERT_EQ(changed.count, 2);
    EXPECT_EQ(std::string(changed.records[0].password), stored_form("root", "newpw"))
        << "the change went to the folder the run opened";
}

// A user's inotify watch repoints the folder to root's right after login
// checked the password: root's login makes no lock file there and changes
// neither the mode nor the attribute of root's file. Run many times: the
// race is won at once when anything is done by name.
TEST_F(root_against_a_user, login_ignores_a_folder_repointed_after_the_check)
{
    std::string folder = users_list_folder();
    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The user's watch: the list's second reading (the first is the
        // start's own check) is the password check; then the swap.
        pid_t watcher = as_user(user, [&] {
            int watch = ::inotify_init1(IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_NOWRITE) < 0)
                _exit(1);
            (void)!::write(ready[1], "x", 1);
            int readings = 0;
            alignas(struct inotify_event) char events[4096];
            while (readings < 2) {
                ssize_t n = ::read(watch, events, sizeof events);
                if (n <= 0)
                    _exit(1);
                for (char* at = events; at < events + n;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(at);
                    if (event->len > 0 && std::strcmp(event->name, "user.lis") == 0)
                        ++readings;
                    at += sizeof(struct inotify_event) + event->len;
                }
            }
            if (::rename(folder.c_str(), (folder + "-held").c_str()) != 0 ||
                ::symlink(root_folder.c_str(), folder.c_str()) != 0)
                _exit(1);
        });
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);

        {
            pty_session login(program_path("login"), {}, {"KORVANE_DRIVE_C=" + folder});
            ASSERT_TRUE(login.log_in("ann", "annpass")) << login.screen;
            ASSERT_TRUE(login.wait_exit()) << login.screen;
            EXPECT_EQ(login.exit_code(), 0) << login.screen;
        }
        EXPECT_TRUE(ended_well(watcher)) << "the watch never saw the check";
        expect_root_s_folder_untouched();
        // Back as it was, for the next round.
        ASSERT_TRUE(ended_well(as_user(user, [&] {
            if (::unlink(folder.c_str()) != 0 || ::rename((folder + "-held").c_str(), folder.c_str()) != 0)
                _exit(1);
        })));
        if (HasFailure())
            break;
    }
}

}  // namespace
