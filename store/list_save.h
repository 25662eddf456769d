// Saving the user list: a whole new list swapped in while its lock is held,
// and leaving it read-only and hidden. Not the lock (store/list_lock.h).
#pragma once

#include "store/list_lock.h"
#include "store/user_table.h"


class abandonable_work;

// The steps of an edit of the list (store/list_edit.h), in order: the step
// its work was given up in says what that leaves.
enum edit_step {
    EDIT_LOCKING = 1,  // the lock file opened, the lock tried, the leftovers of saves cut short removed
    EDIT_READING,      // the list read as it is now
    EDIT_CHANGING,     // the caller's change applied to it
    EDIT_WRITING,      // the new list written beside it and flushed
    EDIT_REPLACING,    // the new list renamed over the list: the step that cannot be undone
    EDIT_FLUSHING,     // the folder flushed
    EDIT_SEALING,      // instead of the save: the list made read-only and hidden where it lies
};

// What became of a save.
enum save_outcome {
    SAVE_DONE,         // the new list is the list, on disk
    SAVE_NOT_WRITTEN,  // nothing changed: the old list stands
    SAVE_NOT_FLUSHED,  // the new list is in place, but its folder could not be flushed: a power cut may bring the old one back
    SAVE_UNKNOWN,      // the rename failed without saying whether it happened: the list is the old one or the new one
};

struct save_result {
    save_outcome outcome;
    int error;            // errno of the failure
    unsigned attributes;  // the DOS attributes the new list was given (SAVE_DONE)
    explicit operator bool() const { return outcome == SAVE_DONE; }
};

// Replaces the user list of the lock's folder with `table` as a whole,
// while `held` is its lock: either the old list or the new one is on disk
// at every moment, and it is read-only and hidden from the first (there is
// no sealing afterwards). The new file is written under a name of its own
// (O_EXCL, a random part), given the old list's owner and attribute and
// mode 0400, flushed, then renamed over the list; then the folder is
// flushed. `updated` is the record whose last_login was set this run (it
// already ends with its line feed), or NO_UPDATE. Made on the caller's
// thread, whatever the file server does: the programs save only inside an
// edit (store/list_edit.h), whose `work` is passed here so that each step
// is entered only while the edit is waited for (a work given up removes
// its new file and never renames it); null for tests and tools. errno is
// left as `error`.
save_result save_user_list(const list_lock& held, const user_table& table, int updated,
                           abandonable_work* work = nullptr);

// What a failed save means, for a message: "nothing changed", "the new list
// is in place but may not survive a power cut", "the list may be the old
// one or the new one".
const char* save_meaning(const save_result& result);
