#include "master/master.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "master/config.h"
#include "platform/platform.h"
#include "store/scramble.h"
#include "store/user_list.h"

namespace {

// A name as read_line leaves it, in a buffer zeroed beforehand.
using name_buffer = char[NAME_MAX + 1];

// Reads a password at `prompt` and leaves its stored form, salted with
// `name`, in `form`. The typed text never leaves this function.
void read_stored_form(const char* prompt, char* name, password_buffer& form)
{
    password_buffer password{};
    read_password(prompt, password);
    scramble_password(password, name);
    std::memcpy(form, password, sizeof form);
    explicit_bzero(password, sizeof password);
}

// Whether `name` and `form` are the first record's: the administrator.
bool is_administrator(const user_table& table, const char* name, const char* form)
{
    return table.count > 0 && std::strcmp(table.records[0].name, name) == 0 &&
           std::strcmp(table.records[0].password, form) == 0;
}

// Name and password until the administrator logs in; only the first
// MASTER_LOCKOUT_ATTEMPT - 1 attempts can succeed, later ones are read and
// refused for the rest of the run.
void log_in_administrator(const user_table& table)
{
    name_buffer name{};
    password_buffer form{};
    bool accepted = false;
    for (int attempt = 1; !accepted; ++attempt) {
        if (attempt > 1)
            print("Login incorrect\n");
        print("login: ");
        read_line(name, NAME_MAX);
        print("\n");
        read_stored_form("Password: ", name, form);
        accepted = attempt < MASTER_LOCKOUT_ATTEMPT && is_administrator(table, name, form);
    }
    explicit_bzero(form, sizeof form);
}

// Whether `name` reads back from the user list as typed: a name ends at
// ";" when the list is loaded, and a control character would break the
// list's lines (the end-of-file mark 26 ends the whole list where it
// stands). A zero byte, typed as Ctrl-@, would cut the name short unseen:
// read_line leaves nothing but zeros behind the end of a name, so any other
// byte there shows one. The loader reads back up to NAME_MAX characters, as
// many as read_line keeps. Bytes above 127 are plain bytes.
bool storable_name(const name_buffer& name)
{
    std::size_t length = strnlen(name, sizeof name);
    if (length > static_cast<std::size_t>(NAME_MAX))
        return false;
    for (std::size_t i = 0; i < sizeof name; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        bool sound = i < length ? c != ';' && c >= 32 && c != 127 : c == 0;
        if (!sound)
            return false;
    }
    return true;
}

// The last record named `name`, or -1.
int find_last_record(const user_table& table, const char* name)
{
    int found = -1;
    for (int i = 0; i < table.count; ++i)
        if (std::strcmp(table.records[i].name, name) == 0)
            found = i;
    return found;
}

// Gives the record its name, its new stored form and the start of this run
// as its last login (with the time text's line feed).
void set_record(user_record& record, const char* name, const password_buffer& form, const time_text_buffer& now)
{
    record = user_record{};
    std::memcpy(record.name, name, std::strlen(name));
    std::memcpy(record.password, form, PASSWORD_LENGTH);
    std::memcpy(record.last_login, now, TIME_TEXT_LENGTH);
}

// Writes the changed list; the change is reported only once it is on disk.
int save_change(const user_table& table, int changed)
{
    if (!save_user_list(table, changed)) {
        print("\nPassword not changed: cannot write the user list (%s)\n", std::strerror(errno));
        return MASTER_SAVE_FAILED;
    }
    print("\nPassword Updated\n");
    return MASTER_DONE;
}

// Sets the password of the account named `target`, adding the account when
// no record holds the name: two entries that must agree, then the save.
int set_account_password(user_table& table, name_buffer& target, const time_text_buffer& now)
{
    print("\n");
    if (!storable_name(target)) {
        print("Name refused: \";\" and control characters cannot be stored\n");
        return MASTER_UNCHANGED;
    }

    password_buffer first{};
    read_stored_form("Password: ", target, first);
    int slot = find_last_record(table, target);
    if (slot < 0 && table.count == MAX_USERS) {
        print("User list full: no room for another user\n");
        return MASTER_UNCHANGED;
    }
    const int loaded = table.count;
    if (slot < 0) {
        slot = table.count++;
        print("Adding user\n");
    }

    password_buffer second{};
    read_stored_form("Verify  : ", target, second);
    if (std::memcmp(first, second, PASSWORD_LENGTH) != 0) {
        print("\nVerify error\n");
        table.count = loaded;
        save_user_list(table, NO_UPDATE);  // the list as it was loaded
        return MASTER_UNCHANGED;
    }
    set_record(table.records[slot], target, first, now);
    return save_change(table, slot);
}

}  // namespace

int run_master()
{
    // Before anything: a list nobody can log in with would lock the terminal
    // for good. Refused with the terminal and the list untouched.
    if (!user_list_usable())
        return MASTER_NO_LIST;

    // 1. The one time of this run: the welcome and a new last login show it.
    const std::time_t started = current_time();
    time_text_buffer now;
    time_text(started, now);

    // 2. Nothing typed can end the program; the list is read once and stays
    //    writable until the end.
    ignore_break();
    clear_read_only(USER_LIST_PATH);
    user_table table = load_user_list();
    print("\nKorvane Master Program V1.0\n\n");

    // 3. The administrator's login: the first record, first attempts only.
    log_in_administrator(table);
    print("Welcome, last login %s\n", table.records[0].last_login);
    print("Currently: %s\n\n\n", now);

    // 4. One account's password; no name at all changes and saves nothing.
    name_buffer target{};
    print("Modify: ");
    read_line(target, NAME_MAX);
    int status = target[0] == '\0' ? MASTER_DONE : set_account_password(table, target, now);

    // 5. The list is left read-only and hidden, changed or not.
    set_attributes(USER_LIST_PATH, ATTR_READ_ONLY | ATTR_HIDDEN);
    return status;
}
