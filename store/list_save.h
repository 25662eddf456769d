// Saving the user list: a whole new list swapped in while its lock is held,
// and leaving it read-only and hidden. Not the lock (store/list_lock.h).
#pragma once

#include "store/list_lock.h"
#include "store/user_table.h"


// What became of a save.
enum save_outcome {
    SAVE_DONE,         // the new list is the list, on disk
    SAVE_NOT_WRITTEN,  // nothing changed: the old list stands
    SAVE_NOT_FLUSHED,  // the new list is in place, but its folder could not be flushed: a power cut may bring the old one back
    SAVE_UNKNOWN,      // the rename failed without saying whether it happened: the list is the old one or the new one
};

struct save_result {
    save_outcome outcome;
    int error;  // errno of the failure
    explicit operator bool() const { return outcome == SAVE_DONE; }
};

// Replaces the user list of the lock's folder with `table` as a whole,
// while `held` is its lock: either the old list or the new one is on disk
// at every moment, and it is read-only and hidden from the first. The new
// file is written under a name of its own (O_EXCL, a random part),
// flushed, given the old list's owner and attribute, then renamed over the
// list; then the folder is flushed. `updated` is the record whose
// last_login was set this run (it already ends with its line feed), or
// NO_UPDATE. errno is left as `error`.
save_result save_user_list(const list_lock& held, const user_table& table, int updated);

// What a failed save means, for a message: "nothing changed", "the new list
// is in place but may not survive a power cut", "the list may be the old
// one or the new one".
const char* save_meaning(const save_result& result);

// Leaves this run's list read-only and hidden, through its folder; the
// write bits are never given back, not even for a moment. False when that
// could not be done in full.
bool seal_user_list();
