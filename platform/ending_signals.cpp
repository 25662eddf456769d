// The one list of the signals that end a program by default, their catching
// with a handler given, and the one end by such a signal. Not a handler:
// terminal/console_posix.cpp and login/monitor.cpp have theirs.
#include "platform/ending_signals.h"

#include <unistd.h>

#include <algorithm>

namespace {

// The signals whose default action ends a program (signal(7): "Term" and
// "Core"), SIGKILL aside; the real-time signals are added apart.
constexpr int ENDING_SIGNALS[] = {
    SIGINT,  SIGQUIT, SIGTERM, SIGHUP,    SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
    SIGSYS,  SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGABRT, SIGSEGV, SIGBUS,  SIGILL,  SIGFPE,    SIGTRAP,
};

}  // namespace

void add_ending_signals(sigset_t& set, std::span<const int> kept_out)
{
    auto kept = [&](int signal_number) {
        return std::find(kept_out.begin(), kept_out.end(), signal_number) != kept_out.end();
    };
    for (int signal_number : ENDING_SIGNALS)
        if (!kept(signal_number))
            sigaddset(&set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        if (!kept(signal_number))
            sigaddset(&set, signal_number);
}

void catch_ending_signals(void (*handler)(int), int flags)
{
    for (int signal_number : LOCK_IGNORED_SIGNALS)
        ::signal(signal_number, SIG_IGN);
    struct sigaction ending {};
    ending.sa_handler = handler;
    ending.sa_flags = flags;
    sigemptyset(&ending.sa_mask);
    add_ending_signals(ending.sa_mask, LOCK_IGNORED_SIGNALS);
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number)
        if (sigismember(&ending.sa_mask, signal_number) == 1)
            sigaction(signal_number, &ending, nullptr);
}

void end_by_signal(int signal_number)
{
    ::signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(signal_number);
    _exit(128 + signal_number);
}
