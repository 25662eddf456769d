// The user list's folder, opened once and held for the run: what the list,
// its lock file and a save's temporary files are named in. Not the list.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/files.h"
#include "platform/safe_path.h"
#include "store/config.h"

// ---- The list's folder, held open -----------------------------------------------
//
// Every program opens the list's folder once and does everything there
// through that descriptor: the list, its lock file and the save's temporary
// files are named inside it, never by a path again. A folder swapped or
// renamed after the open changes nothing for the run.
//
// Root opens it only along a safe path (platform/safe_path.h): from / down,
// every part a real folder (no symbolic link), owned by root or by the owner
// of the list's folder, and writable by nobody else (no group or other write
// bit, so no /tmp-like folder either). Anyone else opens it directly, never
// through a link at its last step.

inline constexpr std::size_t LIST_TROUBLE_MAX = PATH_TROUBLE_MAX;

struct list_folder {
    int fd = -1;                     // the folder, O_DIRECTORY
    uid_t owner = 0;                 // its owner, as found when it was opened
    gid_t group = 0;                 // its group
    native_path_buffer path;         // the list's native path, for messages
    const char* name = nullptr;      // the list's name in the folder (inside `path`)
    bool unsafe = false;             // root refused a part of the path (`trouble` says which)
    int error = 0;                   // errno of the failed opening
    char trouble[LIST_TROUBLE_MAX];  // why it could not be opened, for a message

    list_folder() = default;
    ~list_folder();
    list_folder(const list_folder&) = delete;
    list_folder& operator=(const list_folder&) = delete;
};

// Opens the folder of the list at the native path `list_path` as described
// above. False when it cannot: errno tells why (ENOENT: there is none), and
// `trouble` says it in words; `unsafe` when root refused the path.
bool open_list_folder(const char* list_path, list_folder& folder);

// The same, making the folder (one level, `mode`) when it is missing; `made`
// says whether it was made. Root makes it only inside a parent that nobody
// but root can change (checked as above, to /).
bool make_list_folder(const char* list_path, mode_t mode, list_folder& folder, bool& made);

// The folder of this run's user list, opened at its first use and held to
// the end of the run (opened afresh only when the list's path changes, as
// it does between tests). Null when it cannot be opened (errno, and
// `folder_trouble()` say why).
const list_folder* user_list_folder();
const char* folder_trouble();

// The held folder's descriptor, -1 when it cannot be opened: what a program
// confines its files to (platform/confine.h).
int user_list_folder_fd();

// Closes the held folder: the next use opens it again (tests).
void forget_list_folder();

// The held folder as last opened or tried, opened or not: when it could not
// be opened, its `error`, `unsafe` and `trouble` say why.
const list_folder& held_list_folder();
