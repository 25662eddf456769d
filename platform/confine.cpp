// Confinement of the real programs: Landlock as the kernel's
// samples/landlock/sandboxer.c does it, then the seccomp allowlist of
// platform/system_calls.cpp (libseccomp, as OpenSSH's sandbox-seccomp-filter.c).
#include "platform/confine.h"

#include <errno.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/types.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/auth_log.h"
#include "platform/output.h"
#include "platform/system_calls.h"

namespace {

// ---- Landlock ------------------------------------------------------------------
//
// The system's <linux/landlock.h> may be older than the kernel: the ABI's
// numbers are written out here, as the kernel's own documentation gives them.

constexpr unsigned CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr __u64 FS_EXECUTE = 1ULL << 0, FS_WRITE_FILE = 1ULL << 1, FS_READ_FILE = 1ULL << 2,
                FS_READ_DIR = 1ULL << 3, FS_REMOVE_FILE = 1ULL << 5, FS_MAKE_REG = 1ULL << 8,
                FS_TRUNCATE = 1ULL << 14, FS_IOCTL_DEV = 1ULL << 15;
constexpr __u64 FS_ABI_1 = (1ULL << 13) - 1;        // execute to make_sym
constexpr __u64 FS_ABI_2 = FS_ABI_1 | 1ULL << 13;   // refer
constexpr __u64 FS_ABI_3 = FS_ABI_2 | FS_TRUNCATE;  // truncate
constexpr __u64 FS_ABI_5 = FS_ABI_3 | FS_IOCTL_DEV; // ioctl on devices
constexpr __u64 NET_BIND_TCP = 1ULL << 0, NET_CONNECT_TCP = 1ULL << 1;  // ABI 4
constexpr __u64 SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0, SCOPE_SIGNAL = 1ULL << 1;  // ABI 6

struct ruleset_attr {
    __u64 handled_access_fs;
    __u64 handled_access_net;
    __u64 scoped;
};

struct __attribute__((packed)) path_beneath_attr {
    __u64 allowed_access;
    __s32 parent_fd;
};

// What may be done in the list's folder: read, write, make and remove plain
// files (a save's new list, the lock file), rename one over another.
constexpr __u64 FOLDER_RIGHTS = FS_READ_FILE | FS_WRITE_FILE | FS_READ_DIR | FS_REMOVE_FILE | FS_MAKE_REG | FS_TRUNCATE;
// A terminal or a console: read, write, its ioctls.
constexpr __u64 DEVICE_RIGHTS = FS_READ_FILE | FS_WRITE_FILE | FS_TRUNCATE | FS_IOCTL_DEV;
// consolelock everywhere: read (login reads the system's files before it
// confines itself); and run only the one program it starts, with the
// program loader the kernel opens for it.
constexpr __u64 READ_ONLY = FS_READ_FILE | FS_READ_DIR;
constexpr __u64 RUN = FS_EXECUTE | FS_READ_FILE;
// The only rights a rule beneath a file that is not a folder may carry (the
// kernel refuses the rule otherwise).
constexpr __u64 FILE_RIGHTS = FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

constexpr int CONSOLES_MAX = 63;      // /dev/tty0 (the one shown) to /dev/tty63, as the kernel numbers them
constexpr int FRAMEBUFFERS_MAX = 31;  // /dev/fb0 to /dev/fb31 (the kernel's FB_MAX): login's saver draws there

__u64 fs_rights(int abi)
{
    return abi >= 5 ? FS_ABI_5 : abi >= 3 ? FS_ABI_3 : abi >= 2 ? FS_ABI_2 : FS_ABI_1;
}

struct landlock_rules {
    int ruleset = -1;
    __u64 handled = 0;
    int error = 0;  // of the first rule that could not be added
};

// Allows `rights` beneath the open `fd` (on a file: the file's own rights
// only); what the kernel does not know is dropped.
void allow_beneath(landlock_rules& rules, int fd, __u64 rights)
{
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0)
        return;
    path_beneath_attr rule{landlock_rule_rights(rights, rules.handled, S_ISDIR(info.st_mode)), fd};
    if (rule.allowed_access != 0 && syscall(SYS_landlock_add_rule, rules.ruleset, RULE_PATH_BENEATH, &rule, 0) != 0 &&
        rules.error == 0)
        rules.error = errno;
}

// The same for a path; a missing path is no rule.
void allow_path(landlock_rules& rules, const char* path, __u64 rights)
{
    int fd = ::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return;
    allow_beneath(rules, fd, rights);
    ::close(fd);
}

// The program loader (PT_INTERP) of this program, which the programs built
// beside it share: the kernel opens it to run them, and asks Landlock for
// the right to execute it. nullptr for a program linked statically.
const char* program_loader()
{
    const char* loader = nullptr;
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, std::size_t, void* found) {
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<const char**>(found) = reinterpret_cast<const char*>(info->dlpi_addr +
                                                                                      info->dlpi_phdr[i].p_vaddr);
            return 1;  // the first object is the program itself
        },
        &loader);
    return loader;
}

// The standard input's terminal, for the rule that lets it be opened again.
void allow_terminal(landlock_rules& rules)
{
    char path[128];
    if (isatty(STDIN_FILENO) && ttyname_r(STDIN_FILENO, path, sizeof path) == 0)
        allow_path(rules, path, DEVICE_RIGHTS);
}

// Puts the Landlock domain in force; 0 or errno.
int restrict_files(int abi, int folder_fd, confine_profile profile, const char* device, const char* program)
{
    landlock_ruleset wanted = landlock_ruleset_for(abi);
    // login's monitor ends its dialogue by a signal, and the first dialogue
    // starts before the monitor holds the folder to confine itself to: it
    // runs outside the monitor's domain, where a scope would stop the
    // signal. The dialogue's own scope still keeps it from signalling the
    // monitor.
    if (profile == CONFINE_MONITOR)
        wanted.scoped &= ~SCOPE_SIGNAL;
    ruleset_attr attr{wanted.handled_fs, wanted.handled_net, wanted.scoped};
    landlock_rules rules;
    rules.handled = attr.handled_access_fs;
    rules.ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (rules.ruleset < 0)
        return errno;

    // The dialogue apart opens nothing, the folder and its terminal included.
    if (profile != CONFINE_TERMINAL) {
        allow_beneath(rules, folder_fd, FOLDER_RIGHTS);
        allow_terminal(rules);
    }
    // The auth log's socket needs no rule: it is connected already, and
    // Landlock does not keep a named socket from being connected again.
    if (profile == CONFINE_CONSOLE_LOCK) {
        allow_path(rules, "/", READ_ONLY);
        if (program != nullptr) {
            allow_path(rules, program, RUN);
            if (const char* loader = program_loader(); loader != nullptr)
                allow_path(rules, loader, RUN);
        }
        allow_path(rules, "/dev/null", DEVICE_RIGHTS);
        allow_path(rules, "/dev/tty", DEVICE_RIGHTS);
        for (int n = 0; n <= CONSOLES_MAX; ++n) {
            char console[32];
            std::snprintf(console, sizeof console, "/dev/tty%d", n);
            allow_path(rules, console, DEVICE_RIGHTS);
        }
        for (int n = 0; n <= FRAMEBUFFERS_MAX; ++n) {
            char framebuffer[32];
            std::snprintf(framebuffer, sizeof framebuffer, "/dev/fb%d", n);
            allow_path(rules, framebuffer, FS_READ_FILE | FS_WRITE_FILE | FS_IOCTL_DEV);
        }
        if (device != nullptr)
            allow_path(rules, device, FS_READ_FILE | FS_WRITE_FILE | FS_TRUNCATE);
    }
    if (SANITIZED)
        allow_path(rules, "/proc", FS_READ_FILE | FS_READ_DIR);  // a /proc/PID's own rule does not outlive its lookup

    int error = rules.error;
    if (error == 0 && syscall(SYS_landlock_restrict_self, rules.ruleset, 0) != 0)
        error = errno;
    ::close(rules.ruleset);
    return error;
}

}  // namespace

landlock_ruleset landlock_ruleset_for(int abi)
{
    landlock_ruleset ruleset{fs_rights(abi), 0, 0};
    if (abi >= 4)
        ruleset.handled_net = NET_BIND_TCP | NET_CONNECT_TCP;  // no rule: no TCP at all
    if (abi >= 6)
        ruleset.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL;
    return ruleset;
}

std::uint64_t landlock_rule_rights(std::uint64_t asked, std::uint64_t handled, bool folder)
{
    return asked & handled & (folder ? ~std::uint64_t{0} : FILE_RIGHTS);
}

void read_system_settings()
{
    tzset();
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);  // loads the zone's rules; later calls take them as loaded
    (void)console_utf8();       // the locale, read once and kept
}

int landlock_abi()
{
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

confinement confine_process(int folder_fd, confine_profile profile, const char* device, const char* program)
{
    confinement done{};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return {0, false, errno, "no new privileges"};
    // No core dump, for good: once confined, limits are read and never
    // changed, and a login that consolelock starts inherits this one.
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    done.landlock_abi = landlock_abi();
    if (done.landlock_abi > 0) {
        if (int error = restrict_files(done.landlock_abi, folder_fd, profile, device, program); error != 0) {
            done.error = error;
            done.failed_step = "Landlock";
            done.landlock_abi = 0;
        }
    }
    if (int error = restrict_calls(profile); error != 0) {
        done.error = error;
        done.failed_step = "the system call allowlist";
        return done;
    }
    done.seccomp = true;
    return done;
}

void describe_confinement(char* text, std::size_t room)
{
    int abi = landlock_abi();
    if (abi == 0) {
        std::snprintf(text, room, "confinement: seccomp allowlist only (this kernel has no Landlock)");
        return;
    }
    std::snprintf(text, room, "confinement: Landlock ABI %d (files%s%s), seccomp allowlist", abi,
                  abi >= 4 ? ", TCP" : "", abi >= 6 ? ", signals, abstract sockets" : "");
}

void confine_program(int folder_fd, confine_profile profile, const char* device, const char* program)
{
    confinement done = confine_process(folder_fd, profile, device, program);
    if (done.failed_step != nullptr)
        auth_log(AUTH_ERR, "confinement incomplete: %s: %s", done.failed_step, std::strerror(done.error));
    else if (done.landlock_abi == 0)
        auth_log(AUTH_NOTICE, "running without Landlock (this kernel has none): files and TCP not confined");
}
