// The signals that end a program by default, and the one end by such a
// signal. Not the catching (console_posix.cpp) or the waiting (consolelock/).
#pragma once

#include <signal.h>

#include <span>

// The signals a lock ignores: the break keys', job control's and that of a
// write over the size limit, which fails instead of killing the program.
inline constexpr int LOCK_IGNORED_SIGNALS[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTOU, SIGXFSZ};

// Adds to `set` every signal whose default action ends a program and that
// can be caught (SIGKILL cannot), the real-time ones included, apart from
// those in `kept_out`: the ones the program ignores.
void add_ending_signals(sigset_t& set, std::span<const int> kept_out);

// Ignores LOCK_IGNORED_SIGNALS and catches every other ending signal with
// `handler` (`flags` as sigaction's), each blocking the others while it runs.
void catch_ending_signals(void (*handler)(int), int flags);

// Ends the program by `signal_number` with its default action, so that the
// shell or service manager sees the true cause and a crash still leaves a
// core: the action goes back to the default, the signal is let through and
// raised. Async-signal-safe calls only: a handler may call it, once what the
// program must put back is back.
[[noreturn]] void end_by_signal(int signal_number);
