// login's monitor (monitor.h): holds the list's folder, judges the start
// and every attempt (verdicts.h), counts them, writes the auth log and the
// last login, and alone decides how the program ends. Its dialogue, which
// reads the keys and draws, runs in a child confined to its open terminal
// (CONFINE_TERMINAL) and asks over a socket pair (judge_channel.h). The
// monitor never reads the terminal; it keeps the terminal's modes as they
// were and gives them back at its end. Not the dialogue (login.cpp).
#include "login/monitor.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "admission/admission_report.h"
#include "login/config.h"
#include "login/judge_channel.h"
#include "login/login.h"
#include "login/verdicts.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/ending_signals.h"
#include "platform/monotonic.h"
#include "store/list_folder.h"

namespace {

// The terminal's modes when the program started, given back at every end.
struct termios original_modes {};
std::atomic<bool> modes_kept{false};
// The dialogue's process, -1 while none runs.
std::atomic<pid_t> dialogue_pid{-1};

void give_modes_back()
{
    if (modes_kept)
        tcsetattr(STDIN_FILENO, TCSANOW, &original_modes);
}

void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Ends the dialogue by `signal_number` and waits for it, up to `patience_ms`,
// then kills it. Async-signal-safe.
int end_dialogue(pid_t pid, int signal_number, int patience_ms)
{
    int status = 0;
    kill(pid, signal_number);
    for (int waited = 0; waited < patience_ms; waited += 10) {
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR))
            return status;
        sleep_ms(10);
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// An ending signal to the monitor (SIGTERM, SIGHUP, a crash): the dialogue
// is asked to end (it gives a console its text mode back) and waited for,
// the terminal gets its modes back, and the monitor ends by the same signal,
// as login did before it had a monitor.
void end_by(int signal_number)
{
    const pid_t pid = dialogue_pid.exchange(-1);
    if (pid > 0)
        end_dialogue(pid, SIGTERM, DIALOGUE_END_WAIT_MS);
    give_modes_back();
    end_by_signal(signal_number);
}

// Whether the keyboard is gone for good (a hang-up, the end of a pipe or a
// file), seen without reading it. A dialogue that says so proves nothing.
bool input_ended(int dialogue_status)
{
    if (!isatty(STDIN_FILENO))
        return WIFEXITED(dialogue_status) && WEXITSTATUS(dialogue_status) == EXIT_FAILURE;  // no terminal to keep locked
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    if (poll(&ready, 1, 0) < 0 || (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0)
        return false;
    int waiting = 0;
    return ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting == 0;
}

// How a dialogue ended, for the auth log.
void describe_end(int status, char* text, std::size_t room)
{
    if (WIFSIGNALED(status))
        std::snprintf(text, room, "ended by signal %d", WTERMSIG(status));
    else
        std::snprintf(text, room, "ended with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void reply(int fd, std::uint32_t verdict, const attempt_answer* answer = nullptr)
{
    judge_reply sent{};
    sent.verdict = verdict;
    if (answer != nullptr) {
        std::memcpy(sent.last_login, answer->last_login, sizeof sent.last_login);
        std::memcpy(sent.now, answer->now, sizeof sent.now);
    }
    while (::send(fd, &sent, sizeof sent, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

enum dialogue_outcome {
    DIALOGUE_ADMITTED,
    DIALOGUE_REFUSED,       // the list judged unusable: the lock is refused
    DIALOGUE_LOST,          // it ended, or asked out of order: no verdict
    DIALOGUE_OUT_OF_ORDER,  // a question out of order or malformed
};

// Answers the dialogue's questions until a last verdict, or until it ends
// or asks out of order.
dialogue_outcome serve(int fd, judging& state)
{
    bool started = false;
    for (;;) {
        judge_question question{};
        ssize_t got;
        do
            got = ::recv(fd, &question, sizeof question, MSG_TRUNC);
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return DIALOGUE_LOST;
        if (got != static_cast<ssize_t>(sizeof question)) {
            explicit_bzero(question.password, sizeof question.password);
            return DIALOGUE_OUT_OF_ORDER;
        }
        question.name[sizeof question.name - 1] = '\0';
        question.password[sizeof question.password - 1] = '\0';
        if (question.kind == ASK_START && !started) {
            started = true;
            const start_verdict start = decide_start(state, question.fresh_line != 0);
            reply(fd, start);
            if (start == START_REFUSED)
                return DIALOGUE_REFUSED;
            continue;
        }
        if (question.kind != ASK_ATTEMPT || !started) {
            explicit_bzero(question.password, sizeof question.password);
            return DIALOGUE_OUT_OF_ORDER;
        }
        const attempt_answer answer = decide_attempt(state, question.name, question.password);
        reply(fd, answer.verdict, &answer);
        if (answer.verdict == ATTEMPT_ADMITTED)
            record_last_login(question.name, question.password, answer.now);
        explicit_bzero(question.password, sizeof question.password);
        if (answer.verdict == ATTEMPT_ADMITTED)
            return DIALOGUE_ADMITTED;
        if (answer.verdict == ATTEMPT_UNUSABLE)
            return DIALOGUE_REFUSED;
    }
}

// The dialogue's process, from the fork on: it dies with the monitor, holds
// no descriptor of the list's folder or the admission pipe, confines itself
// to its open terminal and asks its judge over `fd`.
[[noreturn]] void be_dialogue(int fd, pid_t monitor, bool show_saver_first, bool started_again)
{
    dialogue_pid = -1;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != monitor)
        _exit(EXIT_FAILURE);
    forget_list_folder();
    drop_admission_pipe();
    // Confined at once: a kernel without Landlock was said by the monitor.
    if (const confinement done = confine_process(-1, CONFINE_TERMINAL); done.failed_step != nullptr)
        auth_log(AUTH_ERR, "confinement of the login dialogue incomplete: %s: %s", done.failed_step,
                 std::strerror(done.error));
    use_judge_socket(fd);
    std::exit(run_dialogue(show_saver_first, started_again));
}

}  // namespace

int run_monitor(bool show_saver_first, int attempts_made)
{
    // 1. The terminal's modes as they are, to give back at the end whatever
    //    a dialogue did to them; the ending signals end the dialogue first.
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &original_modes) == 0)
        modes_kept = true;
    catch_ending_signals(end_by, 0);

    // 2. A dialogue, and again whenever one ends without an admission or
    //    asks out of order: that ending counts as an attempt, the count goes
    //    on, the lock stays. The end of the input ends the program, seen by
    //    the monitor itself.
    judging state;
    state.attempt = attempts_made;
    bool started_again = false;
    for (;;) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            auth_log(AUTH_ERR, "login on %s: no socket for its dialogue: %s", auth_log_tty(), std::strerror(errno));
            sleep_ms(1000);
            continue;
        }
        const pid_t monitor = getpid();
        const long long started_at = now_us();
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(pair[0]);
            be_dialogue(pair[1], monitor, show_saver_first, started_again);
        }
        ::close(pair[1]);
        if (pid < 0) {
            auth_log(AUTH_ERR, "login on %s: cannot start its dialogue: %s", auth_log_tty(), std::strerror(errno));
            ::close(pair[0]);
            sleep_ms(1000);
            continue;
        }
        dialogue_pid = pid;
        const dialogue_outcome outcome = serve(pair[0], state);

        // 3. The dialogue's end: given time to take the last keys or keep a
        //    refusal in sight after its last verdict, none otherwise.
        if (outcome == DIALOGUE_ADMITTED || outcome == DIALOGUE_REFUSED) {
            struct pollfd gone = {pair[0], POLLIN, 0};
            poll(&gone, 1, outcome == DIALOGUE_ADMITTED ? LAST_WORDS_MS_ADMITTED : LAST_WORDS_MS_REFUSED);
        }
        ::close(pair[0]);
        dialogue_pid = -1;
        const int status = end_dialogue(pid, outcome == DIALOGUE_LOST ? 0 : SIGKILL, DIALOGUE_END_WAIT_MS);
        if (outcome == DIALOGUE_ADMITTED || outcome == DIALOGUE_REFUSED) {
            give_modes_back();
            return outcome == DIALOGUE_ADMITTED ? 0 : LOGIN_NO_LIST;
        }
        if (outcome == DIALOGUE_LOST && input_ended(status)) {
            give_modes_back();
            return EXIT_FAILURE;
        }
        char how[64];
        if (outcome == DIALOGUE_OUT_OF_ORDER)
            std::snprintf(how, sizeof how, "asked out of order");
        else
            describe_end(status, how, sizeof how);
        count_lost_attempt(state, how);
        // 4. The terminal as the next dialogue needs it: a console that a
        //    dialogue killed in the saver left in graphics mode shows text.
        ioctl(STDIN_FILENO, KDSETMODE, KD_TEXT);
        const long long lived_ms = (now_us() - started_at) / 1000;
        if (lived_ms < RESTART_PAUSE_MS)
            sleep_ms(RESTART_PAUSE_MS - lived_ms);
        started_again = true;
    }
}
