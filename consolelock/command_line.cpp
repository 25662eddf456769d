// consolelock's command line: the lock (recorded in the auth log), or
// --logind, --unlock, --help, --version. The lock itself is consolelock.h.
#include "consolelock/command_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "consolelock/config.h"
#include "consolelock/consolelock.h"
#include "consolelock/console_guards.h"
#include "consolelock/lock_log.h"
#include "consolelock/lock_record.h"
#include "consolelock/lock_setup.h"
#include "consolelock/logind.h"
#include "consolelock/logind_bus.h"
#include "consolelock/logins.h"
#include "consolelock/virtual_console.h"
#include "platform/auth_log.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/program.h"
#include "store/config.h"
#include "store/drive_c.h"
#include "terminal/backend.h"

namespace {

// After a lock killed with SIGKILL: all its record holds put back (the
// keymap, the kernel's messages, SysRq, the first console shown, its
// console freed, its login ended), or without a record switching and the
// kernel's messages; the record forgotten, so that nothing takes it over.
int run_unlock(const char* sysrq_path)
{
    console_control control;  // never under a running consolelock
    if (int status = claim_control(control); status != EXIT_DONE)
        return status;
    if (!unlock_switching(control.fd))
        return refuse(EXIT_NO_CONSOLE, "cannot unlock console switching: %s", std::strerror(errno));
    kernel_messages_back();
    record_file records;
    open_record_ending_orphan(records);
    if (records.found)
        put_back_record(records.dead, control, sysrq_path);
    forget_record();
    write_out("Console switching unlocked.\n");
    return EXIT_DONE;
}

void print_usage()
{
    native_path_buffer path;
    path_for_help(USER_LIST_PATH, path);
    program_name_buffer login;  // the one beside this program, as find_login picks it
    name_beside("login", login);
    char text[NATIVE_PATH_MAX + 2048];
    std::snprintf(text, sizeof text,
                  "Usage: %s [--logind | --unlock | --help | --version]\n"
                  "Locks every virtual console of this machine behind the Korvane login.\n"
                  "\n"
                  "It takes a free virtual console, shows it, forbids switching to another\n"
                  "and turns SysRq and the kernel's console messages off,\n"
                  "then runs %s there. Only a listed user's login unlocks; SIGTERM from\n"
                  "an administrator ends the lock too. Both put back what was changed.\n"
                  "Run it as root, on the machine's console; one at a time.\n"
                  "\n"
                  "  --logind   stay running and lock whenever systemd-logind asks: a\n"
                  "             session's lock (loginctl lock-sessions, IdleAction=lock)\n"
                  "             and before every sleep\n"
                  "  --unlock   allow console switching and the kernel's messages again,\n"
                  "             after the lock was killed with SIGKILL, and forget that lock\n"
                  "  --help     show this help\n"
                  "  --version  show the version\n"
                  "\n"
                  "The user list: %s\n"
                  "(the folder named by KORVANE_DRIVE_C, else the one fixed at build time).\n",
                  invoked_name(), login, path);
    write_out(text);
}

int run_plain_lock(const char* sysrq_path, int record_fd = -1);

// ---- The watcher ---------------------------------------------------------------------
//
// A plain lock is kept alive as the service is (systemd starts that again):
// its watcher, a process forked from it, waits until the lock ends,
// however it ends (the lock's end of a pipe closes). When the lock's record
// still holds a lock then (the lock was killed, or crashed), the watcher
// takes it over in its place, in the same program, with a watcher of its
// own; else it ends. The lock starts a new watcher when its own dies. A
// watcher never returns into the code it was forked from, whose guards
// would put things back: it ends with _exit.

struct lock_watcher {
    pid_t pid = -1;
    int lock_end = -1;  // the lock's end of the pipe
    int record_fd = -1;
    const char* sysrq_path = nullptr;
};

// In the watcher: closes every descriptor of a console or a framebuffer
// (the claim on /dev/tty0 among them), which would keep the lock's console
// from being freed, and the claim from going with the lock.
void close_consoles()
{
    for (int fd = 3; fd < 1024; ++fd) {
        char link[32], target[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (std::strncmp(target, "/dev/tty", 8) == 0 || std::strncmp(target, "/dev/fb", 7) == 0)
            ::close(fd);
    }
}

[[noreturn]] void watch(int lock_end, int record_fd, const char* sysrq_path)
{
    for (int s : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTTIN, SIGTTOU, SIGPIPE})
        ::signal(s, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close_consoles();
    char byte;
    while (::read(lock_end, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(lock_end);
    record_file check;
    check.fd = record_fd;
    reread_record(check);
    check.fd = -1;  // kept open for the takeover
    if (!check.found)
        _exit(EXIT_DONE);
    _exit(run_plain_lock(sysrq_path, record_fd));
}

// Starts the lock's watcher (another, when one ran); said when it cannot.
void start_watcher(lock_watcher& watcher)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        say_error("cannot start the lock's watcher: %s; a lock killed is not taken over", std::strerror(errno));
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        ::close(ends[1]);
        watch(ends[0], watcher.record_fd, watcher.sysrq_path);
    }
    ::close(ends[0]);
    if (pid < 0) {
        ::close(ends[1]);
        say_error("cannot start the lock's watcher: %s; a lock killed is not taken over", std::strerror(errno));
        return;
    }
    if (watcher.lock_end >= 0)
        ::close(watcher.lock_end);
    watcher.lock_end = ends[1];
    watcher.pid = pid;
}

// What the plain lock does besides locking: the seat's hint, its watcher.
struct plain_lock_state {
    seat_hint hint;
    lock_watcher watcher;
};

void plain_locked(const char* console, void* context)
{
    hint_locked(console, &static_cast<plain_lock_state*>(context)->hint);
}

// Once a second while locked: a watcher that died is started again.
void keep_watcher(void* context)
{
    lock_watcher& watcher = static_cast<plain_lock_state*>(context)->watcher;
    if (watcher.pid > 0 && waitpid(watcher.pid, nullptr, WNOHANG) == watcher.pid) {
        watcher.pid = -1;
        start_watcher(watcher);
    }
}

// The lock started by hand: the consoles locked until an admission, or a
// dead lock's taken over; logind told, where there is one; kept alive by
// its watcher. `record_fd`: the record, open already (a watcher's).
int run_plain_lock(const char* sysrq_path, int record_fd)
{
    // 1. No second consolelock while this one runs; the lock's record, and
    //    a lock that died found there: its login ended while signals still
    //    reach it; one that died putting back is finished, and nothing is
    //    locked again.
    console_control claimed;
    record_file records;
    records.fd = record_fd;
    bool finished = false;
    if (int status = open_lock(claimed, records, sysrq_path, finished); status != EXIT_DONE)
        return status;
    if (finished) {
        write_out("The consoles are put back as a lock that died while unlocking left them.\n");
        return EXIT_DONE;
    }

    // 2. logind, where there is one, told that the seat's sessions are
    //    locked; without it, nothing is said. The watcher, before this
    //    program confines itself.
    bus_connection logind;
    plain_lock_state state;
    if (reach_logind_quietly(logind))
        state.hint.bus = logind.bus;
    state.watcher.record_fd = records.fd;
    state.watcher.sysrq_path = sysrq_path;
    if (records.fd >= 0)
        start_watcher(state.watcher);

    // 3. Confined from here on.
    confine_lock(sysrq_path);

    // 4. The lock, or the dead one's taken over, until an admission or a
    //    signal; then what is left put back.
    const char* why = records.found ? "taken over" : "started";
    lock_outcome outcome =
        run_logged_lock(sysrq_path, why, records, lock_hook{plain_locked, nullptr, &state, keep_watcher});
    return end_lock(outcome, records, claimed, state.hint);
}

}  // namespace

int run_consolelock(int argc, char** argv, const char* sysrq_path)
{
    set_invoked_name(argc > 0 ? argv[0] : nullptr, "consolelock");
    open_auth_log("korvane-consolelock");
    if (argc <= 1)
        return run_plain_lock(sysrq_path);
    const char* option = argv[1];
    if (argc > 2)
        return refuse(EXIT_USAGE, "one option at a time; try '%s --help'", invoked_name());
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
        print_usage();
        return EXIT_DONE;
    }
    if (std::strcmp(option, "--version") == 0) {
        print_version();
        return EXIT_DONE;
    }
    if (std::strcmp(option, "--unlock") == 0)
        return run_unlock(sysrq_path);
    if (std::strcmp(option, "--logind") == 0)
        return run_logind(sysrq_path);
    return refuse(EXIT_USAGE, "unknown option \"%s\"; try '%s --help'", option, invoked_name());
}
