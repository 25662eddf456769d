// A timer for one store call the kernel would keep retrying (a file server
// that does not answer): shared by the store's units, never used outside store/.
#pragma once

#include <signal.h>
#include <sys/time.h>

#include <cerrno>

namespace {

// ---- Waits the kernel would stretch ------------------------------------------------

volatile sig_atomic_t timer_rang = 0;

void on_timer(int) { timer_rang = 1; }

// While this lives, a call the kernel keeps retrying (a file server that
// does not answer) is interrupted after `ms` milliseconds, and again every
// 100 ms after, until it returns EINTR: SIGALRM with a handler that does
// nothing and no SA_RESTART. Put back as it was at the end.
class call_timer {
public:
    explicit call_timer(int ms)
    {
        timer_rang = 0;
        struct sigaction quiet {};
        quiet.sa_handler = on_timer;
        sigemptyset(&quiet.sa_mask);
        quiet.sa_flags = 0;  // no SA_RESTART: the call returns EINTR
        sigaction(SIGALRM, &quiet, &old_action_);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm, &old_mask_);
        struct itimerval timer {};
        timer.it_value = {ms / 1000, (ms % 1000) * 1000};
        timer.it_interval = {0, 100000};
        setitimer(ITIMER_REAL, &timer, &old_timer_);
    }
    ~call_timer()
    {
        int reason = errno;
        struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        if (old_timer_.it_value.tv_sec != 0 || old_timer_.it_value.tv_usec != 0)
            setitimer(ITIMER_REAL, &old_timer_, nullptr);
        errno = reason;
    }
    call_timer(const call_timer&) = delete;
    call_timer& operator=(const call_timer&) = delete;

    bool rang() const { return timer_rang != 0; }

private:
    struct sigaction old_action_ {};
    sigset_t old_mask_{};
    struct itimerval old_timer_ {};
};

}  // namespace
