// Root's walk from / down to a folder (safe_path.h).
#include "platform/safe_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// What root found at one part of the path.
struct path_part {
    // Lets a message name just the path up to this part through %.*s. It is 1 for /.
    std::size_t end;  // length of the path up to and including this part
    uid_t uid;
    mode_t mode;
};

// A path with more parts than this is refused as too deep (ENAMETOOLONG, unsafe).
constexpr int PATH_PARTS_MAX = 128;

// close may change errno; keeping it leaves the caller the errno of the failure that was reported.
void close_keeping_errno(int fd)
{
    int reason = errno;
    ::close(fd);
    errno = reason;
}

}  // namespace

int open_along_safe_path(const char* path, long long owner, bool& unsafe, char* trouble, std::size_t room)
{
    unsafe = false;
    if (path[0] != '/') {
        std::snprintf(trouble, room, "the folder %s is not named from /", path);
        unsafe = true;
        errno = EINVAL;
        return -1;
    }
    path_part parts[PATH_PARTS_MAX];
    int count = 0;
    // O_PATH grants no reading: each descriptor only serves as the base of the next openat. The
    // folder is opened for reading only at the end.
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        std::snprintf(trouble, room, "/: %s", std::strerror(errno));
        if (fd >= 0)
            close_keeping_errno(fd);
        return -1;
    }
    // / is recorded first, so its owner and mode are judged like any other part.
    parts[count++] = {1, info.st_uid, info.st_mode};
    std::size_t at = 0;
    std::size_t length = std::strlen(path);
    while (at < length) {
        // Repeated and trailing slashes are skipped. "/a//b/" gives the parts a and b with ends 2
        // and 5, after / with end 1.
        while (path[at] == '/')
            ++at;
        if (at >= length)
            break;
        std::size_t end = at;
        while (end < length && path[end] != '/')
            ++end;
        char part[NAME_MAX + 1];
        std::size_t part_length = end - at;
        if (part_length >= sizeof part) {
            close_keeping_errno(fd);
            errno = ENAMETOOLONG;
            std::snprintf(trouble, room, "%s: %s", path, std::strerror(errno));
            return -1;
        }
        std::memcpy(part, path + at, part_length);
        part[part_length] = '\0';
        bool up = std::strcmp(part, "..") == 0;
        // O_NOFOLLOW makes a link fail to open. ".." and a part beyond the limit are never opened
        // at all.
        int next = up || count == PATH_PARTS_MAX ? -1 : ::openat(fd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Kept before the fstatat calls below, which may change errno.
            int reason = up ? EINVAL : errno;
            struct stat seen;
            // Looking without following tells a link apart from a missing part or a plain file.
            bool link = ::fstatat(fd, part, &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(seen.st_mode);
            bool there = ::fstatat(fd, part, &seen, AT_SYMLINK_NOFOLLOW) == 0;
            ::close(fd);
            if (up || link || count == PATH_PARTS_MAX) {
                unsafe = true;
                std::snprintf(trouble, room, "%.*s is %s", static_cast<int>(end), path,
                              up ? "a way up (..)" : link ? "a symbolic link" : "too deep");
                errno = up || link ? ELOOP : ENAMETOOLONG;
            } else if (there && !S_ISDIR(seen.st_mode)) {
                std::snprintf(trouble, room, "%.*s is not a folder", static_cast<int>(end), path);
                errno = ENOTDIR;
            } else {
                std::snprintf(trouble, room, "%.*s: %s", static_cast<int>(end), path,
                              std::strerror(reason));
                errno = reason;
            }
            return -1;
        }
        ::close(fd);
        fd = next;
        if (fstat(fd, &info) != 0) {
            std::snprintf(trouble, room, "%.*s: %s", static_cast<int>(end), path,
                          std::strerror(errno));
            close_keeping_errno(fd);
            return -1;
        }
        parts[count++] = {end, info.st_uid, info.st_mode};
        at = end;
    }
    // With owner -1 the owner of the last part is allowed. For /home/ann/list owned by uid 1000, a
    // /home/ann of uid 1000 passes and a part of any other uid except root fails.
    uid_t allowed = owner >= 0 ? static_cast<uid_t>(owner) : parts[count - 1].uid;
    // Judging starts only after the whole walk, and goes from / down, so the first refused part is
    // named.
    for (int i = 0; i < count; ++i) {
        const path_part& p = parts[i];
        int shown = static_cast<int>(p.end);
        if (p.uid != 0 && p.uid != allowed) {
            if (allowed == 0)
                std::snprintf(trouble, room, "the folder %.*s belongs to uid %u, not to root",
                              shown, path, static_cast<unsigned>(p.uid));
            else
                std::snprintf(trouble, room,
                              "the folder %.*s belongs to uid %u, neither root nor the list's owner (uid %u)", shown,
                              path, static_cast<unsigned>(p.uid), static_cast<unsigned>(allowed));
        } else if ((p.mode & (S_IWGRP | S_IWOTH)) != 0) {
            // The mode is shown with its special bits: a sticky world-writable folder shows 1777
            // and is refused like any other.
            std::snprintf(trouble, room,
                          "the folder %.*s can be written by others than its owner (mode %04o)", shown, path,
                          static_cast<unsigned>(p.mode & 07777));
        } else {
            continue;
        }
        unsafe = true;
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    // Opening "." through the O_PATH descriptor gives a readable descriptor of the very folder
    // that was judged, without walking the path by name again.
    int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0)
        std::snprintf(trouble, room, "%s: %s", path, std::strerror(errno));
    close_keeping_errno(fd);
    return readable;
}
