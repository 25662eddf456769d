// The one set-up and the one put-back around the lock, the plain lock and
// the service (--logind) alike: the consoles claimed, the record opened and
// a dead lock found there dealt with, the program confined; and after the
// lock, a dead lock's console freed, logind's hint cleared, the program
// ended by the signal that ended the lock. Not the lock itself
// (consolelock.h) nor what each runs between (command_line.cpp, logind.cpp).
#pragma once

#include "consolelock/console_guards.h"
#include "consolelock/lock_log.h"
#include "consolelock/lock_record.h"
#include "consolelock/logind_bus.h"

// What every start does first: no other consolelock while this one runs
// (the claim on the consoles; a watcher whose lock died, whose record
// `records` holds open already, waits for the dead lock's claim to go),
// the lock's record opened (or read again) and a dead lock's login ended
// (before confining); and a dead lock that was putting back (after an
// admission or a signal) finished: all its record holds put back, nothing
// locked again, said in the auth log, the record emptied (`finished`).
// Else `records` holds a dead lock to take over, or none. EXIT_DONE, or the
// refusal, said.
int open_lock(console_control& claimed, record_file& records, const char* sysrq_path, bool& finished);

// Confined from here on (platform/confine.h), more loosely than login: the
// lock starts login, and uses the consoles, the SysRq switch at
// `sysrq_path` and what it opened before (the record, the bus).
void confine_lock(const char* sysrq_path);

// After run_logged_lock (`outcome`): the console a dead lock made, taken
// over, freed (through `claimed`), then logind told the seat is no longer
// locked (`hint`), then, when a signal other than SIGTERM ended the lock,
// the program ended by it, everything being back. Returns the status.
int end_lock(const lock_outcome& outcome, record_file& records, console_control& claimed, seat_hint& hint);
