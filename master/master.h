// The master dialogue: the administrator (the first account of the user list)
// logs in and sets the password of one account, adding it when it is new.
#pragma once

// Exit statuses of master.
inline constexpr int MASTER_DONE = 0;         // password set, or no account named
inline constexpr int MASTER_UNCHANGED = 1;    // verify error or a refusal: the list is as it was
inline constexpr int MASTER_SAVE_FAILED = 2;  // the list could not be written: the old one stays
inline constexpr int MASTER_NO_LIST = 3;      // the list is missing, unreadable or empty: nothing done
inline constexpr int MASTER_LIST_BUSY = 4;    // another program kept the list locked: nothing was changed

// Runs the dialogue against the linked judge (judge.h), from the banner to
// the run's end; returns the exit status the judge gave. `started_again`:
// a dialogue before this one ended before the run's end (the prompt alone
// is shown again, and the administrator logs in again).
int run_master_dialogue(bool started_again);

// The whole run in the caller's own process, judged at once
// (judge_here.cpp): the tests' dialogues. Returns one of the statuses
// above once the administrator has logged in and the run is over.
// `attempts_made`: login attempts counted before the first prompt (tests
// start the count at the edge of its range).
int run_master(int attempts_made = 0);
