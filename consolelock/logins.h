// login on the lock's console: found beside this program, started in a
// session of its own, and started again until a listed user is admitted or
// SIGTERM comes; and the login a dead lock left, ended.
#pragma once

#include <signal.h>

#include <climits>

#include "consolelock/console_guards.h"
#include "consolelock/consolelock.h"
#include "consolelock/lock_record.h"

// The signals the lock waits for, and the mask it started with.
struct lock_signals {
    sigset_t waited;    // SIGCHLD and the signals that end the lock, blocked and taken with sigtimedwait
    sigset_t original;  // given back to each login
};

// Ctrl-C, Ctrl-\, Ctrl-Z, hang-ups and the signals of the lock's own writes
// (SIGPIPE, SIGXFSZ) change nothing. SIGTERM and every other signal that
// ends a program and can be caught end the lock, and the end of a login is
// seen, however the lock was started (SIGCHLD gets its default action):
// all are waited for rather than caught, so none is missed.
void hold_signals(lock_signals& signals);

// The path of login, which lies beside this program: korvane-login beside
// korvane-consolelock when installed, login in the build tree. Never looked
// up in PATH. Returns EXIT_DONE, or refuses when there is none to run.
int find_login(char (&path)[PATH_MAX]);

// The same path, unchecked (false, errno set, when there is none): the one
// program the lock may run once confined.
bool login_beside(char (&path)[PATH_MAX]);

// login, again and again, until an admission or a signal that ends the
// lock; a login that ended at once is restarted after a pause. Each login
// is written into `record` as it starts, and the attempts it counts as it
// reports them (`reports`); each starts with the count in `record`.
// `hook.locked` runs once, as the first login runs. Returns 0 after an
// admission, else that signal.
int restart_login_until_admission(const taken_console& console, const char* login_path, const lock_signals& signals,
                                  kept_record& record, login_reports& reports, const lock_hook& hook);

// Ends the login a dead lock left on its console (`dead`), and waits until
// it is gone: only a process that is still that login (its number, its
// start, a session of its own on that console), never one that took its
// number since. Before the program confines itself: Landlock lets a
// confined program signal only its own processes.
void end_orphan_login(const lock_record& dead);

// The lock's record opened (open_record: said in one line when it cannot be
// kept), and the login a dead lock left there ended (end_orphan_login).
// Holding the console control device (claim_control), before confining.
void open_record_ending_orphan(record_file& records);
