// The console lock: takes a free virtual console, shows it, forbids
// switching away and turns SysRq off, then runs login there until a listed
// user is admitted (or an administrator sends SIGTERM), and puts everything
// back as it was. Not the auth log's record of it (lock_log.h), nor the
// command line (command_line.h).
#pragma once

#include "consolelock/lock_record.h"
#include "consolelock/login_reports.h"

// What the caller does once every console is locked (the lock's console,
// its device `console`, shown, SysRq off, switching forbidden), as the
// first login starts (so that logind's answers never hold up the prompt);
// and when the lock ends, while everything is still
// locked, before anything is put back.
// And `tick`, about once a second while login runs.
struct lock_hook {
    void (*locked)(const char* console, void* context) = nullptr;
    void (*unlocking)(void* context) = nullptr;
    void* context = nullptr;
    void (*tick)(void* context) = nullptr;
};

// The lock itself: takes and shows a free console, turns SysRq (the switch
// at `sysrq_path`) off and the kernel's messages, forbids switching, runs
// `hook`, then login until an admission or a signal that ends a program,
// and puts everything back. Kept in `records` while it holds, with the
// attempts its logins count (`reports`): each login goes on from the
// count the last left. When `records` holds a dead lock's record (found),
// takes that lock over instead, once: its console and its count, with a
// new login there, and at the end the console, SysRq and the kernel's
// messages as they were before it. `reports` holds the admitted name after
// an admission.
// Returns EXIT_DONE then, with `ended_by` 0 for an admission or the signal
// that ended the lock; or the exit status of a refusal, its message given.
int run_lock(const char* sysrq_path, record_file& records, const lock_hook& hook, login_reports& reports,
             int& ended_by);
