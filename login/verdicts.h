// The judging of the login's list and attempts, with the auth log's words
// and the last-login edit: the monitor's side of login (monitor.h), and the
// tests' in-process judge (judge_here.cpp). Not the dialogue (login.h).
#pragma once

#include "login/judge.h"

// Where the judging stands: confined once it holds the folder, the start's
// verdict, the attempts counted.
struct judging {
    bool confined = false;
    bool start_judged = false;
    start_verdict start = START_NOT_ANSWERED;
    int attempt = 0;  // stops at its largest value: a lockout holds however many follow
};

// The start judged once; later asks get the same verdict (a dialogue started
// again), judged afresh only at the next attempt while the list's file
// server has not answered.
start_verdict decide_start(judging& state, bool fresh_line);

// Judges an attempt against the list as it is now, counting it when the
// list was read; an admission is said in the auth log and to the console
// lock. The last login is not written yet (record_last_login).
attempt_answer decide_attempt(judging& state, const char* name, const password_buffer& password);

// Counts an attempt that ended without a verdict: the dialogue died, or
// asked out of order. `how` is said in the auth log.
void count_lost_attempt(judging& state, const char* how);

// Writes the admitted user's new last login `now` into the list, in one
// edit; what could not be written is said in the auth log.
void record_last_login(const char* name, const password_buffer& password, const time_text_buffer& now);
