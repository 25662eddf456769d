// The lock itself: the consoles taken, login run until an admission or a
// signal, everything put back. Not the command line (command_line.cpp).
#include "consolelock/consolelock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "consolelock/config.h"
#include "consolelock/console_guards.h"
#include "consolelock/logins.h"
#include "consolelock/virtual_console.h"
#include "platform/auth_log.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "store/list_folder.h"
#include "store/list_owner.h"
#include "store/list_read.h"
#include "store/list_usable.h"

namespace {

// Why a list that could not be read cannot be read.
const char* unreadable_list(const list_read& read)
{
    switch (read.how) {
    case LIST_LINK:
        return "it is a symbolic link";
    case LIST_NOT_PLAIN:
        return "not a plain file";
    case LIST_NO_ANSWER:
        return "the list's file server is not answering";
    default:
        return std::strerror(read.error);
    }
}

// Someone could unlock: the user list can be read and holds a record with a
// usable password (the store's rule, judge_user_list), said in the lock's
// words. The check waits for the list's file server no longer than the
// store's bound.
int someone_can_unlock()
{
    const list_judgement judged = judge_user_list();
    switch (judged.verdict) {
    case LIST_UNNAMED:
        return refuse(EXIT_NOBODY, "cannot place the user list: the folder in KORVANE_DRIVE_C is too long; "
                                   "nothing locked");
    case LIST_NO_FOLDER:
        return refuse(EXIT_NOBODY, "cannot read the user list %s (%s): nobody could unlock, so nothing is locked",
                      judged.path, folder_trouble());
    case LIST_NOT_READ:
        return refuse(EXIT_NOBODY, "cannot read the user list %s (%s): nobody could unlock, so nothing is locked",
                      judged.path, unreadable_list(judged.read));
    case LIST_NO_RECORDS:
        return refuse(EXIT_NOBODY, "the user list %s holds no record: nobody could unlock, so nothing is locked",
                      judged.path);
    case LIST_NO_PASSWORD:
        return refuse(EXIT_NOBODY,
                      "the user list %s holds no record with a usable password: nobody could unlock, so nothing "
                      "is locked",
                      judged.path);
    case LIST_USABLE:
        break;
    }
    return EXIT_DONE;
}

// The same, judged as each login will run: as the owner of the list's
// folder when that is another user than root, who must also be able to run
// login. A lock nobody could open must not start.
int someone_can_unlock_as_login(const char* login_path)
{
    ::signal(SIGCHLD, SIG_DFL);  // ignored, the kernel would reap the judge unseen
    pid_t judge = fork();
    if (judge == 0) {
        if (!become_list_owner())
            _exit(EXIT_NOBODY);
        int status = someone_can_unlock();
        if (status == EXIT_DONE && access(login_path, X_OK) != 0)
            status = refuse(EXIT_NOBODY, "cannot run %s as the owner of the user list: %s; nothing locked", login_path,
                            std::strerror(errno));
        _exit(status);
    }
    int status = 0;
    if (judge < 0 || waitpid(judge, &status, 0) != judge)
        return refuse(EXIT_NOBODY, "cannot check the user list as login will read it (%s); nothing locked",
                      std::strerror(errno));
    return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_NOBODY;
}

// What must be put back, in the record, for a consolelock that starts
// after this one died; `made`: the console is to be freed at the end.
void keep_in_record(kept_record& record, const taken_console& console, bool made, const shown_console& shown,
                    const sysrq_setting& sysrq, const kernel_messages& messages)
{
    record.now.first_console = shown.original;
    record.now.lock_console = console.number;
    record.now.console_allocated = made;
    record.now.sysrq_changed = sysrq.changed;
    std::memcpy(record.now.sysrq_saved, sysrq.saved, sizeof record.now.sysrq_saved);
    record.now.sysrq_length = static_cast<int>(sysrq.length);
    record.now.messages_quieted = messages.quieted;
    record.now.fresh = console.fresh;
    record.save();
}

}  // namespace

// While locked, once a second: the keymap kept harmless, and the caller's
// own tick.
struct locked_tick {
    harmless_keymap* keys;
    kept_record* record;
    const lock_hook* caller;
};

void on_tick(void* context)
{
    locked_tick& tick = *static_cast<locked_tick*>(context);
    keep_keymap_harmless(*tick.keys, *tick.record);
    if (tick.caller->tick != nullptr)
        tick.caller->tick(tick.caller->context);
}

void on_locked(const char* console, void* context)
{
    locked_tick& tick = *static_cast<locked_tick*>(context);
    if (tick.caller->locked != nullptr)
        tick.caller->locked(console, tick.caller->context);
}

// ---- The lock --------------------------------------------------------------------------
//
// Each step returns EXIT_DONE to go on, or the exit status to end with, its
// message given. The guards are declared in the order the changes are made:
// leaving run_lock, on any path, puts back the last change first.

int run_lock(const char* sysrq_path, record_file& records, const lock_hook& hook, login_reports& reports,
             int& ended_by)
{
    // A dead lock's record is taken over once, by this lock.
    const lock_record* dead = records.found ? &records.dead : nullptr;
    records.found = false;

    // 1. The virtual consoles must be there and ours to use.
    console_control control;
    if (int status = open_control(control); status != EXIT_DONE)
        return status;

    // 2. Someone must be able to unlock, and login must be at hand. A lock
    //    taken over holds the consoles already: refusing would leave them
    //    locked with no login at all, so it says who can mend that.
    static char login_path[PATH_MAX];
    if (int status = find_login(login_path); status != EXIT_DONE)
        return status;
    if (int status = someone_can_unlock_as_login(login_path); status != EXIT_DONE) {
        if (dead == nullptr)
            return status;
        auth_log(AUTH_WARNING, "NOBODY CAN UNLOCK THE LOCK TAKEN OVER ON /dev/tty%d: give an account a password "
                               "with korvane-userlist passwd from elsewhere",
                 dead->lock_console);
        say_error("the consoles stay locked: give an account a password with korvane-userlist passwd from "
                  "elsewhere");
    }

    // 3. From here on only an admission or a signal that ends a program
    //    (SIGTERM above all) ends the lock.
    lock_signals signals;
    hold_signals(signals);

    // 4. The record, emptied after everything else is put back. A takeover
    //    that fails keeps the dead lock's, for the next start to try again.
    //    The attempts counted go on from a dead lock's: a killed lock
    //    gives no fresh count.
    kept_record record;
    record.fd = records.fd;
    record.clear_at_end = dead == nullptr;
    if (dead != nullptr)
        record.now.attempts = dead->attempts;

    // 5. A free console, on the screen; taking over, the dead lock's, whose
    //    switching is locked still (unlocked only if another console must
    //    come to the screen, and locked again below).
    taken_console console;
    int taken = dead != nullptr ? adopt_console(console, control.fd, *dead) : take_console(console, control.fd);
    if (taken != EXIT_DONE)
        return taken;
    if (dead != nullptr && active_console(control.fd) != console.number)
        unlock_switching(control.fd);
    shown_console shown;
    if (int status = show_console(shown, control.fd, console.number); status != EXIT_DONE)
        return status;
    if (dead != nullptr) {
        shown.original = dead->first_console;
        if (console.number == dead->lock_console && dead->console_allocated != 0)
            records.leftover = console.number;
    }

    // 6. SysRq off, the kernel's messages off the consoles (as they were
    //    before a dead lock, when taking over), the keymap's console
    //    switches, signals, reboot and SAK taken off it, then no switching
    //    away, once the record tells what to put back.
    sysrq_setting sysrq;
    if (int status = turn_sysrq_off(sysrq, sysrq_path); status != EXIT_DONE)
        return status;
    kernel_messages messages;
    quiet_kernel(messages);
    if (dead != nullptr) {
        inherit_sysrq(sysrq, *dead);
        inherit_messages(messages, *dead);
    }
    keep_in_record(record, console, console.allocated_by_us || records.leftover == console.number, shown, sysrq,
                   messages);
    harmless_keymap keys;
    if (int status = make_keymap_harmless(keys, control.fd, record, dead); status != EXIT_DONE)
        return status;
    switching_forbidden lock;
    if (int status = forbid_switching(lock, control.fd, console.number); status != EXIT_DONE)
        return status;

    // 7. login on that console until a listed user is admitted or a signal
    //    ends the lock, each login going on from the attempts the last
    //    counted; the caller told once the first login runs. Leaving this
    //    scope puts everything back, in order.
    locked_tick tick{&keys, &record, &hook};
    ended_by = restart_login_until_admission(console, login_path, signals, record, reports,
                                             lock_hook{on_locked, nullptr, &tick, on_tick});
    record.now.stage = RECORD_PUTTING_BACK;  // a lock that dies from here on is finished, not taken over
    record.save();
    record.clear_at_end = true;
    if (hook.unlocking != nullptr)
        hook.unlocking(hook.context);
    return EXIT_DONE;
}
