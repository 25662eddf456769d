// The login dialogue (login.h): the prompts until a listed user is admitted,
// the saver while nobody types, the last login kept. Not the start (main.cpp).
#include "login/login.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "admission/admission_report.h"
#include "admission/failed_login.h"
#include "login/config.h"
#include "login/screen_saver.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "store/list_edit.h"
#include "store/list_folder.h"
#include "store/list_owner.h"
#include "store/list_read.h"
#include "store/list_usable.h"
#include "store/scramble.h"
#include "store/user_table.h"
#include "terminal/backend.h"
#include "terminal/keyboard.h"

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

// Writes the new last login into the list as it is now, in one edit of the
// list (store/list_edit.h): the account is found again under the lock by
// the rule of the check; when it is gone, or the lock cannot be had in
// time, nothing is written (as when a save fails). The edit writes the
// list read-only and hidden and waits no longer than its bound. The screen
// says nothing of it; the auth log does.
void record_last_login(const char* name, const char* stored_form, const time_text_buffer& now)
{
    struct account {
        char name[USER_NAME_MAX + 1];
        password_buffer form;
        time_text_buffer now;
    } admitted{};
    std::snprintf(admitted.name, sizeof admitted.name, "%s", name);
    std::memcpy(admitted.form, stored_form, sizeof admitted.form);
    std::memcpy(admitted.now, now, sizeof admitted.now);
    edit_result edit = edit_user_list([admitted](list_now& list) {
        int found = find_account(list.table, admitted.name, admitted.form);
        if (found < 0)
            return 1;  // the account is gone: nothing written
        std::snprintf(list.table.records[found].last_login, sizeof list.table.records[found].last_login, "%s",
                      admitted.now);
        list.updated = found;
        return 0;
    });
    explicit_bzero(admitted.form, sizeof admitted.form);
    if (edit.outcome == EDIT_SAVED || edit.outcome == EDIT_REFUSED)
        return;
    if (edit.outcome == EDIT_BUSY)
        auth_log(AUTH_ERR, "User list busy: another program is writing it; the last login of %s was not recorded",
                 name);
    else if (!edit.maybe_changed())
        auth_log(AUTH_ERR, "Last login of %s not recorded: cannot write the user list (%s)", name, edit_reason(edit));
    else
        auth_log(AUTH_ERR, "Last login of %s: cannot write the user list (%s): %s", name, edit_reason(edit),
                 edit_meaning(edit));
}

// Keeps a refusal to start on a terminal's screen until a key (typed after
// it shows) or REFUSAL_SHOW_MS: tmux and GNU screen redraw the session the
// moment their lock command ends, and the refusal would be gone before it
// was read, the terminal left unlocked. The key is taken.
void hold_refusal_in_sight()
{
    if (!keyboard_is_terminal())
        return;
    ignore_break();  // one key is enough, and no break key ends the wait
    discard_typeahead();
    sleep_until_key(REFUSAL_SHOW_MS);
    discard_typeahead();
}

}  // namespace

int run_login(bool show_saver_first, int attempts_made)
{
    // Before anything: root does not work in a folder another user controls
    // (it becomes that user), and a list nobody can log in with would lock
    // the terminal for good. Refused with the list untouched; at a terminal
    // the refusal stays in sight until a key or a few seconds, and the
    // terminal's modes are given back when the program ends.
    if (!become_list_owner() || !user_list_usable()) {
        hold_refusal_in_sight();
        return LOGIN_NO_LIST;
    }

    // 0. Confined from here on (platform/confine.h): files only in the
    //    list's folder, no programs, no network. What the dialogue and the
    //    saver read elsewhere was read at start-up (main.cpp).
    confine_program(user_list_folder_fd(), CONFINE_DIALOGUE);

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
    char name[USER_NAME_MAX + 1];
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
        read_line(name, USER_NAME_MAX);
        print("\n");
        read_password("Password: ", password);  // a longer one counts by its first PASSWORD_MAX bytes
        scramble_password(password, name);
        list_read read{};
        table = load_user_list(&read);  // the list as it is now: other programs may have changed it
        if (read.how != LIST_OPENED) {
            // No verdict on a list that could not be read: said as it is.
            print("User list unreadable (%s)\n", unreadable_because(read));
            auth_log(AUTH_ERR, "User list unreadable (%s): no login checked", unreadable_because(read));
            continue;
        }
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

    // 5. The new last login into the list, written read-only and hidden.
    record_last_login(name, password, now);
    explicit_bzero(password, sizeof password);

    // 6. Keys still coming (typed on after the password, or on their way
    //    through tmux) are taken until the keyboard is quiet: none reaches
    //    the shell or the program the lock gives back.
    drop_keys_until_quiet(ADMISSION_QUIET_MS, ADMISSION_QUIET_LIMIT_MS);
    return 0;
}
