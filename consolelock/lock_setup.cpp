// The set-up and the put-back that the plain lock and the service share
// (lock_setup.h). Not the lock itself (consolelock.cpp).
#include "consolelock/lock_setup.h"

#include <signal.h>
#include <unistd.h>

#include <climits>

#include "consolelock/config.h"
#include "consolelock/logins.h"
#include "consolelock/virtual_console.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/ending_signals.h"
#include "platform/messages.h"
#include "platform/monotonic.h"
#include "store/list_folder.h"
#include "terminal/backend.h"

namespace {

// The claim, made by a watcher whose lock died: the kernel drops the dead
// lock's flock with its last descriptor, which may close a moment after
// the pipe the watcher waited on.
int claim_after_the_dead_lock(console_control& claimed)
{
    long until = now_ms() + FREE_WAIT_MS;
    for (;;) {
        if (int status = open_control(claimed); status != EXIT_DONE)
            return status;
        if (claim_console_control(claimed.fd))
            return EXIT_DONE;
        ::close(claimed.fd);
        claimed.fd = -1;
        if (now_ms() > until)
            return refuse(EXIT_RUNNING, "another consolelock is running on this machine; nothing changed");
        sleep_ms(POLL_MS);
    }
}

}  // namespace

int open_lock(console_control& claimed, record_file& records, const char* sysrq_path, bool& finished)
{
    finished = false;
    const bool watched = records.fd >= 0;  // a watcher's, kept open from before the lock died
    if (int status = watched ? claim_after_the_dead_lock(claimed) : claim_control(claimed); status != EXIT_DONE)
        return status;
    if (!watched) {
        open_record_ending_orphan(records);
    } else {
        reread_record(records);
        if (records.found)
            end_orphan_login(records.dead);
    }
    if (!records.found || records.dead.stage != RECORD_PUTTING_BACK)
        return EXIT_DONE;
    put_back_record(records.dead, claimed, sysrq_path);
    if (ftruncate(records.fd, 0) != 0) {
        // Left: the next start finishes it again, which changes nothing.
    }
    records.found = false;
    auth_log(AUTH_NOTICE, "CONSOLES PUT BACK AFTER A LOCK THAT DIED UNLOCKING");
    finished = true;
    return EXIT_DONE;
}

void confine_lock(const char* sysrq_path)
{
    char login[PATH_MAX];
    confine_program(user_list_folder_fd(), CONFINE_CONSOLE_LOCK, sysrq_path, login_beside(login) ? login : nullptr);
}

int end_lock(const lock_outcome& outcome, record_file& records, console_control& claimed, seat_hint& hint)
{
    int status = outcome.status;
    if (status == EXIT_DONE && records.leftover > 0)
        status = free_leftover_console(claimed, records.leftover);
    records.leftover = -1;
    if (hint.hinted)
        set_locked_hint(hint.bus, false);
    hint.hinted = false;
    if (status == EXIT_DONE && outcome.ended_by != 0 && outcome.ended_by != SIGTERM)
        end_by_signal(outcome.ended_by);  // everything is back: now the signal's own end
    return status;
}
