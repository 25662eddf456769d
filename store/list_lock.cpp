// The user list's lock: one writer at a time, over NFS too; taking it
// removes what a dead writer's save left. Not the save itself.
#include "store/list_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/monotonic.h"
#include "store/folder_work.h"
#include "store/keep_errno.h"
#include "store/list_names.h"
#include "store/list_owner.h"

namespace {

// Removes every temporary file a save of the list `name` left in the folder,
// reading the folder afresh and waiting for each removal. False (errno)
// when the folder cannot be read or a leftover cannot be removed.
bool remove_leftovers(int folder_fd, const char* name)
{
    int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        close_keeping_errno(fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(folder);
        if (entry == nullptr) {
            ok = errno == 0;
            break;
        }
        if (!is_save_temporary(entry->d_name, name))
            continue;
        // A folder at such a name takes no rename of a file: it can stay.
        if (::unlinkat(folder_fd, entry->d_name, 0) != 0 && errno != ENOENT && errno != EISDIR) {
            ok = false;
            break;
        }
    }
    int reason = errno;
    closedir(folder);
    errno = reason;
    return ok;
}

}  // namespace

// ---- The lock -----------------------------------------------------------------------

list_lock::list_lock(lock_result result, int error, int fd, const list_folder* folder)
    : result_(result), error_(error), fd_(fd), folder_(-1), path_{}, name_(path_)
{
    if (folder == nullptr)
        return;
    std::snprintf(path_, sizeof path_, "%s", folder->path);
    name_ = path_ + (folder->name - folder->path);
    if (fd_ >= 0)
        folder_ = ::fcntl(folder->fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ >= 0 && folder_ < 0) {
        ::close(fd_);
        fd_ = -1;
        result_ = LOCK_FAILED;
        error_ = errno;
    }
    if (result_ == LOCK_FAILED || result_ == LOCK_NO_ANSWER)
        errno = error_;
}

list_lock::list_lock(list_lock&& other) noexcept
    : result_(other.result_), error_(other.error_), fd_(other.fd_), folder_(other.folder_), path_{}, name_(path_)
{
    std::memcpy(path_, other.path_, sizeof path_);
    name_ = path_ + (other.name_ - other.path_);
    other.fd_ = -1;
    other.folder_ = -1;
    other.result_ = LOCK_FAILED;
}

list_lock::~list_lock()
{
    if (fd_ >= 0)
        ::close(fd_);  // closing the lock file gives the lock up
    if (folder_ >= 0)
        ::close(folder_);
}

namespace {

// Taking the lock, on a thread of its own: the lock file opened (made and
// given to the list's owner when missing), then tried until `busy_at`.
struct lock_taking : folder_work {
    file_name_buffer list_name;
    file_name_buffer lock_name;
    long long busy_at = 0;
    lock_result result = LOCK_FAILED;
    int error = 0;
    int fd = -1;  // the lock file, held; the caller's once taken
    ~lock_taking() override
    {
        if (fd >= 0)
            ::close(fd);  // a lock taken too late is given up with it
    }
    void give_up(lock_result why, int reason)
    {
        result = why;
        error = reason;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    void run() override
    {
        // Owner only, never through a link, and nothing but a plain file.
        // What cannot be opened so (a link, a folder, a socket) is told apart
        // from a lock file that cannot be made or opened. Only the one who
        // makes it gives it to the list's owner: a file found there is
        // nobody's to give.
        fd = ::openat(folder, lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0)
            give_to_list_owner(folder, list_name, fd);
        else if (errno == EEXIST)
            fd = ::openat(folder, lock_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat info;
        if (fd < 0) {
            int reason = errno;
            if (::fstatat(folder, lock_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))
                return give_up(LOCK_NOT_PLAIN, static_cast<int>(info.st_mode & S_IFMT));
            return give_up(LOCK_FAILED, reason);
        }
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
            return give_up(LOCK_NOT_PLAIN, static_cast<int>(info.st_mode & S_IFMT));
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
                break;
            int reason = errno;
            if (reason != EWOULDBLOCK && reason != EINTR)
                return give_up(LOCK_FAILED, reason);
            if (now_us() >= busy_at)
                return give_up(LOCK_BUSY, 0);
            struct timespec pause = {0, LIST_LOCK_POLL_MS * 1000000L};
            nanosleep(&pause, nullptr);
        }
        result = LOCK_HELD;
    }
};

// Removing what a dead writer left, on a thread of its own, the lock held
// by its duplicate until it has ended.
struct leftover_removal : folder_work {
    file_name_buffer list_name;
    bool removed = false;
    int error = 0;
    void run() override
    {
        removed = remove_leftovers(folder, list_name);
        error = errno;
    }
};

}  // namespace

list_lock lock_user_list_in(const list_folder& folder)
{
    auto taking = std::make_shared<lock_taking>();
    if (!name_with_suffix(folder.name, ".lock", taking->lock_name, sizeof taking->lock_name) ||
        !name_with_suffix(folder.name, "", taking->list_name, sizeof taking->list_name) ||
        !taking->take(folder.fd, -1))
        return list_lock(LOCK_FAILED, errno, -1, &folder);
    // The whole wait, the opening of the lock file included, within
    // LIST_LOCK_WAIT_MS (in microseconds: milliseconds cut short would give
    // up to one early), also while a file server keeps the kernel retrying:
    // a try that has not come back a moment after that is given up.
    taking->busy_at = now_us() + LIST_LOCK_WAIT_MS * 1000LL;
    if (!run_until(taking->busy_at + LIST_LATE_ANSWER_MS * 1000LL, taking))
        return list_lock(LOCK_NO_ANSWER, EINTR, -1, &folder);
    if (taking->result != LOCK_HELD)
        return list_lock(taking->result, taking->error, -1, &folder);
    int fd = taking->fd;
    taking->fd = -1;
    // Held. What a dead writer left goes before the list is read; a rename
    // of theirs still under way lands before or fails after.
    auto removal = std::make_shared<leftover_removal>();
    std::memcpy(removal->list_name, taking->list_name, sizeof removal->list_name);
    if (!removal->take(folder.fd, fd)) {
        close_keeping_errno(fd);
        return list_lock(LOCK_FAILED, errno, -1, &folder);
    }
    if (!run_until(answer_deadline(), removal)) {
        ::close(fd);
        return list_lock(LOCK_NO_ANSWER, EINTR, -1, &folder);
    }
    if (!removal->removed) {
        ::close(fd);
        return list_lock(LOCK_FAILED, removal->error, -1, &folder);
    }
    return list_lock(LOCK_HELD, 0, fd, &folder);
}

list_lock lock_user_list()
{
    const list_folder* folder = user_list_folder();
    if (folder == nullptr)
        return list_lock(LOCK_FAILED, errno, -1, nullptr);
    return lock_user_list_in(*folder);
}

list_lock lock_user_list_at(const char* path)
{
    list_folder folder;
    if (!open_list_folder(path, folder))
        return list_lock(LOCK_FAILED, errno, -1, nullptr);
    return lock_user_list_in(folder);
}

void lock_trouble(const list_lock& lock, char* text, std::size_t room)
{
    native_path_buffer lock_path;
    if (lock.name_[0] == '\0') {
        std::snprintf(text, room, "its folder: %s", std::strerror(lock.error_));
        return;
    }
    if (!lock_file_path(lock.path_, lock_path, sizeof lock_path)) {
        std::snprintf(text, room, "its lock file: %s", std::strerror(ENAMETOOLONG));
        return;
    }
    if (lock.result_ == LOCK_NO_ANSWER)
        std::snprintf(text, room, "the list's file server is not answering");
    else if (lock.result_ == LOCK_NOT_PLAIN)
        std::snprintf(text, room, "its lock file %s is %s, not a plain file", lock_path,
                      file_kind(static_cast<mode_t>(lock.error_)));
    else
        std::snprintf(text, room, "its lock file %s: %s", lock_path, std::strerror(lock.error_));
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

