#include "login/login.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "login/config.h"
#include "login/screen_saver.h"
#include "platform/admission_report.h"
#include "platform/auth_log.h"
#include "platform/platform.h"
#include "store/scramble.h"
#include "store/user_list.h"

namespace {

// Waits at "login: " for the first key of a name, starting the screen saver
// after every IDLE_POLL_LIMIT + 1 polls without one.
void wait_for_first_key()
{
    int idle = 0;
    while (!key_waiting()) {
        sleep_until_key(IDLE_POLL_MS);
        if (key_waiting())
            break;
        if (++idle > IDLE_POLL_LIMIT) {
            run_screen_saver();
            idle = 0;
            print("login: ");
        }
    }
}

// The last record whose name and stored form match, or -1.
int find_account(const user_table& table, const char* name, const char* stored_form)
{
    int found = -1;
    for (int i = 0; i < table.count; ++i)
        if (std::strcmp(table.records[i].name, name) == 0 &&
            std::strcmp(table.records[i].password, stored_form) == 0)
            found = i;
    return found;
}

// Writes the new last login into the list as it is now, under the list's
// lock, and leaves the list read-only and hidden. The account is found again
// by the rule of the check; when it is gone, or the lock cannot be had in
// time, nothing is written (as when a save fails). The screen says nothing
// of it; the auth log does.
void record_last_login(const char* name, const char* stored_form, const time_text_buffer& now)
{
    list_lock lock;
    lock_result locked = lock_user_list(lock);
    if (locked == LOCK_BUSY)
        auth_log(AUTH_ERR, "User list busy: another program is writing it; the last login of %s was not recorded",
                 name);
    if (locked != LOCK_HELD && locked != LOCK_BUSY) {
        char why[NATIVE_PATH_MAX + 128];
        lock_trouble(locked, why, sizeof why);  // the lock file's own trouble, named as master names it
        auth_log(AUTH_ERR, "Last login of %s not recorded: cannot write the user list (%s)", name, why);
    }
    if (locked != LOCK_HELD)
        return;
    user_table table = load_user_list();
    int admitted = find_account(table, name, stored_form);
    if (admitted >= 0) {
        std::snprintf(table.records[admitted].last_login, sizeof table.records[admitted].last_login, "%s", now);
        if (!save_user_list(lock, table, admitted))
            auth_log(AUTH_ERR, "Last login of %s not recorded: cannot write the user list (%s)", name,
                     std::strerror(errno));
    }
    set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);
}

}  // namespace

int run_login(bool show_saver_first, int attempts_made)
{
    // Before anything: root does not work in a folder another user controls
    // (it becomes that user), and a list nobody can log in with would lock
    // the terminal for good. Refused with the terminal and the list untouched.
    if (!become_list_owner() || !user_list_usable())
        return LOGIN_NO_LIST;

    // 1. Nothing typed can end the program from here on. The terminal is
    //    asked what the saver can show; its answers come while the prompt
    //    waits, and are never keys.
    ignore_break();
    prepare_screen_saver();

    // 2. The user list stays read-only and hidden: a save replaces it
    //    whole. It is read at every check, as it is then.
    print("\nKorvane Login V1.0\n\n");
    if (show_saver_first)
        run_screen_saver();

    // 3. Name and password until a listed user is admitted.
    char name[NAME_MAX + 1];
    password_buffer password{};
    user_table table{};
    //    The count stops at its largest value instead of running past it, so
    //    a lockout, once reached, holds however many attempts follow.
    int attempt = attempts_made;
    int admitted = -1;
    for (;;) {
        if (attempt < INT_MAX)
            ++attempt;
        print("login: ");
        wait_for_first_key();
        read_line(name, NAME_MAX);
        print("\n");
        read_password("Password: ", password);
        scramble_password(password, name);
        table = load_user_list();  // the list as it is now: other programs may have changed it
        if (attempt < LOCKOUT_ATTEMPT)
            admitted = find_account(table, name, password);
        if (admitted >= 0)
            break;
        log_failed_login(attempt, LOCKOUT_ATTEMPT, name, last_record_named(table, name) >= 0);
        print("Login incorrect\n");
    }
    auth_log(AUTH_INFO, "LOGIN ON %s BY %s", auth_log_tty(), name);
    report_admission(name);

    // 4. Welcome, with the last login as read at the check.
    print("Welcome to Korvane\nlast login %s\n", table.records[admitted].last_login);
    time_text_buffer now;
    time_text(current_time(), now);
    print("Currently: %s\n", now);

    // 5. The new last login into the list, which is left read-only and hidden.
    record_last_login(name, password, now);
    explicit_bzero(password, sizeof password);
    return 0;
}
