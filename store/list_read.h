// Reading the user list through its folder into a table. Not its text's
// format (store/list_format.h), nor writing it (store/list_save.h).
#pragma once

#include <sys/stat.h>

#include "store/config.h"
#include "store/list_folder.h"
#include "store/user_table.h"

// How the list opened for reading. The programs never read it through a
// symbolic link, nor anything but a plain file.
enum list_opening {
    LIST_OPENED,      // it was read
    LIST_UNREADABLE,  // it could not be read; `error` tells why (ENOENT: there is none, list_missing; EIO: the disk)
    LIST_LINK,        // it is a symbolic link
    LIST_NOT_PLAIN,   // it is not a plain file
    LIST_NO_ANSWER,   // the list's file server did not answer within LIST_ANSWER_WAIT_MS
};

// The list as read: its bytes as far as `room` went, its status and its
// DOS attributes. A handle gone stale (another machine replaced the list
// over NFS) is opened again by name until the reading's bound, and is then
// LIST_NO_ANSWER: a stale handle is never the reading's outcome.
struct list_read {
    list_opening how;
    int error;         // errno for LIST_UNREADABLE (LIST_NO_ANSWER_ERRNO for LIST_NO_ANSWER)
    struct stat info;  // for LIST_OPENED
    unsigned attributes;
    int length;        // bytes read
};

// Reads the list of `folder`, waiting for its file server no longer than
// LIST_ANSWER_WAIT_MS (the reading is made in a process of its own).
list_read read_list_in(const list_folder& folder, unsigned char* bytes, int room);

// The same reading made on the caller's thread, unbounded but for the
// stale handles, opened again until `stale_until_us` (platform/monotonic.h):
// for the store's works (store/folder_work.h), which are bounded already.
list_read read_list_now(int folder_fd, const char* name, unsigned char* bytes, int room, long long stale_until_us);

// Whether the reading found no list: the folder itself said the name is
// absent (ENOENT, looked at twice, the folder answering). The one place a
// list is called missing: a timeout, a stale handle, EIO or any other
// error is a list that could not be read, never a missing one, and no
// program writes a new list over it.
bool list_missing(const list_read& read);

// Why a list could not be read, in words: "missing", "a symbolic link",
// "not a plain file", "the list's file server is not answering", or the
// error's text.
const char* unreadable_because(const list_read& read);

// The table that the bytes of a list read so give.
user_table table_of_bytes(const unsigned char* bytes, int length);

// Reads the user list of this run's folder into a table, or of the folder
// `folder`; a list that cannot be read is an empty table.
user_table load_user_list_in(const list_folder& folder);

// Reads the user list (through this run's folder, user_list_folder). A
// list that cannot be read is an empty table.
user_table load_user_list();

// The same, telling in `read` how the reading went.
user_table load_user_list(list_read* read);

// The same, on any native path (tools and tests): its folder opened for
// this one reading.
user_table load_user_list_from(const char* path);
