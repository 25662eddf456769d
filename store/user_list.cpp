// Reading and writing the user list file; its text is read and made by
// store/list_format.
#include "store/user_list.h"

#include <fcntl.h>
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

}  // namespace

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

bool save_user_list_to(const char* path, const user_table& table, int updated)
{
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
    if (std::snprintf(temporary, sizeof temporary, "%s.new", path) >= static_cast<int>(sizeof temporary)) {
        errno = ENAMETOOLONG;
        return false;
    }
    ::unlink(temporary);
    int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The new list keeps the old one's hidden attribute across the rename.
    copy_attributes(path, fd);
    bool written = write_all(fd, content, static_cast<std::size_t>(length)) && ::fchmod(fd, 0600) == 0 &&
                   ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary, path) != 0) {
        int reason = errno;  // kept for the caller across the clean-up
        ::unlink(temporary);
        errno = reason;
        return false;
    }
    native_path_buffer folder;
    folder_of(path, folder);
    int folder_fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
    return true;
}

list_lock::~list_lock()
{
    if (fd >= 0)
        ::close(fd);  // closing the lock file gives the lock up
}

lock_result lock_user_list_at(const char* path, list_lock& lock)
{
    native_path_buffer lock_path;
    if (std::snprintf(lock_path, sizeof lock_path, "%s.lock", path) >= static_cast<int>(sizeof lock_path)) {
        errno = ENAMETOOLONG;
        return LOCK_FAILED;
    }
    // Owner only, never through a link, and nothing but a plain file.
    int fd = ::open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return LOCK_FAILED;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return LOCK_FAILED;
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

bool save_user_list(const user_table& table, int updated)
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return save_user_list_to(path, table, updated);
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
