// Reading and writing the user list file; its text is read and made by
// store/list_format.
#include "store/user_list.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/messages.h"
#include "platform/monotonic.h"
#include "platform/platform.h"
#include "store/list_format.h"

namespace {

// Writes all of `text`; false on any failure.
bool write_all(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;  // nothing written and no reason given
        if (n <= 0)
            return false;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The folder part of `path`, for syncing it after a rename.
void folder_of(const char* path, native_path_buffer& folder)
{
    std::strncpy(folder, path, sizeof folder - 1);
    folder[sizeof folder - 1] = '\0';
    char* slash = std::strrchr(folder, '/');
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else if (slash == folder)
        slash[1] = '\0';
    else
        *slash = '\0';
}

// A lock file root just made in the list's folder belongs to the list's
// owner, who could not open it otherwise. Anyone else already is that owner,
// or cannot give a file away.
void give_to_list_owner(const char* list_path, int lock_fd)
{
    struct stat list;
    if (geteuid() == 0 && ::lstat(list_path, &list) == 0 && S_ISREG(list.st_mode) &&
        (list.st_uid != geteuid() || list.st_gid != getegid()))
        (void)!fchown(lock_fd, list.st_uid, list.st_gid);  // failing, the lock stays root's, as before
}

// Becomes the user `uid`: their group list and group from the password
// file, else the group `gid` alone; then the user. Each step is checked, and
// so is that root cannot be had back.
bool become_user(uid_t uid, gid_t gid)
{
    const struct passwd* account = getpwuid(uid);
    if (account != nullptr)
        gid = account->pw_gid;
    int groups = account != nullptr ? initgroups(account->pw_name, gid) : setgroups(1, &gid);
    if (groups != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        return false;
    if (setuid(0) == 0 || geteuid() != uid || getegid() != gid) {
        errno = EPERM;
        return false;
    }
    refuse_core_dumps();  // a change of user gives the dumpable flag fs.suid_dumpable's value
    return true;
}

}  // namespace

bool become_list_owner()
{
    native_path_buffer path;
    if (geteuid() != 0 || !native_path(USER_LIST_PATH, path))
        return true;  // only root changes; a list with no name is refused by its reader
    native_path_buffer folder;
    folder_of(path, folder);
    struct stat info;
    if (::stat(folder, &info) != 0 || info.st_uid == 0)
        return true;  // root's folder, or none to read from
    if (become_user(info.st_uid, info.st_gid))
        return true;
    say_error("user list %s: cannot become uid %u, the owner of its folder (%s); nothing done", path,
              static_cast<unsigned>(info.st_uid), std::strerror(errno));
    return false;
}

opened_list open_list_at(const char* path)
{
    opened_list list{};
    list.fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (list.fd < 0) {
        list.how = errno == ELOOP ? LIST_LINK : LIST_UNREADABLE;
        return list;
    }
    if (fstat(list.fd, &list.info) != 0 || !S_ISREG(list.info.st_mode)) {
        ::close(list.fd);
        list.fd = -1;
        list.how = LIST_NOT_PLAIN;
        return list;
    }
    list.how = LIST_OPENED;
    return list;
}

user_table load_opened_list(opened_list& list)
{
    user_table table{};
    list_source in;
    open_list_source(in, list.fd);
    read_user_list(in, table, nullptr);
    ::close(list.fd);
    list.fd = -1;
    return table;
}

user_table load_user_list_from(const char* path)
{
    // A link or anything but a plain file is no user list of ours.
    opened_list list = open_list_at(path);
    return list.how == LIST_OPENED ? load_opened_list(list) : user_table{};
}

int last_record_named(const user_table& table, const char* name)
{
    int found = -1;
    for (int i = 0; i < table.count; ++i)
        if (std::strcmp(table.records[i].name, name) == 0)
            found = i;
    return found;
}

bool save_user_list_to(const list_lock& held, const char* path, const user_table& table, int updated)
{
    if (held.fd < 0) {
        errno = ENOLCK;  // every writer holds the lock
        return false;
    }

    // The whole new content first: at most 7 lines of at most 110 bytes.
    char content[LIST_TEXT_MAX];
    int length = format_user_list(table, updated, content, sizeof content);
    if (length < 0) {
        errno = EFBIG;
        return false;
    }

    // Written beside the list, flushed, then renamed over it: at every moment
    // the list on disk is the old one or the new one, whole. A leftover of a
    // run that was killed mid-save is removed first.
    native_path_buffer temporary;
    if (!save_temporary_path(path, temporary, sizeof temporary))
        return false;
    ::unlink(temporary);
    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The new list keeps the old one's owner and hidden attribute across the
    // rename, and is read-only before it is the list.
    copy_attributes(path, fd);
    bool written = write_all(fd, content, static_cast<std::size_t>(length)) && ::fchmod(fd, 0400) == 0 &&
                   ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary, path) != 0) {
        int reason = errno;  // kept for the caller across the clean-up
        ::unlink(temporary);
        errno = reason;
        return false;
    }
    // Only the flushed folder holds the new name for sure: until then a
    // power cut can bring the old list back.
    native_path_buffer folder;
    folder_of(path, folder);
    int folder_fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0)
        return false;
    bool flushed = ::fsync(folder_fd) == 0;
    int reason = errno;
    ::close(folder_fd);
    errno = reason;
    return flushed;
}

list_lock::~list_lock()
{
    if (fd >= 0)
        ::close(fd);  // closing the lock file gives the lock up
}

lock_result lock_user_list_at(const char* path, list_lock& lock)
{
    native_path_buffer lock_path;
    if (!lock_file_path(path, lock_path, sizeof lock_path))
        return LOCK_FAILED;
    // Owner only, never through a link, and nothing but a plain file. What
    // cannot be opened so (a link, a folder, a socket) is told apart from
    // a lock file that cannot be made or opened. The one who makes it gives
    // it to the list's owner.
    int fd = ::open(lock_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0)
        give_to_list_owner(path, fd);
    else if (errno == EEXIST)
        fd = ::open(lock_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        int reason = errno;
        if (::lstat(lock_path, &info) == 0 && !S_ISREG(info.st_mode))
            return LOCK_NOT_PLAIN;
        errno = reason;
        return LOCK_FAILED;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return LOCK_NOT_PLAIN;
    }
    // In microseconds: milliseconds cut short would give up to one early.
    const long long deadline_us = now_us() + LIST_LOCK_WAIT_MS * 1000LL;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock.fd = fd;
            return LOCK_HELD;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            int reason = errno;
            ::close(fd);
            errno = reason;
            return LOCK_FAILED;
        }
        if (now_us() >= deadline_us) {
            ::close(fd);
            return LOCK_BUSY;
        }
        struct timespec pause = {0, LIST_LOCK_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

void lock_trouble_at(const char* path, lock_result result, char* text, std::size_t room)
{
    int reason = errno;
    native_path_buffer lock_path;
    if (!lock_file_path(path, lock_path, sizeof lock_path)) {
        std::snprintf(text, room, "its lock file: %s", std::strerror(ENAMETOOLONG));
        return;
    }
    struct stat info;
    if (result == LOCK_NOT_PLAIN && ::lstat(lock_path, &info) == 0 && !S_ISREG(info.st_mode))
        std::snprintf(text, room, "its lock file %s is %s, not a plain file", lock_path, file_kind(info.st_mode));
    else if (result == LOCK_NOT_PLAIN)
        std::snprintf(text, room, "its lock file %s is not a plain file", lock_path);
    else
        std::snprintf(text, room, "its lock file %s: %s", lock_path, std::strerror(reason));
}

void lock_trouble(lock_result result, char* text, std::size_t room)
{
    int reason = errno;
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path)) {
        std::snprintf(text, room, "its lock file: %s", std::strerror(ENAMETOOLONG));
        return;
    }
    errno = reason;
    lock_trouble_at(path, result, text, room);
}

namespace {

// `path` with `suffix` added, in `room` bytes; false (ENAMETOOLONG) when it
// does not fit.
bool path_with_suffix(const char* path, const char* suffix, char* text, std::size_t room)
{
    if (std::snprintf(text, room, "%s%s", path, suffix) < static_cast<int>(room))
        return true;
    errno = ENAMETOOLONG;
    return false;
}

}  // namespace

bool lock_file_path(const char* path, char* lock_path, std::size_t room)
{
    return path_with_suffix(path, ".lock", lock_path, room);
}

bool save_temporary_path(const char* path, char* temporary, std::size_t room)
{
    return path_with_suffix(path, ".new", temporary, room);
}

const char* file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFLNK:
        return "a symbolic link";
    case S_IFDIR:
        return "a folder";
    case S_IFIFO:
        return "a named pipe";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    default:
        return "an unknown kind of file";
    }
}

lock_result lock_user_list(list_lock& lock)
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path)) {
        errno = ENAMETOOLONG;
        return LOCK_FAILED;
    }
    return lock_user_list_at(path, lock);
}

user_table load_user_list()
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path))
        return user_table{};
    return load_user_list_from(path);
}

bool save_user_list(const list_lock& held, const user_table& table, int updated)
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return save_user_list_to(held, path, table, updated);
}

bool user_list_usable()
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path)) {
        say_error("the user list cannot be named: KORVANE_DRIVE_C is too long");
        return false;
    }
    char why[128];
    char remedy[96] = "";
    opened_list list = open_list_at(path);
    if (list.how == LIST_UNREADABLE && errno == ENOENT) {
        std::snprintf(why, sizeof why, "missing");
        program_name_buffer userlist;
        name_beside("userlist", userlist);
        std::snprintf(remedy, sizeof remedy, "; create it with '%s init'", userlist);
    } else if (list.how == LIST_LINK || list.how == LIST_NOT_PLAIN)
        std::snprintf(why, sizeof why, "unreadable (not a plain file)");
    else if (list.how == LIST_UNREADABLE)
        std::snprintf(why, sizeof why, "unreadable (%s)", std::strerror(errno));
    else if (load_opened_list(list).count == 0)
        std::snprintf(why, sizeof why, "no records");
    else
        return true;
    say_error("user list %s: %s; nobody could log in%s", path, why, remedy);
    return false;
}
