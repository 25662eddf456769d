// The seccomp allowlist of each confinement profile (platform/system_calls.h),
// one call a line, put in force through libseccomp. Not Landlock: files and
// sockets by path are confine.cpp's.
#include "platform/system_calls.h"

#include <errno.h>
#include <sched.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// ---- seccomp -------------------------------------------------------------------
//
// Any call not named here fails with ENOSYS, as on a kernel without it: the
// C library then takes its older way where it has one, and the program gets
// an error it already handles. A lock that something unforeseen killed would
// leave its terminal unlocked (tmux unlocks when its lock command ends), so
// nothing is killed. The calls the confinement is about fail with EPERM.

// Every profile: a dialogue on its terminal, files in its folder, the auth
// log, the clock, signals to itself.
const char* const DIALOGUE_CALLS[] = {
    // The terminal, the files and the auth log's socket.
    "read",
    "readv",
    "pread64",
    "write",
    "writev",
    "pwrite64",
    "lseek",
    "close",
    "dup",
    "fcntl",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "open",
    "openat",
    "fstat",
    "stat",
    "lstat",
    "newfstatat",
    "statx",
    "access",
    "faccessat",
    "faccessat2",
    "readlink",  // ttyname, and the sanitizers
    "readlinkat",
    "getdents64",
    "rename",
    "renameat",
    "renameat2",
    "unlink",
    "unlinkat",
    "fsync",
    "fdatasync",
    "ftruncate",
    "fchmod",
    "fchown",
    "fgetxattr",
    "fsetxattr",
    "flock",
    "connect",  // the auth log's socket again, when syslog was restarted
    "sendto",
    "sendmsg",
    "recvfrom",
    "getsockopt",
    "shutdown",
    // Memory.
    "brk",
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "madvise",
    // Signals to itself, and the handlers' own stack.
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "rt_sigtimedwait",
    "rt_sigpending",
    "sigaltstack",
    "kill",  // Landlock (ABI 6) scopes whom
    "tgkill",
    "tkill",
    "restart_syscall",
    // The clock.
    "clock_gettime",
    "clock_getres",
    "clock_nanosleep",
    "nanosleep",
    "gettimeofday",
    "time",
    // Who it is.
    "getpid",
    "gettid",
    "getppid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getresuid",
    "getresgid",
    "getgroups",
    "getrandom",
    "uname",
    "getrlimit",  // and prlimit64 without a new limit, below
    "futex",
    "sched_yield",
    // Threads of its own (clone, below): the C library registers each.
    "set_robust_list",
    "rseq",
    "exit",
    "exit_group",
    // A process of its own for each call into the list's file server
    // (platform/abandonable.h): started (clone, below), its descriptors but
    // two closed, in a session of its own (no terminal), its steps and
    // answer over a socket pair (a descriptor among it), reaped. It starts
    // no program.
    "setsid",
    "socketpair",
    "sendmsg",
    "recvmsg",
    "close_range",
    "wait4",
};

// consolelock besides: starts login on a console and waits for it, sd-bus.
const char* const CONSOLE_LOCK_CALLS[] = {
    "fork",
    "vfork",
    "clone",
    "wait4",
    "waitid",
    "execve",  // Landlock lets it run files, write none
    "syslog",  // klogctl: the kernel's messages off the consoles while locked
    "setsid",
    "setpgid",
    "getpgid",
    "getsid",
    "dup2",
    "dup3",
    "pipe",
    "pipe2",
    "signalfd4",
    "recvmsg",
    "setsockopt",
    "getsockname",
    "getpeername",
    "socketpair",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "eventfd2",
    "timerfd_create",
    "timerfd_settime",
    "setgroups",  // login's user, when the list's folder is another user's
    "setgid",
    "setuid",
    "setresuid",
    "setresgid",
    "prctl",
    "getcwd",
    "chdir",
    "sysinfo",
    // What login does before it confines itself, in its own way.
    "arch_prctl",
    "set_tid_address",
    "umask",
    "landlock_create_ruleset",
    "landlock_add_rule",
    "landlock_restrict_self",
    "seccomp",
};

// The sanitizers' runtime besides (leak checking stops the program with a
// traced helper at its end).
const char* const SANITIZER_CALLS[] = {
    "clone",
    "wait4",
    "ptrace",
    "prctl",
    "sched_getaffinity",
    "getdents",  // the old call, which their runtime makes on x86-64
    "getpgid",
    "pipe",
    "pipe2",
    "setrlimit",  // each program's runtime sets its limits as it starts
    "prlimit64",
};

// login's and master's monitors besides: the dialogue confined in a process of its own
// (prctl by option, below).
const char* const MONITOR_CALLS[] = {
    "landlock_create_ruleset",
    "landlock_add_rule",
    "landlock_restrict_self",
    "seccomp",
};

// The options of prctl the monitor's dialogue is set up with: no new
// privileges, its death with the monitor, its allowlist.
const int MONITOR_PRCTL_OPTIONS[] = {
    PR_SET_NO_NEW_PRIVS, PR_GET_NO_NEW_PRIVS, PR_SET_PDEATHSIG, PR_SET_SECCOMP, PR_GET_SECCOMP,
};

// Taken from the dialogue apart (CONFINE_TERMINAL), and refused with EPERM:
// its files are open (the saver's debug files rewritten through theirs),
// it starts no process or thread and renames or removes no file.
const char* const TERMINAL_REFUSED_CALLS[] = {
    "open",
    "openat",
    "rename",
    "renameat",
    "renameat2",
    "unlink",
    "unlinkat",
    "fchmod",
    "fchown",
    "fsetxattr",
    "flock",
    "socketpair",
    "clone",
    "clone3",
};

// Refused with EPERM: starting programs, looking into other processes.
const char* const REFUSED_CALLS[] = {
    "execve",
    "execveat",
    "ptrace",
    "process_vm_readv",
    "process_vm_writev",
    "fork",
    "vfork",
};

// ---- ioctl, by request -----------------------------------------------------------
//
// One request a line, as the calls above; any other request fails with
// EPERM. Typing into a terminal (TIOCSTI, the console's paste through
// TIOCLINUX) and rewriting the keyboard (its strings, keys, key codes,
// mode, LEDs, the signal it sends) are among those refused.

// Every profile: the terminal, and the saver on a console.
const std::uint32_t DIALOGUE_REQUESTS[] = {
    // The terminal: its attributes, its size, bytes waiting, output queued.
    TCGETS,   // tcgetattr, isatty
    TCSETS,   // tcsetattr, TCSANOW
    TCSETSW,  // TCSADRAIN
    TCSETSF,  // TCSAFLUSH
    TCFLSH,   // tcflush
    TIOCGWINSZ,
    FIONREAD,
    TIOCOUTQ,
    // The saver on a console: the console's mode, the framebuffer's format
    // and its power, and the switches away from the console it answers.
    KDSETMODE,
    FBIOGET_CON2FBMAP,
    FBIOGET_VSCREENINFO,
    FBIOGET_FSCREENINFO,
    FBIOBLANK,
    VT_GETMODE,
    VT_SETMODE,
    VT_RELDISP,
    VT_GETSTATE,
};

// consolelock besides: a console of its own taken, shown and given back,
// switching locked, the keymap's entries read and those that would leave
// the console replaced (and put back), and each login's console made its
// controlling terminal.
const std::uint32_t CONSOLE_LOCK_REQUESTS[] = {
    KDGKBENT,
    KDSKBENT,
    VT_OPENQRY,
    VT_ACTIVATE,
    VT_DISALLOCATE,
    VT_LOCKSWITCH,
    VT_UNLOCKSWITCH,
    TIOCSCTTY,
};

// Allows ioctl for each of `requests`: the kernel reads a request as an
// unsigned int, compared here as the whole argument.
template <std::size_t N>
int add_requests(scmp_filter_ctx filter, const std::uint32_t (&requests)[N])
{
    for (std::uint32_t request : requests) {
        const scmp_arg_cmp same_request{1, SCMP_CMP_EQ, request, 0};
        if (int r = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, same_request); r < 0 && r != -EEXIST)
            return -r;
    }
    return 0;
}

template <std::size_t N>
bool named(const char* name, const char* const (&names)[N])
{
    for (const char* n : names)
        if (std::strcmp(n, name) == 0)
            return true;
    return false;
}

// Whether `profile` allows the call `name`.
bool allowed(const char* name, confine_profile profile)
{
    if (SANITIZED && named(name, SANITIZER_CALLS))
        return true;
    if (profile == CONFINE_TERMINAL && named(name, TERMINAL_REFUSED_CALLS))
        return SANITIZED && (std::strcmp(name, "open") == 0 || std::strcmp(name, "openat") == 0);  // their reports
    return named(name, DIALOGUE_CALLS) || (profile == CONFINE_CONSOLE_LOCK && named(name, CONSOLE_LOCK_CALLS)) ||
           (profile == CONFINE_MONITOR && named(name, MONITOR_CALLS));
}

// Adds `action` for each call of `names` that the kernel's architecture
// knows and `profile` does not allow: a refusal never takes an allowed
// call's place.
template <std::size_t N>
int add_calls(scmp_filter_ctx filter, std::uint32_t action, const char* const (&names)[N], confine_profile profile)
{
    for (const char* name : names) {
        int call = seccomp_syscall_resolve_name(name);
        if (call == __NR_SCMP_ERROR)
            continue;  // not on this architecture
        if (action != SCMP_ACT_ALLOW && allowed(name, profile))
            continue;
        if (action == SCMP_ACT_ALLOW && !allowed(name, profile))
            continue;  // a call this profile takes away
        if (int r = seccomp_rule_add(filter, action, call, 0); r < 0 && r != -EEXIST)
            return -r;
    }
    return 0;
}

}  // namespace

int restrict_calls(confine_profile profile)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
    if (filter == nullptr)
        return ENOMEM;
    int error = add_calls(filter, SCMP_ACT_ALLOW, DIALOGUE_CALLS, profile);
    if (error == 0 && profile == CONFINE_CONSOLE_LOCK)
        error = add_calls(filter, SCMP_ACT_ALLOW, CONSOLE_LOCK_CALLS, profile);
    if (error == 0 && profile == CONFINE_MONITOR)
        error = add_calls(filter, SCMP_ACT_ALLOW, MONITOR_CALLS, profile);
    if (error == 0 && SANITIZED)
        error = add_calls(filter, SCMP_ACT_ALLOW, SANITIZER_CALLS, profile);
    if (error == 0)
        error = add_calls(filter, SCMP_ACT_ERRNO(EPERM), REFUSED_CALLS, profile);
    if (error == 0 && profile == CONFINE_TERMINAL)
        error = add_calls(filter, SCMP_ACT_ERRNO(EPERM), TERMINAL_REFUSED_CALLS, profile);
    for (int option : MONITOR_PRCTL_OPTIONS)
        if (error == 0 && profile == CONFINE_MONITOR && !allowed("prctl", profile))
            error = -seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0_32(SCMP_CMP_EQ, option));
    // Threads, and processes that start no program: a call into a file
    // server is made in a process of its own, so that its wait can be left
    // behind (platform/abandonable.h), and execve stays refused. clone is
    // allowed; clone3, whose arguments the filter cannot read, fails as
    // unknown and the C library takes clone; fork and vfork, which the C
    // library does not use, stay refused.
    if (error == 0 && profile != CONFINE_TERMINAL && !allowed("clone", profile))
        error = -seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 0);
    // Sockets: the auth log's and sd-bus's are AF_UNIX; any other family is
    // refused as not supported. The kernel reads the family as an int: its
    // low 32 bits are compared.
    if (error == 0)
        error = -seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, SCMP_A0_32(SCMP_CMP_EQ, AF_UNIX));
    if (error == 0)
        error = -seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                                  SCMP_A0_32(SCMP_CMP_NE, AF_UNIX));
    // Limits read, never changed (each program lowered its own before, and
    // consolelock its login's).
    if (error == 0 && !allowed("prlimit64", profile))
        error = -seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0));
    // ioctl by request, any other refused: libseccomp tries a call's
    // equalities before this comparison, which every request meets. A
    // request with high bits set matches no equality, and is refused.
    if (error == 0)
        error = add_requests(filter, DIALOGUE_REQUESTS);
    if (error == 0 && profile == CONFINE_CONSOLE_LOCK)
        error = add_requests(filter, CONSOLE_LOCK_REQUESTS);
    if (error == 0)
        error = -seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1, SCMP_A1_64(SCMP_CMP_GE, 0));
    // No new privileges is confine_process's own first step: libseccomp
    // setting it again would hide a confinement that had lost it.
    if (error == 0)
        error = -seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 0);
    if (error == 0)
        error = -seccomp_load(filter);
    seccomp_release(filter);
    return error;
}

