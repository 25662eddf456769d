// login as GNU screen's lock program: a screen of the test's own (its own
// socket folder, no start-up file) in a pseudo-terminal, C-a x, and the
// window hidden until a listed user logs in. screen runs the program named
// by LOCKPRG by its full path, with argv[0] SCREEN-LOCK.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lock_steps.h"
#include "pty_session.h"
#include "test_drive.h"

namespace {

const char* const SCREEN = "/usr/bin/screen";
const char* const LOCK_KEYS = "\x01x";  // C-a x: lock the display

// A fresh socket folder for the test's own screen (screen wants it owner
// only); the session is ended and the folder removed at the end.
struct screen_folder {
    std::string path;

    screen_folder()
    {
        char pattern[] = "/tmp/korvane-screen-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path = pattern;
        ::chmod(path.c_str(), 0700);
    }
    ~screen_folder()
    {
        std::string quit = "SCREENDIR='" + path + "' " + SCREEN + " -S korvane-test -X quit >/dev/null 2>&1";
        (void)!std::system(quit.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    screen_folder(const screen_folder&) = delete;
    screen_folder& operator=(const screen_folder&) = delete;
};

// screen in a pseudo-terminal, one window printing a line then waiting,
// LOCKPRG set to `lock_program`; `start_up` is its start-up file.
pty_session start_screen(const screen_folder& folder, const std::string& lock_program, const test_drive& drive,
                         const std::string& start_up = "/dev/null")
{
    return pty_session(SCREEN, {"-c", start_up, "-S", "korvane-test", "/bin/sh", "-c",
                                "printf 'window text 42\\n'; exec cat"},
                       {"SCREENDIR=" + folder.path, "HOME=" + folder.path, "SHELL=/bin/sh",
                        "LOCKPRG=" + lock_program, "KORVANE_DRIVE_C=" + drive.folder});
}

// Each test: a drive C of its own and a socket folder for its own screen.
class screen_lock : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::access(SCREEN, X_OK), 0) << "GNU screen is missing: scripts/test.sh installs it";
        ASSERT_FALSE(folder.path.empty());
    }

    // The one account the lock can be opened with: demo, password korvane.
    void write_demo_account()
    {
        drive.write_list(list_line(make_record("demo", "korvane", "Mon Jan 05 10:00:00 2026\n")));
    }

    test_drive drive;
    screen_folder folder;
};

TEST_F(screen_lock, korvane_login_hides_the_window_until_a_listed_user_logs_in)
{
    write_demo_account();
    pty_session screen = start_screen(folder, program_path("login"), drive);
    ASSERT_TRUE(screen.wait_for("window text 42")) << screen.screen;

    std::size_t locked = screen.screen.size();
    screen.type(LOCK_KEYS);
    ASSERT_TRUE(screen.wait_for("login: ", locked)) << screen.screen.substr(locked);

    // A wrong password keeps the window hidden; the right one gives it back.
    unlock_after_a_wrong_password(screen, locked, "window text 42");
    EXPECT_TRUE(screen.running()) << "screen ended";
}

// screen locks by itself after the idle time its start-up file sets.
TEST_F(screen_lock, an_idle_screen_locks_itself)
{
    write_demo_account();
    const std::string start_up = folder.path + "/screenrc";
    write_file(start_up, "idle 1 lockscreen\n");
    pty_session screen = start_screen(folder, program_path("login"), drive, start_up);
    ASSERT_TRUE(screen.wait_for("window text 42")) << screen.screen;

    std::size_t shown = screen.screen.size();
    ASSERT_TRUE(screen.wait_for("login: ", shown, 10000)) << screen.screen.substr(shown);
    ASSERT_TRUE(screen.log_in("demo", "korvane")) << screen.screen.substr(shown);
    EXPECT_TRUE(screen.wait_for("window text 42", screen.answered)) << screen.screen.substr(shown);
}

// With no list nobody could log in: login refuses at once, under its own
// name rather than SCREEN-LOCK, and screen shows the window again.
TEST_F(screen_lock, with_no_list_nothing_is_locked_and_login_says_why_by_its_own_name)
{
    pty_session screen = start_screen(folder, program_path("login"), drive);
    ASSERT_TRUE(screen.wait_for("window text 42")) << screen.screen;

    std::size_t locked = screen.screen.size();
    screen.type(LOCK_KEYS);
    const std::string refusal = "login: user list " + drive.list_path + ": missing; nobody could log in";
    ASSERT_TRUE(screen.wait_for(refusal, locked)) << screen.screen.substr(locked);
    EXPECT_EQ(screen.screen.find("SCREEN-LOCK", locked), std::string::npos) << screen.screen.substr(locked);
    // The refusal stays until a key (or a few seconds when the key came
    // before login looked for one).
    const std::size_t refused = screen.screen.size();
    screen.read_for(1000);
    EXPECT_EQ(screen.screen.find("window text 42", refused), std::string::npos) << "the refusal was drawn over";
    screen.type("q");
    EXPECT_TRUE(screen.wait_for("window text 42", refused, 10000)) << screen.screen.substr(locked);
    EXPECT_TRUE(screen.running()) << "screen ended";
}

}  // namespace
