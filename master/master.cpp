// The master dialogue (master.h): the administrator's login, then one account's
// password set and saved under the list's lock. Not the start (main.cpp).
#include "master/master.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "admission/failed_login.h"
#include "master/config.h"
#include "platform/auth_log.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "store/list_edit.h"
#include "store/list_folder.h"
#include "store/list_format.h"
#include "store/list_owner.h"
#include "store/list_read.h"
#include "store/list_usable.h"
#include "store/scramble.h"
#include "store/typed_twice.h"
#include "store/user_table.h"
#include "terminal/backend.h"
#include "terminal/keyboard.h"

namespace {

// A name as read_line leaves it, in a buffer zeroed beforehand.
using name_buffer = char[USER_NAME_MAX + 1];

// Reads a password at `prompt` and leaves its stored form, salted with
// `name`, in `form`. The typed text never leaves this function. False when
// more than PASSWORD_MAX bytes were typed (the form is that of the first
// PASSWORD_MAX).
bool read_stored_form(const char* prompt, char* name, password_buffer& form)
{
    password_buffer password{};
    bool fits = read_password(prompt, password);
    scramble_password(password, name);
    std::memcpy(form, password, sizeof form);
    explicit_bzero(password, sizeof password);
    return fits;
}

// Refuses a new password longer than a password can be, in those words:
// its first PASSWORD_MAX bytes would be set without a word (a character
// cut in half), or a second entry that goes on after the first one's would
// differ for no visible reason. The limit counts bytes, as the list stores
// them: the line says so, for a password of letters outside ASCII.
int too_long()
{
    print("\nPassword refused: a password has at most %d bytes (a character outside ASCII takes 2 to 4)\n",
          PASSWORD_MAX);
    return MASTER_UNCHANGED;
}

// Whether `name` and `form` are the first record's: the administrator.
bool is_administrator(const user_table& table, const char* name, const char* form)
{
    return table.count > 0 && record_admits(table.records[0], name, form);
}

// Name and password until the administrator logs in; only the first
// MASTER_LOCKOUT_ATTEMPT - 1 attempts can succeed, later ones are read and
// refused for the rest of the run (the count stops at its largest value
// instead of running past it, so the lockout never runs out). `attempt`
// holds the attempts made before. Each check reads the list as it is now;
// `table` is left as read at the check that succeeded.
void log_in_administrator(user_table& table, int attempt)
{
    name_buffer name{};
    password_buffer form{};
    for (;;) {
        if (attempt < INT_MAX)
            ++attempt;
        print("login: ");
        read_line(name, USER_NAME_MAX);
        print("\n");
        read_stored_form("Password: ", name, form);  // a longer one counts by its first PASSWORD_MAX bytes
        list_read read{};
        table = load_user_list(&read);
        if (read.how != LIST_OPENED) {
            // No verdict on a list that could not be read: said as it is.
            print("User list unreadable (%s)\n", unreadable_because(read));
            auth_log(AUTH_ERR, "User list unreadable (%s): no login checked", unreadable_because(read));
            continue;
        }
        if (attempt < MASTER_LOCKOUT_ATTEMPT && is_administrator(table, name, form))
            break;
        log_failed_login(attempt, MASTER_LOCKOUT_ATTEMPT, name, last_record_named(table, name) >= 0);
        print("Login incorrect\n");
    }
    explicit_bzero(form, sizeof form);
    auth_log(AUTH_INFO, "ADMINISTRATOR LOGIN ON %s BY %s", auth_log_tty(), name);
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

// After an empty name: the list, perhaps restored from a backup writable
// and visible, is sealed again (read-only and hidden) in one edit, without
// being rewritten; a list unreadable or empty by now is left as it is.
void seal_list()
{
    edit_result edit = edit_user_list([](list_now& list) {
        if (list.read.how != LIST_OPENED || list.table.count == 0)
            return CHANGE_GONE;
        list.seal_only = true;
        return 0;
    });
    if (!edit.saved() && edit.outcome != EDIT_REFUSED)
        auth_log(AUTH_ERR, "User list not sealed (%s)", edit_reason(edit));
}

// Reads one entry of the new password as typed; false when more than
// PASSWORD_MAX bytes were typed.
bool read_entry(const char* prompt, password_buffer& entry) { return read_password(prompt, entry); }

// Sets the password of the account named `target`, adding the account when
// no record holds the name: two entries that must agree (the one rule,
// store/typed_twice.h, on the typed text), then the save.
int set_account_password(name_buffer& target, const time_text_buffer& now, const char* administrator)
{
    print("\n");
    if (check_name(target, sizeof target).problem != NAME_SOUND) {
        print("Name refused: \";\" and control characters cannot be stored\n");
        return MASTER_UNCHANGED;
    }

    password_buffer first{};
    password_buffer second{};
    int status = -1;
    if (!read_entry("Password: ", first))
        status = too_long();
    if (status < 0) {
        const user_table table = load_user_list();  // the list as it is now
        bool adding = last_record_named(table, target) < 0;
        if (adding && table.count == MAX_USERS) {
            print("User list full: no room for another user\n");
            status = MASTER_UNCHANGED;
        } else if (adding) {
            print("Adding user\n");
        }
    }
    if (status < 0 && !read_entry("Verify  : ", second))
        status = too_long();
    if (status < 0 && !entries_agree(first, second)) {
        print("\nVerify error\n");
        rewrite_unchanged();
        status = MASTER_UNCHANGED;
    }
    explicit_bzero(second, sizeof second);
    if (status < 0) {
        scramble_password(first, target);
        status = save_change(target, first, now, administrator);
    }
    explicit_bzero(first, sizeof first);
    return status;
}

}  // namespace

int run_master(int attempts_made)
{
    // Before anything: root does not work in a folder another user controls
    // (it becomes that user), and a list nobody can log in with would lock
    // the terminal for good. Refused with the terminal and the list untouched.
    if (!become_list_owner() || !user_list_usable(FIRST_RECORD_ADMITS))
        return MASTER_NO_LIST;

    // 0. Confined from here on (platform/confine.h): files only in the
    //    list's folder, no programs, no network.
    confine_program(user_list_folder_fd(), CONFINE_DIALOGUE);

    // 1. The one time of this run: the welcome and a new last login show it.
    const std::time_t started = current_time();
    time_text_buffer now;
    time_text(started, now);

    // 2. Nothing typed can end the program. The list stays read-only and
    //    hidden: an edit writes it so, whole, or seals it (step 4).
    ignore_break();
    print("\nKorvane Master Program V1.0\n\n");

    // 3. The administrator's login: the first record, first attempts only.
    user_table table{};
    log_in_administrator(table, attempts_made);
    print("Welcome, last login %s\n", table.records[0].last_login);
    print("Currently: %s\n\n\n", now);

    // 4. One account's password; no name at all changes nothing but the
    //    list's attributes: sealed, read-only and hidden, as every run past
    //    the login leaves it.
    name_buffer target{};
    print("Modify: ");
    read_line(target, USER_NAME_MAX);
    if (target[0] == '\0') {
        seal_list();
        return MASTER_DONE;
    }
    return set_account_password(target, now, table.records[0].name);
}
