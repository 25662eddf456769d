// What the lock changes on the machine's consoles, each change held by a
// guard that puts it back when it goes out of scope, and the steps that
// make the changes. Each step returns EXIT_DONE to go on, or the exit status
// the lock ends with, its one message given.
//
// run_lock declares the guards in the order the changes are made, so they
// are put back in the reverse order: switching unlocked, the keymap as it
// was, the kernel's messages back on the consoles, SysRq as it was,
// the first console shown again, the lock's console freed.
#pragma once

#include <termios.h>

#include <cstddef>

#include "consolelock/lock_record.h"

struct guard {
    guard() = default;
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
};

// The console control device.
struct console_control : guard {
    int fd = -1;
    ~console_control();
};

// The lock's own console, taken from the kernel's free ones.
struct taken_console : guard {
    int control = -1;
    int number = -1;
    int fd = -1;                // kept open by the lock between logins
    bool allocated_by_us = false;
    struct termios fresh {};    // its modes before any login ran
    char device[32] = "";
    ~taken_console();
};

// The console that was on the screen at start.
struct shown_console : guard {
    int control = -1;
    int original = -1;
    ~shown_console();
};

// The kernel's SysRq value before the lock turned it off.
struct sysrq_setting : guard {
    const char* path = nullptr;
    char saved[32] = "";
    std::size_t length = 0;
    bool changed = false;
    ~sysrq_setting();
};

// The kernel's messages kept off the consoles (its console log level at the
// minimum), as they were before.
struct kernel_messages : guard {
    bool quieted = false;
    ~kernel_messages();
};

// The kernel's keymap without the actions that act beyond the console
// (keymap.h): the entries replaced by nothing, as they were.
struct harmless_keymap : guard {
    int control = -1;
    keymap_entry kept[KEYMAP_KEPT_MAX];
    int count = 0;
    ~harmless_keymap();
};

// Console switching, forbidden while the lock holds.
struct switching_forbidden : guard {
    int control = -1;
    bool locked = false;
    ~switching_forbidden();
};

// Opens the console control device; refuses when there are no virtual
// consoles or no right to them.
int open_control(console_control& control);

// The same, held as this machine's one consolelock for as long as `control`
// lives; refuses when another consolelock runs.
int claim_control(console_control& control);

// Takes a free console and opens it, keeping its first modes.
int take_console(taken_console& console, int control);

// Takes over the console of a dead lock (`dead`), whose login is gone: it
// goes on as the lock's console, with the modes it had before any login
// ran. When another program has made it its terminal since, a free console
// is taken instead. The console is not freed by the guard: see
// free_leftover_console.
int adopt_console(taken_console& console, int control, const lock_record& dead);

// Frees console `number`, which a dead lock made and a lock taken over has
// given back. A descriptor of the console control device holds the console
// that was on the screen when it was opened, and `claimed` was opened with
// that one shown: the claim is made again first, through a new descriptor
// (refused, with its line, when another consolelock claimed the consoles
// in the moment between).
int free_leftover_console(console_control& claimed, int number);

// Shows console `number`, keeping the one on the screen before.
int show_console(shown_console& shown, int control, int number);

// Turns SysRq (the switch at `path`) off, keeping its value. A machine
// without SysRq has nothing to turn off.
int turn_sysrq_off(sysrq_setting& sysrq, const char* path);

// What a dead lock (`dead`) had changed before the one that takes it over:
// SysRq's value and the kernel's messages are given back as they were
// before that lock.
void inherit_sysrq(sysrq_setting& sysrq, const lock_record& dead);
void inherit_messages(kernel_messages& messages, const lock_record& dead);

// Keeps the kernel's messages from printing over the lock's prompt
// (SYSLOG_ACTION_CONSOLE_OFF), unless they are off already. Where the
// kernel refuses (no CAP_SYSLOG), they still print, and the lock goes on:
// they show no secret.
void quiet_kernel(kernel_messages& messages);

// The kernel's messages back on the consoles, if a lock (even one killed
// with SIGKILL) kept them off; nothing otherwise.
void kernel_messages_back();

// Makes the keymap harmless (keymap.h), the entries it replaces kept in
// `record` first. Taking over a dead lock (`dead`), the entries that lock
// replaced are put back at the end too, with their values from before it.
// Refuses when the keymap cannot be read or holds more such entries than
// a record keeps.
int make_keymap_harmless(harmless_keymap& keys, int control, kept_record& record, const lock_record* dead);

// The same again while locked: entries a keymap loaded since (by a process
// on another console, which may) binds are kept and taken off too. Says so
// once when they are more than a record keeps.
void keep_keymap_harmless(harmless_keymap& keys, kept_record& record);

// Puts back everything a dead lock's record (`dead`) holds, as that lock's
// own end would have: switching unlocked, the keymap's entries, the
// kernel's messages, SysRq (the switch at `sysrq_path`), the console that
// was on the screen at its start, and its console freed when it made it.
// Its login must be gone (end_orphan_login). `claimed` is claimed again to
// free the console (free_leftover_console).
void put_back_record(const lock_record& dead, console_control& claimed, const char* sysrq_path);

// Forbids switching away from console `number`, which must still be the one
// on the screen once switching is locked.
int forbid_switching(switching_forbidden& lock, int control, int number);
