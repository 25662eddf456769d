// A name as typed and the stored form of a password typed for it, as the
// list holds them (the scrambler, scramble.h), for a judge to compare with
// the list's records; the form is wiped when the record goes. Not the
// reading of what is typed (terminal/keyboard.h).
#pragma once

#include <cstdio>
#include <cstring>

#include "store/config.h"
#include "store/scramble.h"
#include "terminal/keyboard.h"

struct typed_account {
    char name[USER_NAME_MAX + 1]{};
    password_buffer form{};

    typed_account(const char* typed_name, const password_buffer& password)
    {
        std::snprintf(name, sizeof name, "%s", typed_name);
        std::memcpy(form, password, sizeof form);
        form[sizeof form - 1] = '\0';
        scramble_password(form, name);
    }
    ~typed_account() { explicit_bzero(form, sizeof form); }
    typed_account(const typed_account&) = delete;
    typed_account& operator=(const typed_account&) = delete;
};
