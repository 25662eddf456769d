// The user list's lock: one writer at a time, over NFS too; taking it
// removes what a dead writer's save left. Not the save itself.
#include "store/list_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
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
    if (result_ == LOCK_FAILED || result_ == LOCK_LEFTOVER_KEPT)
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

// Opens the lock file `lock_name` beside the list `list_name`: owner only,
// never through a link, and nothing but a plain file. What cannot be
// opened so (a link, a folder, a socket) is told apart from a lock file
// that cannot be made or opened. Only the one who makes it gives it to the
// list's owner: a file found there is nobody's to give. The descriptor, or
// -1 with `result` and `error`.
int open_lock_file(int folder, const char* list_name, const char* lock_name, lock_result& result, int& error)
{
    int fd = ::openat(folder, lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0)
        give_to_list_owner(folder, list_name, fd);
    else if (errno == EEXIST)
        fd = ::openat(folder, lock_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        error = errno;
        result = LOCK_FAILED;
        if (::fstatat(folder, lock_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
            result = LOCK_NOT_PLAIN;
            error = static_cast<int>(info.st_mode & S_IFMT);
        }
        return -1;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        result = LOCK_NOT_PLAIN;
        error = static_cast<int>(info.st_mode & S_IFMT);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

list_lock lock_user_list_in(const list_folder& folder)
{
    file_name_buffer lock_name;
    file_name_buffer list_name;
    if (!name_with_suffix(folder.name, ".lock", lock_name, sizeof lock_name) ||
        !name_with_suffix(folder.name, "", list_name, sizeof list_name))
        return list_lock(LOCK_FAILED, errno, -1, &folder);
    lock_result result = LOCK_FAILED;
    int error = 0;
    int fd = open_lock_file(folder.fd, list_name, lock_name, result, error);
    if (fd < 0)
        return list_lock(result, error, -1, &folder);
    // Tried until LIST_LOCK_WAIT_MS (in microseconds: milliseconds cut
    // short would give up to one early).
    const long long busy_at = now_us() + LIST_LOCK_WAIT_MS * 1000LL;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int reason = errno;
        if (reason != EWOULDBLOCK && reason != EINTR) {
            ::close(fd);
            return list_lock(LOCK_FAILED, reason, -1, &folder);
        }
        if (now_us() >= busy_at) {
            ::close(fd);
            return list_lock(LOCK_BUSY, 0, -1, &folder);
        }
        struct timespec pause = {0, LIST_LOCK_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
    // Held. What a dead writer left goes before the list is read; a rename
    // of theirs still under way lands before or fails after. A leftover
    // that stays could still be renamed over the list: no edit goes on.
    if (!remove_leftovers(folder.fd, list_name)) {
        int reason = errno;
        ::close(fd);
        return list_lock(LOCK_LEFTOVER_KEPT, reason, -1, &folder);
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

namespace {

// The look beside the list, in a process of its own.
struct look_beside : folder_work {
    file_name_buffer list_name;
    file_name_buffer lock_name;
    beside_list found{};
    bool looked = false;
    int error = 0;
    void run() override
    {
        struct stat info;
        if (::fstatat(folder, lock_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))
            found.lock_kind = info.st_mode & S_IFMT;
        int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* entries = fd >= 0 ? fdopendir(fd) : nullptr;
        if (entries == nullptr) {
            error = errno;
            if (fd >= 0)
                ::close(fd);
            return;
        }
        for (;;) {
            errno = 0;
            const struct dirent* entry = readdir(entries);
            if (entry == nullptr)
                break;
            if (!is_save_temporary(entry->d_name, list_name))
                continue;
            if (found.leftovers < LEFTOVERS_KEPT) {
                int i = found.leftovers;
                std::snprintf(found.leftover[i], sizeof found.leftover[i], "%s", entry->d_name);
                found.leftover_is_folder[i] =
                    ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
            }
            ++found.leftovers;
        }
        error = errno;
        looked = error == 0;
        closedir(entries);
    }
    void send_answer(work_answer& answer) override
    {
        answer.put_value(found);
        answer.put_value(looked);
        answer.put_value(error);
    }
    void take_answer(work_answer& answer) override
    {
        if (!answer.get_value(found) || !answer.get_value(looked) || !answer.get_value(error)) {
            found = beside_list{};
            looked = false;
            error = EIO;
        }
    }
};

}  // namespace

bool look_beside_list(const list_folder& folder, beside_list& found)
{
    found = beside_list{};
    auto look = std::make_shared<look_beside>();
    if (!name_with_suffix(folder.name, ".lock", look->lock_name, sizeof look->lock_name) ||
        !name_with_suffix(folder.name, "", look->list_name, sizeof look->list_name) || !look->take(folder.fd))
        return false;
    if (!run_until(answer_deadline(), look)) {
        errno = LIST_NO_ANSWER_ERRNO;
        return false;
    }
    found = look->found;
    errno = look->error;
    return look->looked;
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
    if (lock.result_ == LOCK_LEFTOVER_KEPT)
        std::snprintf(text, room, "what a save cut short left beside it cannot be removed: %s",
                      std::strerror(lock.error_));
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

