// The accounts of the user list as a table, and the rules that find an
// account in it. Not the file they are read from (store/list_read.h).
#pragma once

#include "store/config.h"

// One account. Texts end with a zero.
struct user_record {
    char name[USER_NAME_MAX + 2];              // login name, compared whole
    char password[PASSWORD_MAX + 3];      // stored form (PASSWORD_MAX characters when we made it)
    char last_login[LAST_LOGIN_MAX + 1];  // time text; ends with '\n' only when set this run
};

// The accounts in file order, slots 0 to count - 1.
struct user_table {
    user_record records[MAX_USERS];
    int count;
};

// No record was updated during this run.
inline constexpr int NO_UPDATE = -1;

// Gives `record` the stored form `form` (scramble.h), and nothing after it.
void set_stored_form(user_record& record, const password_buffer& form);

// The last record named `name`, or -1: the one a change of that account's
// password sets.
int last_record_named(const user_table& table, const char* name);

// Whether `record` is the account of `name` with the stored password form
// `form`, both compared whole: the one test of a login, the administrator's
// (the first record's) included.
bool record_admits(const user_record& record, const char* name, const char* form);

// The last record that admits `name` and `form`, or -1: the account a login
// admits to, and the one its last login is written in.
int find_account(const user_table& table, const char* name, const char* form);
