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
#include "consolelock/lock_record.h"
#include "consolelock/logind.h"
#include "consolelock/logins.h"
#include "consolelock/virtual_console.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/messages.h"
#include "platform/platform.h"
#include "store/user_list.h"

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
// Someone could unlock: the user list can be read and holds a record. The
// check waits for the list's file server no longer than the store's bound.
int someone_can_unlock()
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path))
        return refuse(EXIT_NOBODY, "cannot place the user list: the folder in KORVANE_DRIVE_C is too long; "
                                   "nothing locked");
    static unsigned char bytes[LIST_READ_MAX];
    const list_folder* folder = user_list_folder();
    if (folder == nullptr)
        return refuse(EXIT_NOBODY, "cannot read the user list %s (%s): nobody could unlock, so nothing is locked",
                      path, folder_trouble());
    list_read read = read_list_in(*folder, bytes, sizeof bytes);
    if (read.how != LIST_OPENED)
        return refuse(EXIT_NOBODY, "cannot read the user list %s (%s): nobody could unlock, so nothing is locked",
                      path, unreadable_list(read));
    if (table_of_bytes(bytes, read.length).count == 0)
        return refuse(EXIT_NOBODY, "the user list %s holds no record: nobody could unlock, so nothing is locked",
                      path);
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

}  // namespace

// ---- The lock --------------------------------------------------------------------------
//
// Each step returns EXIT_DONE to go on, or the exit status to end with, its
// message given. The guards are declared in the order the changes are made:
// leaving run_lock, on any path, puts back the last change first.

int run_lock(const char* sysrq_path, const lock_hook& hook, int& ended_by)
{
    // 1. The virtual consoles must be there and ours to use.
    console_control control;
    if (int status = open_control(control); status != EXIT_DONE)
        return status;

    // 2. Someone must be able to unlock, and login must be at hand.
    static char login_path[PATH_MAX];
    if (int status = find_login(login_path); status != EXIT_DONE)
        return status;
    if (int status = someone_can_unlock_as_login(login_path); status != EXIT_DONE)
        return status;

    // 3. From here on only an admission or a signal that ends a program
    //    (SIGTERM above all) ends the lock.
    lock_signals signals;
    hold_signals(signals);

    // 4. A free console, on the screen.
    lock_console console;
    if (int status = take_console(console, control.fd); status != EXIT_DONE)
        return status;
    shown_console shown;
    if (int status = show_console(shown, control.fd, console.number); status != EXIT_DONE)
        return status;

    // 5. SysRq off, then no switching away.
    sysrq_setting sysrq;
    if (int status = turn_sysrq_off(sysrq, sysrq_path); status != EXIT_DONE)
        return status;
    switch_lock lock;
    if (int status = forbid_switching(lock, control.fd, console.number); status != EXIT_DONE)
        return status;

    // 6. login on that console until a listed user is admitted or a signal
    //    ends the lock. Leaving this scope puts everything back, in order.
    if (hook.locked != nullptr)
        hook.locked(hook.context);
    ended_by = run_logins(console, login_path, signals);
    return EXIT_DONE;
}

namespace {

int run_unlock()
{
    console_control control;
    if (int status = open_control(control); status != EXIT_DONE)
        return status;
    if (!unlock_switching(control.fd))
        return refuse(EXIT_NO_CONSOLE, "cannot unlock console switching: %s", std::strerror(errno));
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
                  "and turns SysRq off, then runs %s there. Only a listed user's login\n"
                  "unlocks; SIGTERM from an administrator ends the lock too. Both put back\n"
                  "what was changed. Run it as root, on the machine's console.\n"
                  "\n"
                  "  --logind   stay running and lock whenever systemd-logind asks: a\n"
                  "             session's lock (loginctl lock-sessions, IdleAction=lock)\n"
                  "             and before every sleep\n"
                  "  --unlock   allow console switching again, after the lock was killed\n"
                  "             with SIGKILL\n"
                  "  --help     show this help\n"
                  "  --version  show the version\n"
                  "\n"
                  "The user list: %s\n"
                  "(the folder named by KORVANE_DRIVE_C, else the one fixed at build time).\n",
                  invoked_name(), login, path);
    write_out(text);
}

}  // namespace

int run_consolelock(int argc, char** argv, const char* sysrq_path)
{
    set_invoked_name(argc > 0 ? argv[0] : nullptr, "consolelock");
    open_auth_log("korvane-consolelock");
    if (argc <= 1) {
        // Confined from here on (platform/confine.h), more loosely than
        // login: it starts login, and uses the consoles and the SysRq switch.
        confine_program(user_list_folder_fd(), CONFINE_CONSOLE_LOCK, sysrq_path);
        lock_outcome outcome = lock_consoles(sysrq_path, "started", lock_hook{});
        if (outcome.ended_by != 0 && outcome.ended_by != SIGTERM)
            end_by_signal(outcome.ended_by);  // everything is back: now the signal's own end
        return outcome.status;
    }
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
        return run_unlock();
    if (std::strcmp(option, "--logind") == 0)
        return run_logind(sysrq_path);
    return refuse(EXIT_USAGE, "unknown option \"%s\"; try '%s --help'", option, invoked_name());
}
