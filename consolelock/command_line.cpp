// consolelock's command line: the lock (recorded in the auth log), or
// --logind, --unlock, --help, --version. The lock itself is consolelock.h.
#include "consolelock/command_line.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "consolelock/config.h"
#include "consolelock/consolelock.h"
#include "consolelock/console_guards.h"
#include "consolelock/lock_log.h"
#include "consolelock/lock_record.h"
#include "consolelock/logind.h"
#include "consolelock/logind_bus.h"
#include "consolelock/logins.h"
#include "consolelock/virtual_console.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/ending_signals.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/program.h"
#include "store/config.h"
#include "store/drive_c.h"
#include "store/list_folder.h"
#include "terminal/backend.h"

namespace {

// After a lock killed with SIGKILL: all its record holds put back (the
// keymap, the kernel's messages, SysRq, the first console shown, its
// console freed, its login ended), or without a record switching and the
// kernel's messages; the record forgotten, so that nothing takes it over.
int run_unlock(const char* sysrq_path)
{
    console_control control;  // never under a running consolelock
    if (int status = claim_control(control); status != EXIT_DONE)
        return status;
    if (!unlock_switching(control.fd))
        return refuse(EXIT_NO_CONSOLE, "cannot unlock console switching: %s", std::strerror(errno));
    kernel_messages_back();
    record_file records;
    open_record_ending_orphan(records);
    if (records.found)
        put_back_record(records.dead, control, sysrq_path);
    forget_record();
    write_out("Console switching unlocked.\n");
    return EXIT_DONE;
}

void print_usage()
{
    native_path_buffer path;
    path_for_help(USER_LIST_PATH, path);
    program_name_buffer login;  // the one beside this program, as find_login picks it
    name_beside("login", login);
    char text[NATIVE_PATH_MAX + 2048];
    std::snprintf(text, sizeof text,
                  "Usage: %s [--logind | --unlock | --help | --version]\n"
                  "Locks every virtual console of this machine behind the Korvane login.\n"
                  "\n"
                  "It takes a free virtual console, shows it, forbids switching to another\n"
                  "and turns SysRq and the kernel's console messages off,\n"
                  "then runs %s there. Only a listed user's login unlocks; SIGTERM from\n"
                  "an administrator ends the lock too. Both put back what was changed.\n"
                  "Run it as root, on the machine's console; one at a time.\n"
                  "\n"
                  "  --logind   stay running and lock whenever systemd-logind asks: a\n"
                  "             session's lock (loginctl lock-sessions, IdleAction=lock)\n"
                  "             and before every sleep\n"
                  "  --unlock   allow console switching and the kernel's messages again,\n"
                  "             after the lock was killed with SIGKILL, and forget that lock\n"
                  "  --help     show this help\n"
                  "  --version  show the version\n"
                  "\n"
                  "The user list: %s\n"
                  "(the folder named by KORVANE_DRIVE_C, else the one fixed at build time).\n",
                  invoked_name(), login, path);
    write_out(text);
}

// The lock started by hand: the consoles locked until an admission, or a
// dead lock's taken over; logind told, where there is one.
int run_plain_lock(const char* sysrq_path)
{
    // 1. No second consolelock while this one runs.
    console_control claimed;
    if (int status = claim_control(claimed); status != EXIT_DONE)
        return status;

    // 2. The lock's record, and a lock that died found there: its login
    //    ended while signals still reach it; one that died putting back is
    //    finished, and nothing is locked again.
    record_file records;
    if (open_record_finishing_put_back(records, claimed, sysrq_path)) {
        write_out("The consoles are put back as a lock that died while unlocking left them.\n");
        return EXIT_DONE;
    }

    // 3. logind, where there is one, told that the seat's sessions are
    //    locked; without it, nothing is said.
    bus_connection logind;
    seat_hint hint;
    if (reach_logind_quietly(logind))
        hint.bus = logind.bus;

    // 4. Confined from here on (platform/confine.h), more loosely than
    //    login: it starts login, and uses the consoles and the SysRq switch.
    char login[PATH_MAX];
    confine_program(user_list_folder_fd(), CONFINE_CONSOLE_LOCK, sysrq_path,
                    login_beside(login) ? login : nullptr);

    // 5. The lock, or the dead one's taken over, until an admission or a signal.
    const char* why = records.found ? "taken over" : "started";
    lock_outcome outcome = run_logged_lock(sysrq_path, why, records, lock_hook{hint_locked, nullptr, &hint});
    if (records.leftover > 0 && outcome.status == EXIT_DONE)
        free_leftover_console(claimed, records.leftover);
    if (outcome.ended_by != 0 && outcome.ended_by != SIGTERM) {
        if (hint.hinted)
            set_locked_hint(hint.bus, false);
        hint.hinted = false;
        end_by_signal(outcome.ended_by);  // everything is back: now the signal's own end
    }
    return outcome.status;
}

}  // namespace

int run_consolelock(int argc, char** argv, const char* sysrq_path)
{
    set_invoked_name(argc > 0 ? argv[0] : nullptr, "consolelock");
    open_auth_log("korvane-consolelock");
    if (argc <= 1)
        return run_plain_lock(sysrq_path);
    const char* option = argv[1];
    if (argc > 2)
        return refuse(EXIT_USAGE, "one option at a time; try '%s --help'", invoked_name());
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
        print_usage();
        return EXIT_DONE;
    }
    if (std::strcmp(option, "--version") == 0) {
        print_version();
        return EXIT_DONE;
    }
    if (std::strcmp(option, "--unlock") == 0)
        return run_unlock(sysrq_path);
    if (std::strcmp(option, "--logind") == 0)
        return run_logind(sysrq_path);
    return refuse(EXIT_USAGE, "unknown option \"%s\"; try '%s --help'", option, invoked_name());
}
