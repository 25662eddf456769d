// The confinement every program puts itself in (platform/confine.h), tried
// in a child process: each forbidden thing works before confinement and is
// refused after; the list's folder stays usable. Also the Landlock rules it
// builds, as values.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/abandonable.h"
#include "platform/confine.h"
#include "platform/monotonic.h"
#include "platform/system_calls.h"
#include "test_drive.h"

namespace {

// What an action left: 0 when it was done, else the errno that refused it.
using action = std::function<int()>;

int errno_or_zero(bool done) { return done ? 0 : (errno != 0 ? errno : EIO); }

// How a child is set up before it is confined.
struct child_setup {
    const char* program = nullptr;  // the one program the console lock's profile may run
    bool new_session = false;       // the child leads a session of its own
};

// Runs `act` in a child, confined first when `confined` (as `profile`),
// with the list's folder `folder`. The child's exit status: 0 done, an
// errno refused, 255 when the confinement itself failed.
int run_child(const std::string& folder, bool confined, const action& act, confine_profile profile = CONFINE_DIALOGUE,
              child_setup setup = {})
{
    pid_t child = fork();
    if (child == 0) {
        if (setup.new_session && setsid() < 0)
            _exit(255);
        if (confined) {
            const int offered = landlock_abi();
            int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            confinement done = confine_process(fd, profile, nullptr, setup.program);
            if (done.failed_step != nullptr || !done.seccomp || done.landlock_abi != offered)
                _exit(255);
        }
        int result = act();
        _exit(result > 254 ? 254 : result);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 300 + WTERMSIG(status);
}

// A folder beside the list's, which confinement keeps out of reach.
struct outside_folder {
    std::string path;
    outside_folder()
    {
        char name[] = "/tmp/korvane-outside-XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~outside_folder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

// A process of the test's to attach to: it waits until killed.
struct other_process {
    pid_t pid = fork();
    other_process()
    {
        if (pid == 0) {
            for (;;)
                pause();
        }
    }
    ~other_process()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A TCP port on the loopback that takes connections.
struct tcp_listener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    tcp_listener()
    {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            address.sin_port = 0;
    }
    ~tcp_listener() { close(fd); }
};

// A listening socket in the abstract namespace, of the test's.
struct abstract_listener {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    socklen_t length = 0;
    abstract_listener()
    {
        address.sun_family = AF_UNIX;
        const std::string name = "korvane-confine-test-" + std::to_string(getpid());
        std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] '\0': abstract
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0)
            length = 0;
    }
    ~abstract_listener() { close(fd); }
};

struct refusal_case {
    const char* name;
    int refused_with;  // the errno: EPERM and EAFNOSUPPORT from the allowlist, EACCES from Landlock
    action act;
};

class confinement_test : public testing::Test {
protected:
    test_drive drive;
    outside_folder outside;
    other_process other;
    tcp_listener listener;

    // Each action works unconfined and is refused confined (as `profile`).
    template <std::size_t N>
    void expect_refused_once_confined(const refusal_case (&cases)[N], confine_profile profile = CONFINE_DIALOGUE)
    {
        for (const refusal_case& c : cases) {
            EXPECT_EQ(run_child(drive.folder, false, c.act), 0) << c.name << ": cannot be done even unconfined";
            int refused = run_child(drive.folder, true, c.act, profile);
            EXPECT_NE(refused, 0) << c.name << ": done once confined";
            EXPECT_NE(refused, 255) << c.name << ": the confinement failed";
            EXPECT_LT(refused, 300) << c.name << ": killed by signal " << refused - 300 << " instead of refused";
            EXPECT_EQ(refused, c.refused_with) << c.name << ": " << std::strerror(refused < 255 ? refused : 0);
        }
    }
};

TEST_F(confinement_test, programs_network_and_other_processes_are_refused)
{
    ASSERT_FALSE(outside.path.empty());
    ASSERT_NE(listener.address.sin_port, 0);
    const sockaddr_in address = listener.address;
    const pid_t target = other.pid;
    const refusal_case cases[] = {
        {"run /bin/sh", EPERM,
         [] {
             execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
             return errno_or_zero(false);
         }},
        {"open a TCP connection", EAFNOSUPPORT,
         [address] {
             int fd = socket(AF_INET, SOCK_STREAM, 0);
             return errno_or_zero(fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
         }},
        {"attach to another process", EPERM,
         [target] {
             bool attached = ptrace(PTRACE_ATTACH, target, nullptr, nullptr) == 0;
             int error = errno;
             if (attached) {
                 waitpid(target, nullptr, 0);
                 ptrace(PTRACE_DETACH, target, nullptr, nullptr);
             }
             errno = error;
             return errno_or_zero(attached);
         }},
    };
    expect_refused_once_confined(cases);
    // A process of its own may be started (each call into the list's file
    // server is made in one), but it runs no program either.
    const action exec_in_a_new_process = [] {
        pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
            _exit(errno_or_zero(false));
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
            return errno_or_zero(false);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
    };
    EXPECT_EQ(run_child(drive.folder, false, exec_in_a_new_process), 0) << "cannot be done even unconfined";
    EXPECT_EQ(run_child(drive.folder, true, exec_in_a_new_process), EPERM) << "a program run from a new process";
}

// login's dialogue apart from its monitor (CONFINE_TERMINAL) opens no file
// at all, the list's included, even when given its folder; it starts no
// process, no thread, no program. Its open descriptors stay usable.
TEST_F(confinement_test, the_dialogue_apart_opens_nothing_and_starts_nothing)
{
    drive.write_list("list");
    const std::string list = drive.list_path;
    const std::string other_file = outside.path + "/note";
    const refusal_case cases[] = {
        {"open the user list", EPERM, [list] { return errno_or_zero(::open(list.c_str(), O_RDONLY | O_CLOEXEC) >= 0); }},
        {"make a file beside it", EPERM,
         [other_file] { return errno_or_zero(::open(other_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) >= 0); }},
        {"open /dev/null", EPERM, [] { return errno_or_zero(::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0); }},
        {"start a process", EPERM,
         [] {
             pid_t pid = fork();
             if (pid == 0)
                 _exit(0);
             if (pid > 0)
                 waitpid(pid, nullptr, 0);
             return errno_or_zero(pid > 0);
         }},
        {"start a thread", EPERM,
         [] {
             pthread_t thread;
             int error = pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
             if (error == 0)
                 pthread_join(thread, nullptr);
             errno = error;
             return errno_or_zero(error == 0);
         }},
        {"run /bin/sh", EPERM,
         [] {
             execl("/bin/sh", "sh", "-c", "exit 0", static_cast<char*>(nullptr));
             return errno_or_zero(false);
         }},
    };
    for (const refusal_case& c : cases) {
        // The sanitizers' runtime starts a traced helper at the end (leak
        // checking): their builds let the dialogue clone.
        if (SANITIZED && std::strncmp(c.name, "start a ", 8) == 0)
            continue;
        EXPECT_EQ(run_child(drive.folder, false, c.act), 0) << c.name << ": cannot be done even unconfined";
        const int refused = run_child(drive.folder, true, c.act, CONFINE_TERMINAL);
        EXPECT_NE(refused, 255) << c.name << ": the confinement failed";
        EXPECT_LT(refused, 300) << c.name << ": killed by signal " << refused - 300 << " instead of refused";
        EXPECT_TRUE(refused == c.refused_with || (refused == EACCES && landlock_abi() > 0))
            << c.name << ": " << (refused == 0 ? "done once confined" : std::strerror(refused < 255 ? refused : 0));
    }
    // What it was given open stays usable: a pipe it writes and reads.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const action use_what_is_open = [pipe_fds] {
        char byte = 'k';
        return errno_or_zero(write(pipe_fds[1], &byte, 1) == 1 && read(pipe_fds[0], &byte, 1) == 1);
    };
    EXPECT_EQ(run_child(drive.folder, true, use_what_is_open, CONFINE_TERMINAL), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// Resource limits are read, never changed: a core limit raised would let a
// crash write the memory that held a password to disk. Either profile
// (consolelock lowers its own before it confines itself). The sanitizers'
// runtime sets limits as each program starts, so their builds allow it.
TEST_F(confinement_test, a_raised_core_limit_is_refused)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers' builds let limits be set";
    const action raise_core = [] {
        const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        return errno_or_zero(setrlimit(RLIMIT_CORE, &unlimited) == 0);
    };
    const action read_core = [] {
        struct rlimit now {};
        return errno_or_zero(getrlimit(RLIMIT_CORE, &now) == 0);
    };
    EXPECT_EQ(run_child(drive.folder, false, raise_core), 0) << "cannot be done even unconfined";
    for (confine_profile profile : {CONFINE_DIALOGUE, CONFINE_CONSOLE_LOCK}) {
        EXPECT_EQ(run_child(drive.folder, true, raise_core, profile), ENOSYS) << "profile " << profile;
        EXPECT_EQ(run_child(drive.folder, true, read_core, profile), 0) << "profile " << profile;
    }
}

TEST_F(confinement_test, files_outside_the_lists_folder_are_refused)
{
    if (landlock_abi() == 0)
        GTEST_SKIP() << "Landlock is not enabled on this kernel: files stay unconfined (the system calls are tested)";
    ASSERT_FALSE(outside.path.empty());
    const std::string outside_file = outside.path + "/made";
    const refusal_case cases[] = {
        {"write /etc/passwd", EACCES,  // opened for appending, nothing written
         [] {
             int fd = ::open("/etc/passwd", O_WRONLY | O_APPEND | O_CLOEXEC);
             return errno_or_zero(fd >= 0);
         }},
        {"make a file outside the folder", EACCES,
         [outside_file] {
             int fd = ::open(outside_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             bool made = fd >= 0;
             if (made)
                 unlink(outside_file.c_str());  // for the next run
             return errno_or_zero(made);
         }},
    };
    expect_refused_once_confined(cases);
    // /proc shows other processes' command lines and environments; the
    // programs read nothing there once confined (ttyname's readlink of
    // /proc/self/fd is no reading of a file, and stays). The sanitizers'
    // builds read /proc/self/maps at their end.
    if (SANITIZED)
        return;
    const refusal_case proc[] = {
        {"read /proc/1/cmdline", EACCES,
         [] {
             int fd = ::open("/proc/1/cmdline", O_RDONLY | O_CLOEXEC);
             return errno_or_zero(fd >= 0);
         }},
    };
    expect_refused_once_confined(proc);
    const action own_terminal_name = [] {
        char path[256];
        return errno_or_zero(::readlink("/proc/self/fd/1", path, sizeof path) > 0);
    };
    EXPECT_EQ(run_child(drive.folder, true, own_terminal_name), 0) << "readlink of /proc/self/fd/1";
}

// The console lock reads everywhere, but writes only the consoles (never
// another device, nor a file outside the list's folder) and runs only
// login: a rule that gave `/` the right to write, or all of /dev the
// consoles' rights, or `/` the right to run, would let these through.
TEST_F(confinement_test, the_console_lock_writes_only_consoles_and_runs_only_its_program)
{
    if (landlock_abi() == 0)
        GTEST_SKIP() << "Landlock is not enabled on this kernel: files stay unconfined (the system calls are tested)";
    ASSERT_FALSE(outside.path.empty());
    const std::string outside_file = outside.path + "/made";
    const refusal_case cases[] = {
        {"write /etc/passwd", EACCES,
         [] { return errno_or_zero(::open("/etc/passwd", O_WRONLY | O_APPEND | O_CLOEXEC) >= 0); }},
        {"make a file outside the folder", EACCES,
         [outside_file] {
             int fd = ::open(outside_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             bool made = fd >= 0;
             if (made)
                 unlink(outside_file.c_str());
             return errno_or_zero(made);
         }},
        {"write a device that is no console (/dev/full)", EACCES,
         [] { return errno_or_zero(::open("/dev/full", O_WRONLY | O_CLOEXEC) >= 0); }},
        {"run /bin/true", EACCES,
         [] {
             execl("/bin/true", "true", static_cast<char*>(nullptr));
             return errno_or_zero(false);
         }},
    };
    expect_refused_once_confined(cases, CONFINE_CONSOLE_LOCK);
    // Its one program runs, dynamically linked as it is.
    char program[PATH_MAX];
    ASSERT_NE(realpath("/bin/true", program), nullptr);
    const std::string path = program;
    const action run_it = [path] {
        execl(path.c_str(), "true", static_cast<char*>(nullptr));
        return errno_or_zero(false);
    };
    EXPECT_EQ(run_child(drive.folder, true, run_it, CONFINE_CONSOLE_LOCK, {program, false}), 0)
        << "the console lock's one program cannot be run";
    const action write_console = [] { return errno_or_zero(::open("/dev/tty0", O_WRONLY | O_NOCTTY | O_CLOEXEC) >= 0); };
    if (run_child(drive.folder, false, write_console) == 0) {
        EXPECT_EQ(run_child(drive.folder, true, write_console, CONFINE_CONSOLE_LOCK), 0)
            << "the console lock cannot write the consoles";
    }
}

// Landlock's scopes (ABI 6): another process cannot be signalled, nor
// another's abstract socket connected to. Root needs no privilege for
// either, so only the scope refuses them.
TEST_F(confinement_test, signals_and_abstract_sockets_stay_within_the_program)
{
    if (landlock_abi() < 6)
        GTEST_SKIP() << "this kernel's Landlock (ABI " << landlock_abi() << ") has no scopes (the rules are tested)";
    abstract_listener socket_of_another;
    ASSERT_NE(socket_of_another.length, 0u);
    const pid_t target = other.pid;
    const sockaddr_un address = socket_of_another.address;
    const socklen_t length = socket_of_another.length;
    const refusal_case cases[] = {
        {"signal another process", EPERM, [target] { return errno_or_zero(kill(target, 0) == 0); }},
        {"connect to another's abstract socket", EPERM,
         [address, length] {
             int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             return errno_or_zero(fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0);
         }},
    };
    expect_refused_once_confined(cases);
}

// The fields of /proc/PID/status that show a process confined as `profile`,
// read from outside while it runs confined.
std::string confined_status(const std::string& folder, confine_profile profile)
{
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
        return "<no pipe>";
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(go[1]);  // its end of the pipe closed by the test alone
        int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        confinement done = confine_process(fd, profile);
        const char confined = done.failed_step == nullptr && done.seccomp ? 'y' : 'n';
        char ignored;
        _exit(write(ready[1], &confined, 1) == 1 && read(go[0], &ignored, 1) >= 0 ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    char confined = 'n';
    std::string fields;
    if (child > 0 && read(ready[0], &confined, 1) == 1 && confined == 'y') {
        std::FILE* status = std::fopen(("/proc/" + std::to_string(child) + "/status").c_str(), "r");
        char line[256];
        while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
            if (std::strncmp(line, "NoNewPrivs:", 11) == 0 || std::strncmp(line, "Seccomp:", 8) == 0)
                fields += line;
        if (status != nullptr)
            std::fclose(status);
    } else {
        fields = "<not confined>";
    }
    close(go[1]);
    close(ready[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    return fields;
}

// No new privileges, whatever the profile: root could load the filter
// without it, so the process itself is looked at.
TEST_F(confinement_test, no_new_privileges_is_set)
{
    for (confine_profile profile : {CONFINE_DIALOGUE, CONFINE_CONSOLE_LOCK})
        EXPECT_EQ(confined_status(drive.folder, profile), "NoNewPrivs:\t1\nSeccomp:\t2\n") << "profile " << profile;
}

// The requests that type into a terminal or rewrite the keyboard. Each with
// an argument the kernel would refuse (no memory at address 0, a value out
// of range) should the filter ever let it through, but for KDSETLED, whose
// 0xff gives the LEDs back to the keyboard's flags, as they normally are.
// The console lock alone may rewrite a key's meaning: it takes the console
// switches off the keymap while it holds (its own requests, below).
struct request_case {
    const char* name;
    unsigned long request;
    unsigned long argument;
    bool console_locks_own = false;
};

const request_case REFUSED_REQUESTS[] = {
    {"TIOCSTI", TIOCSTI, 0},  // types a byte
    {"TIOCLINUX", TIOCLINUX, 0},  // its paste types the selection
    {"KDSKBSENT", KDSKBSENT, 0},  // a function key's string
    {"KDSKBENT", KDSKBENT, 0, true},  // a key's meaning
    {"KDSETKEYCODE", KDSETKEYCODE, 0},
    {"KDSKBMODE", KDSKBMODE, 0xff},
    {"KDSIGACCEPT", KDSIGACCEPT, 0},
    {"KDSETLED", KDSETLED, 0xff},
    {"KDSKBLED", KDSKBLED, 0xff},
};

class refused_requests : public confinement_test {
protected:
    // On the terminal `fd`: each request gets past the kernel's own checks
    // unconfined (any answer but EPERM), and is refused with EPERM once
    // confined as either profile, while the terminal's attributes can still
    // be read.
    void expect_refused_on(int fd)
    {
        const action attributes = [fd] {
            struct termios modes {};
            return errno_or_zero(tcgetattr(fd, &modes) == 0);
        };
        for (const request_case& c : REFUSED_REQUESTS) {
            const action ask = [fd, c] { return errno_or_zero(ioctl(fd, c.request, c.argument) == 0); };
            EXPECT_NE(run_child(drive.folder, false, ask), EPERM) << c.name << ": refused even unconfined";
            for (confine_profile profile : {CONFINE_DIALOGUE, CONFINE_CONSOLE_LOCK}) {
                if (profile == CONFINE_DIALOGUE || !c.console_locks_own) {
                    EXPECT_EQ(run_child(drive.folder, true, ask, profile), EPERM) << c.name << ", profile " << profile;
                }
            }
        }
        for (confine_profile profile : {CONFINE_DIALOGUE, CONFINE_CONSOLE_LOCK})
            EXPECT_EQ(run_child(drive.folder, true, attributes, profile), 0) << "tcgetattr, profile " << profile;
    }
};

TEST_F(refused_requests, on_a_pseudo_terminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_TRUE(grantpt(master) == 0 && unlockpt(master) == 0 && ptsname(master) != nullptr);
    int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << std::strerror(errno);
    expect_refused_on(terminal);
    close(terminal);
    close(master);
}

TEST_F(refused_requests, on_a_console)
{
    int console = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console < 0)
        GTEST_SKIP() << "/dev/tty0 cannot be opened (" << std::strerror(errno) << "): no console to try";
    expect_refused_on(console);
    close(console);
}

// The console lock's own requests (a console taken, shown, given back,
// switching locked, a console made a login's terminal): allowed in its
// profile, refused with EPERM in the dialogues'. Each with an argument the
// kernel refuses or that changes nothing, but the switching lock, which
// the dialogue never gets to take (it is given back at once should it).
struct own_request_case {
    const char* name;
    unsigned long request;
    unsigned long argument;
    bool harmless;  // may be done unconfined and by the console lock
};

const own_request_case CONSOLE_LOCK_REQUESTS[] = {
    {"VT_OPENQRY", VT_OPENQRY, 0, true},  // answered at an address the child owns, below
    {"VT_ACTIVATE", VT_ACTIVATE, 0, true},     // console 0: none
    {"VT_DISALLOCATE", VT_DISALLOCATE, 64, true},  // beyond the last console
    {"VT_LOCKSWITCH", VT_LOCKSWITCH, 0, false},
    {"VT_UNLOCKSWITCH", VT_UNLOCKSWITCH, 0, false},
    {"KDGKBENT", KDGKBENT, 0, true},  // no memory at address 0
    {"KDSKBENT", KDSKBENT, 0, true},
};

TEST_F(confinement_test, the_console_locks_requests_are_refused_to_the_dialogues)
{
    int console = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console < 0)
        GTEST_SKIP() << "/dev/tty0 cannot be opened (" << std::strerror(errno) << "): no console to try";
    for (const own_request_case& c : CONSOLE_LOCK_REQUESTS) {
        const action ask = [console, c] {
            int free_one = 0;
            unsigned long argument = c.request == VT_OPENQRY ? reinterpret_cast<unsigned long>(&free_one) : c.argument;
            bool done = ioctl(console, c.request, argument) == 0;
            int error = errno;
            if (done && c.request == VT_LOCKSWITCH)
                ioctl(console, VT_UNLOCKSWITCH, 0);
            errno = error;
            return errno_or_zero(done);
        };
        if (c.harmless) {
            const int unconfined = run_child(drive.folder, false, ask);
            EXPECT_NE(unconfined, EPERM) << c.name << ": refused even unconfined";
            EXPECT_EQ(run_child(drive.folder, true, ask, CONFINE_CONSOLE_LOCK), unconfined) << c.name;
        }
        EXPECT_EQ(run_child(drive.folder, true, ask, CONFINE_DIALOGUE), EPERM) << c.name << " allowed to a dialogue";
    }
    close(console);

    // A terminal made the controlling one, by a child leading a session of
    // its own (else the kernel itself refuses with EPERM).
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0) << std::strerror(errno);
    ASSERT_TRUE(grantpt(master) == 0 && unlockpt(master) == 0 && ptsname(master) != nullptr);
    int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << std::strerror(errno);
    const action take = [terminal] { return errno_or_zero(ioctl(terminal, TIOCSCTTY, 0) == 0); };
    const child_setup leader{nullptr, true};
    EXPECT_EQ(run_child(drive.folder, false, take, CONFINE_DIALOGUE, leader), 0) << "TIOCSCTTY refused unconfined";
    EXPECT_EQ(run_child(drive.folder, true, take, CONFINE_CONSOLE_LOCK, leader), 0) << "TIOCSCTTY";
    EXPECT_EQ(run_child(drive.folder, true, take, CONFINE_DIALOGUE, leader), EPERM) << "TIOCSCTTY allowed to a dialogue";
    close(terminal);
    close(master);
}

// What a save does, in the folder: make, write, flush, rename over, lock,
// read, remove.
TEST_F(confinement_test, the_lists_folder_stays_usable)
{
    const std::string folder = drive.folder;
    int status = run_child(folder, true, [folder] {
        const std::string made = folder + "/new", kept = folder + "/kept";
        int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool done = fd >= 0 && write(fd, "x\n", 2) == 2 && fsync(fd) == 0 && fchmod(fd, 0400) == 0 && close(fd) == 0 &&
                    rename(made.c_str(), kept.c_str()) == 0;
        // Read in a process of its own, as a call into a file server is
        // made, through a descriptor it hands back.
        struct reading : abandonable_work {
            std::string path;
            char byte = 0;
            bool read_it = false;
            pid_t process = 0;
            int fd = -1;
            void run() override
            {
                process = getpid();
                fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                read_it = fd >= 0 && read(fd, &byte, 1) == 1;
            }
            void send_answer(work_answer& answer) override
            {
                answer.put_value(byte);
                answer.put_value(read_it);
                answer.put_value(process);
                answer.put_descriptor(fd);
            }
            void take_answer(work_answer& answer) override
            {
                fd = answer.take_descriptor();
                read_it = answer.get_value(byte) && answer.get_value(read_it) && answer.get_value(process) && read_it;
            }
        };
        auto work = std::make_shared<reading>();
        work->path = kept;
        char second = 0;
        done = done && run_until(now_us() + 5000000, work) && work->read_it && work->byte == 'x' &&
               work->process != getpid() && work->fd >= 0 && pread(work->fd, &second, 1, 1) == 1 && second == '\n' &&
               close(work->fd) == 0 && unlink(kept.c_str()) == 0;
        return errno_or_zero(done);
    });
    EXPECT_EQ(status, 0) << std::strerror(status < 255 ? status : 0);
}

// ---- The Landlock rules, as values ---------------------------------------------
//
// The kernel's numbers, as its documentation gives them: the rights a rule
// beneath a file that is not a folder may carry (execute, write, read,
// truncate, ioctl on a device; the kernel refuses any other), the scopes.
constexpr std::uint64_t KERNEL_FILE_RIGHTS = 1ULL << 0 | 1ULL << 1 | 1ULL << 2 | 1ULL << 14 | 1ULL << 15;
constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0, SCOPE_SIGNAL = 1ULL << 1;

// A file gets the rights it asked for that a file can have, a folder every
// one handled, on each ABI (today every rule beneath a file asks only for
// file rights, so only the values show a builder that would pass on more).
TEST(landlock_rules, a_file_that_is_not_a_folder_gets_no_folder_rights)
{
    for (int abi = 1; abi <= 8; ++abi) {
        const std::uint64_t handled = landlock_ruleset_for(abi).handled_fs;
        EXPECT_EQ(landlock_rule_rights(~0ULL, handled, false), handled & KERNEL_FILE_RIGHTS) << "ABI " << abi;
        EXPECT_EQ(landlock_rule_rights(~0ULL, handled, true), handled) << "ABI " << abi;
    }
}

// Signals and abstract sockets kept within the program wherever the kernel
// can (ABI 6 on); a kernel without scopes is asked for none.
TEST(landlock_rules, signals_and_abstract_sockets_are_scoped_from_abi_6)
{
    for (int abi = 1; abi <= 8; ++abi)
        EXPECT_EQ(landlock_ruleset_for(abi).scoped, abi >= 6 ? SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL : 0)
            << "ABI " << abi;
}

// --version says what this kernel gives.
TEST(confinement_description, names_the_landlock_abi_the_kernel_offers)
{
    char text[128];
    describe_confinement(text, sizeof text);
    const int abi = landlock_abi();
    const std::string expected = abi > 0 ? "confinement: Landlock ABI " + std::to_string(abi) + " (files"
                                         : "confinement: seccomp allowlist only";
    EXPECT_EQ(std::string(text).rfind(expected, 0), 0u) << text;
}

}  // namespace
