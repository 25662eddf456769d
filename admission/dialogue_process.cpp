// A monitor's dialogue in a process of its own (dialogue_process.h): the
// fork, the end by pid, the terminal's modes given back, the end of the
// input seen without a read. Not what the dialogue runs.
#include "admission/dialogue_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/auth_log.h"
#include "platform/ending_signals.h"
#include "platform/monotonic.h"

namespace {

// These are read from the signal handler through give_terminal_modes_back. modes_kept is set only
// after they are stored, so modes that were never read are never set.
struct termios original_modes {};
std::atomic<bool> modes_kept{false};
std::atomic<int> end_patience_ms{1000};
// The running dialogue's process, -1 while none runs: the one an ending
// signal ends first.
std::atomic<pid_t> running_pid{-1};

// Ends `pid` by `signal_number` (0: none) and waits for it, up to
// `patience_ms`, then kills it. Async-signal-safe.
int end_and_reap(pid_t pid, int signal_number, int patience_ms)
{
    int status = 0;
    if (signal_number != 0)
        kill(pid, signal_number);
    // The loop polls every 10 ms, so a patience_ms of 1000 is about 100 tries. A waitpid error
    // other than EINTR, such as a child already reaped, ends the wait at once with status 0.
    for (int waited = 0; waited < patience_ms; waited += 10) {
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR))
            return status;
        pause_ms(10);
    }
    kill(pid, SIGKILL);
    // After SIGKILL the wait blocks until the child is reaped, so no zombie is left.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void end_by(int signal_number)
{
    // exchange leaves -1 behind, so a second ending signal that arrives meanwhile finds no
    // dialogue to end again.
    const pid_t pid = running_pid.exchange(-1);
    if (pid > 0)
        end_and_reap(pid, SIGTERM, end_patience_ms);
    give_terminal_modes_back();
    end_by_signal(signal_number);
}

}  // namespace

void pause_ms(long ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into `pause`, so
    // an interrupted sleep goes on only for the rest.
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

bool send_record(int fd, const void* record, std::size_t size)
{
    ssize_t sent;
    do
        sent = ::send(fd, record, size, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

std::size_t receive_record(int fd, void* record, std::size_t size)
{
    ssize_t got;
    do
        got = ::recv(fd, record, size, MSG_TRUNC);
    while (got < 0 && errno == EINTR);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void keep_terminal_modes(int patience_ms)
{
    end_patience_ms = patience_ms;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &original_modes) == 0)
        modes_kept = true;
    catch_ending_signals(end_by, 0);
}

void give_terminal_modes_back()
{
    if (modes_kept)
        tcsetattr(STDIN_FILENO, TCSANOW, &original_modes);
}

bool start_dialogue_process(dialogue_process& started, void (*be_dialogue)(int fd), const char* program)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        auth_log(AUTH_ERR, "%s on %s: no socket for its dialogue: %s", program, auth_log_tty(), std::strerror(errno));
        return false;
    }
    const pid_t monitor = getpid();
    started.started_at_us = now_us();
    const pid_t pid = fork();
    if (pid == 0) {
        running_pid = -1;
        ::close(pair[0]);
        // If the monitor died between fork and prctl, the child would already have a new parent,
        // and the getppid check ends it then.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != monitor)
            _exit(EXIT_FAILURE);
        be_dialogue(pair[1]);
        _exit(EXIT_FAILURE);  // it never returns; were it to, nothing runs on as the monitor
    }
    ::close(pair[1]);
    if (pid < 0) {
        auth_log(AUTH_ERR, "%s on %s: cannot start its dialogue: %s", program, auth_log_tty(), std::strerror(errno));
        ::close(pair[0]);
        return false;
    }
    started.pid = pid;
    started.fd = pair[0];
    running_pid = pid;
    return true;
}

int end_dialogue_process(dialogue_process& dialogue, int signal_number, int patience_ms)
{
    if (dialogue.fd >= 0)
        ::close(dialogue.fd);
    dialogue.fd = -1;
    // running_pid is cleared before reaping, so a signal that arrives during the wait does not
    // reap the same pid too.
    running_pid = -1;
    const int status = end_and_reap(dialogue.pid, signal_number, patience_ms);
    dialogue.pid = -1;
    return status;
}

bool input_ended(int dialogue_status)
{
    if (!isatty(STDIN_FILENO))
        return WIFEXITED(dialogue_status) && WEXITSTATUS(dialogue_status) == EXIT_FAILURE;  // no terminal to keep
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    // A zero timeout never blocks. Input that is merely waiting is not an end; only a hang-up, an
    // error or an invalid descriptor is.
    if (poll(&ready, 1, 0) < 0 || (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
        return false;
    int waiting = 0;
    // After a hang-up, bytes still unread mean the input has not yet ended, and a failing FIONREAD
    // counts as ended.
    return ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting == 0;
}

void describe_end(int status, char* text, std::size_t room)
{
    if (WIFSIGNALED(status))
        std::snprintf(text, room, "ended by signal %d", WTERMSIG(status));
    else
        std::snprintf(text, room, "ended with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void pause_after(const dialogue_process& dialogue, int least_ms)
{
    // A dialogue started 120 ms ago with a least_ms of 500 sleeps 380 ms. Microseconds are cut,
    // not rounded.
    const long long lived_ms = (now_us() - dialogue.started_at_us) / 1000;
    if (lived_ms < least_ms)
        pause_ms(least_ms - lived_ms);
}
