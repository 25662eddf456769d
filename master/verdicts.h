// The judging of master's run: the list at the start, the administrator's
// attempts with their count and lockout, the account named, and the one
// edit (a password set, the seal, or the list written back unchanged), with
// the auth log's words: the monitor's side of master (monitor.h), and the
// tests' in-process judge (judge_here.cpp). Not the dialogue (master.h).
#pragma once

#include "master/judge.h"
#include "platform/confine.h"

// Where the judging stands.
struct master_judging {
    int attempt = 0;        // stops at its largest value: a lockout holds however many follow
    bool admitted = false;  // the administrator, admitted by this judge, since the dialogue's start
    char administrator[USER_NAME_MAX + 1]{};
    time_text_buffer now{};  // the run's one time: the welcome and a new last login show it
};

// The start, before anything is shown: root does not work in a folder
// another user controls (it becomes that user), and a list nobody can log
// in with is refused (said on standard error); then the program confines
// itself to the folder as `profile` and takes the run's time. False when
// refused: nothing was done.
bool decide_master_start(master_judging& state, confine_profile profile);

// Judges an attempt against the list as it is now and counts it; only the
// first MASTER_LOCKOUT_ATTEMPT - 1 can admit, and only the first record.
administrator_answer decide_administrator(master_judging& state, const char* name, const password_buffer& password);

// What `target` is in the list as it is now.
target_verdict decide_target(const char* target);

// Sets the password of `target` to the two entries when they agree (the one
// rule, store/typed_twice.h), in one edit; says "Verify error" and writes
// the list back unchanged when they do not. Returns the exit status. Only
// after the administrator's admission (the caller's check).
int decide_change(const master_judging& state, const char* target, const password_buffer& first,
                  const password_buffer& second);

// Seals the list (read-only and hidden) in one edit, without rewriting it.
// Returns the exit status.
int decide_seal();

// Counts an attempt that ended without a verdict: the dialogue died, or
// asked out of order; an admission goes with it. `how` is said in the auth
// log.
void count_lost_master_attempt(master_judging& state, const char* how);
