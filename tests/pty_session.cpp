/*
 * Runs the programs under test for the tests and lets them watch and drive them. pty_session forks
 * a child whose standard streams are the slave side of a pseudo-terminal, execs the program in a
 * small environment, and reads the master side into `screen`; answer, wait_for_reply and wait_for
 * search that text, and `answered` marks where the output after the last typed answer begins.
 * become and started_or_throw share a close-on-exec pipe, so a failed exec turns into an exception
 * in the parent. run_piped and start_process run programs with no terminal, and slow_terminal
 * reads a session's master under a byte budget.
 */
#include "pty_session.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#ifndef KORVANE_BIN_DIR
// A relative path, so it is resolved from the test's working directory.
#define KORVANE_BIN_DIR "build/bin"
#endif

std::string program_path(const char* name) { return std::string(KORVANE_BIN_DIR) + "/" + name; }

bool runs_as(pid_t pid, unsigned id)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int checked = 0;
    while (std::getline(status, line)) {
        // Each of these lines holds four ids after its five-character label: real, effective,
        // saved and file system.
        if (line.rfind("Uid:", 0) != 0 && line.rfind("Gid:", 0) != 0)
            continue;
        std::istringstream ids(line.substr(4));
        unsigned value = 0;
        for (int i = 0; i < 4; ++i)
            if (!(ids >> value) || value != id)
                return false;
        ++checked;
    }
    // Both lines must have matched, so a process that is gone (no status file) gives false.
    return checked == 2;
}

pty_session start_program(const char* name, const std::string& drive_c, const std::vector<std::string>& arguments,
                          std::vector<std::string> environment)
{
    // Pushed last, so start's rule of replacing an earlier entry of the same name makes it win
    // over a KORVANE_DRIVE_C that the caller passed.
    environment.push_back("KORVANE_DRIVE_C=" + drive_c);
    return pty_session(program_path(name), arguments, environment);
}

namespace {

long now_ms()
{
    using namespace std::chrono;
    // A steady clock, so the deadlines below do not move when the wall clock is set.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// In a child about to become `argv[0]`: takes on `user` (its own group, no
// others) unless it is NO_USER, then execs. When either step fails, the
// errno goes down `report` (closed by the exec when it works) and the child
// ends with 127.
[[noreturn]] void become(int report, uid_t user, char* const argv[], char* const envp[])
{
    // Groups are dropped before the user id, because after setuid the process may no longer change
    // them; the group id is the same number as the user.
    bool dropped = user == NO_USER || (::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(user)) == 0 &&
                                       ::setuid(user) == 0);
    if (dropped)
        execve(argv[0], argv, envp);
    int error = errno;
    (void)!::write(report, &error, sizeof error);
    _exit(127);
}

// In the parent: waits for the child's exec. Throws, naming the program and
// the reason, when it did not start; the child is reaped then.
void started_or_throw(pid_t pid, int report[2], const std::string& program)
{
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    // The parent closed its write end first, so this read gets 0 once the exec closes the child's
    // end, and a full int only when become reported an errno.
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof error))
        return;
    // The child has already exited with 127; reaping it leaves no zombie.
    waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
}

void open_report(int report[2])
{
    // O_CLOEXEC on both ends is what makes a successful exec close the child's write end, and that
    // close is the parent's sign of success.
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
}

}  // namespace

pty_session::pty_session(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, int rows, int columns)
{
    start(NO_USER, program, arguments, environment, rows, columns);
}

pty_session::pty_session(uid_t user, const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment)
{
    start(user, program, arguments, environment, 24, 80);
}

void pty_session::start(uid_t user, const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, int rows, int columns)
{
    // O_NOCTTY keeps the master from becoming the test's controlling terminal, and O_CLOEXEC keeps
    // it out of the program.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    std::string slave_name = ptsname(master);
    slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        throw std::runtime_error("cannot open the terminal's slave side");
    // The fields are rows and columns; the pixel sizes stay 0.
    struct winsize size = {static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
    ioctl(slave, TIOCSWINSZ, &size);
    // Taken from the slave before the program can change anything, for later comparison with
    // modes().
    tcgetattr(slave, &initial);

    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "TZ=UTC", "LANG=C.UTF-8"};
    for (const std::string& e : environment) {
        // An entry replaces a default of the same name.
        std::string name = e.substr(0, e.find('=') + 1);
        // `name` keeps its '=', so "TERM=dumb" drops "TERM=xterm-256color" and also any earlier
        // caller entry of that name. An entry without '=' gives an empty name, which matches every
        // entry collected so far and drops them all.
        std::erase_if(env, [&](const std::string& d) { return d.compare(0, name.size(), name) == 0; });
        env.push_back(e);
    }
    // These pointers point into `program`, `arguments` and `env`, which are left untouched until
    // the exec in the child.
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int report[2];
    open_report(report);
    pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(report[0]);
        // A new session without a terminal, so that opening the slave without O_NOCTTY and calling
        // TIOCSCTTY make it this session's controlling terminal.
        setsid();
        int tty = ::open(slave_name.c_str(), O_RDWR);
        ioctl(tty, TIOCSCTTY, 0);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        if (tty > 2)
            ::close(tty);
        // An ignored signal stays ignored across exec, so these are put back to their defaults for
        // the program to get them as it would from a real terminal.
        for (int s : {SIGINT, SIGQUIT, SIGTSTP, SIGTERM, SIGHUP})
            ::signal(s, SIG_DFL);
        become(report[1], user, argv.data(), envp.data());
    }
    // A constructor that throws runs no destructor, so the descriptors are closed here.
    try {
        started_or_throw(pid, report, program);
    } catch (...) {
        ::close(master);
        ::close(slave);
        throw;
    }
}

pty_session::~pty_session()
{
    // Only a child that has not been reaped is killed: after running() has reaped it, the pid may
    // belong to another process.
    if (pid > 0 && exit_status < 0) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ::close(master);
    ::close(slave);
}

void pty_session::type(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(master, bytes.data(), bytes.size());
        // A failed write stops here, and the rest of `bytes` is dropped without notice.
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool pty_session::answer(std::string_view prompt, std::string_view keys, int timeout_ms)
{
    if (!wait_for_reply(prompt, timeout_ms))
        return false;
    read_for(ANSWER_PAUSE_MS);
    // Set after the pause and before typing, so the next wait_for_reply sees the echo of these
    // keys and everything after it, but not the prompt just answered.
    answered = screen.size();
    type(keys);
    return true;
}

bool pty_session::wait_for_reply(std::string_view text, int timeout_ms) { return wait_for(text, answered, timeout_ms); }

bool pty_session::log_in(const std::string& name, const std::string& password)
{
    // The password is typed only when the login prompt came.
    return answer("login: ", name + "\r") && answer("Password: ", password + "\r");
}

void pty_session::read_for(int ms)
{
    long until = now_ms() + ms;
    // `left` is taken again after each read. A call with 0 polls without waiting and takes only
    // what is ready, as wait_exit does at the end.
    for (long left = ms; left >= 0; left = until - now_ms()) {
        struct pollfd ready = {master, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0)
            return;
        char buffer[65536];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            return;
        screen.append(buffer, static_cast<std::size_t>(n));
    }
}

bool pty_session::wait_for(std::string_view text, std::size_t from, int timeout_ms)
{
    long until = now_ms() + timeout_ms;
    while (screen.find(text, from) == std::string::npos) {
        long left = until - now_ms();
        if (left <= 0)
            return false;
        // Reads in slices of at most 50 ms, so the screen is searched again after each one.
        read_for(static_cast<int>(left < 50 ? left : 50));
    }
    return true;
}

bool pty_session::running()
{
    // Once the child is reaped, the cached status is returned and its pid is not waited on again.
    if (exit_status >= 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        exit_status = status;
        return false;
    }
    return true;
}

bool pty_session::wait_exit(int timeout_ms)
{
    long until = now_ms() + timeout_ms;
    while (running()) {
        if (now_ms() > until)
            return false;
        // Keeps draining the master while waiting, so a program that writes a lot is not held up
        // by a full terminal.
        read_for(20);
    }
    read_for(0);
    return true;
}

int pty_session::exit_code() const
{
    // A status from a signal, or none yet, gives -1.
    return exit_status >= 0 && WIFEXITED(exit_status) ? WEXITSTATUS(exit_status) : -1;
}

void pty_session::send_signal(int signal_number) { ::kill(pid, signal_number); }

void pty_session::hang_up()
{
    ::close(master);
    ::close(slave);
    // Set to -1, so the destructor's close calls cannot close descriptors that reuse these numbers
    // later.
    master = slave = -1;
}

piped_result run_piped(const std::string& program, const std::vector<std::string>& environment,
                       const std::string& input, int timeout_ms)
{
    return run_piped(program, {}, environment, input, timeout_ms);
}

piped_result run_piped(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, const std::string& input, int timeout_ms)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    // Unlike pty_session, there is no TERM or LANG, and entries are appended rather than
    // replacing.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    for (const std::string& e : environment)
        env.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    open_report(report);
    pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        setsid();  // no controlling terminal at all
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Standard error goes down the same pipe as the output, so `output` holds both,
        // interleaved.
        dup2(out[1], 2);
        ::close(in[1]);
        ::close(out[0]);
        become(report[1], NO_USER, argv.data(), envp.data());
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed the child's ends, so reading out[0] sees end of file once the program
    // closes its output.
    try {
        started_or_throw(pid, report, program);
    } catch (...) {
        ::close(in[1]);
        ::close(out[0]);
        throw;
    }
    ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);

    // SIGPIPE is ignored above, so a program that exits without reading its input makes the single
    // write fail instead of killing the test; closing in[1] gives the program end of file.
    piped_result result{-1, ""};
    long until = now_ms() + timeout_ms;
    for (;;) {
        struct pollfd ready = {out[0], POLLIN, 0};
        long left = until - now_ms();
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0)
            break;
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // A program that has not ended when its output stops or the time runs out is killed, and
    // `status` then reports SIGKILL.
    if (waitpid(pid, &result.status, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &result.status, 0);
    }
    return result;
}

struct termios pty_session::modes() const
{
    // Read from the slave, which stays open even after the program has ended.
    struct termios t {};
    tcgetattr(slave, &t);
    return t;
}

bool same_modes(const struct termios& a, const struct termios& b)
{
    // Only the four flag words are compared; the control characters and speeds are not.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

void pty_session::resize(int rows, int columns)
{
    struct winsize size = {static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
    // Set on the master; the kernel then signals the foreground process group of the terminal.
    ioctl(master, TIOCSWINSZ, &size);
}

program_copies::program_copies(std::initializer_list<const char*> names)
{
    char pattern[] = "/tmp/korvane-programs-XXXXXX";
    // mkdtemp makes the folder 0700; the chmod below opens it to every user.
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    ::chmod(folder.c_str(), 0755);
    for (const char* name : names) {
        std::filesystem::copy_file(program_path(name), path(name));
        ::chmod(path(name).c_str(), 0755);
    }
}

program_copies::~program_copies()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(folder, ignored);
}

std::string program_copies::path(const char* name) const { return folder + "/" + name; }

pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment, int fd3,
                    const std::string& errors)
{
    pid_t pid = fork();
    // The parent gets the child's pid, or -1 when fork failed; only the child goes on.
    if (pid != 0)
        return pid;
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (!errors.empty())
        dup2(open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    if (fd3 >= 0)
        dup2(fd3, 3);
    // putenv adds to the environment the child inherited from the test; execv passes that
    // environment on, and the strings live until the exec.
    for (const std::string& e : environment)
        putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

void stop_process(pid_t pid)
{
    if (pid <= 0)
        return;
    // The wait blocks, so a process that ignores SIGTERM keeps the test waiting.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

slow_terminal::slow_terminal(pty_session& s, double rate, std::string answer_to_questions)
    : session(s), bytes_per_second(rate), answer(std::move(answer_to_questions)), last_ms(now_ms())
{
}

bool slow_terminal::read_for(int ms, std::string_view until, std::size_t from)
{
    const long end = now_ms() + ms;
    // An empty `until` never arrives, so the loop runs for the full `ms`.
    auto arrived = [&] { return !until.empty() && session.screen.find(until, from) != std::string::npos; };
    while (now_ms() < end && !arrived()) {
        const long now = now_ms();
        // Elapsed time earns bytes at the rate: at 100 bytes a second, 30 ms gives 3. The cap of
        // 1024 is the size of `bytes` below.
        budget = std::min(budget + static_cast<double>(now - last_ms) * bytes_per_second / 1000, 1024.0);
        last_ms = now;
        if (budget < 1) {
            usleep(2000);
            continue;
        }
        struct pollfd ready = {session.master, POLLIN, 0};
        // Nothing came within 2 ms; `ended` is set only when there was nothing to read and the
        // program had stopped.
        if (::poll(&ready, 1, 2) <= 0) {
            ended = ended || !session.running();
            continue;
        }
        char bytes[1024];
        // The budget is cut to whole bytes: 3.7 allows 3, and the 0.7 left over carries to the
        // next round.
        const ssize_t n = ::read(session.master, bytes, static_cast<std::size_t>(budget));
        if (n <= 0)
            continue;
        budget -= static_cast<double>(n);
        const std::string chunk(bytes, static_cast<std::size_t>(n));
        session.screen += chunk;
        // The two bytes kept from the last read are put in front, so a question split as "ESC ["
        // and "c" across two reads is still found.
        const std::string seen = tail + chunk;
        for (std::size_t at = seen.find("\x1b[c"); at != std::string::npos; at = seen.find("\x1b[c", at + 3))
            if (at + 3 > tail.size() && !answer.empty()) {
                // A later question gets the part of `answer` from its last "ESC [ ?" on; an answer
                // without that sequence makes substr throw at the second question.
                session.type(answered ? answer.substr(answer.rfind("\x1b[?")) : answer);
                answered = true;
            }
        tail = seen.substr(seen.size() > 2 ? seen.size() - 2 : 0);
    }
    return arrived();
}

void take_terminal_in_child(const std::string& device)
{
    setsid();
    int tty = ::open(device.c_str(), O_RDWR);
    // Argument 1 takes the terminal even from another session that has it, which Linux allows only
    // with privilege.
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 1) != 0)
        _exit(126);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        dup2(tty, fd);
}
