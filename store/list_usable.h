// Whether this run's user list lets someone log in: the one rule that a
// lock nobody could open must not start, and the same judgement as
// userlist's show (a record's password is "set" or "unusable"). Each
// program words its refusal.
#pragma once

#include "platform/files.h"
#include "store/list_read.h"

// Where the list stands for logging in, in the order it is judged.
enum list_usability {
    LIST_USABLE,      // it was read and holds a record some password admits
    LIST_UNNAMED,     // its native path would be too long (KORVANE_DRIVE_C)
    LIST_NO_FOLDER,   // its folder could not be opened: held_list_folder() says why
    LIST_NOT_READ,    // it could not be read: `read` says why
    LIST_NO_RECORDS,  // it was read and holds no record
    LIST_NO_PASSWORD, // it was read, but no record that may log in has a stored form (store/scramble.h)
};

// Whose password may open the lock: any record's (login, consolelock), or
// the first record's alone (master's administrator).
enum list_admitting { ANY_RECORD_ADMITS, FIRST_RECORD_ADMITS };

struct list_judgement {
    list_usability verdict;
    native_path_buffer path;  // the list's native path, but for LIST_UNNAMED
    list_read read;           // how the list was read, once its folder was opened
};

// Judges this run's list: names it, opens its folder (user_list_folder)
// and reads it, waiting for its file server no longer than the store's
// bound; judges the records it holds as the programs load them (what
// follows the last record they keep counts for nothing). Says nothing.
list_judgement judge_user_list(list_admitting who = ANY_RECORD_ADMITS);

// Whether `judged` could not be had because the list's file server did not
// answer in time (the folder's opening or the reading): no verdict on the
// list, which may be usable once the server answers.
bool server_not_answering(const list_judgement& judged);

// Whether `judged` lets someone log in; when it does not, says why in the
// one line user_list_usable writes (below) and returns false.
bool usable_or_said(const list_judgement& judged, list_admitting who = ANY_RECORD_ADMITS);

// Whether the user list holds a record to log in with. When it is missing,
// unreadable, holds no records or none with a usable password, writes one line on standard error naming
// the program, the list (its native path) and why, and returns false: a
// lock nobody can open must not start.
bool user_list_usable(list_admitting who = ANY_RECORD_ADMITS);
