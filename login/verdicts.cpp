// The judging of login's list and attempts (verdicts.h): the start behind the
// lock, each attempt against the list as it is then, the count and the
// lockout, the auth log's words and the last-login edit. Not the terminal:
// nothing here reads a key (the dialogue does, login.cpp).
#include "login/verdicts.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "admission/admission_report.h"
#include "admission/failed_login.h"
#include "login/config.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/messages.h"
#include "store/list_edit.h"
#include "store/list_folder.h"
#include "store/list_owner.h"
#include "store/list_read.h"
#include "store/list_usable.h"
#include "store/typed_account.h"
#include "store/user_table.h"
#include "terminal/backend.h"

namespace {

// Judges the list for the start, behind the lock: root opens the folder
// along its safe path and becomes its owner, the list is read and judged,
// and the program confines itself to the folder once it holds it (before
// then it holds no folder to confine its files to). `fresh_line`: the
// refusal goes on a line of its own, below the prompt.
start_verdict judge_at_start(bool& confined, bool fresh_line)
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
            confine_program(held_list_folder().fd, CONFINE_MONITOR);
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
        confine_program(held_list_folder().fd, CONFINE_MONITOR);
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

// Counts an attempt, and tells the console lock that started login, if one
// did, before the attempt is answered: a login killed after it leaves the
// count with the lock, and the next login goes on from there.
void count(judging& state)
{
    if (state.attempt < INT_MAX)
        ++state.attempt;
    report_attempts(state.attempt);
}

}  // namespace

start_verdict decide_start(judging& state, bool fresh_line)
{
    if (!state.start_judged) {
        state.start = judge_at_start(state.confined, fresh_line);
        state.start_judged = true;
    }
    return state.start;
}

attempt_answer decide_attempt(judging& state, const char* name, const password_buffer& password)
{
    attempt_answer answer{};
    if (state.start == START_NOT_ANSWERED && (state.start = judge_at_start(state.confined, false)) == START_REFUSED) {
        answer.verdict = ATTEMPT_UNUSABLE;
        return answer;
    }
    typed_account typed(name, password);
    list_read read{};
    static user_table table;  // large: kept out of the stack
    table = user_table{};
    if (state.start == START_NOT_ANSWERED)
        read.how = LIST_NO_ANSWER;
    else
        table = load_user_list(&read);  // the list as it is now: other programs may have changed it
    if (read.how != LIST_OPENED) {
        say_not_judged(read);  // no verdict on a list that could not be read
        answer.verdict = ATTEMPT_NOT_ANSWERING;
        return answer;
    }
    count(state);
    const int admitted = state.attempt < LOCKOUT_ATTEMPT ? find_account(table, typed.name, typed.form) : -1;
    if (admitted < 0) {
        log_failed_login(state.attempt, LOCKOUT_ATTEMPT, typed.name, last_record_named(table, typed.name) >= 0);
        answer.verdict = state.attempt >= LOCKOUT_ATTEMPT ? ATTEMPT_LOCKED_OUT : ATTEMPT_INCORRECT;
        return answer;
    }
    auth_log(AUTH_INFO, "LOGIN ON %s BY %s", auth_log_tty(), typed.name);
    report_admission(typed.name, state.attempt);
    answer.verdict = ATTEMPT_ADMITTED;
    std::snprintf(answer.last_login, sizeof answer.last_login, "%s", table.records[admitted].last_login);
    time_text(current_time(), answer.now);
    return answer;
}

void count_lost_attempt(judging& state, const char* how)
{
    count(state);
    auth_log(AUTH_NOTICE, "login dialogue on %s %s: counted as failed attempt %d", auth_log_tty(), how,
             state.attempt);
}

// The new last login goes into the list as it is now, in one edit of the
// list (store/list_edit.h): the account is found again under the lock by
// the rule of the check; when it is gone, or the lock cannot be had in
// time, nothing is written (as when a save fails). The edit writes the
// list read-only and hidden and waits no longer than its bound. The screen
// says nothing of it; the auth log does.
void record_last_login(const char* name, const password_buffer& password, const time_text_buffer& now)
{
    struct account {
        char name[USER_NAME_MAX + 1];
        password_buffer form;
        time_text_buffer now;
    } admitted{};
    {
        typed_account typed(name, password);
        std::memcpy(admitted.name, typed.name, sizeof admitted.name);
        std::memcpy(admitted.form, typed.form, sizeof admitted.form);
    }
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
