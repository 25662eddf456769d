// The lock in the auth log: locked on which console and why, unlocked by
// whom. Not the lock itself (consolelock.cpp).
#include "consolelock/lock_log.h"

#include <signal.h>

#include <cstdio>
#include <string.h>  // sigabbrev_np

#include "consolelock/config.h"
#include "consolelock/login_reports.h"
#include "platform/auth_log.h"

namespace {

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
    login_reports reports;
    recorded_lock recorded{why, &hook, records.found};
    int ended_by = 0;
    int status = run_lock(sysrq_path, records, lock_hook{record_locked, record_unlocking, &recorded, record_tick},
                          reports, ended_by);
    if (status != EXIT_DONE)
        return {status, 0};
    if (ended_by != 0) {
        char signal[32];
        signal_name(ended_by, signal);
        auth_log(AUTH_NOTICE, "CONSOLES UNLOCKED BY %s", signal);
    } else
        auth_log(AUTH_NOTICE, "CONSOLES UNLOCKED BY %s", reports.admitted[0] != '\0' ? reports.admitted : "UNKNOWN");
    return {status, ended_by};
}
