// The user list's lock: one writer at a time, on one machine or many
// sharing the folder over NFS. Not the save it guards (store/list_save.h).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/files.h"
#include "store/list_folder.h"
#include "store/list_names.h"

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
    LOCK_NOT_PLAIN,  // something other than a plain file has the lock file's name
    LOCK_FAILED,     // the folder or the lock file could not be opened or made; error() tells why
    LOCK_LEFTOVER_KEPT,  // a save's temporary file left beside the list could not be removed; error() tells why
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
    int error() const { return error_; }  // errno of LOCK_FAILED and LOCK_LEFTOVER_KEPT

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
// another program holds it. After it is taken, and before the list is
// read, every temporary file a save left in the folder is removed, each
// removal waited for: a dead writer's rename still under way then either
// has landed (and is read as the list) or fails for want of its file; a
// leftover that cannot be removed gives the lock up (LOCK_LEFTOVER_KEPT).
// Made on the caller's thread, whatever the file server does: the
// programs take the lock only inside an edit (store/list_edit.h), which
// bounds the whole; tests and tools call it directly.
list_lock lock_user_list();
list_lock lock_user_list_in(const list_folder& folder);
list_lock lock_user_list_at(const char* path);  // the list at any native path (tools and tests)

// Why the lock could not be had, naming the lock file, for a message:
// "its lock file PATH is a named pipe, not a plain file", "what a save cut
// short left beside it cannot be removed: <errno's text>", "its lock file
// PATH: <errno's text>".
void lock_trouble(const list_lock& lock, char* text, std::size_t room);

// What lies beside the list, as `userlist check` reports it: a lock file
// that is not a plain file, and what saves cut short left.
inline constexpr int LEFTOVERS_KEPT = 16;
struct beside_list {
    mode_t lock_kind;  // S_IFMT of a lock file that is there but not a plain file, else 0
    int leftovers;     // a save's temporary files found (the first LEFTOVERS_KEPT named below)
    file_name_buffer leftover[LEFTOVERS_KEPT];
    bool leftover_is_folder[LEFTOVERS_KEPT];
};

// Looks beside the list of `folder`, waiting for its file server no longer
// than LIST_ANSWER_WAIT_MS. False (errno; LIST_NO_ANSWER_ERRNO when the
// server did not answer) when the folder could not be read.
bool look_beside_list(const list_folder& folder, beside_list& found);

// What a file of `mode` is, in words, when it is not a plain file: "a
// symbolic link", "a folder", "a named pipe", "a socket", "a device".
const char* file_kind(mode_t mode);
