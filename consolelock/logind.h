// consolelock --logind: stays running as a service and locks the consoles
// whenever systemd-logind asks: a Lock of any session on seat0, and before
// every sleep, holding a delay inhibitor so that the machine never sleeps
// unlocked.
#pragma once

// Waits for logind's requests until SIGTERM; each lock is run_lock's, with
// every guarantee of the plain lock. A lock a dead consolelock left (the
// service itself, killed) is taken over first, before any request. Returns the exit status
// (consolelock/config.h): EXIT_DONE after SIGTERM, EXIT_NO_LOGIND when
// there is no system bus or no logind on it.
int run_logind(const char* sysrq_path);
