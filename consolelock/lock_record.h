// The lock's record: what a lock keeps in RECORD_FOLDER while it holds, so
// that a consolelock started after it died (SIGKILL, a crash) can take the
// lock over and later put back what the dead one changed. Not the taking
// over itself (consolelock.cpp) nor the orphan login (logins.h).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include "consolelock/keymap.h"

// What the lock was doing when it wrote its record last.
enum record_stage {
    RECORD_LOCKED = 0,       // locking or locked: a start takes the lock over
    RECORD_PUTTING_BACK = 1, // unlocked (an admission, a signal), putting back: a start finishes that
};

// One record, written whole over the last; an empty file holds none. Every
// field is the lock's own (the file is root's, in root's own folder).
struct lock_record {
    char magic[8];                 // RECORD_MAGIC: a record of this layout
    char boot_id[40];              // the boot it was written in; another boot's is no lock
    int first_console;             // on the screen when the lock began; shown again at the end
    int lock_console;              // the console the lock took and shows
    int console_allocated;         // the lock made that console, and frees it at the end
    int sysrq_changed;             // SysRq was turned off by the lock; its value before:
    char sysrq_saved[32];
    int sysrq_length;
    int messages_quieted;          // the kernel's messages were taken off the consoles by the lock
    pid_t login;                   // the login on the lock's console, 0 before the first
    unsigned long long login_started;  // its start (clock ticks after boot, /proc/PID/stat), 0 unknown
    int attempts;                  // the attempts its logins counted: the next login, a takeover's too, goes on from there
    struct termios fresh;          // the lock's console's modes before any login ran
    int keymap_kept;               // the keymap's entries the lock replaced by nothing, as they were:
    keymap_entry keymap[KEYMAP_KEPT_MAX];
    int stage;                     // a record_stage
};

// The record file, opened (made when missing) before the program confines
// itself, and held for its whole run: a lock writes and empties it through
// this descriptor, as nothing under /run is writable once confined.
struct record_file {
    int fd = -1;
    lock_record dead{};  // the record a dead lock left, when `found`
    bool found = false;
    int leftover = -1;   // the dead lock's console, made by it, to free once the lock taken over ends
    record_file() = default;
    record_file(const record_file&) = delete;
    record_file& operator=(const record_file&) = delete;
    ~record_file();
};

// Opens the record file, safely: RECORD_FOLDER root's own and written by
// nobody else (made 0700 when missing), the file a plain one of root's,
// 0600, never followed through a link. Reads the record a dead lock left
// there (`found`). Call it only holding the console control device
// (claim_control): then no other consolelock runs, and a record is a dead
// one's. False, errno set, when it cannot be kept: the lock still works,
// but a lock that dies cannot be taken over.
bool open_record(record_file& file);

// Reads the record again through `file`'s descriptor (a watcher's, whose
// lock died): `found` when it holds one.
void reread_record(record_file& file);

// Forgets a dead lock's record (--unlock, or once it is put back): nothing
// will take it over.
void forget_record();

// The record of the running lock, emptied when it ends (the guard, declared
// first, so emptied last: a lock killed while it puts things back is still
// taken over). A lock taken over that fails half way keeps the dead one's
// record, so that the next start tries again.
struct kept_record {
    int fd = -1;
    lock_record now{};
    bool clear_at_end = true;
    kept_record() = default;
    kept_record(const kept_record&) = delete;
    kept_record& operator=(const kept_record&) = delete;
    ~kept_record();
    // Writes `now` over the file's record (nothing without a file).
    void save();
};

