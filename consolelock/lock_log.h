// The lock as the auth log records it: "CONSOLES LOCKED ON <console>
// (<why>)" once every console is locked, naming the console the lock took
// ("LOCK TAKEN OVER ON <console>" for a dead lock's, taken over),
// and who unlocked them: the user login admitted (login tells it through a
// pipe), or the signal that ended the lock (SIGTERM as a rule; SIGRTMIN+3
// for a real-time one, SIGNAL 32 for one with no name).
#pragma once

#include "consolelock/consolelock.h"

struct lock_outcome {
    int status;    // what run_lock returned
    int ended_by;  // when status is EXIT_DONE: 0 for an admission, else the signal that ended the lock
};

// run_lock with `records` and `hook`, recorded in the auth log; `why` is
// "started", "session lock" or "sleep".
lock_outcome run_logged_lock(const char* sysrq_path, const char* why, record_file& records, const lock_hook& hook);
