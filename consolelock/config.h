// Build-time settings of the console lock.
#pragma once

inline constexpr const char* SYSRQ_PATH = "/proc/sys/kernel/sysrq";  // the kernel's SysRq switch
inline constexpr const char* CONSOLE_CONTROL_PATH = "/dev/tty0";    // answers the console ioctls
inline constexpr const char* PRINTK_PATH = "/proc/sys/kernel/printk";  // the console log level, first; its minimum, third

inline constexpr int QUICK_END_MS = 2000;      // a login that ends sooner than this ended "at once"
inline constexpr int RESTART_PAUSE_MS = 1000;  // pause before restarting a login that ended at once
inline constexpr int SWITCH_WAIT_MS = 3000;    // longest wait for a console switch to happen
inline constexpr int FREE_WAIT_MS = 2000;      // longest wait for the lock's console to become free
inline constexpr int LOGIN_STOP_MS = 2000;     // a login asked to end gets this long before SIGKILL
inline constexpr int POLL_MS = 10;             // one poll while waiting for the kernel
inline constexpr int CLAIM_TRIES = 3;          // free consoles tried when another program takes the one found
inline constexpr int LOGIND_WAIT_MS = 3000;    // longest wait for an answer of logind (sd-bus's own is 25 s)

// The lock's record, kept while it holds, for a consolelock started after
// it died to take the lock over: root's own folder under /run (gone at
// every boot), and the file in it.
inline constexpr const char* RECORD_FOLDER = "/run/korvane";
inline constexpr const char* RECORD_NAME = "consolelock.state";
inline constexpr const char* BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";  // tells a record of another boot

// Exit statuses. A step of the lock returns EXIT_DONE when it went well and
// the next may follow, any other one to end with it.
inline constexpr int EXIT_DONE = 0;            // unlocked by an admission or SIGTERM; an option's work done
inline constexpr int EXIT_NOBODY = 1;          // nobody could unlock (the user list), or no login program
inline constexpr int EXIT_USAGE = 2;           // the command line is wrong
inline constexpr int EXIT_NO_CONSOLE = 3;      // no virtual consoles, or no right to use them
inline constexpr int EXIT_LOCK_FAILED = 4;     // locking failed half way; what was done is undone
inline constexpr int EXIT_NO_LOGIND = 5;       // --logind: no system bus, or no systemd-logind on it
inline constexpr int EXIT_RUNNING = 6;         // another consolelock runs (locking or waiting): nothing changed

// The session manager (--logind).
inline constexpr const char* INHIBIT_WHO = "Korvane";                         // the inhibitor's holder, as logind lists it
inline constexpr const char* INHIBIT_WHY = "lock the consoles before sleep";  // why it is held
inline constexpr const char* LOCK_SEAT = "seat0";                             // the seat whose sessions' Lock locks the consoles
