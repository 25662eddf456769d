// The kernel's keymap made harmless while the lock holds: every key action
// that could leave the lock's console or act beyond it (switch consoles,
// signal a process, reboot, kill the console's processes, dump the
// machine's state) replaced by nothing, and put back at the unlock. The
// keymap is the kernel's, one for all consoles, and any console's owner
// may load one (loadkeys): switching locked holds the console switches,
// not the rest. Not the record that keeps what to put back (lock_record.h).
#pragma once

#include <cstddef>

// One entry of the keymap: key `key` in table `table` (a combination of
// modifiers) does `value` (the kernel's K(type, action)).
struct keymap_entry {
    unsigned char table;
    unsigned char key;
    unsigned short value;
};

inline constexpr int KEYMAP_TABLES = 256;  // the kernel's MAX_NR_KEYMAPS
inline constexpr int KEYMAP_KEYS = 256;    // its NR_KEYS
inline constexpr int KEYMAP_KEPT_MAX = 2048;  // entries a lock changes at most; a map with more is not locked

// The keymap as the kernel holds it: the tables in use, every key of each.
struct kernel_keymap {
    bool in_use[KEYMAP_TABLES];
    unsigned short value[KEYMAP_TABLES][KEYMAP_KEYS];
};

// Whether the action `value` acts beyond typing on the console: a console
// switch (Console_N, Incr_Console, Decr_Console, Last_Console), a signal
// (Spawn_Console alias KeyboardSignal, Break), a reboot (Boot, which
// Ctrl+Alt+Del is), SAK, the register, memory and task dumps. Letters,
// dead keys, AltGr, Compose, function keys' strings and the modifiers are
// not.
bool acts_beyond_the_console(unsigned short value);

// The entries of `map` to replace by nothing (K_HOLE), as they are, in
// `kept` (room for `room`); entries already in kept[0..kept_now) are not
// listed twice. Returns how many `kept` holds then, -1 when that is more
// than `room`.
int harmful_entries(const kernel_keymap& map, keymap_entry* kept, int kept_now, int room);

// Reads the kernel's keymap through the console control device; false,
// errno set, when it cannot.
bool read_keymap(int control, kernel_keymap& map);

// Puts `value` in place of each of `entries` when `harmless` (K_HOLE), else
// their own values back. False, errno set, when the kernel refused one
// (the rest are still done).
bool write_keymap_entries(int control, const keymap_entry* entries, int count, bool harmless);
