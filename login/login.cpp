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

// Where the judgement of the list that decides whether the lock may stay
// stands: the lock is shown before the list is read, and a list whose file
// server did not answer is judged at the next attempt.
enum start_judgement {
    START_USABLE,       // read and judged: someone can log in
    START_NOT_ANSWERED, // its file server did not answer in time: no verdict yet
    START_REFUSED,      // read and judged unusable, or root's folder refused: said on standard error
};

// Judges the list for the start, behind the lock: root opens the folder
// along its safe path and becomes its owner, the list is read and judged,
// and the program confines itself to the folder once it holds it (before
// then it holds no folder to confine its files to). `fresh_line`: the
// refusal goes on a line of its own, below the prompt.
start_judgement judge_at_start(bool& confined, bool fresh_line)
{
    if (!confined && user_list_folder() == nullptr && held_list_folder().error == LIST_NO_ANSWER_ERRNO &&
        !held_list_folder().unsafe)
        return START_NOT_ANSWERED;  // waited for once; the judgement below would wait again
    if (!confined && fresh_line && held_list_folder().unsafe)
        print("\n");  // root's refusal of the folder's path, said below
    if (!confined && !become_list_owner())
        return START_REFUSED;
    const list_judgement judged = judge_user_list();
    if (server_not_answering(judged)) {
        if (!confined && held_list_folder().fd >= 0) {
            confine_program(held_list_folder().fd, CONFINE_DIALOGUE);
            confined = true;
        }
        return START_NOT_ANSWERED;
    }
    if (judged.verdict != LIST_USABLE) {
        if (fresh_line)
            print("\n");
        usable_or_said(judged);
        return START_REFUSED;
    }
    if (!confined) {
        confine_program(held_list_folder().fd, CONFINE_DIALOGUE);
        confined = true;
    }
    return START_USABLE;
}

// An attempt that could not be judged, because the list could not be read
// (`read` says why): said as it is, on the screen and in the auth log.
void say_not_judged(const list_read& read)
{
    print("User list unreadable (%s)\n", unreadable_because(read));
    auth_log(AUTH_ERR, "User list unreadable (%s): no login checked", unreadable_because(read));
}

}  // namespace

int run_login(bool show_saver_first, int attempts_made)
{
    // 1. The lock, at once: nothing typed can end the program from here on,
    //    and the banner and the prompt show before the list is read, whatever
    //    its file server does. (With an argument the saver is the lock's
    //    first picture: the banner comes right before it, the prompt after.)
    ignore_break();
    if (!show_saver_first)
        print("\nKorvane Login V1.0\n\nlogin: ");

    // 2. The list, behind the lock. Root does not work in a folder another
    //    user controls (it becomes that user), and a list read and judged
    //    unusable (missing, no records, none with a usable password) would
    //    lock the terminal for good: refused with the list untouched, in
    //    today's words; at a terminal the refusal stays in sight until a key
    //    or a few seconds, and the terminal's modes are given back when the
    //    program ends. A list whose file server does not answer is no
    //    verdict: the lock stays, and it is judged at the next attempt.
    //    Confined from the moment it holds the folder (platform/confine.h):
    //    files only in the list's folder, no programs, no network. What the
    //    dialogue and the saver read elsewhere was read at start-up
    //    (main.cpp).
    bool confined = false;
    start_judgement start = judge_at_start(confined, !show_saver_first);
    if (start == START_REFUSED) {
        hold_refusal_in_sight();
        return LOGIN_NO_LIST;
    }

    // 3. The terminal is asked what the saver can show, once the lock stays
    //    (a refused lock asks nothing); its answers come while the prompt
    //    waits, and are never keys. The prompt is written again after the
    //    questions, so that the name's echo follows it. The user list stays
    //    read-only and hidden: a save replaces it whole. It is read at every
    //    check, as it is then.
    if (prepare_screen_saver() && !show_saver_first)
        print("\rlogin: ");
    if (show_saver_first) {
        print("\nKorvane Login V1.0\n\n");
        run_screen_saver();
    }

    // 4. Name and password until a listed user is admitted. Only an attempt
    //    judged against a list read counts: one whose list could not be read
    //    (its file server not answering, say) is said and not counted.
    char name[USER_NAME_MAX + 1];
    password_buffer password{};
    user_table table{};
    //    The count stops at its largest value instead of running past it, so
    //    a lockout, once reached, holds however many attempts follow.
    int attempt = attempts_made;
    int admitted = -1;
    bool prompt_shown = !show_saver_first;
    for (;;) {
        if (!prompt_shown)
            print("login: ");
        prompt_shown = false;
        wait_for_first_key();
        read_line(name, USER_NAME_MAX);
        print("\n");
        read_password("Password: ", password);  // a longer one counts by its first PASSWORD_MAX bytes
        scramble_password(password, name);
        if (start == START_NOT_ANSWERED && (start = judge_at_start(confined, false)) == START_REFUSED) {
            explicit_bzero(password, sizeof password);
            hold_refusal_in_sight();
            return LOGIN_NO_LIST;
        }
        list_read read{};
        if (start == START_NOT_ANSWERED)
            read.how = LIST_NO_ANSWER;
        else
            table = load_user_list(&read);  // the list as it is now: other programs may have changed it
        if (read.how != LIST_OPENED) {
            say_not_judged(read);  // no verdict on a list that could not be read
            continue;
        }
        if (attempt < INT_MAX)
            ++attempt;
        if (attempt < LOCKOUT_ATTEMPT)
            admitted = find_account(table, name, password);
        if (admitted >= 0)
            break;
        log_failed_login(attempt, LOCKOUT_ATTEMPT, name, last_record_named(table, name) >= 0);
        print("Login incorrect\n");
    }
    auth_log(AUTH_INFO, "LOGIN ON %s BY %s", auth_log_tty(), name);
    report_admission(name);

    // 5. Welcome, with the last login as read at the check.
    print("Welcome to Korvane\nlast login %s\n", table.records[admitted].last_login);
    time_text_buffer now;
    time_text(current_time(), now);
    print("Currently: %s\n", now);

    // 6. The new last login into the list, written read-only and hidden.
    record_last_login(name, password, now);
    explicit_bzero(password, sizeof password);

    // 7. Keys still coming (typed on after the password, or on their way
    //    through tmux) are taken until the keyboard is quiet: none reaches
    //    the shell or the program the lock gives back.
    drop_keys_until_quiet(ADMISSION_QUIET_MS, ADMISSION_QUIET_LIMIT_MS);
    return 0;
}
