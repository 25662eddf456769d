// login as tmux's lock command: a real tmux server of the test's own, a
// client in a pseudo-terminal, lock-client, and the session hidden until a
// listed user logs in.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lock_steps.h"
#include "pty_session.h"
#include "test_drive.h"

namespace {

// ---- tmux: login as the lock command ---------------------------------------------------------

// A tmux server of the test's own, on a socket in a fresh folder; killed at
// the end whatever happened.
struct tmux_server {
    std::string folder;
    std::string socket;

    tmux_server()
    {
        char pattern[] = "/tmp/korvane-tmux-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            folder = pattern;
        socket = folder + "/socket";
    }
    ~tmux_server()
    {
        run("kill-server");
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    tmux_server(const tmux_server&) = delete;
    tmux_server& operator=(const tmux_server&) = delete;

    // Runs one tmux command against this server; its output.
    std::string run(const std::string& command) const
    {
        std::string line = "tmux -f /dev/null -S '" + socket + "' " + command + " 2>&1";
        FILE* out = ::popen(line.c_str(), "r");
        if (out == nullptr)
            return "";
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out))
            text.append(buffer, n);
        ::pclose(out);
        return text;
    }
};

TEST(tmux_lock, korvane_login_hides_the_session_until_a_listed_user_logs_in)
{
    ASSERT_EQ(::access("/usr/bin/tmux", X_OK), 0) << "tmux is missing: scripts/test.sh installs it";
    test_drive drive;
    drive.write_list(list_line(make_record("demo", "korvane", "Mon Jan 05 10:00:00 2026\n")));
    tmux_server tmux;
    ASSERT_FALSE(tmux.folder.empty());
    tmux.run("new-session -d -x 80 -y 24 \"printf 'session text 42\\n'; exec cat\"");
    tmux.run("set-option -g lock-command '" + program_path("login") + "'");
    ASSERT_TRUE(wait_until([&] { return tmux.run("capture-pane -p").find("session text 42") != std::string::npos; },
                           5000));

    // The client runs the lock command in its own terminal, with its own
    // environment. Its status line takes a row of the pane.
    pty_session client("/usr/bin/tmux", {"-S", tmux.socket, "attach"}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(client.wait_for("session text 42")) << client.screen;
    ASSERT_TRUE(wait_until([&] { return tmux.run("display-message -p '#{pane_height}'") == "23\n"; }, 5000));
    std::string pane = tmux.run("capture-pane -p");

    std::size_t locked = client.screen.size();
    tmux.run("lock-client");
    ASSERT_TRUE(client.wait_for("login: ", locked)) << client.screen.substr(locked);

    // A wrong password keeps the session hidden; the right one gives it
    // back, as it was.
    unlock_after_a_wrong_password(client, locked, "session text 42");
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_EQ(tmux.run("capture-pane -p"), pane);
    EXPECT_TRUE(client.running()) << "the client ended";
}

// A password typed on past its eighth character, or a command typed right
// after it: nothing of it reaches the session's shell once the lock ends.
TEST(tmux_lock, nothing_typed_at_the_lock_reaches_the_session)
{
    ASSERT_EQ(::access("/usr/bin/tmux", X_OK), 0) << "tmux is missing: scripts/test.sh installs it";
    test_drive drive;
    drive.write_list(list_line(make_record("eve", "abcdefgh", "")) + list_line(make_record("amy", "abcdefg", "")));
    tmux_server tmux;
    ASSERT_FALSE(tmux.folder.empty());
    tmux.run("new-session -d -x 80 -y 24 \"printf 'session text 42\\n'; PS1='$ ' exec sh\"");
    tmux.run("set-option -g lock-command '" + program_path("login") + "'");
    pty_session client("/usr/bin/tmux", {"-S", tmux.socket, "attach"}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(client.wait_for("session text 42")) << client.screen;

    // How often LEAK shows in the pane and its history: counted before and
    // after each case, so that each is judged alone.
    auto leaks = [&] {
        const std::string pane = tmux.run("capture-pane -p -S -");
        int count = 0;
        for (std::size_t at = pane.find("LEAK"); at != std::string::npos; at = pane.find("LEAK", at + 1))
            ++count;
        return count;
    };
    int row = 0;
    for (const password_tail_case& c : password_tail_cases) {
        SCOPED_TRACE(c.what);
        const int leaks_before = leaks();
        std::size_t locked = client.screen.size();
        tmux.run("lock-client");
        ASSERT_TRUE(client.wait_for("login: ", locked)) << client.screen.substr(locked);
        client.type(std::string(c.name) + "\r");
        ASSERT_TRUE(client.wait_for("Password: ", locked));
        std::size_t asked = client.screen.size();
        type_as_a_person(client, c.typed);
        ASSERT_TRUE(client.wait_for("session text 42", asked)) << "not unlocked: " << client.screen.substr(locked);

        // A command typed now runs: whatever reached the shell before it has
        // run and shown by the time its answer shows.
        const std::string answer = "DONE" + std::to_string(++row + 100);
        client.type(" echo DONE$((" + std::to_string(row) + "+100))\r");
        ASSERT_TRUE(wait_until([&] { return tmux.run("capture-pane -p").find(answer) != std::string::npos; }, 5000))
            << tmux.run("capture-pane -p");
        EXPECT_EQ(leaks(), leaks_before) << tmux.run("capture-pane -p");
    }
}

// With no usable list, login refuses to lock; the refusal stays on the
// screen until a key (taken) instead of going the moment tmux redraws.
TEST(tmux_lock, a_refusal_to_lock_stays_in_sight_until_a_key)
{
    ASSERT_EQ(::access("/usr/bin/tmux", X_OK), 0) << "tmux is missing: scripts/test.sh installs it";
    test_drive drive;  // no list
    tmux_server tmux;
    ASSERT_FALSE(tmux.folder.empty());
    tmux.run("new-session -d -x 80 -y 24 \"printf 'session text 42\\n'; exec cat\"");
    tmux.run("set-option -g lock-command '" + program_path("login") + "'");
    pty_session client("/usr/bin/tmux", {"-S", tmux.socket, "attach"}, {"KORVANE_DRIVE_C=" + drive.folder});
    ASSERT_TRUE(client.wait_for("session text 42")) << client.screen;

    std::size_t locked = client.screen.size();
    tmux.run("lock-client");
    ASSERT_TRUE(client.wait_for("nobody could log in", locked)) << client.screen.substr(locked);
    std::size_t refused = client.screen.size();
    client.read_for(1500);
    EXPECT_EQ(client.screen.find("session text 42", refused), std::string::npos) << "the refusal was drawn over";

    client.type("q");
    EXPECT_TRUE(client.wait_for("session text 42", refused)) << client.screen.substr(refused);
    client.read_for(300);
    EXPECT_EQ(tmux.run("capture-pane -p").find('q'), std::string::npos) << "the key reached the session";
}

}  // namespace
