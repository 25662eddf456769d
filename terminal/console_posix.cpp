// The real console: standard input and output of a POSIX terminal.
//
// The terminal is put in a raw mode (no echo, no line editing, no signal
// keys, no flow control) by ignore_break and given back its own modes on
// every way out: normal end, exit, end of input, and every signal that ends
// the program and can be caught (a crash included, a stack overflow too: the
// handler has a stack of its own). A Linux console in graphics mode gets its
// display powered up and its text mode back on the same ways.
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "terminal/backend.h"
#include "terminal/config.h"
#include "platform/ending_signals.h"
#include "platform/monotonic.h"

namespace {

// What an unusual end writes before the modes go back: the terminal's own
// copy of the text set_restore_text was given, so that a signal handler reads
// only memory that stays put. `restore_length` publishes it: 0 while a new
// text is copied in, its length once the copy is whole.
char restore_bytes[RESTORE_TEXT_MAX];
std::atomic<std::size_t> restore_length{0};
static_assert(std::atomic<std::size_t>::is_always_lock_free, "read by a signal handler");

// The Linux console in graphics mode (set_restore_console), -1 for none,
// and whether its switching was taken over: its descriptor is published
// last and taken back first, so that a signal handler sees a whole pair.
std::atomic<int> restore_console_fd{-1};
std::atomic<bool> restore_console_switching{false};
static_assert(std::atomic<int>::is_always_lock_free, "read by a signal handler");

// The framebuffer device whose display is powered down (set_restore_blank),
// -1 for none.
std::atomic<int> restore_blank_fd{-1};

// The display powered up, then text mode and automatic switching back on
// the console in graphics mode, once. Async-signal-safe.
void restore_console()
{
    if (const int blanked = restore_blank_fd.exchange(-1); blanked >= 0)
        ::ioctl(blanked, FBIOBLANK, FB_BLANK_UNBLANK);
    const int fd = restore_console_fd.exchange(-1);
    if (fd < 0)
        return;
    ::ioctl(fd, KDSETMODE, KD_TEXT);
    if (restore_console_switching) {
        struct vt_mode automatic {};
        automatic.mode = VT_AUTO;
        ::ioctl(fd, VT_SETMODE, &automatic);
    }
}

// When standard input was last found with nothing to read, in microseconds
// of the monotonic clock; -1 when not since the last read. A look without
// waiting soon after that is answered from it instead of another poll: the
// frames a program draws together after a wait each ask for a key.
long long quiet_at = -1;

// Owns the terminal's modes: takes them over once, gives them back when the
// program ends. Only async-signal-safe calls in restore().
struct terminal_modes {
    struct termios saved {};
    std::atomic<bool> changed{false};

    void take_over()
    {
        if (changed || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
            return;
        struct termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
        raw.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Marked before the change, so that a signal that comes the moment
        // the modes have changed finds them to restore; one that comes
        // before puts back the modes the terminal still has.
        changed = true;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
            changed = false;
    }

    void restore()
    {
        restore_console();  // the text written next must show
        std::size_t length = restore_length;
        if (length > 0)
            write_all(STDOUT_FILENO, restore_bytes, length, RESTORE_WAIT_MS);
        // Marked only once restored: a signal in between restores again.
        if (changed) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
            changed = false;
        }
    }

    ~terminal_modes() { restore(); }
};

terminal_modes console_modes;

// The fatal-signal handler's own stack: a program whose stack overflowed
// has none left to run it on.
alignas(16) unsigned char handler_stack[HANDLER_STACK_SIZE];

// The break keys' signals, which ignore_break_keys ignores; ignore_break
// ignores LOCK_IGNORED_SIGNALS (platform/ending_signals.h) and catches
// every other signal that would end the program (catch_fatal_signals).
constexpr int BREAK_SIGNALS[] = {SIGINT, SIGQUIT, SIGTSTP};

// Gives the terminal back, then ends the program by the same signal with its
// default action (platform/ending_signals.h). Async-signal-safe calls only.
void restore_and_end(int signal_number)
{
    console_modes.restore();
    end_by_signal(signal_number);
}

// Every fatal signal restores the terminal before it ends the program, on
// the handler's own stack. While one is handled the others wait, so that the
// terminal is restored once.
void catch_fatal_signals()
{
    stack_t stack {};
    stack.ss_sp = handler_stack;
    stack.ss_size = sizeof handler_stack;
    sigaltstack(&stack, nullptr);
    catch_ending_signals(restore_and_end, SA_ONSTACK);
}

}  // namespace

void drop_unsent_output()
{
    if (isatty(STDOUT_FILENO))
        tcflush(STDOUT_FILENO, TCOFLUSH);
}

bool output_room()
{
    int queued = 0;
    if (ioctl(STDOUT_FILENO, TIOCOUTQ, &queued) == 0 && queued > 0)
        return false;
    struct pollfd room = {STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&room, 1, 0) > 0 && (room.revents & POLLOUT) != 0;
}

bool set_restore_text(const char* text)
{
    restore_length = 0;  // an end from now on writes nothing until the copy is whole
    if (text == nullptr)
        return true;
    std::size_t length = std::strlen(text);
    if (length > sizeof restore_bytes)
        return false;
    std::memcpy(restore_bytes, text, length);
    restore_length = length;
    return true;
}

void set_restore_console(int fd, bool switching)
{
    restore_console_fd = -1;
    if (fd < 0)
        return;
    restore_console_switching = switching;
    restore_console_fd = fd;
}

void set_restore_blank(int fd) { restore_blank_fd = fd; }

void ignore_break_keys()
{
    for (int signal_number : BREAK_SIGNALS)
        ::signal(signal_number, SIG_IGN);
}

void ignore_break()
{
    catch_fatal_signals();
    console_modes.take_over();
}

void end_of_input()
{
    console_modes.restore();
    std::exit(EXIT_FAILURE);
}

int read_bytes(unsigned char* into, int room, int timeout_ms)
{
    if (room <= 0)
        return 0;
    if (timeout_ms == 0 && quiet_at >= 0 && now_us() - quiet_at < QUIET_REUSE_US)
        return 0;
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    int n = ::poll(&ready, 1, timeout_ms);
    if (n == 0)
        quiet_at = now_us();
    if (n <= 0)
        return 0;
    quiet_at = -1;
    ssize_t got = ::read(STDIN_FILENO, into, static_cast<std::size_t>(room));
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    if (got <= 0)
        end_of_input();  // hang-up or end of standard input
    return static_cast<int>(got);
}

bool typeahead_droppable() { return isatty(STDIN_FILENO) == 1; }

bool keyboard_is_terminal() { return isatty(STDIN_FILENO) == 1; }
