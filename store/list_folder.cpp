// The user list's folder: opened once and held for the run, along a path
// root has walked and judged from /, or made. Not the list inside it.
#include "store/list_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/files.h"
#include "platform/safe_path.h"
#include "store/drive_c.h"
#include "store/folder_work.h"
#include "store/keep_errno.h"
#include "store/list_names.h"

namespace {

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

// What a work on the folder (below) found, handed back from its process:
// the folder's descriptor and what was said of it.
void send_found(work_answer& answer, list_folder& found)
{
    answer.put_descriptor(found.fd);
    answer.put_value(found.owner);
    answer.put_value(found.group);
    answer.put_value(found.unsafe);
    answer.put_value(found.error);
    answer.put_value(found.trouble);
}

bool take_sent(work_answer& answer, list_folder& found)
{
    found.fd = answer.take_descriptor();
    bool whole = answer.get_value(found.owner) && answer.get_value(found.group) && answer.get_value(found.unsafe) &&
                 answer.get_value(found.error) && answer.get_value(found.trouble);
    if (!whole && found.fd >= 0) {
        ::close(found.fd);
        found.fd = -1;
    }
    if (found.fd < 0 && found.error == 0)
        found.error = EIO;
    return whole;
}

// ---- The held folder -------------------------------------------------------------

// This run's list's folder, as last opened or tried (user_list_folder).
list_folder held;

// What a work on the folder found, made the caller's: its descriptor (the
// work keeps -1) and what it said. Whether a folder is held.
bool take_found(list_folder& folder, list_folder& found)
{
    std::swap(folder.fd, found.fd);
    folder.owner = found.owner;
    folder.group = found.group;
    folder.unsafe = found.unsafe;
    folder.error = found.error;
    std::memcpy(folder.trouble, found.trouble, sizeof folder.trouble);
    errno = folder.error;
    return folder.fd >= 0;
}

}  // namespace

// ---- The folder ---------------------------------------------------------------------

list_folder::~list_folder()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

// The folder's opening, in a process of its own: as root along the walk
// from /, else at once; then its owner. The descriptor comes back in its
// answer.
struct folder_opening : abandonable_work {
    native_path_buffer path;  // the folder's
    list_folder found;        // its descriptor is the caller's once taken
    void run() override
    {
        if (geteuid() == 0)
            found.fd = open_along_safe_path(path, -1, found.unsafe, found.trouble, sizeof found.trouble);
        else if ((found.fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
            // A link at the last step fails as ELOOP, or as ENOTDIR where
            // O_DIRECTORY is looked at first: named as what it is.
            int reason = errno;
            struct stat seen;
            if ((reason == ENOTDIR || reason == ELOOP) && ::lstat(path, &seen) == 0 && S_ISLNK(seen.st_mode))
                reason = ELOOP;
            std::snprintf(found.trouble, sizeof found.trouble, "%s: %s", path,
                          reason == ELOOP                   ? "a symbolic link"
                          : reason == LIST_NO_ANSWER_ERRNO ? "the list's file server is not answering"
                                                           : std::strerror(reason));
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
    void send_answer(work_answer& answer) override { send_found(answer, found); }
    void take_answer(work_answer& answer) override { take_sent(answer, found); }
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
    return take_found(folder, found);
}

namespace {

// The folder's making, in a process of its own: made inside its parent,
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
    void send_answer(work_answer& answer) override
    {
        send_found(answer, found);
        answer.put_value(made);
    }
    void take_answer(work_answer& answer) override
    {
        if (take_sent(answer, found))
            (void)answer.get_value(made);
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
        int parent = geteuid() == 0 ? open_along_safe_path(parent_path, 0, found.unsafe, found.trouble, sizeof found.trouble)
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
    return take_found(folder, found);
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
