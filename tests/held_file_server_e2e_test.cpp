// A file server that stops answering: the real programs with their list in
// hold_fs (a FUSE file system of the tests, tests/hold_fs.cpp), which holds
// the calls a case names, unanswered, as a silent NFS server does. login
// after an admission, master after a save, userlist init, passwd and check
// each end within the bound the store keeps for every call into the list's
// folder and say what happened (the process that makes the held call is
// left behind); once the calls are let go, every process left behind ends
// and removes what it made late: the list is the old one or the new one,
// whole, and nothing but the list and its lock file lies beside it. login
// started while the server holds the list locks at once all the same, and
// admits once the server answers.
// Not the store's own fault tests (shared_over_nfs_test.cpp), which hang
// calls inside one process.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "log_socket.h"
#include "master/master.h"
#include "pty_session.h"
#include "store/config.h"
#include "store/list_names.h"
#include "store/list_read.h"
#include "store/user_table.h"
#include "test_drive.h"
#include "userlist/config.h"

#ifndef KORVANE_HOLD_FS
#define KORVANE_HOLD_FS "hold_fs"
#endif

namespace {

long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- hold_fs over a folder, for one test -------------------------------------------------

// hold_fs mounted at a fresh mount point over `backing`; at the end every
// held call is let go, the file system unmounted and its program ended,
// whatever happened in the test.
class held_mount {
public:
    std::string mount_point;
    std::string trouble;  // why it is not mounted; empty once it is

    explicit held_mount(const std::string& backing)
    {
        mount_point = backing + ".mount";
        if (::mkdir(mount_point.c_str(), 0700) != 0) {
            trouble = "cannot make " + mount_point + ": " + std::strerror(errno);
            return;
        }
        errors_ = backing + ".hold_fs-errors";
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            trouble = "no pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            int errors = ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (errors >= 0)
                ::dup2(errors, 2);
            ::execl(KORVANE_HOLD_FS, "hold_fs", backing.c_str(), mount_point.c_str(), nullptr);
            _exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        to_ = to_child[1];
        from_ = from_child[0];
        if (!wait_line("ready", 10000))
            trouble = "hold_fs did not mount: " + read_file(errors_);
    }

    ~held_mount()
    {
        if (pid_ > 0) {
            command("release");
            ::umount2(mount_point.c_str(), MNT_DETACH);
            ::close(to_);  // at the end of its input it lets go and unmounts
            if (!ended_within(2000)) {
                ::kill(pid_, SIGTERM);
                if (!ended_within(5000)) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                }
            }
            ::close(from_);
        }
        ::umount2(mount_point.c_str(), MNT_DETACH);
        ::rmdir(mount_point.c_str());
        ::unlink(errors_.c_str());
    }

    held_mount(const held_mount&) = delete;
    held_mount& operator=(const held_mount&) = delete;

    // Gives hold_fs one command and waits for its "ok".
    bool command(const std::string& line)
    {
        // A hold_fs that ended is no reason for SIGPIPE to end the test.
        sigset_t pipe_signal, before;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
        std::string text = line + "\n";
        bool written = ::write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const struct timespec no_wait {};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return written && wait_line("ok", 5000, asked_++);
    }

    // Whether hold_fs has held a call since it was mounted, waiting up to `ms` for one.
    bool held_a_call(int ms) { return wait_line("held ", ms); }

    // What hold_fs said: "held KIND NAME", "dropped KIND NAME" and "late KIND NAME" lines among others.
    const std::string& said() const { return output_; }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string errors_;
    std::string output_;
    int asked_ = 0;

    // Reads until the `skip`+1-th line starting with `start` has come.
    bool wait_line(const std::string& start, int ms, int skip = 0)
    {
        const long end = now_ms() + ms;
        for (;;) {
            int seen = 0;
            std::size_t at = 0;
            while (at < output_.size()) {
                std::size_t line_end = output_.find('\n', at);
                if (line_end == std::string::npos)
                    break;
                if (output_.compare(at, start.size(), start) == 0 && seen++ == skip)
                    return true;
                at = line_end + 1;
            }
            long left = end - now_ms();
            if (left <= 0)
                return false;
            struct pollfd ready {from_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[512];
            ssize_t n = ::read(from_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    bool ended_within(int ms)
    {
        const long end = now_ms() + ms;
        while (now_ms() < end) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return true;
            ::usleep(10000);
        }
        return false;
    }
};

// Where each thread of the process `pid` waits: its system call (number
// and arguments, /proc/PID/task/TID/syscall) and its kernel stack, for a
// program that did not end.
std::string where_it_waits(pid_t pid)
{
    std::string text;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* entries = ::opendir(tasks.c_str());
    if (entries == nullptr)
        return text;
    while (const struct dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        text += "thread " + std::string(entry->d_name) + ": system call " + read_file(task + "/syscall") +
                read_file(task + "/stack");
    }
    ::closedir(entries);
    return text;
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    DIR* entries = ::opendir("/proc");
    if (entries == nullptr)
        return found;
    while (const struct dirent* entry = ::readdir(entries)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        const std::string stat = pid > 0 ? read_file("/proc/" + std::to_string(pid) + "/stat") : "";
        std::size_t after_name = stat.rfind(") ");
        int their_parent = 0;
        char state = 0;
        if (after_name != std::string::npos &&
            std::sscanf(stat.c_str() + after_name + 2, "%c %d", &state, &their_parent) == 2 && their_parent == parent)
            found.push_back(pid);
    }
    ::closedir(entries);
    return found;
}

// The processes whose parent is this one, but `except`: the programs'
// processes left behind come here once their program has ended (this
// process is their subreaper).
std::vector<pid_t> children_but(pid_t except)
{
    std::vector<pid_t> found = children_of(::getpid());
    found.erase(std::remove(found.begin(), found.end(), except), found.end());
    return found;
}

// The controlling terminal of `pid` (tty_nr in its stat), 0 for none.
int controlling_terminal(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t after_name = stat.rfind(") ");
    char state = 0;
    int parent = 0, group = 0, session = 0, tty = 0;
    if (after_name == std::string::npos ||
        std::sscanf(stat.c_str() + after_name + 2, "%c %d %d %d %d", &state, &parent, &group, &session, &tty) != 5)
        return -1;
    return tty;
}

// Whether a descriptor of `pid` is a terminal (a pseudo-terminal or a console).
bool holds_a_terminal(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* entries = ::opendir(folder.c_str());
    if (entries == nullptr)
        return false;
    bool found = false;
    while (const struct dirent* entry = ::readdir(entries)) {
        char target[256] = {};
        const std::string link = folder + "/" + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            (std::strncmp(target, "/dev/pts/", 9) == 0 || std::strncmp(target, "/dev/tty", 8) == 0))
            found = true;
    }
    ::closedir(entries);
    return found;
}

// Whether every child but `except` has ended (and is reaped) within `ms`.
bool left_behind_ended(pid_t except, int ms)
{
    const long end = now_ms() + ms;
    for (;;) {
        std::vector<pid_t> alive = children_but(except);
        for (pid_t pid : alive)
            ::waitpid(pid, nullptr, WNOHANG);
        if (children_but(except).empty())
            return true;
        if (now_ms() >= end)
            return false;
        ::usleep(20000);
    }
}

// ---- The cases -----------------------------------------------------------------------------

// How long a program may take, from the keys that start its writing to its
// end, while its file server holds a call: a whole edit of the list (the
// lock, then the rest) is waited for LIST_EDIT_WAIT_MS at most, a reading
// or a look at the folder LIST_ANSWER_WAIT_MS; and a margin for a busy
// machine. A program that makes a call outside its bound waits for as long
// as the server is silent: here until the test lets the calls go.
constexpr int BOUND_MS = LIST_EDIT_WAIT_MS + 3000;

enum program_run { LOGIN, MASTER, USERLIST_INIT, USERLIST_INIT_NEW_FOLDER, USERLIST_PASSWD, USERLIST_CHECK };

struct held_case {
    const char* what;
    program_run run;
    const char* hold;  // the command given to hold_fs
    const char* said;  // what the program shows at the end
    int status;        // the status it ends with
    const char* logged = "";  // login: what its auth log says (its screen says nothing of the last login)
    uid_t owner = 0;   // who owns the list's folder and files (root's programs become that user)
    bool may_not_come = false;  // the program need not make such a call at all
};

void PrintTo(const held_case& c, std::ostream* out) { *out << c.what; }

const char* const SERVER_SILENT = "the list's file server is not answering";
const char* const MASTER_TIMED_OUT =
    "Password not changed: cannot write the user list (the list's file server is not answering)";
const char* const USERLIST_TIMED_OUT = ": the list's file server is not answering; nothing changed";
const char* const USERLIST_NOT_FLUSHED = "cannot flush the folder of ";
const char* const WELCOME = "Welcome to Korvane";
const char* const LOGIN_NOT_RECORDED =
    "Last login of ann not recorded: cannot write the user list (the list's file server is not answering)";
const char* const LOGIN_UNCERTAIN = "Last login of ann: cannot write the user list (the list's file server is not "
                                    "answering): the list may be the old one or the new one";
const char* const LOGIN_NOT_FLUSHED = "Last login of ann: cannot write the user list (the list's file server is not "
                                      "answering): the new list is in place but may not survive a power cut";

// The hold points are the calls the store makes after the moment the case
// starts from: the lock file's opening (it is there beforehand), its flock,
// the clean-up's reading of the folder, the list read under the lock, the
// save's new file, its flush, its rename and the folder's flush; every call
// after the rename, every call after the folder's flush (a program may make
// none), and every call from the save on. The held call's process is left
// behind, alive: once let go, its call is done, as a request the server had
// taken and answers after the program's end (a rename that lands late, a
// new file made late), and the process enters no further step. (`late`
// asks hold_fs to do a call whose caller died; here none dies.)
const held_case held_cases[] = {
    // login admits first; whatever its last login meets, it ends.
    {"login: the lock file's opening", LOGIN, "hold open user.lis.lock", WELCOME, 0, LOGIN_NOT_RECORDED},
    {"login: the lock", LOGIN, "hold flock user.lis.lock", WELCOME, 0, LOGIN_NOT_RECORDED},
    {"login: the clean-up's reading of the folder", LOGIN, "hold readdir / after flock user.lis.lock", WELCOME, 0,
     LOGIN_NOT_RECORDED},
    {"login: the list read under the lock", LOGIN, "hold read user.lis after flock user.lis.lock", WELCOME, 0,
     LOGIN_NOT_RECORDED},
    {"login: the new list's making", LOGIN, "hold create user.lis.new.*", WELCOME, 0, LOGIN_NOT_RECORDED},
    {"login: the new list's flush", LOGIN, "hold fsync user.lis.new.*", WELCOME, 0, LOGIN_NOT_RECORDED},
    {"login: the rename", LOGIN, "hold rename user.lis.new.*", WELCOME, 0, LOGIN_UNCERTAIN},
    {"login: the rename, done once the program has ended", LOGIN, "hold rename user.lis.new.* late", WELCOME, 0,
     LOGIN_UNCERTAIN},
    {"login: the folder's flush", LOGIN, "hold fsyncdir /", WELCOME, 0, LOGIN_NOT_FLUSHED},
    {"login: every call after the rename", LOGIN, "hold any * after rename user.lis.new.*", WELCOME, 0,
     LOGIN_NOT_FLUSHED},
    {"login: every call after the folder's flush, if any", LOGIN, "hold any * after fsyncdir /", WELCOME, 0, "", 0,
     true},
    {"login: every call from the save on", LOGIN, "hold any * from create user.lis.new.*", WELCOME, 0,
     LOGIN_NOT_RECORDED},

    // master after the second entry of a new password.
    {"master: the lock", MASTER, "hold flock user.lis.lock", SERVER_SILENT, MASTER_SAVE_FAILED},
    {"master: the new list's making", MASTER, "hold create user.lis.new.*", MASTER_TIMED_OUT, MASTER_SAVE_FAILED},
    {"master: the rename", MASTER, "hold rename user.lis.new.*",
     "Password change uncertain: the user list may be the old one or the new one", MASTER_SAVE_FAILED},
    {"master: the rename, done once the program has ended", MASTER, "hold rename user.lis.new.* late",
     "Password change uncertain: the user list may be the old one or the new one", MASTER_SAVE_FAILED},
    {"master: the new list's making, done once the program has ended", MASTER, "hold create user.lis.new.* late",
     MASTER_TIMED_OUT, MASTER_SAVE_FAILED},
    {"master: the folder's flush", MASTER, "hold fsyncdir /",
     "Password Updated, but the new list may not survive a power cut", MASTER_SAVE_FAILED},
    {"master: every call after the rename", MASTER, "hold any * after rename user.lis.new.*",
     "Password Updated, but the new list may not survive a power cut", MASTER_SAVE_FAILED},
    {"master: every call after the folder's flush, if any", MASTER, "hold any * after fsyncdir /",
     "\r\nPassword Updated\r\n", MASTER_DONE, "", 0, true},
    {"master: every call from the save on", MASTER, "hold any * from create user.lis.new.*", MASTER_TIMED_OUT,
     MASTER_SAVE_FAILED},

    // userlist init on a folder without a list, and on a missing folder.
    {"init: the making of a missing folder", USERLIST_INIT_NEW_FOLDER, "hold mkdir *", SERVER_SILENT, EXIT_CANNOT_USE},
    {"init: the lock", USERLIST_INIT, "hold flock user.lis.lock", SERVER_SILENT, EXIT_CANNOT_USE},
    {"init: the new list's making", USERLIST_INIT, "hold create user.lis.new.*", USERLIST_TIMED_OUT, EXIT_CANNOT_USE},
    {"init: every call after the rename", USERLIST_INIT, "hold any * after rename user.lis.new.*",
     USERLIST_NOT_FLUSHED, EXIT_CANNOT_USE},
    {"init: every call after the folder's flush, if any", USERLIST_INIT, "hold any * after fsyncdir /", "Wrote ",
     EXIT_DONE, "", 0, true},
    {"init: every call from the save on", USERLIST_INIT, "hold any * from create user.lis.new.*", USERLIST_TIMED_OUT,
     EXIT_CANNOT_USE},

    // userlist passwd, by the list's owner.
    {"passwd: the lock", USERLIST_PASSWD, "hold flock user.lis.lock", SERVER_SILENT, EXIT_CANNOT_USE},
    {"passwd: the new list's flush", USERLIST_PASSWD, "hold fsync user.lis.new.*", USERLIST_TIMED_OUT,
     EXIT_CANNOT_USE},
    {"passwd: every call after the rename", USERLIST_PASSWD, "hold any * after rename user.lis.new.*",
     USERLIST_NOT_FLUSHED, EXIT_CANNOT_USE},
    {"passwd: every call after the folder's flush, if any", USERLIST_PASSWD, "hold any * after fsyncdir /",
     "Password of \"ann\" updated.", EXIT_DONE, "", 0, true},
    {"passwd: every call from the save on", USERLIST_PASSWD, "hold any * from create user.lis.new.*",
     USERLIST_TIMED_OUT, EXIT_CANNOT_USE},

    // The same in a folder another user owns (uid 65534): the programs
    // become that user, and the file server checks that user's permissions.
    {"another owner: login, every call after the rename", LOGIN, "hold any * after rename user.lis.new.*", WELCOME, 0,
     LOGIN_NOT_FLUSHED, 65534},
    {"another owner: passwd, every call from the save on", USERLIST_PASSWD, "hold any * from create user.lis.new.*",
     USERLIST_TIMED_OUT, EXIT_CANNOT_USE, "", 65534},

    // userlist check: the folder opened, the list read, then the folder
    // looked at (which it reports as a problem).
    {"check: the reading of the folder", USERLIST_CHECK, "hold readdir /", SERVER_SILENT, EXIT_PROBLEMS},
    {"check: the folder's opening", USERLIST_CHECK, "hold opendir /", SERVER_SILENT, EXIT_CANNOT_USE},
    {"check: every call from the folder's reading on", USERLIST_CHECK, "hold any * from readdir /", SERVER_SILENT,
     EXIT_PROBLEMS},
};

const user_record ROOT = make_record("root", "rootpw", "Mon Jan 02 03:04:05 2026");
const user_record ANN = make_record("ann", "annpass", "Tue Jan 03 04:05:06 2026");

class held_file_server : public testing::TestWithParam<held_case> {
protected:
    test_drive drive{{ROOT, ANN}};

    // Whether `name` may lie beside the list afterwards: the list and its
    // lock file (never removed). A save's new file made late is removed by
    // the process that made it.
    static bool documented(const std::string& name) { return name == "user.lis" || name == "user.lis.lock"; }

    // The names in `folder` that are not documented.
    static std::vector<std::string> strangers(const std::string& folder)
    {
        std::vector<std::string> found;
        DIR* entries = ::opendir(folder.c_str());
        if (entries == nullptr)
            return found;
        while (const struct dirent* entry = ::readdir(entries)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && !documented(name))
                found.push_back(name);
        }
        ::closedir(entries);
        return found;
    }
};

// The list at `path` is `before` byte for byte, or a whole list as the
// programs write it whose records are those of `before` but for the one
// named `changed`: its last login may differ, and its password is
// `new_password` (unchanged when that is empty).
void expect_old_or_new(const std::string& path, const std::string& before, const char* changed,
                       const std::string& new_password)
{
    const std::string now = read_file(path);
    if (now == before)
        return;
    user_table table = load_user_list_from(path.c_str());
    std::vector<user_record> records(table.records, table.records + table.count);
    ASSERT_EQ(now, list_lines(records)) << "the list is not whole";
    user_table old = table_of_bytes(reinterpret_cast<const unsigned char*>(before.data()), static_cast<int>(before.size()));
    ASSERT_EQ(table.count, old.count) << now;
    for (int i = 0; i < table.count; ++i) {
        const user_record& was = old.records[i];
        const user_record& is = table.records[i];
        EXPECT_STREQ(is.name, was.name);
        if (std::strcmp(is.name, changed) != 0) {
            EXPECT_EQ(list_line(is), list_line(was)) << "a record not changed by this program changed";
        } else if (!new_password.empty()) {
            EXPECT_EQ(std::string(is.password), new_password) << now;
        } else {
            EXPECT_STREQ(is.password, was.password) << now;
        }
    }
}

TEST_P(held_file_server, each_program_ends_within_its_bound_and_leaves_a_whole_list)
{
    const held_case& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "hold_fs mounts as root only";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/fuse is missing (" << std::strerror(errno) << "): no FUSE file system can be mounted here";
    // The processes the program leaves behind come to this one.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    drive.seal_list();
    // The lock file is there beforehand, as after any first write: its
    // opening is one call, never a creation.
    write_file(drive.folder + "/user.lis.lock", "");
    ::chmod((drive.folder + "/user.lis.lock").c_str(), 0600);
    std::string backing_folder = drive.folder;
    if (c.run == USERLIST_INIT || c.run == USERLIST_INIT_NEW_FOLDER) {
        ::unlink(drive.list_path.c_str());
        ::unlink((drive.folder + "/user.lis.lock").c_str());
    }
    if (c.owner != 0) {
        for (const std::string& path : {drive.folder, drive.list_path, drive.folder + "/user.lis.lock"}) {
            ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0) << path;
        }
    }
    const std::string before = read_file(drive.list_path);

    held_mount server(drive.folder);
    ASSERT_EQ(server.trouble, "");
    // A held call is kept until the test lets it go, whatever becomes of its
    // caller, as a FUSE server keeps a request: a program with a thread in
    // such a wait could not end.
    ASSERT_TRUE(server.command("keep on"));
    std::string drive_c = server.mount_point;
    if (c.run == USERLIST_INIT_NEW_FOLDER) {
        drive_c += "/c";
        backing_folder += "/c";
    }

    // The program, up to the keys that start its writing; the hold is set
    // just before them (for userlist check and init's missing folder, before
    // the program starts).
    std::vector<std::string> arguments;
    const char* program = "userlist";
    switch (c.run) {
    case LOGIN: program = "login"; break;
    case MASTER: program = "master"; break;
    case USERLIST_INIT: case USERLIST_INIT_NEW_FOLDER: arguments = {"init"}; break;
    case USERLIST_PASSWD: arguments = {"passwd", "ann"}; break;
    case USERLIST_CHECK: arguments = {"check"}; break;
    }
    if (c.run == USERLIST_CHECK || c.run == USERLIST_INIT_NEW_FOLDER) {
        ASSERT_TRUE(server.command(c.hold));
    }
    // login's auth log goes to a socket of the test's (private_log).
    std::string log_folder = "/tmp/korvane-held-log-XXXXXX";
    ASSERT_NE(::mkdtemp(log_folder.data()), nullptr);
    ::chmod(log_folder.c_str(), 0755);  // for a login that became the list's owner
    struct log_folder_removal {
        std::string folder;
        ~log_folder_removal() { ::rmdir(folder.c_str()); }
    } removal{log_folder};
    log_socket log(log_folder);
    ::chmod(log.path.c_str(), 0666);
    long started = now_ms();
    pty_session session = c.run == LOGIN ? pty_session(private_log_path(), in_private_log(log.path, program_path("login")),
                                                       {"KORVANE_DRIVE_C=" + drive_c})
                                         : start_program(program, drive_c, arguments);
    switch (c.run) {
    case LOGIN:
        ASSERT_TRUE(session.wait_for("login: ")) << session.screen;
        ASSERT_TRUE(server.command(c.hold));
        ASSERT_TRUE(session.log_in("ann", "annpass")) << session.screen;
        break;
    case MASTER:
        ASSERT_TRUE(session.wait_for("login: ")) << session.screen;
        ASSERT_TRUE(session.log_in("root", "rootpw")) << session.screen;
        ASSERT_TRUE(session.answer("Modify: ", "ann\r")) << session.screen;
        ASSERT_TRUE(session.answer("Password: ", "newpass\r")) << session.screen;
        ASSERT_TRUE(session.wait_for_reply("Verify  : ")) << session.screen;
        ASSERT_TRUE(server.command(c.hold));
        ASSERT_TRUE(session.answer("Verify  : ", "newpass\r")) << session.screen;
        break;
    case USERLIST_INIT:
        ASSERT_TRUE(session.answer("Administrator name: ", "chief\r")) << session.screen;
        ASSERT_TRUE(session.answer("Password: ", "chiefpw\r")) << session.screen;
        ASSERT_TRUE(session.wait_for_reply("Verify  : ")) << session.screen;
        ASSERT_TRUE(server.command(c.hold));
        ASSERT_TRUE(session.answer("Verify  : ", "chiefpw\r")) << session.screen;
        break;
    case USERLIST_PASSWD:
        ASSERT_TRUE(session.answer("Password: ", "newpass\r")) << session.screen;
        ASSERT_TRUE(session.wait_for_reply("Verify  : ")) << session.screen;
        ASSERT_TRUE(server.command(c.hold));
        ASSERT_TRUE(session.answer("Verify  : ", "newpass\r")) << session.screen;
        break;
    case USERLIST_INIT_NEW_FOLDER:
    case USERLIST_CHECK:
        break;
    }
    if (c.run != USERLIST_CHECK && c.run != USERLIST_INIT_NEW_FOLDER)
        started = now_ms();

    // The server holds a call; the program ends within its bound all the same.
    if (!c.may_not_come) {
        ASSERT_TRUE(server.held_a_call(BOUND_MS)) << "the case's call never came: " << c.hold << "\n" << session.screen;
    }
    // The process making the held call is in a session of its own: no
    // controlling terminal while its program still runs. (Of login's
    // children, its dialogue alone holds the terminal.)
    if (!c.may_not_come) {
        for (pid_t pid : children_of(session.pid))
            if (!holds_a_terminal(pid)) {
                EXPECT_EQ(controlling_terminal(pid), 0) << "process " << pid << " of the held call has the terminal";
            }
    }
    bool ended = session.wait_exit(static_cast<int>(BOUND_MS - (now_ms() - started)));
    const long took = now_ms() - started;
    EXPECT_TRUE(ended) << "still waiting " << took << " ms after its file server stopped answering (" << c.hold
                       << "); the bound is " << BOUND_MS << " ms\n"
                       << session.screen << "\n"
                       << (ended ? "" : where_it_waits(session.pid));
    if (ended) {
        EXPECT_NE(session.screen.find(c.said), std::string::npos) << "not said: " << c.said << "\n" << session.screen;
        EXPECT_EQ(session.exit_code(), c.status) << session.screen;
    }

    // What it left behind in the held call holds no terminal: none of the
    // terminal's descriptors (and no controlling terminal, below).
    if (ended) {
        for (pid_t pid : children_but(server.pid()))
            EXPECT_FALSE(holds_a_terminal(pid)) << "process " << pid << " left behind holds a terminal";
    }

    // The calls let go: a program that waited outside the bound goes on,
    // perhaps to a prompt; it is ended before its list is looked at.
    ASSERT_TRUE(server.command("release"));
    if (!ended && !session.wait_exit(5000)) {
        session.send_signal(SIGKILL);
        session.wait_exit(5000);
    }

    if (c.logged[0] != '\0') {
        EXPECT_TRUE(log.wait_for(c.logged, 1000)) << "not logged: " << c.logged << "\n" << log.all();
    }
    // What the program left behind ends once its calls are answered.
    EXPECT_TRUE(left_behind_ended(server.pid(), 10000)) << "a process left behind did not end\n" << server.said();

    // The list is the old one or the new one, whole; nothing else is left.
    switch (c.run) {
    case LOGIN:
        expect_old_or_new(drive.list_path, before, "ann", "");
        break;
    case MASTER:
    case USERLIST_PASSWD:
        expect_old_or_new(drive.list_path, before, "ann", stored_form("ann", "newpass"));
        break;
    case USERLIST_CHECK:
        EXPECT_EQ(read_file(drive.list_path), before);
        break;
    case USERLIST_INIT:
    case USERLIST_INIT_NEW_FOLDER: {
        const std::string made = read_file(backing_folder + "/user.lis");
        if (made != "<missing>") {
            user_table table = load_user_list_from((backing_folder + "/user.lis").c_str());
            ASSERT_EQ(table.count, 1) << made;
            EXPECT_EQ(made, list_lines({table.records[0]})) << "not whole";
            EXPECT_EQ(std::string(table.records[0].password), stored_form("chief", "chiefpw"));
        }
        break;
    }
    }
    EXPECT_EQ(strangers(backing_folder), std::vector<std::string>{}) << server.said();
    struct stat list {};
    if (::stat((backing_folder + "/user.lis").c_str(), &list) == 0) {
        EXPECT_EQ(list.st_uid, c.owner) << "the list changed hands";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, held_file_server, testing::ValuesIn(held_cases), case_name());

// ---- A lock started while the server holds the list ----------------------------------------

// login locks first and reads the list behind the lock: started while its
// file server holds the calls a case names, it shows its prompt at once; an
// attempt then says the server is not answering and is not counted (the
// auth log numbers the next refusal 1); once the calls go, a wrong password
// is refused as the first and the right one admits.
struct held_start_case {
    const char* what;
    const char* hold;  // the command given to hold_fs before login starts
};

void PrintTo(const held_start_case& c, std::ostream* out) { *out << c.what; }

const held_start_case held_start_cases[] = {
    {"every call on the list", "hold any user.lis"},
    {"the list's reading", "hold read user.lis"},
    {"every call on the list's folder", "hold any /"},
};

class held_at_start : public testing::TestWithParam<held_start_case> {
protected:
    test_drive drive{{ROOT, ANN}};
};

TEST_P(held_at_start, login_locks_at_once_and_admits_once_the_server_answers)
{
    const held_start_case& c = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "hold_fs mounts as root only";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "/dev/fuse is missing (" << std::strerror(errno) << "): no FUSE file system can be mounted here";
    drive.seal_list();
    held_mount server(drive.folder);
    ASSERT_EQ(server.trouble, "");
    std::string log_folder = "/tmp/korvane-held-log-XXXXXX";
    ASSERT_NE(::mkdtemp(log_folder.data()), nullptr);
    struct log_folder_removal {
        std::string folder;
        ~log_folder_removal() { ::rmdir(folder.c_str()); }
    } removal{log_folder};
    log_socket log(log_folder);
    ASSERT_TRUE(server.command(c.hold));

    // The prompt long before the bound of the reading it waits for.
    const long started = now_ms();
    pty_session session(private_log_path(), in_private_log(log.path, program_path("login")),
                        {"KORVANE_DRIVE_C=" + server.mount_point});
    ASSERT_TRUE(session.wait_for("login: ", 0, LIST_ANSWER_WAIT_MS)) << session.screen;
    EXPECT_LT(now_ms() - started, LIST_ANSWER_WAIT_MS) << "the prompt waited for the file server";
    ASSERT_TRUE(server.held_a_call(BOUND_MS)) << "the case's call never came: " << c.hold << "\n" << session.screen;

    // An attempt while the server is silent: said, not counted, the lock kept.
    ASSERT_TRUE(session.log_in("ann", "annpass")) << session.screen;
    ASSERT_TRUE(session.wait_for_reply(std::string("User list unreadable (") + SERVER_SILENT + ")\r\nlogin: ", BOUND_MS))
        << session.screen;
    EXPECT_TRUE(session.running()) << session.screen;
    EXPECT_EQ(session.screen.find("Login incorrect"), std::string::npos) << session.screen;

    // The server answers: the count starts at this run's first judged attempt.
    ASSERT_TRUE(server.command("release"));
    ASSERT_TRUE(session.log_in("ann", "wrong")) << session.screen;
    ASSERT_TRUE(session.wait_for_reply("Login incorrect", BOUND_MS)) << session.screen;
    EXPECT_TRUE(log.wait_for_entries(2)) << log.all();
    EXPECT_NE(log.all().find(": FAILED LOGIN 1 ON "), std::string::npos) << log.all();
    ASSERT_TRUE(session.log_in("ann", "annpass")) << session.screen;
    ASSERT_TRUE(session.wait_for_reply(WELCOME, BOUND_MS)) << session.screen;
    ASSERT_TRUE(session.wait_exit(BOUND_MS)) << session.screen;
    EXPECT_EQ(session.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(cases, held_at_start, testing::ValuesIn(held_start_cases), case_name());

}  // namespace
