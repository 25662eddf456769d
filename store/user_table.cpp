// Finding an account in the user list's table: by name, and by name and
// stored password form; a record's stored form set.
#include "store/user_table.h"

#include <cstring>

void set_stored_form(user_record& record, const password_buffer& form)
{
    static_assert(sizeof record.password > sizeof form, "a record holds every stored form");
    std::memset(record.password, 0, sizeof record.password);
    std::memcpy(record.password, form, PASSWORD_MAX);
}

int last_record_named(const user_table& table, const char* name)
{
    int found = -1;
    for (int i = 0; i < table.count; ++i)
        if (std::strcmp(table.records[i].name, name) == 0)
            found = i;
    return found;
}

bool record_admits(const user_record& record, const char* name, const char* form)
{
    return std::strcmp(record.name, name) == 0 && std::strcmp(record.password, form) == 0;
}

int find_account(const user_table& table, const char* name, const char* form)
{
    int found = -1;
    for (int i = 0; i < table.count; ++i)
        if (record_admits(table.records[i], name, form))
            found = i;
    return found;
}
