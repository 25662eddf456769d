// login on the lock's console, started again until an admission, the
// signals the lock waits for, and a dead lock's login ended. Not the
// consoles (console_guards.cpp).
#include "consolelock/logins.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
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
#include "consolelock/kernel_files.h"
#include "admission/admission_report.h"
#include "terminal/backend.h"
#include "platform/ending_signals.h"
#include "platform/messages.h"
#include "platform/monotonic.h"
#include "store/list_owner.h"

namespace {

// Signals that mean nothing to the lock: the break keys, hang-ups, the
// terminal's job control, and those of the lock's own writes (to a closed
// pipe, over the size limit), which fail instead. Every other signal that
// would end a program ends the lock as SIGTERM does (hold_signals). (A fault
// of the lock's own, rather than a signal sent, still ends it at once.)
constexpr int IGNORED_SIGNALS[] = {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTTIN, SIGTTOU, SIGPIPE, SIGXFSZ};

enum login_end { LOGIN_ADMITTED, LOGIN_ENDED, LOCK_ENDED };

// A clean console for the next login: its first modes, a reset screen and
// nothing typed ahead (a killed login leaves all three behind). Through a
// handle opened for it: when a login ends, the kernel hangs the console up,
// and every handle opened before is dead.
void prepare_console(const taken_console& console)
{
    int fd = ::open(console.device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    tcsetattr(fd, TCSANOW, &console.fresh);
    tcflush(fd, TCIFLUSH);
    const char reset[] = "\033c";
    ssize_t ignored = ::write(fd, reset, sizeof reset - 1);
    (void)ignored;
    ::close(fd);
}

// Text mode and the kernel's own switching back on the console: a login
// ended while its saver drew in graphics mode leaves them behind, and the
// kernel would let no switch away from the console happen. Through a handle
// opened for it, as in prepare_console.
void give_text_back(const taken_console& console)
{
    int fd = ::open(console.device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    ioctl(fd, KDSETMODE, KD_TEXT);
    struct vt_mode automatic {};
    automatic.mode = VT_AUTO;
    ioctl(fd, VT_SETMODE, &automatic);
    ::close(fd);
}

// A signal that ends the lock, when one came: taken, and returned; 0 when
// only SIGCHLD or none came within `wait`.
int take_ending_signal(const lock_signals& signals, const struct timespec& wait)
{
    int taken = sigtimedwait(&signals.waited, nullptr, &wait);
    return taken > 0 && taken != SIGCHLD ? taken : 0;
}

// Starts login in a new session on `device`, which becomes its controlling
// terminal and its standard input, output and error; as the owner of the
// list's folder when that is another user than root; with the `attempts`
// counted so far. -1 when it cannot.
pid_t start_login(const char* login_path, const char* device, const lock_signals& signals, int attempts)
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
    char count[16];
    std::snprintf(count, sizeof count, "%d", attempts);
    setenv(ATTEMPTS_VARIABLE, count, 1);
    if (!become_list_owner())  // root in another user's folder: that user, as login itself would
        _exit(127);
    const char* name = std::strrchr(login_path, '/') + 1;
    execl(login_path, name, static_cast<char*>(nullptr));
    say_error("cannot run %s: %s", login_path, std::strerror(errno));
    _exit(127);
}

// The attempts login reported, kept in the record as they come.
void keep_reported_attempts(login_reports& reports, kept_record& record)
{
    if (take_reports(reports, record.now.attempts))
        record.save();
}

// Waits until login ends or a signal ends the lock (`ended_by`), keeping
// the attempts it reports meanwhile. Only an exit status of 0 is an
// admission; a login that cannot be waited for (ECHILD: someone else reaped
// it) ended without one.
login_end wait_for_login(pid_t login, const lock_signals& signals, int& ended_by, login_reports& reports,
                         kept_record& record, const lock_hook& hook)
{
    for (;;) {
        if (hook.tick != nullptr)
            hook.tick(hook.context);
        keep_reported_attempts(reports, record);
        int status = 0;
        pid_t waited = waitpid(login, &status, WNOHANG);
        if (waited == login) {
            keep_reported_attempts(reports, record);  // its last reports, written before it ended
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? LOGIN_ADMITTED : LOGIN_ENDED;
        }
        if (waited < 0 && errno == ECHILD)
            return LOGIN_ENDED;
        if ((ended_by = take_ending_signal(signals, {1, 0})) != 0)
            return LOCK_ENDED;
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

// What /proc/PID/stat tells of a process.
struct process_facts {
    char state;
    int session;
    int terminal;                // tty_nr
    unsigned long long started;  // clock ticks after boot
};

bool read_process(pid_t pid, process_facts& facts)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char text[1024];
    if (read_kernel_file(path, text, sizeof text) < 0)
        return false;
    const char* after_name = std::strrchr(text, ')');
    return after_name != nullptr &&
           std::sscanf(after_name,
                       ") %c %*d %*d %d %d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                       &facts.state, &facts.session, &facts.terminal, &facts.started) == 4;
}

// Whether the dead lock's login still runs: the process of its number
// began when it did, leads a session of its own and has the lock's console
// as its terminal.
bool orphan_runs(const lock_record& dead)
{
    process_facts facts{};
    return dead.login > 0 && read_process(dead.login, facts) && facts.state != 'Z' && facts.session == dead.login &&
           facts.terminal == ((4 << 8) | dead.lock_console) &&
           (dead.login_started == 0 || facts.started == dead.login_started);
}

// When process `pid` began, 0 when it cannot be seen.
unsigned long long process_start(pid_t pid)
{
    process_facts facts{};
    return read_process(pid, facts) ? facts.started : 0;
}

// Waits `ms`; the signal that ended the lock meanwhile, or 0.
int pause_unless_ended(int ms, const lock_signals& signals)
{
    long until = now_ms() + ms;
    for (long left = ms; left > 0; left = until - now_ms())
        if (int ending = take_ending_signal(signals, {left / 1000, (left % 1000) * 1000000L}); ending != 0)
            return ending;
    return 0;
}

}  // namespace

void hold_signals(lock_signals& signals)
{
    for (int s : IGNORED_SIGNALS)
        ::signal(s, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);  // ignored, it would let the kernel reap each login unseen
    sigemptyset(&signals.waited);
    sigaddset(&signals.waited, SIGCHLD);
    add_ending_signals(signals.waited, IGNORED_SIGNALS);
    sigprocmask(SIG_BLOCK, &signals.waited, &signals.original);
}

bool login_beside(char (&path)[PATH_MAX])
{
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    char* name = std::strrchr(path, '/') + 1;
    const char* login = std::strncmp(name, "korvane-", 8) == 0 ? "korvane-login" : "login";
    std::size_t room = sizeof path - static_cast<std::size_t>(name - path);
    errno = ENAMETOOLONG;
    return static_cast<std::size_t>(std::snprintf(name, room, "%s", login)) < room;
}

int find_login(char (&path)[PATH_MAX])
{
    if (!login_beside(path))
        return errno == ENAMETOOLONG
                   ? refuse(EXIT_NOBODY, "the folder of this program has too long a name; nothing locked")
                   : refuse(EXIT_NOBODY, "cannot find my own folder (/proc/self/exe: %s); nothing locked",
                            std::strerror(errno));
    struct stat info;
    if (::stat(path, &info) != 0 || access(path, X_OK) != 0)
        return refuse(EXIT_NOBODY, "cannot run %s: %s; nothing locked", path, std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return refuse(EXIT_NOBODY, "cannot run %s: not a plain file; nothing locked", path);
    return EXIT_DONE;
}

void end_orphan_login(const lock_record& dead)
{
    for (int s : {SIGTERM, SIGKILL}) {
        if (!orphan_runs(dead))
            return;
        ::kill(-dead.login, s);
        ::kill(dead.login, s);
        long until = now_ms() + LOGIN_STOP_MS;
        while (orphan_runs(dead) && now_ms() < until)
            sleep_ms(POLL_MS);
    }
}

void open_record_ending_orphan(record_file& records)
{
    if (!open_record(records))
        say_error("cannot keep the lock's record in %s: %s; a lock that dies cannot be taken over", RECORD_FOLDER,
                  std::strerror(errno));
    if (records.found)
        end_orphan_login(records.dead);
}

int restart_login_until_admission(const taken_console& console, const char* login_path, const lock_signals& signals,
                                  kept_record& record, login_reports& reports, const lock_hook& hook)
{
    bool told = false;
    give_text_back(console);  // a console taken over may still be in a killed saver's graphics mode
    for (;;) {
        if (int ending = take_ending_signal(signals, {0, 0}); ending != 0)
            return ending;
        prepare_console(console);
        long started = now_ms();
        pid_t login = start_login(login_path, console.device, signals, record.now.attempts);
        if (login > 0) {
            record.now.login = login;
            record.now.login_started = process_start(login);
            record.save();
        }
        if (!told && hook.locked != nullptr)  // while login draws its prompt
            hook.locked(console.device, hook.context);
        told = true;
        int ended_by = 0;
        login_end end = login < 0 ? LOGIN_ENDED : wait_for_login(login, signals, ended_by, reports, record, hook);
        if (end == LOCK_ENDED)
            stop_login(login);
        give_text_back(console);
        if (end == LOGIN_ADMITTED)
            return 0;
        if (end == LOCK_ENDED)
            return ended_by;
        if (now_ms() - started < QUICK_END_MS)
            if (int ending = pause_unless_ended(RESTART_PAUSE_MS, signals); ending != 0)
                return ending;
    }
}
