// The user list: the one file of accounts, and the table it is read into.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "store/config.h"

// One account. Texts end with a zero.
struct user_record {
    char name[NAME_MAX + 2];              // login name, compared whole
    char password[PASSWORD_MAX + 3];      // stored form (8 characters when we made it)
    char last_login[LAST_LOGIN_MAX + 1];  // time text; ends with '\n' only when set this run
};

// The accounts in file order, slots 0 to count - 1.
struct user_table {
    user_record records[MAX_USERS];
    int count;
};

// No record was updated during this run.
inline constexpr int NO_UPDATE = -1;

// Reads the user list. A list that cannot be read is an empty table.
user_table load_user_list();

// Whether the user list holds a record to log in with. When it is missing,
// unreadable or holds no records, writes one line on standard error naming
// the program, the list (its native path) and why, and returns false: a
// lock nobody can open must not start.
bool user_list_usable();

// The same, on any native path (tools and tests).
user_table load_user_list_from(const char* path);

// The last record named `name`, or -1: the one a change of that account's
// password sets.
int last_record_named(const user_table& table, const char* name);

// How the list at a path opened for reading. The programs never read it
// through a symbolic link, nor anything but a plain file.
enum list_opening {
    LIST_OPENED,      // `fd` is open (the caller closes it), `info` is its status
    LIST_UNREADABLE,  // it could not be opened; errno tells why (ENOENT: there is none)
    LIST_LINK,        // it is a symbolic link
    LIST_NOT_PLAIN,   // it is not a plain file
};

struct opened_list {
    list_opening how;
    int fd;
    struct stat info;
};

// Opens the list at the native path `path` for reading, as every program
// reads it.
opened_list open_list_at(const char* path);

// Reads a list that open_list_at opened, and closes it.
user_table load_opened_list(opened_list& list);

// ---- One writer at a time ---------------------------------------------------
//
// Several programs may use the list at once (a login on every terminal, the
// administrator's master). Reading needs no lock: a save swaps a whole new
// file in, so a reader sees the old list or the new one. Every writer holds
// the list's lock, an advisory lock (flock) on the file user.lis.lock beside
// the list, while it loads the list as it is now, applies its own change to
// that table and saves it: a save takes the held lock. The lock file is never
// removed and belongs to the list's owner, whoever made it; the list itself
// is never locked, since every save replaces it.

// The list's lock, held while this lives.
struct list_lock {
    int fd = -1;

    list_lock() = default;
    ~list_lock();
    list_lock(const list_lock&) = delete;
    list_lock& operator=(const list_lock&) = delete;
};

enum lock_result {
    LOCK_HELD,       // this program is the one writer now
    LOCK_BUSY,       // another program kept the lock for LIST_LOCK_WAIT_MS
    LOCK_NOT_PLAIN,  // something other than a plain file has the lock file's name
    LOCK_FAILED,     // the lock file could not be opened or made; errno tells why
};

// Takes the lock of the user list, waiting at most LIST_LOCK_WAIT_MS while
// another program holds it.
lock_result lock_user_list(list_lock& lock);

// The same for the list at any native path (tools and tests).
lock_result lock_user_list_at(const char* path, list_lock& lock);

// Why the lock could not be had, naming the lock file, for a message:
// "its lock file PATH is a named pipe, not a plain file" for
// LOCK_NOT_PLAIN, "its lock file PATH: <errno's text>" for LOCK_FAILED
// (errno as the lock left it).
void lock_trouble(lock_result result, char* text, std::size_t room);
void lock_trouble_at(const char* path, lock_result result, char* text, std::size_t room);

// The names beside the list at the native path `path`: its lock file, and
// the temporary file a save writes before it renames it over the list.
// False when the name would be too long.
bool lock_file_path(const char* path, char* lock_path, std::size_t room);
bool save_temporary_path(const char* path, char* temporary, std::size_t room);

// What a file of `mode` is, in words, when it is not a plain file: "a
// symbolic link", "a folder", "a named pipe", "a socket", "a device".
const char* file_kind(mode_t mode);

// Replaces the user list with `table` as a whole, while `held` is its lock:
// either the old list or the new one is on disk at every moment, and it is
// read-only from the first. `updated` is the record whose last_login was set
// this run (it already ends with its line feed), or NO_UPDATE. False when the
// new list is not known to be on disk (errno tells why): either it could not
// be written and the old one is unchanged, or the folder that names it could
// not be flushed after the rename and a power cut could still bring the old
// one back.
bool save_user_list(const list_lock& held, const user_table& table, int updated);

// The same for the list at any native path (tools and tests).
bool save_user_list_to(const list_lock& held, const char* path, const user_table& table, int updated);

// ---- Root in another user's folder -------------------------------------------
//
// Root never works on a file an ordinary user controls: a program started as
// root on a list whose folder belongs to another user becomes that user
// (their group list, group and user, in that order) before it reads the list.
// With root's own folder nothing changes.

// Becomes the owner of the user list's folder when that is called for. When
// the switch fails, writes one line on standard error naming the program,
// the list and why, and returns false: the caller must stop.
bool become_list_owner();
