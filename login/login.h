// The login dialogue: banner, name and password until the judge admits a
// listed user (judge.h).
#pragma once

// Exit status when the user list is missing, unreadable or empty: login
// refuses to lock a terminal nobody could open.
inline constexpr int LOGIN_NO_LIST = 3;

// Runs the dialogue against the linked judge; returns 0 once a user is
// admitted, LOGIN_NO_LIST when the lock is refused. `show_saver_first`: the
// program was started with an argument. `started_again`: a dialogue before
// this one ended without an admission (the prompt alone is shown again).
int run_dialogue(bool show_saver_first, bool started_again);

// The whole login in the caller's own process, judged at once
// (judge_here.cpp): the tests' dialogues. `attempts_made`: attempts counted
// before the first prompt (tests start the count at the edge of its range).
int run_login(bool show_saver_first, int attempts_made = 0);
