// What the login dialogue asks its judge, and the answers: whether the lock
// may stay, and what an attempt comes to. The program's judge is its monitor,
// over a socket (judge_channel.cpp); the tests' dialogues, run in their own
// process, are judged at once (judge_here.cpp). Not the judging itself
// (verdicts.h).
#pragma once

#include "platform/messages.h"
#include "store/config.h"
#include "terminal/keyboard.h"

// The list judged for the start, behind the lock.
enum start_verdict {
    START_USABLE,        // read and judged: someone can log in
    START_NOT_ANSWERED,  // its file server did not answer in time: no verdict yet
    START_REFUSED,       // read and judged unusable, or root's folder refused: said on standard error
};

// What one attempt (a name and a password) came to.
enum attempt_verdict {
    ATTEMPT_ADMITTED,       // a listed user: the last login and the time come with it
    ATTEMPT_INCORRECT,      // no such account: counted
    ATTEMPT_LOCKED_OUT,     // counted, past the lockout: never admitted
    ATTEMPT_NOT_ANSWERING,  // the list could not be read: said, not counted
    ATTEMPT_UNUSABLE,       // the list, read at last, is unusable: said, the lock refused
};

struct attempt_answer {
    attempt_verdict verdict;
    char last_login[LAST_LOGIN_MAX + 1];  // the admitted user's, as read at the check
    time_text_buffer now;                 // the admission's time
};

// The start's verdict. `fresh_line`: a refusal goes on a line of its own,
// below the prompt.
start_verdict judge_start(bool fresh_line);

// An attempt's verdict, for the name and the password as typed (a longer
// one counts by its first PASSWORD_MAX bytes). The caller wipes the password.
attempt_answer judge_attempt(const char* name, const password_buffer& password);
