// The user list's folder: opened once and held for the run, along a path
// root has walked and judged from /, or made. Not the list inside it.
#include "store/list_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "store/folder_work.h"
#include "store/keep_errno.h"
#include "store/list_names.h"

namespace {

// ---- Root's walk from / ----------------------------------------------------------

// What root found at one part of the path.
struct path_part {
    std::size_t end;  // length of the path up to and including this part
    uid_t uid;
    mode_t mode;
};

constexpr int PATH_PARTS_MAX = 128;

// Opens the folder `path` part by part from /, each part through the one
// above it, never through a link, and judges every part: a real folder,
// owned by root or by `owner` (-1: by the owner of the last part), writable
// by nobody else. Returns the last part opened for reading, or -1 with
// errno and `folder.trouble` (and `folder.unsafe` for a part refused).
int open_along_safe_path(const char* path, long long owner, list_folder& folder)
{
    if (path[0] != '/') {
        std::snprintf(folder.trouble, sizeof folder.trouble, "the folder %s is not named from /", path);
        folder.unsafe = true;
        errno = EINVAL;
        return -1;
    }
    path_part parts[PATH_PARTS_MAX];
    int count = 0;
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        std::snprintf(folder.trouble, sizeof folder.trouble, "/: %s", std::strerror(errno));
        if (fd >= 0)
            close_keeping_errno(fd);
        return -1;
    }
    parts[count++] = {1, info.st_uid, info.st_mode};
    std::size_t at = 0;
    std::size_t length = std::strlen(path);
    while (at < length) {
        while (path[at] == '/')
            ++at;
        if (at >= length)
            break;
        std::size_t end = at;
        while (end < length && path[end] != '/')
            ++end;
        file_name_buffer part;
        std::size_t part_length = end - at;
        if (part_length >= sizeof part) {
            close_keeping_errno(fd);
            errno = ENAMETOOLONG;
            std::snprintf(folder.trouble, sizeof folder.trouble, "%s: %s", path, std::strerror(errno));
            return -1;
        }
        std::memcpy(part, path + at, part_length);
        part[part_length] = '\0';
        bool up = std::strcmp(part, "..") == 0;
        int next = up || count == PATH_PARTS_MAX ? -1 : ::openat(fd, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int reason = up ? EINVAL : errno;
            struct stat seen;
            bool link = ::fstatat(fd, part, &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(seen.st_mode);
            bool there = ::fstatat(fd, part, &seen, AT_SYMLINK_NOFOLLOW) == 0;
            ::close(fd);
            if (up || link || count == PATH_PARTS_MAX) {
                folder.unsafe = true;
                std::snprintf(folder.trouble, sizeof folder.trouble, "%.*s is %s", static_cast<int>(end), path,
                              up ? "a way up (..)" : link ? "a symbolic link" : "too deep");
                errno = up || link ? ELOOP : ENAMETOOLONG;
            } else if (there && !S_ISDIR(seen.st_mode)) {
                std::snprintf(folder.trouble, sizeof folder.trouble, "%.*s is not a folder", static_cast<int>(end), path);
                errno = ENOTDIR;
            } else {
                std::snprintf(folder.trouble, sizeof folder.trouble, "%.*s: %s", static_cast<int>(end), path,
                              std::strerror(reason));
                errno = reason;
            }
            return -1;
        }
        ::close(fd);
        fd = next;
        if (fstat(fd, &info) != 0) {
            std::snprintf(folder.trouble, sizeof folder.trouble, "%.*s: %s", static_cast<int>(end), path,
                          std::strerror(errno));
            close_keeping_errno(fd);
            return -1;
        }
        parts[count++] = {end, info.st_uid, info.st_mode};
        at = end;
    }
    uid_t allowed = owner >= 0 ? static_cast<uid_t>(owner) : parts[count - 1].uid;
    for (int i = 0; i < count; ++i) {
        const path_part& p = parts[i];
        int shown = static_cast<int>(p.end);
        if (p.uid != 0 && p.uid != allowed) {
            if (allowed == 0)
                std::snprintf(folder.trouble, sizeof folder.trouble, "the folder %.*s belongs to uid %u, not to root",
                              shown, path, static_cast<unsigned>(p.uid));
            else
                std::snprintf(folder.trouble, sizeof folder.trouble,
                              "the folder %.*s belongs to uid %u, neither root nor the list's owner (uid %u)", shown,
                              path, static_cast<unsigned>(p.uid), static_cast<unsigned>(allowed));
        } else if ((p.mode & (S_IWGRP | S_IWOTH)) != 0) {
            std::snprintf(folder.trouble, sizeof folder.trouble,
                          "the folder %.*s can be written by others than its owner (mode %04o)", shown, path,
                          static_cast<unsigned>(p.mode & 07777));
        } else {
            continue;
        }
        folder.unsafe = true;
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0)
        std::snprintf(folder.trouble, sizeof folder.trouble, "%s: %s", path, std::strerror(errno));
    close_keeping_errno(fd);
    return readable;
}

// Splits the list's native path into its folder's path and the list's name.
bool split_list_path(const char* list_path, list_folder& folder, native_path_buffer& folder_path)
{
    if (std::snprintf(folder.path, sizeof folder.path, "%s", list_path) >= static_cast<int>(sizeof folder.path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::snprintf(folder_path, sizeof folder_path, "%s", list_path);
    char* slash = std::strrchr(folder_path, '/');
    if (slash == nullptr) {
        std::strcpy(folder_path, ".");
        folder.name = folder.path;
    } else {
        folder.name = folder.path + (slash - folder_path) + 1;
        if (slash == folder_path)
            slash[1] = '\0';
        else
            *slash = '\0';
    }
    if (folder.name[0] == '\0' || std::strlen(folder.name) + 16 >= FILE_NAME_ROOM) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Fills in the owner of a folder just opened.
bool note_owner(list_folder& folder)
{
    struct stat info;
    if (fstat(folder.fd, &info) != 0)
        return false;
    folder.owner = info.st_uid;
    folder.group = info.st_gid;
    return true;
}

// ---- The held folder -------------------------------------------------------------

// This run's list's folder, as last opened or tried (user_list_folder).
list_folder held;

}  // namespace

// ---- The folder ---------------------------------------------------------------------

list_folder::~list_folder()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

// The folder's opening, on a thread of its own: as root along the walk from
// /, else at once; then its owner.
struct folder_opening : abandonable_work {
    native_path_buffer path;  // the folder's
    list_folder found;        // its descriptor is the caller's once taken
    void run() override
    {
        if (geteuid() == 0)
            found.fd = open_along_safe_path(path, -1, found);
        else if ((found.fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
            // A link at the last step fails as ELOOP, or as ENOTDIR where
            // O_DIRECTORY is looked at first: named as what it is.
            int reason = errno;
            struct stat seen;
            if ((reason == ENOTDIR || reason == ELOOP) && ::lstat(path, &seen) == 0 && S_ISLNK(seen.st_mode))
                reason = ELOOP;
            std::snprintf(found.trouble, sizeof found.trouble, "%s: %s", path,
                          reason == ELOOP ? "a symbolic link" : std::strerror(reason));
            errno = reason;
        }
        found.error = errno;
        if (found.fd >= 0 && !note_owner(found)) {
            found.error = errno;
            std::snprintf(found.trouble, sizeof found.trouble, "%s: %s", path, std::strerror(errno));
            ::close(found.fd);
            found.fd = -1;
        }
    }
};

}  // namespace

bool open_list_folder(const char* list_path, list_folder& folder)
{
    if (folder.fd >= 0)
        ::close(folder.fd);
    folder.fd = -1;
    folder.unsafe = false;
    folder.trouble[0] = '\0';
    auto opening = std::make_shared<folder_opening>();
    if (!split_list_path(list_path, folder, opening->path)) {
        folder.error = errno;
        std::snprintf(folder.trouble, sizeof folder.trouble, "%s", std::strerror(errno));
        return false;
    }
    // A file server that does not answer keeps the kernel retrying inside
    // the opening: it is given up after LIST_ANSWER_WAIT_MS.
    opening->found.trouble[0] = '\0';
    if (!run_until(answer_deadline(), opening)) {
        std::snprintf(folder.trouble, sizeof folder.trouble, "the list's file server is not answering");
        folder.error = errno = LIST_NO_ANSWER_ERRNO;
        return false;
    }
    list_folder& found = opening->found;
    std::swap(folder.fd, found.fd);
    folder.owner = found.owner;
    folder.group = found.group;
    folder.unsafe = found.unsafe;
    folder.error = found.error;
    std::memcpy(folder.trouble, found.trouble, sizeof folder.trouble);
    errno = folder.error;
    return folder.fd >= 0;
}

namespace {

// The folder's making, on a thread of its own: made inside its parent,
// opened along the same walk; as root, only in a parent nobody but root
// can change.
struct folder_making : abandonable_work {
    native_path_buffer folder_path;
    mode_t mode = 0700;
    bool made = false;
    list_folder found;  // its descriptor is the caller's once taken
    void run() override
    {
        found.fd = make(found.trouble, sizeof found.trouble);
        found.error = found.fd >= 0 ? 0 : errno;
    }
    int make(char* trouble, std::size_t room)
    {
        native_path_buffer parent_path;
        std::snprintf(parent_path, sizeof parent_path, "%s", folder_path);
        char* slash = std::strrchr(parent_path, '/');
        const char* last = folder_path;
        if (slash == nullptr)
            std::strcpy(parent_path, ".");
        else {
            last = folder_path + (slash - parent_path) + 1;
            if (slash == parent_path)
                slash[1] = '\0';
            else
                *slash = '\0';
        }
        int parent = geteuid() == 0 ? open_along_safe_path(parent_path, 0, found)
                                    : ::open(parent_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) {
            int reason = errno;
            if (!found.unsafe)
                std::snprintf(trouble, room, "cannot create the folder %s: %s", folder_path, std::strerror(reason));
            errno = reason;
            return -1;
        }
        if (::mkdirat(parent, last, mode) == 0)
            made = true;
        else if (errno != EEXIST) {
            std::snprintf(trouble, room, "cannot create the folder %s: %s", folder_path, std::strerror(errno));
            close_keeping_errno(parent);
            return -1;
        }
        int fd = ::openat(parent, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int reason = errno;
        ::close(parent);
        found.fd = fd;
        if (fd < 0 || !note_owner(found)) {
            reason = fd < 0 ? reason : errno;
            std::snprintf(trouble, room, "%s: %s", folder_path,
                          reason == ELOOP || reason == ENOTDIR ? "not a folder" : std::strerror(reason));
            if (fd >= 0)
                ::close(fd);
            found.fd = -1;
            errno = reason;
            return -1;
        }
        return fd;
    }
};

}  // namespace

bool make_list_folder(const char* list_path, mode_t mode, list_folder& folder, bool& made)
{
    made = false;
    if (open_list_folder(list_path, folder) || errno != ENOENT)
        return folder.fd >= 0;
    auto making = std::make_shared<folder_making>();
    making->mode = mode;
    if (!split_list_path(list_path, folder, making->folder_path))
        return false;
    making->found.trouble[0] = '\0';
    if (!run_until(answer_deadline(), making)) {
        std::snprintf(folder.trouble, sizeof folder.trouble, "the list's file server is not answering");
        folder.error = errno = LIST_NO_ANSWER_ERRNO;
        return false;
    }
    list_folder& found = making->found;
    made = making->made;
    std::swap(folder.fd, found.fd);
    folder.owner = found.owner;
    folder.group = found.group;
    folder.unsafe = found.unsafe;
    folder.error = found.error;
    std::memcpy(folder.trouble, found.trouble, sizeof folder.trouble);
    errno = folder.error;
    return folder.fd >= 0;
}

const list_folder* user_list_folder()
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path)) {
        std::snprintf(held.trouble, sizeof held.trouble, "the folder in KORVANE_DRIVE_C is too long");
        held.error = errno = ENAMETOOLONG;
        return nullptr;
    }
    if (held.fd >= 0 && std::strcmp(held.path, path) == 0)
        return &held;
    return open_list_folder(path, held) ? &held : nullptr;
}

const char* folder_trouble() { return held.trouble; }

int user_list_folder_fd()
{
    const list_folder* folder = user_list_folder();
    return folder != nullptr ? folder->fd : -1;
}

void forget_list_folder()
{
    if (held.fd >= 0)
        ::close(held.fd);
    held.fd = -1;
    held.path[0] = '\0';
}

const list_folder& held_list_folder() { return held; }
