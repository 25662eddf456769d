// The lock in the auth log: locked on which console and why, unlocked by
// whom. Not the lock itself (consolelock.cpp).
#include "consolelock/lock_log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>  // sigabbrev_np

#include "consolelock/config.h"
#include "admission/admission_report.h"
#include "platform/auth_log.h"

namespace {

// The pipe login writes the admitted name into; its write end is handed to
// every login through the environment, the read end stays here.
struct admission_pipe {
    int read_end = -1;
    int write_end = -1;

    admission_pipe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        read_end = ends[0];
        write_end = ends[1];
        fcntl(write_end, F_SETFD, 0);  // inherited by login
        char number[16];
        std::snprintf(number, sizeof number, "%d", write_end);
        setenv(ADMISSION_FD_VARIABLE, number, 1);
    }

    ~admission_pipe()
    {
        unsetenv(ADMISSION_FD_VARIABLE);
        if (write_end >= 0)
            ::close(write_end);
        if (read_end >= 0)
            ::close(read_end);
    }

    admission_pipe(const admission_pipe&) = delete;
    admission_pipe& operator=(const admission_pipe&) = delete;

    // The name login reported, or false when none came.
    bool admitted(char (&name)[64])
    {
        if (read_end < 0)
            return false;
        ssize_t n = ::read(read_end, name, sizeof name - 1);
        if (n <= 0)
            return false;
        name[n] = '\0';
        char* end = std::strchr(name, '\n');
        if (end == nullptr)
            return false;
        *end = '\0';
        return name[0] != '\0';
    }
};

struct recorded_lock {
    const char* why;
    const lock_hook* caller;
    bool taking_over;
};

void record_locked(const char* console, void* context)
{
    const recorded_lock& lock = *static_cast<const recorded_lock*>(context);
    if (lock.taking_over)
        auth_log(AUTH_NOTICE, "LOCK TAKEN OVER ON %s", console);
    else
        auth_log(AUTH_NOTICE, "CONSOLES LOCKED ON %s (%s)", console, lock.why);
    if (lock.caller->locked != nullptr)
        lock.caller->locked(console, lock.caller->context);
}

void record_tick(void* context)
{
    const recorded_lock& lock = *static_cast<const recorded_lock*>(context);
    if (lock.caller->tick != nullptr)
        lock.caller->tick(lock.caller->context);
}

void record_unlocking(void* context)
{
    const recorded_lock& lock = *static_cast<const recorded_lock*>(context);
    if (lock.caller->unlocking != nullptr)
        lock.caller->unlocking(lock.caller->context);
}

// The name the auth log gives signal `number`: SIGTERM, SIGRTMIN+3 for the
// real-time ones (as kill -l names them), else SIGNAL 32: sigabbrev_np
// names none of those.
void signal_name(int number, char (&name)[32])
{
    const char* abbreviation = sigabbrev_np(number);
    if (abbreviation != nullptr)
        std::snprintf(name, sizeof name, "SIG%s", abbreviation);
    else if (number >= SIGRTMIN && number <= SIGRTMAX)
        std::snprintf(name, sizeof name, "SIGRTMIN+%d", number - SIGRTMIN);
    else
        std::snprintf(name, sizeof name, "SIGNAL %d", number);
}

}  // namespace

lock_outcome run_logged_lock(const char* sysrq_path, const char* why, record_file& records, const lock_hook& hook)
{
    admission_pipe admission;
    recorded_lock recorded{why, &hook, records.found};
    int ended_by = 0;
    int status = run_lock(sysrq_path, records, lock_hook{record_locked, record_unlocking, &recorded, record_tick}, ended_by);
    if (status != EXIT_DONE)
        return {status, 0};
    char name[64];
    if (ended_by != 0) {
        char signal[32];
        signal_name(ended_by, signal);
        auth_log(AUTH_NOTICE, "CONSOLES UNLOCKED BY %s", signal);
    } else
        auth_log(AUTH_NOTICE, "CONSOLES UNLOCKED BY %s", admission.admitted(name) ? name : "UNKNOWN");
    return {status, ended_by};
}
