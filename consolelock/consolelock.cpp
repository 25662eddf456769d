#include "consolelock/consolelock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "consolelock/config.h"
#include "consolelock/virtual_console.h"
#include "platform/platform.h"
#include "store/user_list.h"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif

namespace {

// The name the program was started under, for its messages.
char program_name[64] = "consolelock";

// ---- Output ---------------------------------------------------------------------

void say_error_v(const char* format, va_list args)
{
    char message[NATIVE_PATH_MAX + 256];
    std::vsnprintf(message, sizeof message, format, args);
    write_err(program_name);
    write_err(": ");
    write_err(message);
    write_err("\n");
}

// One line "<program>: <message>" on standard error.
__attribute__((format(printf, 1, 2))) void say_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say_error_v(format, args);
    va_end(args);
}

// The same, returning `status`.
__attribute__((format(printf, 2, 3))) int refuse(int status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say_error_v(format, args);
    va_end(args);
    return status;
}

long now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Replaces a file's whole content (the SysRq switch takes a new value so).
bool write_text(const char* path, const char* text, std::size_t length)
{
    int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = ::write(fd, text, length) == static_cast<ssize_t>(length);
    int error = errno;
    ::close(fd);
    errno = error;
    return written;
}

// ---- What the lock changes, each put back when it goes out of scope -------------------
//
// run_lock declares them in the order they are taken, so they are put back
// in the reverse order: switching unlocked, SysRq as it was, the first
// console shown again, the lock's console freed.

struct guard {
    guard() = default;
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
};

// The console control device.
struct console_control : guard {
    int fd = -1;
    ~console_control()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The lock's own console, taken from the kernel's free ones.
struct lock_console : guard {
    int control = -1;
    int number = -1;
    int fd = -1;                // kept open by the lock between logins
    bool allocated_by_us = false;
    struct termios fresh {};    // its modes before any login ran
    char device[32] = "";
    ~lock_console()
    {
        if (fd >= 0)
            ::close(fd);
        if (allocated_by_us && !release_console(control, number))
            say_error("could not free console %d: %s", number, std::strerror(errno));
    }
};

// The console that was on the screen at start.
struct shown_console : guard {
    int control = -1;
    int original = -1;
    ~shown_console()
    {
        if (original > 0 && !activate_console(control, original))
            say_error("could not switch back to console %d: %s; use chvt %d", original, std::strerror(errno),
                      original);
    }
};

// The kernel's SysRq value before the lock turned it off.
struct sysrq_setting : guard {
    const char* path = nullptr;
    char saved[32] = "";
    std::size_t length = 0;
    bool changed = false;
    ~sysrq_setting()
    {
        if (changed && !write_text(path, saved, length))
            say_error("could not give SysRq its value back (%s: %s)", path, std::strerror(errno));
    }
};

// Console switching, forbidden while the lock holds.
struct switch_lock : guard {
    int control = -1;
    bool locked = false;
    ~switch_lock()
    {
        if (locked && !unlock_switching(control))
            say_error("could not unlock console switching: %s; run '%s --unlock'", std::strerror(errno),
                      program_name);
    }
};

// ---- Steps before anything is locked ----------------------------------------------------

constexpr const char* NO_CONSOLE_TEXT = "not on a Linux virtual console, or no permission: run it as root";

bool open_control(console_control& control, int& status)
{
    control.fd = open_console_control();
    if (control.fd >= 0)
        return true;
    status = refuse(EXIT_NO_CONSOLE, "%s (%s: %s)", NO_CONSOLE_TEXT, CONSOLE_CONTROL_PATH, std::strerror(errno));
    return false;
}

// Why the list at `path` cannot be read as login reads it, or nullptr.
const char* unreadable_because(const char* path)
{
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    struct stat info;
    bool plain = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return plain ? nullptr : "not a plain file";
}

// Someone could unlock: the user list can be read and holds a record.
bool someone_can_unlock(int& status)
{
    native_path_buffer path;
    const char* reason = nullptr;
    if (!native_path(USER_LIST_PATH, path))
        status = refuse(EXIT_NOBODY, "cannot place the user list: the folder in KORVANE_DRIVE_C is too long; "
                                     "nothing locked");
    else if ((reason = unreadable_because(path)) != nullptr)
        status = refuse(EXIT_NOBODY, "cannot read the user list %s (%s): nobody could unlock, so nothing is locked",
                        path, reason);
    else if (load_user_list_from(path).count == 0)
        status = refuse(EXIT_NOBODY, "the user list %s holds no record: nobody could unlock, so nothing is locked",
                        path);
    else
        return true;
    return false;
}

// login lies beside this program: korvane-login beside korvane-consolelock
// when installed, login in the build tree. Never looked up in PATH.
bool find_login(char (&path)[PATH_MAX], int& status)
{
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        status = refuse(EXIT_NOBODY, "cannot find my own folder (/proc/self/exe: %s); nothing locked",
                        std::strerror(errno));
        return false;
    }
    path[n] = '\0';
    char* name = std::strrchr(path, '/') + 1;
    const char* login = std::strncmp(name, "korvane-", 8) == 0 ? "korvane-login" : "login";
    std::size_t room = sizeof path - static_cast<std::size_t>(name - path);
    struct stat info;
    if (static_cast<std::size_t>(std::snprintf(name, room, "%s", login)) >= room)
        status = refuse(EXIT_NOBODY, "the folder of this program has too long a name; nothing locked");
    else if (::stat(path, &info) != 0 || access(path, X_OK) != 0)
        status = refuse(EXIT_NOBODY, "cannot run %s: %s; nothing locked", path, std::strerror(errno));
    else if (!S_ISREG(info.st_mode))
        status = refuse(EXIT_NOBODY, "cannot run %s: not a plain file; nothing locked", path);
    else
        return true;
    return false;
}

// The signals the lock waits for, and the mask it started with.
struct lock_signals {
    sigset_t waited;    // SIGTERM and SIGCHLD, blocked and taken with sigtimedwait
    sigset_t original;  // given back to each login
};

constexpr int IGNORED_SIGNALS[] = {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTTIN, SIGTTOU};

// Ctrl-C, Ctrl-\, Ctrl-Z and hang-ups change nothing; SIGTERM and the end
// of a login are waited for rather than caught, so none is missed.
void hold_signals(lock_signals& signals)
{
    for (int s : IGNORED_SIGNALS)
        ::signal(s, SIG_IGN);
    sigemptyset(&signals.waited);
    sigaddset(&signals.waited, SIGTERM);
    sigaddset(&signals.waited, SIGCHLD);
    sigprocmask(SIG_BLOCK, &signals.waited, &signals.original);
}

// ---- Steps that lock -------------------------------------------------------------------

bool take_console(lock_console& console, int control, int& status)
{
    console.control = control;
    int number = free_console(control);
    if (number < 0) {
        status = refuse(EXIT_LOCK_FAILED, "no free virtual console: %s; nothing locked",
                        std::strerror(errno));
        return false;
    }
    bool was_allocated = console_allocated(control, number);
    console_device(number, console.device, sizeof console.device);
    console.fd = ::open(console.device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console.fd < 0) {
        status = refuse(EXIT_LOCK_FAILED, "cannot open %s: %s; nothing locked", console.device,
                        std::strerror(errno));
        return false;
    }
    console.number = number;
    console.allocated_by_us = !was_allocated;
    tcgetattr(console.fd, &console.fresh);
    return true;
}

bool show_console(shown_console& shown, int control, int number, int& status)
{
    shown.control = control;
    shown.original = active_console(control);
    if (activate_console(control, number))
        return true;
    status = refuse(EXIT_LOCK_FAILED, "cannot switch to console %d: %s; nothing locked", number, std::strerror(errno));
    return false;
}

// Turns SysRq off, keeping its value. A machine without SysRq has nothing
// to turn off.
bool turn_sysrq_off(sysrq_setting& sysrq, const char* path, int& status)
{
    sysrq.path = path;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return true;
    ssize_t n = fd < 0 ? -1 : ::read(fd, sysrq.saved, sizeof sysrq.saved - 1);
    int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (n < 0) {
        status = refuse(EXIT_LOCK_FAILED, "cannot read SysRq (%s: %s); nothing locked", path,
                        std::strerror(error));
        return false;
    }
    sysrq.length = static_cast<std::size_t>(n);
    if (std::strcmp(sysrq.saved, "0") == 0 || std::strcmp(sysrq.saved, "0\n") == 0)
        return true;
    if (!write_text(path, "0\n", 2)) {
        status = refuse(EXIT_LOCK_FAILED, "cannot turn SysRq off (%s: %s); nothing locked", path,
                        std::strerror(errno));
        return false;
    }
    sysrq.changed = true;
    return true;
}

bool forbid_switching(switch_lock& lock, int control, int number, int& status)
{
    lock.control = control;
    if (!lock_switching(control)) {
        status = refuse(EXIT_LOCK_FAILED, "cannot lock console switching: %s; nothing stays locked",
                        std::strerror(errno));
        return false;
    }
    lock.locked = true;
    if (active_console(control) == number)
        return true;
    status = refuse(EXIT_LOCK_FAILED, "another console came to the screen while locking; nothing stays locked");
    return false;
}

// ---- login on the lock's console --------------------------------------------------------

enum login_end { LOGIN_ADMITTED, LOGIN_ENDED, LOCK_TERMINATED };

// A clean console for the next login: its first modes, a reset screen and
// nothing typed ahead (a killed login leaves all three behind).
void prepare_console(const lock_console& console)
{
    tcsetattr(console.fd, TCSANOW, &console.fresh);
    tcflush(console.fd, TCIFLUSH);
    const char reset[] = "\033c";
    ssize_t ignored = ::write(console.fd, reset, sizeof reset - 1);
    (void)ignored;
}

// Starts login in a new session on `device`, which becomes its controlling
// terminal and its standard input, output and error. -1 when it cannot.
pid_t start_login(const char* login_path, const char* device, const lock_signals& signals)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (int s : IGNORED_SIGNALS)
        ::signal(s, SIG_DFL);
    sigprocmask(SIG_SETMASK, &signals.original, nullptr);
    setsid();
    int tty = ::open(device, O_RDWR);
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 1) != 0)
        _exit(127);
    dup2(tty, STDIN_FILENO);
    dup2(tty, STDOUT_FILENO);
    dup2(tty, STDERR_FILENO);
    if (tty > STDERR_FILENO)
        ::close(tty);
    setenv("TERM", "linux", 1);
    const char* name = std::strrchr(login_path, '/') + 1;
    execl(login_path, name, static_cast<char*>(nullptr));
    say_error("cannot run %s: %s", login_path, std::strerror(errno));
    _exit(127);
}

// Waits until login ends or SIGTERM comes. Only an exit status of 0 is an
// admission.
login_end wait_for_login(pid_t login, const lock_signals& signals)
{
    for (;;) {
        int status = 0;
        if (waitpid(login, &status, WNOHANG) == login)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? LOGIN_ADMITTED : LOGIN_ENDED;
        struct timespec a_while = {1, 0};
        if (sigtimedwait(&signals.waited, nullptr, &a_while) == SIGTERM)
            return LOCK_TERMINATED;
    }
}

// Asks login (and anything it started) to end, then makes it.
void stop_login(pid_t login)
{
    ::kill(-login, SIGTERM);
    ::kill(login, SIGTERM);
    long until = now_ms() + LOGIN_STOP_MS;
    while (waitpid(login, nullptr, WNOHANG) == 0) {
        if (now_ms() > until) {
            ::kill(-login, SIGKILL);
            ::kill(login, SIGKILL);
            waitpid(login, nullptr, 0);
            return;
        }
        struct timespec step = {0, POLL_MS * 1000000L};
        nanosleep(&step, nullptr);
    }
}

// Waits `ms`; false when SIGTERM came meanwhile.
bool pause_unless_terminated(int ms, const lock_signals& signals)
{
    long until = now_ms() + ms;
    for (long left = ms; left > 0; left = until - now_ms()) {
        struct timespec wait = {left / 1000, (left % 1000) * 1000000L};
        if (sigtimedwait(&signals.waited, nullptr, &wait) == SIGTERM)
            return false;
    }
    return true;
}

bool terminate_pending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1;
}

// login, again and again, until an admission or SIGTERM; a login that
// ended at once is restarted after a pause.
void run_logins(const lock_console& console, const char* login_path, const lock_signals& signals)
{
    while (!terminate_pending()) {
        prepare_console(console);
        long started = now_ms();
        pid_t login = start_login(login_path, console.device, signals);
        login_end end = login < 0 ? LOGIN_ENDED : wait_for_login(login, signals);
        if (end == LOGIN_ADMITTED)
            return;
        if (end == LOCK_TERMINATED) {
            stop_login(login);
            return;
        }
        if (now_ms() - started < QUICK_END_MS && !pause_unless_terminated(RESTART_PAUSE_MS, signals))
            return;
    }
}

// ---- The lock --------------------------------------------------------------------------

int run_lock(const char* sysrq_path)
{
    int status = EXIT_UNLOCKED;

    // 1. The virtual consoles must be there and ours to use.
    console_control control;
    if (!open_control(control, status))
        return status;

    // 2. Someone must be able to unlock, and login must be at hand.
    static char login_path[PATH_MAX];
    if (!someone_can_unlock(status) || !find_login(login_path, status))
        return status;

    // 3. From here on only SIGTERM or an admission ends the lock.
    lock_signals signals;
    hold_signals(signals);

    // 4. A free console, on the screen.
    lock_console console;
    shown_console shown;
    if (!take_console(console, control.fd, status) || !show_console(shown, control.fd, console.number, status))
        return status;

    // 5. SysRq off, then no switching away.
    sysrq_setting sysrq;
    switch_lock lock;
    if (!turn_sysrq_off(sysrq, sysrq_path, status) || !forbid_switching(lock, control.fd, console.number, status))
        return status;

    // 6. login on that console until a listed user is admitted or SIGTERM
    //    comes. Leaving this scope puts everything back, in order.
    run_logins(console, login_path, signals);
    return EXIT_UNLOCKED;
}

int run_unlock()
{
    int status = EXIT_UNLOCKED;
    console_control control;
    if (!open_control(control, status))
        return status;
    if (!unlock_switching(control.fd))
        return refuse(EXIT_NO_CONSOLE, "cannot unlock console switching: %s", std::strerror(errno));
    write_out("Console switching unlocked.\n");
    return EXIT_UNLOCKED;
}

void print_usage()
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path))
        std::snprintf(path, sizeof path, "(none: KORVANE_DRIVE_C is too long)");
    char text[NATIVE_PATH_MAX + 2048];
    std::snprintf(text, sizeof text,
                  "Usage: %s [--unlock | --help | --version]\n"
                  "Locks every virtual console of this machine behind the Korvane login.\n"
                  "\n"
                  "It takes a free virtual console, shows it, forbids switching to another\n"
                  "and turns SysRq off, then runs login there. Only a listed user's login\n"
                  "unlocks; SIGTERM from an administrator ends the lock too. Both put back\n"
                  "what was changed. Run it as root, on the machine's console.\n"
                  "\n"
                  "  --unlock   allow console switching again, after the lock was killed\n"
                  "             with SIGKILL\n"
                  "  --help     show this help\n"
                  "  --version  show the version\n"
                  "\n"
                  "The user list: %s\n"
                  "(the folder named by KORVANE_DRIVE_C, else the one fixed at build time).\n",
                  program_name, path);
    write_out(text);
}

}  // namespace

int run_consolelock(int argc, char** argv, const char* sysrq_path)
{
    if (argc > 0 && argv[0] != nullptr) {
        const char* slash = std::strrchr(argv[0], '/');
        std::snprintf(program_name, sizeof program_name, "%s", slash != nullptr ? slash + 1 : argv[0]);
    }
    if (argc == 1)
        return run_lock(sysrq_path);
    const char* option = argv[1];
    if (argc > 2)
        return refuse(EXIT_USAGE, "one option at a time; try '%s --help'", program_name);
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
        print_usage();
        return EXIT_UNLOCKED;
    }
    if (std::strcmp(option, "--version") == 0) {
        char text[128];
        std::snprintf(text, sizeof text, "%s (Korvane) %s\n", program_name, KORVANE_VERSION);
        write_out(text);
        return EXIT_UNLOCKED;
    }
    if (std::strcmp(option, "--unlock") == 0)
        return run_unlock();
    return refuse(EXIT_USAGE, "unknown option \"%s\"; try '%s --help'", option, program_name);
}
