// The judging of master's run (verdicts.h): the start, the administrator's
// attempts against the list as it is at each, the count and the lockout,
// the account named, and the one edit with its words on the screen and in
// the auth log. Not the terminal: nothing here reads a key (the dialogue
// does, master.cpp).
#include "master/verdicts.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "admission/failed_login.h"
#include "master/config.h"
#include "master/master.h"
#include "platform/auth_log.h"
#include "store/list_edit.h"
#include "store/list_folder.h"
#include "store/list_format.h"
#include "store/list_owner.h"
#include "store/list_read.h"
#include "store/list_usable.h"
#include "store/typed_twice.h"
#include "store/typed_account.h"
#include "store/user_table.h"
#include "terminal/clock.h"

namespace {

// Whether `name` and `form` are the first record's: the administrator.
bool is_administrator(const user_table& table, const char* name, const char* form)
{
    return table.count > 0 && record_admits(table.records[0], name, form);
}

// Gives the record its name, its new stored form and the start of this run
// as its last login (with the time text's line feed).
void set_record(user_record& record, const char* name, const password_buffer& form, const time_text_buffer& now)
{
    record = user_record{};
    std::memcpy(record.name, name, std::strlen(name));
    set_stored_form(record, form);
    std::memcpy(record.last_login, now, TIME_TEXT_LENGTH);
}

// Says the change is not on disk, and why, on the screen and in the auth log.
int not_changed(const char* reason)
{
    print("\nPassword not changed: cannot write the user list (%s)\n", reason);
    auth_log(AUTH_ERR, "Password not changed: cannot write the user list (%s)", reason);
    return MASTER_SAVE_FAILED;
}

// The change's refusals and notes (list_now.note).
constexpr int CHANGE_GONE = 1;  // the list reads as empty now
constexpr int CHANGE_FULL = 2;  // no room for another account
constexpr int NOTE_ADDED = 1;   // the account was added

// Sets or adds the account in the list as it is now, in one edit of the
// list (store/list_edit.h), and says what became of it; the change is
// reported only once it is on disk. A list that reads as empty now (gone,
// emptied) is never written: its first record would become the
// administrator.
int save_change(const char* target, const password_buffer& form, const time_text_buffer& now,
                const char* administrator)
{
    user_record changed{};
    set_record(changed, target, form, now);
    edit_result edit = edit_user_list([changed](list_now& list) {
        if (list.table.count == 0)
            return CHANGE_GONE;
        int slot = last_record_named(list.table, changed.name);
        if (slot < 0 && list.table.count == MAX_USERS)
            return CHANGE_FULL;
        if (slot < 0) {
            slot = list.table.count++;
            list.note = NOTE_ADDED;
        }
        list.table.records[slot] = changed;
        list.updated = slot;
        return 0;
    });
    explicit_bzero(&changed, sizeof changed);
    switch (edit.outcome) {
    case EDIT_BUSY:
        print("\nUser list busy: another program is writing it; nothing was changed\n");
        auth_log(AUTH_ERR, "User list busy: another program is writing it; nothing was changed");
        return MASTER_LIST_BUSY;
    case EDIT_REFUSED:
        if (edit.refusal == CHANGE_FULL) {
            print("\nUser list full: no room for another user\n");
            return MASTER_UNCHANGED;
        }
        return not_changed("it is gone, empty or unreadable");
    case EDIT_NO_LOCK:
    case EDIT_UNREADABLE:
    case EDIT_NOT_WRITTEN:
        return not_changed(edit_reason(edit));
    case EDIT_UNKNOWN:
        print("\nPassword change uncertain: the user list may be the old one or the new one (%s)\n",
              edit_reason(edit));
        auth_log(AUTH_ERR, "Password change uncertain: the user list may be the old one or the new one (%s)",
                 edit_reason(edit));
        return MASTER_SAVE_FAILED;
    case EDIT_SAVED:
    case EDIT_NOT_FLUSHED:
        break;
    }
    if (edit.saved())
        print("\nPassword Updated\n");
    else
        print("\nPassword Updated, but the new list may not survive a power cut: its folder could not be flushed "
              "(%s)\n",
              edit_reason(edit));
    if (edit.note == NOTE_ADDED)
        auth_log(AUTH_NOTICE, "USER ADDED %s BY %s ON %s", target, administrator, auth_log_tty());
    else
        auth_log(AUTH_NOTICE, "PASSWORD CHANGED FOR %s BY %s ON %s", target, administrator, auth_log_tty());
    if (!edit.saved()) {
        auth_log(AUTH_ERR, "The new user list may not survive a power cut: its folder could not be flushed (%s)",
                 edit_reason(edit));
        return MASTER_SAVE_FAILED;
    }
    return MASTER_DONE;
}

// After "Verify error": the list is written back as it is now, unchanged,
// in one edit; nothing is written when the lock is busy or the list gone.
void rewrite_unchanged()
{
    edit_user_list([](list_now& list) { return list.table.count > 0 ? 0 : CHANGE_GONE; });
}

void count(master_judging& state)
{
    if (state.attempt < INT_MAX)
        ++state.attempt;
}

}  // namespace

bool decide_master_start(master_judging& state, confine_profile profile)
{
    if (!become_list_owner() || !user_list_usable(FIRST_RECORD_ADMITS))
        return false;
    // Confined from here on (platform/confine.h): files only in the list's
    // folder, no programs, no network.
    confine_program(user_list_folder_fd(), profile);
    time_text(current_time(), state.now);
    return true;
}

// Every attempt counts, also one whose list could not be read: no verdict
// on it, said as it is.
administrator_answer decide_administrator(master_judging& state, const char* name, const password_buffer& password)
{
    administrator_answer answer{};
    count(state);
    typed_account typed(name, password);
    list_read read{};
    static user_table table;  // large: kept out of the stack
    table = load_user_list(&read);  // the list as it is now: other programs may have changed it
    if (read.how != LIST_OPENED) {
        print("User list unreadable (%s)\n", unreadable_because(read));
        auth_log(AUTH_ERR, "User list unreadable (%s): no login checked", unreadable_because(read));
        answer.verdict = ADMINISTRATOR_NOT_ANSWERING;
        return answer;
    }
    if (state.attempt >= MASTER_LOCKOUT_ATTEMPT || !is_administrator(table, typed.name, typed.form)) {
        log_failed_login(state.attempt, MASTER_LOCKOUT_ATTEMPT, typed.name,
                         last_record_named(table, typed.name) >= 0);
        answer.verdict = ADMINISTRATOR_INCORRECT;
        return answer;
    }
    auth_log(AUTH_INFO, "ADMINISTRATOR LOGIN ON %s BY %s", auth_log_tty(), typed.name);
    state.admitted = true;
    std::snprintf(state.administrator, sizeof state.administrator, "%s", typed.name);
    answer.verdict = ADMINISTRATOR_ADMITTED;
    std::snprintf(answer.last_login, sizeof answer.last_login, "%s", table.records[0].last_login);
    std::memcpy(answer.now, state.now, sizeof answer.now);
    return answer;
}

target_verdict decide_target(const char* target)
{
    static user_table table;  // large: kept out of the stack
    table = load_user_list();  // the list as it is now
    if (last_record_named(table, target) >= 0)
        return TARGET_LISTED;
    return table.count == MAX_USERS ? TARGET_FULL : TARGET_NEW;
}

int decide_change(const master_judging& state, const char* target, const password_buffer& first,
                  const password_buffer& second)
{
    char name[USER_NAME_MAX + 1]{};
    std::snprintf(name, sizeof name, "%s", target);
    if (name[0] == '\0' || check_name(name, sizeof name).problem != NAME_SOUND)
        return MASTER_UNCHANGED;  // the dialogue refuses such a name before it asks
    if (!entries_agree(first, second)) {
        print("\nVerify error\n");
        rewrite_unchanged();
        return MASTER_UNCHANGED;
    }
    typed_account typed(name, first);
    return save_change(typed.name, typed.form, state.now, state.administrator);
}

// A list that reads as unreadable or empty by now is left as it is.
int decide_seal()
{
    edit_result edit = edit_user_list([](list_now& list) {
        if (list.read.how != LIST_OPENED || list.table.count == 0)
            return CHANGE_GONE;
        list.seal_only = true;
        return 0;
    });
    if (!edit.saved() && edit.outcome != EDIT_REFUSED)
        auth_log(AUTH_ERR, "User list not sealed (%s)", edit_reason(edit));
    return MASTER_DONE;
}

void count_lost_master_attempt(master_judging& state, const char* how)
{
    count(state);
    state.admitted = false;
    auth_log(AUTH_NOTICE, "master dialogue on %s %s: counted as failed attempt %d", auth_log_tty(), how,
             state.attempt);
}
