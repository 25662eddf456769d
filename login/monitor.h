// login's monitor: the process that judges, counts and ends the lock, with
// its dialogue in a process of its own (login.h), started again whenever it
// ends without an admission.
#pragma once

// Runs the lock: returns the program's exit status (0 after an admission,
// 1 when the input ended before one, LOGIN_NO_LIST). `show_saver_first`:
// the program was started with an argument. `attempts_made`: attempts
// counted before it started (by earlier logins of a console lock).
int run_monitor(bool show_saver_first, int attempts_made = 0);
