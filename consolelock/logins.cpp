#include "consolelock/logins.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "consolelock/config.h"
#include "platform/messages.h"
#include "platform/monotonic.h"
#include "platform/platform.h"
#include "store/user_list.h"

namespace {

constexpr int IGNORED_SIGNALS[] = {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTTIN, SIGTTOU};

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
// terminal and its standard input, output and error; as the owner of the
// list's folder when that is another user than root. -1 when it cannot.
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
    if (!become_list_owner())  // root in another user's folder: that user, as login itself would
        _exit(127);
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
        sleep_ms(POLL_MS);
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

}  // namespace

void hold_signals(lock_signals& signals)
{
    for (int s : IGNORED_SIGNALS)
        ::signal(s, SIG_IGN);
    sigemptyset(&signals.waited);
    sigaddset(&signals.waited, SIGTERM);
    sigaddset(&signals.waited, SIGCHLD);
    sigprocmask(SIG_BLOCK, &signals.waited, &signals.original);
}

int find_login(char (&path)[PATH_MAX])
{
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return refuse(EXIT_NOBODY, "cannot find my own folder (/proc/self/exe: %s); nothing locked",
                      std::strerror(errno));
    path[n] = '\0';
    char* name = std::strrchr(path, '/') + 1;
    const char* login = std::strncmp(name, "korvane-", 8) == 0 ? "korvane-login" : "login";
    std::size_t room = sizeof path - static_cast<std::size_t>(name - path);
    if (static_cast<std::size_t>(std::snprintf(name, room, "%s", login)) >= room)
        return refuse(EXIT_NOBODY, "the folder of this program has too long a name; nothing locked");
    struct stat info;
    if (::stat(path, &info) != 0 || access(path, X_OK) != 0)
        return refuse(EXIT_NOBODY, "cannot run %s: %s; nothing locked", path, std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return refuse(EXIT_NOBODY, "cannot run %s: not a plain file; nothing locked", path);
    return EXIT_DONE;
}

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
