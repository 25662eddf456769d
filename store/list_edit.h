// The one edit of the user list: every program that changes the list
// (login's last login, master, userlist init and passwd) goes through it.
// Not the lock, the reading or the save it is made of (list_lock.h,
// list_read.h, list_save.h).
#pragma once

#include <cstddef>
#include <functional>

#include "store/list_folder.h"
#include "store/list_read.h"
#include "store/list_save.h"
#include "store/user_table.h"

// ---- One edit ------------------------------------------------------------------------
//
// An edit takes the list's lock (removing what saves cut short left), reads
// the list as it is now under the lock, applies the caller's change to
// that table, writes the new list beside it already read-only and hidden,
// renames it over the list and flushes the folder. It runs whole in one
// process of its own (platform/abandonable.h), which takes the lock and
// holds it to its end, and its caller waits until one deadline,
// LIST_EDIT_WAIT_MS: a file server that does not answer never holds a
// program longer, and the process left behind ends alone. The edit
// enters each step (list_save.h's edit_step) only while it is waited
// for: one given up before the rename removes its new file once its call
// returns and never renames it; the step it was given up in says what that
// leaves. The lock stays held by the work until it has ended, so that no
// other writer comes between.

// What the change sees under the lock: the list as read now, and the
// record whose last login it sets.
struct list_now {
    list_read read;            // LIST_OPENED, or list_missing: there is no list
    user_table table;          // the list as read (empty when there is none)
    int updated = NO_UPDATE;   // set by the change: the record whose last_login it set
    int note = 0;              // set by the change: anything its caller wants back
    bool seal_only = false;    // set by the change: the list is not written, only sealed where it is
};

// The caller's change, run in the edit's process under the lock: changes
// `now.table` and returns 0 to save it, or a refusal of its own (> 0) to
// write nothing. A change that sets `now.seal_only` and returns 0 has the
// list sealed instead: made read-only and hidden where it lies, through a
// descriptor of the plain file in the held folder, its bytes untouched
// (EDIT_SAVED: sealed). It may outlive its caller (an edit given up ends
// alone): it holds copies, never references to the caller's variables.
using list_change = std::function<int(list_now& now)>;

// What became of an edit: one outcome, whose words are edit_meaning's.
enum edit_outcome {
    EDIT_SAVED,        // the change is the list, on disk
    EDIT_REFUSED,      // the change refused (`refusal`): nothing written
    EDIT_BUSY,         // another program kept the lock for LIST_LOCK_WAIT_MS: nothing changed
    EDIT_NO_LOCK,      // the lock could not be had: lock_trouble's words in `trouble`; nothing changed
    EDIT_UNREADABLE,   // the list could not be read under the lock: nothing changed
    EDIT_NOT_WRITTEN,  // the new list was not written or not renamed: nothing changed
    EDIT_UNKNOWN,      // the rename failed or was given up without telling: the old list or the new one
    EDIT_NOT_FLUSHED,  // the new list is in place, but a power cut may bring the old one back
};

inline constexpr std::size_t EDIT_TROUBLE_MAX = NATIVE_PATH_MAX + 160;

struct edit_result {
    edit_outcome outcome;
    edit_step step;        // the last step entered
    int error;             // errno of the failure; LIST_NO_ANSWER_ERRNO: the file server did not answer in time
    int refusal;           // the change's own refusal (EDIT_REFUSED)
    int note;              // what the change left in `note`
    int updated;           // what the change left in `updated`
    unsigned attributes;   // the DOS attributes the new list was given (EDIT_SAVED)
    char trouble[EDIT_TROUBLE_MAX];  // why, in words (edit_reason)
    bool saved() const { return outcome == EDIT_SAVED; }
    // Whether the list on disk may now hold the change.
    bool maybe_changed() const { return outcome == EDIT_SAVED || outcome == EDIT_UNKNOWN || outcome == EDIT_NOT_FLUSHED; }
};

// Edits this run's list (user_list_folder), or the list of `folder`.
edit_result edit_user_list(const list_change& change);
edit_result edit_user_list_in(const list_folder& folder, const list_change& change);

// The one table of words of an edit's outcome, for the programs' messages:
// what it means ("saved", "nothing changed", "the new list is in place but
// may not survive a power cut", "the list may be the old one or the new
// one") and why ("another program is writing it", "the list's file server
// is not answering", the lock file's trouble, the reading's, or the
// error's text).
const char* edit_meaning(const edit_result& result);
const char* edit_reason(const edit_result& result);
