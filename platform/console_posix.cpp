// The real console: standard input and output of a POSIX terminal.
//
// The terminal is put in a raw mode (no echo, no line editing, no signal
// keys, no flow control) by ignore_break and given back its own modes on
// every way out: normal end, exit, end of input, and every signal that ends
// the program and can be caught (a crash included).
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/config.h"
#include "platform/keyboard.h"
#include "platform/monotonic.h"
#include "platform/platform.h"

namespace {

// How long the bytes of one escape sequence may lie apart.
constexpr int ESCAPE_WAIT_MS = 25;

// Bytes read but not yet decoded into keystrokes.
unsigned char input[64];
int input_length = 0;

const char* restore_text = nullptr;

// When standard input was last found with nothing to read, in microseconds
// of the monotonic clock; -1 when not since the last read. A look without
// waiting soon after that is answered from it instead of another poll: the
// frames a program draws together after a wait each ask for a key.
long long quiet_at = -1;

void write_all(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Owns the terminal's modes: takes them over once, gives them back when the
// program ends. Only async-signal-safe calls in restore().
struct terminal_modes {
    struct termios saved {};
    volatile sig_atomic_t changed = 0;

    void take_over()
    {
        if (changed || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
            return;
        struct termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
        raw.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0)
            changed = 1;
    }

    void restore()
    {
        if (restore_text != nullptr)
            write_all(STDOUT_FILENO, restore_text, std::strlen(restore_text));
        if (changed)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        changed = 0;
    }

    ~terminal_modes() { restore(); }
};

terminal_modes terminal;

// The signals whose default action ends the program, apart from those
// ignore_break ignores (the break keys, SIGXFSZ); SIGKILL and SIGSTOP cannot
// be caught. The real-time signals are added by catch_fatal_signals.
constexpr int FATAL_SIGNALS[] = {
    SIGTERM, SIGHUP,  SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
    SIGXCPU, SIGSTKFLT, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE,    SIGTRAP,
};

// Gives the terminal back, then ends the program by the same signal with its
// default action, so that the shell sees the true cause and a crash still
// leaves a core. Async-signal-safe calls only.
void end_by_signal(int signal_number)
{
    terminal.restore();
    ::signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(signal_number);
    _exit(128 + signal_number);
}

// Every fatal signal restores the terminal before it ends the program. While
// one is handled the others wait, so that the terminal is restored once.
void catch_fatal_signals()
{
    struct sigaction ending {};
    ending.sa_handler = end_by_signal;
    sigemptyset(&ending.sa_mask);
    for (int signal_number : FATAL_SIGNALS)
        sigaddset(&ending.sa_mask, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaddset(&ending.sa_mask, signal_number);
    for (int signal_number : FATAL_SIGNALS)
        sigaction(signal_number, &ending, nullptr);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        sigaction(signal_number, &ending, nullptr);
}

// Waits up to `timeout_ms` (-1: for ever) for bytes and appends what came.
// False when nothing came in time; ends the program at the end of input.
bool fill_input(int timeout_ms)
{
    if (input_length == static_cast<int>(sizeof input))
        return true;
    if (timeout_ms == 0 && quiet_at >= 0 && now_us() - quiet_at < QUIET_REUSE_US)
        return false;
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&ready, 1, timeout_ms);
    if (n == 0)
        quiet_at = now_us();
    if (n <= 0)
        return false;
    quiet_at = -1;
    ssize_t got = ::read(STDIN_FILENO, input + input_length, sizeof input - static_cast<std::size_t>(input_length));
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return false;
    if (got <= 0)
        end_of_input();  // hang-up or end of standard input
    input_length += static_cast<int>(got);
    return true;
}

}  // namespace

void write_out(std::string_view text) { write_all(STDOUT_FILENO, text.data(), text.size()); }

void write_err(std::string_view text) { write_all(STDERR_FILENO, text.data(), text.size()); }

void set_restore_text(const char* text) { restore_text = text; }

void ignore_break_keys()
{
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGTSTP, SIG_IGN);
}

void ignore_break()
{
    ignore_break_keys();
    ::signal(SIGTTOU, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);  // a write over the size limit fails instead of killing us
    catch_fatal_signals();
    terminal.take_over();
}

void end_of_input()
{
    terminal.restore();
    std::exit(EXIT_FAILURE);
}

int take_key(int timeout_ms)
{
    for (;;) {
        int used = 0;
        int key = decode_key(input, input_length, false, used);
        if (key < 0 && input_length > 0 && !fill_input(ESCAPE_WAIT_MS))
            key = decode_key(input, input_length, true, used);  // a lone Esc
        if (key >= 0) {
            input_length -= used;
            std::memmove(input, input + used, static_cast<std::size_t>(input_length));
            return key;
        }
        if (input_length == 0 && !fill_input(timeout_ms) && timeout_ms >= 0)
            return -1;
    }
}

void drop_keys()
{
    // Keys in a pipe or file were not typed ahead: only a terminal drops them.
    if (!isatty(STDIN_FILENO))
        return;
    tcflush(STDIN_FILENO, TCIFLUSH);
    input_length = 0;
}

bool console_utf8()
{
    static const bool utf8 = [] {
        std::setlocale(LC_CTYPE, "");
        return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    }();
    return utf8;
}
