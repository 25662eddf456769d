// The confinement every program puts itself in (platform/confine.h), tried
// in a child process: each forbidden thing works before confinement and is
// refused after; the list's folder stays usable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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

// Runs `act` in a child, confined first when `confined`, with the list's
// folder `folder`. The child's exit status: 0 done, an errno refused, 255
// when the confinement itself failed.
int run_child(const std::string& folder, bool confined, const action& act)
{
    pid_t child = fork();
    if (child == 0) {
        if (confined) {
            const int offered = landlock_abi();
            int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            confinement done = confine_process(fd, CONFINE_DIALOGUE);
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

    // Each action works unconfined and is refused confined.
    template <std::size_t N>
    void expect_refused_once_confined(const refusal_case (&cases)[N])
    {
        for (const refusal_case& c : cases) {
            EXPECT_EQ(run_child(drive.folder, false, c.act), 0) << c.name << ": cannot be done even unconfined";
            int refused = run_child(drive.folder, true, c.act);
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
    // Threads are allowed, a new process is not; the sanitizers' leak check
    // starts one at the end, so their builds allow it.
    if (SANITIZED)
        return;
    const refusal_case new_process[] = {
        {"start a process", EPERM,
         [] {
             pid_t pid = fork();
             if (pid == 0)
                 _exit(0);
             int error = errno;
             if (pid > 0)
                 waitpid(pid, nullptr, 0);
             errno = error;
             return errno_or_zero(pid > 0);
         }},
    };
    expect_refused_once_confined(new_process);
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
        // Read on a thread of its own, as a call into a file server is made.
        struct reading : abandonable_work {
            std::string path;
            char byte = 0;
            bool read_it = false;
            pid_t thread = 0;
            void run() override
            {
                thread = gettid();
                int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                read_it = fd >= 0 && read(fd, &byte, 1) == 1 && close(fd) == 0;
            }
        };
        auto work = std::make_shared<reading>();
        work->path = kept;
        done = done && run_until(now_us() + 5000000, work) && work->read_it && work->byte == 'x' &&
               work->thread != gettid() && unlink(kept.c_str()) == 0;
        return errno_or_zero(done);
    });
    EXPECT_EQ(status, 0) << std::strerror(status < 255 ? status : 0);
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
