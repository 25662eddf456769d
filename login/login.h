// The login dialogue: banner, name and password until a listed user is
// admitted, then the last-login bookkeeping.
#pragma once

// Exit status when the user list is missing, unreadable or empty: login
// refuses to lock a terminal nobody could open.
inline constexpr int LOGIN_NO_LIST = 3;

// Runs the whole dialogue; returns the exit status once a user is admitted.
// `show_saver_first`: the program was started with an argument.
// `attempts_made`: attempts counted before the first prompt (none for the
// program; tests start the count at the edge of its range).
int run_login(bool show_saver_first, int attempts_made = 0);
