// The user list: the one file of accounts, and the table it is read into.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "platform/files.h"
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

// Reads the user list (through this run's folder, user_list_folder). A
// list that cannot be read is an empty table.
user_table load_user_list();

struct list_read;
// The same, telling in `read` how the reading went.
user_table load_user_list(list_read* read);

// Whether the user list holds a record to log in with. When it is missing,
// unreadable or holds no records, writes one line on standard error naming
// the program, the list (its native path) and why, and returns false: a
// lock nobody can open must not start.
bool user_list_usable();

// The same, on any native path (tools and tests): its folder opened for
// this one reading.
user_table load_user_list_from(const char* path);

// The last record named `name`, or -1: the one a change of that account's
// password sets.
int last_record_named(const user_table& table, const char* name);

// ---- The list's folder, held open -----------------------------------------------
//
// Every program opens the list's folder once and does everything there
// through that descriptor: the list, its lock file and the save's temporary
// files are named inside it, never by a path again. A folder swapped or
// renamed after the open changes nothing for the run.
//
// Root opens it only along a safe path: from / down, every part a real
// folder (no symbolic link), owned by root or by the owner of the list's
// folder, and writable by nobody else (no group or other write bit, so no
// /tmp-like folder either). Anyone else opens it directly, never through a
// link at its last step.

inline constexpr std::size_t LIST_TROUBLE_MAX = NATIVE_PATH_MAX + 160;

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

// How the list opened for reading. The programs never read it through a
// symbolic link, nor anything but a plain file.
enum list_opening {
    LIST_OPENED,      // it was read
    LIST_UNREADABLE,  // it could not be read; `error` tells why (ENOENT: there is none; EIO: the disk)
    LIST_LINK,        // it is a symbolic link
    LIST_NOT_PLAIN,   // it is not a plain file
    LIST_NO_ANSWER,   // the list's file server did not answer within LIST_ANSWER_WAIT_MS
};

// The list as read: its bytes as far as `room` went, its status and its
// DOS attributes. A handle gone stale (another machine replaced the list
// over NFS) is opened again by name, LIST_STALE_TRIES times at most.
struct list_read {
    list_opening how;
    int error;         // errno for LIST_UNREADABLE
    struct stat info;  // for LIST_OPENED
    unsigned attributes;
    int length;        // bytes read
};

list_read read_list_in(const list_folder& folder, unsigned char* bytes, int room);

// Why a list could not be read, in words: "missing", "a symbolic link",
// "not a plain file", "the list's file server is not answering", or the
// error's text.
const char* unreadable_because(const list_read& read);

// The table that the bytes of a list read so give.
user_table table_of_bytes(const unsigned char* bytes, int length);

// Reads the user list of this run's folder into a table, or of the folder
// `folder`; a list that cannot be read is an empty table.
user_table load_user_list_in(const list_folder& folder);

// Leaves this run's list read-only and hidden, through its folder; the
// write bits are never given back, not even for a moment. False when that
// could not be done in full.
bool seal_user_list();

// ---- One writer at a time ---------------------------------------------------
//
// Several programs may use the list at once (a login on every terminal, the
// administrator's master), on one machine or on many sharing the folder
// over NFS. Reading needs no lock: a save swaps a whole new file in, so a
// reader sees the old list or the new one. Every writer holds the list's
// lock, an advisory lock (flock) on the file user.lis.lock beside the list,
// while it loads the list as it is now, applies its own change to that
// table and saves it. The lock file is never removed and belongs to the
// list's owner, whoever made it; the list itself is never locked, since
// every save replaces it.

enum lock_result {
    LOCK_HELD,       // this program is the one writer now
    LOCK_BUSY,       // another program kept the lock for LIST_LOCK_WAIT_MS
    LOCK_NO_ANSWER,  // the list's file server did not answer within LIST_LOCK_WAIT_MS
    LOCK_NOT_PLAIN,  // something other than a plain file has the lock file's name
    LOCK_FAILED,     // the folder or the lock file could not be opened or made; error() tells why
};

// The list's lock, held while this lives, with the folder it was taken in.
// Only taking the lock makes one; a save needs it held and writes in its
// folder alone.
class list_lock {
public:
    ~list_lock();
    list_lock(list_lock&& other) noexcept;
    list_lock(const list_lock&) = delete;
    list_lock& operator=(const list_lock&) = delete;
    list_lock& operator=(list_lock&&) = delete;

    lock_result result() const { return result_; }
    bool held() const { return result_ == LOCK_HELD && fd_ >= 0; }
    int error() const { return error_; }  // errno of LOCK_FAILED

private:
    friend list_lock lock_user_list_in(const list_folder& folder);
    friend list_lock lock_user_list();
    friend list_lock lock_user_list_at(const char* path);
    friend struct list_save;
    friend void lock_trouble(const list_lock& lock, char* text, std::size_t room);
    list_lock(lock_result result, int error, int fd, const list_folder* folder);

    lock_result result_;
    int error_;
    int fd_;        // the lock file
    int folder_;    // a descriptor of the folder it was taken in
    native_path_buffer path_;  // the list's native path
    const char* name_;         // the list's name inside path_
};

// Takes the lock of the user list, waiting at most LIST_LOCK_WAIT_MS while
// another program holds it or its file server does not answer. After it is
// taken, and before the list is read, every temporary file a save left in
// the folder is removed, each removal waited for: a dead writer's rename
// still under way then either has landed (and is read as the list) or
// fails for want of its file.
list_lock lock_user_list();
list_lock lock_user_list_in(const list_folder& folder);
list_lock lock_user_list_at(const char* path);  // the list at any native path (tools and tests)

// Why the lock could not be had, naming the lock file, for a message:
// "its lock file PATH is a named pipe, not a plain file", "the list's file
// server is not answering", "its lock file PATH: <errno's text>".
void lock_trouble(const list_lock& lock, char* text, std::size_t room);

// The names beside the list at the native path `path`: its lock file, and
// the beginning of the name of every temporary file a save writes before it
// renames it over the list (a random part follows). False when the name
// would be too long.
bool lock_file_path(const char* path, char* lock_path, std::size_t room);
bool save_temporary_prefix(const char* path, char* prefix, std::size_t room);

// Whether `name` is that of a save's temporary file of the list named
// `list_name`: the list's name, ".new", and a random part (or nothing: the
// fixed name older versions used).
bool is_save_temporary(const char* name, const char* list_name);

// What a file of `mode` is, in words, when it is not a plain file: "a
// symbolic link", "a folder", "a named pipe", "a socket", "a device".
const char* file_kind(mode_t mode);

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

// ---- Root in another user's folder -------------------------------------------
//
// Root never works on a file an ordinary user controls: a program started as
// root checks the path of the list's folder (above), opens it, and, when the
// folder belongs to another user, becomes that user (their group list,
// group and user, in that order) before it reads the list. With root's own
// folder nothing changes.

// Opens this run's folder and becomes its owner when that is called for.
// When the path is unsafe or the switch fails, writes one line on standard
// error naming the program, the list and why, and returns false: the caller
// must stop. A missing folder is left to the reader to report.
bool become_list_owner();

// The same for the folder `folder`, already opened.
bool become_owner_of(const list_folder& folder);
