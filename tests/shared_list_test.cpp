// Many programs on one user list at once, as real processes: no change
// reported done lost or doubled. The lock alone is list_lock_test.cpp.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dialogue_fixture.h"
#include "login/login.h"
#include "master/master.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "terminal/scripted.h"
#include "store/list_lock.h"
#include "store/list_read.h"
#include "store/list_save.h"
#include "store/user_table.h"
#include "test_drive.h"

namespace {

// ---- Many programs at once ------------------------------------------------------------

constexpr std::time_t BASE = DIALOGUE_START;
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
    use_utc();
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
