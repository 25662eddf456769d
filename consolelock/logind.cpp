// consolelock --logind: the service that locks at systemd-logind's
// requests and holds the sleep inhibitor. Not the lock (consolelock.cpp).
#include "consolelock/logind.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "consolelock/config.h"
#include "consolelock/console_guards.h"
#include "consolelock/lock_log.h"
#include "consolelock/lock_setup.h"
#include "consolelock/logind_bus.h"
#include "platform/messages.h"
#include "store/config.h"

namespace {

// The delay inhibitor for sleep: held while its descriptor is open.
struct sleep_inhibitor : guard {
    int fd = -1;
    void release()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    ~sleep_inhibitor() { release(); }
};

// SIGTERM, blocked and read from a descriptor while the service waits.
struct termination : guard {
    int fd = -1;
    sigset_t term;
    sigset_t original;
    ~termination()
    {
        if (fd >= 0)
            ::close(fd);
        taken();
        sigprocmask(SIG_SETMASK, &original, nullptr);
    }
    // Takes a SIGTERM that is pending; true when there was one.
    bool taken() const
    {
        struct timespec none = {0, 0};
        return sigtimedwait(&term, nullptr, &none) == SIGTERM;
    }
    // The mask the program started with, SIGTERM blocked or not.
    void block(bool blocked) const
    {
        sigset_t mask = original;
        if (blocked)
            sigaddset(&mask, SIGTERM);
        else
            sigdelset(&mask, SIGTERM);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
    }
};

// What logind has asked, as its signals arrive.
struct requests {
    const char* lock_why = nullptr;  // "session lock" or "sleep" once a lock is asked for
    bool sleeping = false;           // between PrepareForSleep(true) and PrepareForSleep(false)
};

bool on_lock_seat(sd_bus* bus, const char* session_path)
{
    bool found = false;
    for_each_seat_session(bus, [&](const char* path) { found = found || std::strcmp(path, session_path) == 0; });
    return found;
}

// Takes the delay inhibitor for sleep. The machine can still sleep without
// it (only not wait for the lock), so a refusal is said and waiting goes on.
void take_inhibitor(sd_bus* bus, sleep_inhibitor& inhibitor)
{
    bus_reply reply;
    int r = sd_bus_call_method(bus, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "Inhibit", &reply.error, &reply.message,
                               "ssss", "sleep", INHIBIT_WHO, INHIBIT_WHY, "delay");
    int fd = -1;
    if (r >= 0)
        r = sd_bus_message_read(reply.message, "h", &fd);
    if (r >= 0)
        inhibitor.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (r < 0 || inhibitor.fd < 0)
        say_error("cannot delay sleep until the consoles are locked: %s", bus_reason(reply.error, r < 0 ? r : -errno));
}

// ---- logind's signals ----------------------------------------------------------------------

int on_session_lock(sd_bus_message* message, void* context, sd_bus_error*)
{
    requests& asked = *static_cast<requests*>(context);
    if (on_lock_seat(sd_bus_message_get_bus(message), sd_bus_message_get_path(message)) && asked.lock_why == nullptr)
        asked.lock_why = "session lock";
    return 0;
}

int on_prepare_for_sleep(sd_bus_message* message, void* context, sd_bus_error*)
{
    requests& asked = *static_cast<requests*>(context);
    int going = 0;
    if (sd_bus_message_read(message, "b", &going) < 0)
        return 0;
    asked.sleeping = going != 0;
    if (going)
        asked.lock_why = "sleep";
    return 0;
}

enum waited { LOCK_ASKED, WOKEN, TERMINATED, BUS_LOST };

// Waits until logind asks for a lock, the machine wakes from a sleep it
// was not locked for, or SIGTERM comes.
waited wait_for_request(sd_bus* bus, const termination& term, requests& asked)
{
    bool was_sleeping = asked.sleeping;
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return BUS_LOST;
        if (asked.lock_why != nullptr)
            return LOCK_ASKED;
        if (was_sleeping && !asked.sleeping)
            return WOKEN;
        if (r > 0)
            continue;
        struct pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                                {term.fd, POLLIN, 0}};
        std::uint64_t usec = UINT64_MAX;
        sd_bus_get_timeout(bus, &usec);
        int timeout = usec == UINT64_MAX ? -1 : 1000;  // sd-bus's deadline is absolute: look again soon
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            return BUS_LOST;
        if ((fds[1].revents & POLLIN) != 0)
            return TERMINATED;
    }
}

// Reads what was asked while the consoles were locked and put back. A Lock
// then changes nothing. A sleep not yet woken from (asked while locked, or
// the one the lock was for, when the unlock came before the machine slept)
// is never forgotten: after a lock that `held`, it locks again, while the
// inhibitor taken before the unlock still holds. After a refused lock it
// is not asked again: the refusal was said, and a retry would only spin.
void after_unlock(sd_bus* bus, requests& asked, bool held)
{
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    asked.lock_why = held && asked.sleeping ? "sleep" : nullptr;
}

// What happens once the consoles are locked: the inhibitor may go, and
// logind learns that the seat's sessions are locked; and as the lock ends,
// before anything is put back, the inhibitor is taken again.
struct locked_state {
    sleep_inhibitor* inhibitor;
    seat_hint hint;  // the seat's locked hint, cleared once everything is back (end_lock)
    locked_state(sd_bus* bus, sleep_inhibitor* held) : inhibitor(held) { hint.bus = bus; }
};

void when_locked(const char* console, void* context)
{
    locked_state& state = *static_cast<locked_state*>(context);
    state.inhibitor->release();
    hint_locked(console, &state.hint);
}

void when_unlocking(void* context)
{
    locked_state& state = *static_cast<locked_state*>(context);
    take_inhibitor(state.hint.bus, *state.inhibitor);
}

// The system bus, and logind on it: EXIT_DONE, or the refusal, said.
int reach_logind(bus_connection& connection)
{
    if (int r = sd_bus_open_system(&connection.bus); r < 0)
        return refuse(EXIT_NO_LOGIND, "cannot reach the system bus: %s", std::strerror(-r));
    sd_bus_set_method_call_timeout(connection.bus, static_cast<std::uint64_t>(LOGIND_WAIT_MS) * 1000);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (int r = for_each_seat_session(connection.bus, [](const char*) {}, &error); r < 0) {
        int status =
            refuse(EXIT_NO_LOGIND, "systemd-logind does not answer on the system bus: %s", bus_reason(error, r));
        sd_bus_error_free(&error);
        return status;
    }
    return EXIT_DONE;
}

// Takes over the lock a dead consolelock left (`records`), with the locked
// hint and the inhibitor as for logind's own requests when `bus` is there;
// then puts back what is left (end_lock: the dead lock's console freed
// through `claimed` before logind hears the seat is unlocked; a signal other
// than SIGTERM that ended it ends the program).
lock_outcome take_over(const char* sysrq_path, record_file& records, sd_bus* bus, sleep_inhibitor& inhibitor,
                       console_control& claimed)
{
    locked_state state(bus, &inhibitor);
    lock_hook hook = bus != nullptr ? lock_hook{when_locked, when_unlocking, &state} : lock_hook{};
    lock_outcome outcome = run_logged_lock(sysrq_path, "taken over", records, hook);
    outcome.status = end_lock(outcome, records, claimed, state.hint);
    return outcome;
}

}  // namespace

int run_logind(const char* sysrq_path)
{
    // 1. Consoles this program may lock, or there is no point in waiting;
    //    and no other consolelock, for as long as the service runs. The
    //    lock's record, and a lock that died found there: its login ended
    //    while signals still reach it; one that died putting back is
    //    finished, and the service waits.
    console_control claimed;
    record_file records;
    bool finished = false;
    if (int status = open_lock(claimed, records, sysrq_path, finished); status != EXIT_DONE)
        return status;

    // 2. The system bus, and logind on it. A dead lock is taken over even
    //    without them; the service ends after it.
    bus_connection connection;
    int reached = reach_logind(connection);
    if (reached != EXIT_DONE && !records.found)
        return reached;
    sd_bus* bus = reached == EXIT_DONE ? connection.bus : nullptr;

    // 3. Confined from here on, the bus it holds kept.
    confine_lock(sysrq_path);

    // 4. The dead lock taken over at once, before any request: the
    //    consoles are locked already.
    sleep_inhibitor inhibitor;
    if (records.found) {
        lock_outcome outcome = take_over(sysrq_path, records, bus, inhibitor, claimed);
        if (outcome.status != EXIT_DONE || outcome.ended_by == SIGTERM)
            return outcome.status;  // refused, said; or SIGTERM ended it, everything back
    }
    if (reached != EXIT_DONE)
        return reached;

    // 5. Its requests: a session's Lock, the machine going to sleep and waking.
    requests asked;
    if (int r = sd_bus_match_signal(bus, nullptr, LOGIND, nullptr, LOGIND_SESSION, "Lock", on_session_lock, &asked);
        r < 0)
        return refuse(EXIT_NO_LOGIND, "cannot listen to systemd-logind: %s", std::strerror(-r));
    if (int r = sd_bus_match_signal(bus, nullptr, LOGIND, LOGIND_PATH, LOGIND_MANAGER, "PrepareForSleep",
                                    on_prepare_for_sleep, &asked);
        r < 0)
        return refuse(EXIT_NO_LOGIND, "cannot listen to systemd-logind: %s", std::strerror(-r));

    // 6. SIGTERM ends the wait; while locked, the lock takes it and restores
    //    first.
    termination term;
    sigemptyset(&term.term);
    sigaddset(&term.term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term.term, &term.original);
    term.fd = signalfd(-1, &term.term, SFD_CLOEXEC);
    if (term.fd < 0)
        return refuse(EXIT_NO_LOGIND, "cannot wait for SIGTERM: %s", std::strerror(errno));

    // 7. Wait, lock, and wait again. The inhibitor is held whenever the
    //    consoles are not locked, except between going to sleep and waking.
    for (;;) {
        if (!asked.sleeping && inhibitor.fd < 0)
            take_inhibitor(bus, inhibitor);
        waited event = wait_for_request(bus, term, asked);
        if (event == TERMINATED)
            return EXIT_DONE;
        if (event == BUS_LOST)
            return refuse(EXIT_NO_LOGIND, "lost the system bus");
        if (event == WOKEN)
            continue;

        // The lock waits for SIGTERM its own way, and login gets the mask
        // the program started with.
        if (term.taken())
            return EXIT_DONE;
        locked_state state(bus, &inhibitor);
        const char* why = asked.lock_why;
        term.block(false);
        lock_outcome outcome =
            run_logged_lock(sysrq_path, why, records, lock_hook{when_locked, when_unlocking, &state});
        term.block(true);
        int status = end_lock(outcome, records, claimed, state.hint);
        if (status == EXIT_DONE && outcome.ended_by == SIGTERM)
            return EXIT_DONE;  // SIGTERM ended the lock, everything back
        after_unlock(bus, asked, status == EXIT_DONE);
    }
}
