// What the master dialogue asks its judge, and the answers: the
// administrator's attempts, the account named, and the run's end (a change,
// the seal, or nothing). The program's judge is its monitor, over a socket
// (judge_channel.cpp); the tests' dialogues, run in their own process, are
// judged at once (judge_here.cpp). Not the judging itself (verdicts.h).
#pragma once

#include "platform/messages.h"
#include "store/config.h"
#include "terminal/keyboard.h"

// What one attempt of the administrator came to.
enum administrator_verdict {
    ADMINISTRATOR_ADMITTED,       // the first record: its last login and the run's time come with it
    ADMINISTRATOR_INCORRECT,      // counted
    ADMINISTRATOR_NOT_ANSWERING,  // the list could not be read: said by the judge
};

struct administrator_answer {
    administrator_verdict verdict;
    char last_login[LAST_LOGIN_MAX + 1];  // the first record's, as read at the check
    time_text_buffer now;                 // the run's one time
};

// What the account named at "Modify: " is in the list as it is now.
enum target_verdict {
    TARGET_LISTED,  // its password is set
    TARGET_NEW,     // it is added
    TARGET_FULL,    // it would be added, and the list has no room
};

// An attempt's verdict, for the name and the password as typed (a longer
// one counts by its first PASSWORD_MAX bytes). The caller wipes the password.
administrator_answer ask_administrator(const char* name, const password_buffer& password);

// After the administrator's admission: what `target` is in the list now.
target_verdict ask_target(const char* target);

// The run's end, each after the administrator's admission, each returning
// the program's exit status (master.h); the judge says the outcome. The
// password of `target` set from two entries as typed, when they agree (the
// caller wipes them); the list sealed (no account named); nothing changed
// (the dialogue refused the entries or the name).
int ask_change(const char* target, const password_buffer& first, const password_buffer& second);
int ask_seal();
int ask_unchanged();
