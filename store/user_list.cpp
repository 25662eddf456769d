// Reading and writing the user list file through its folder, held open for
// the run; its text is read and made by store/list_format.
#include "store/user_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/files.h"
#include "platform/messages.h"
#include "platform/monotonic.h"
#include "platform/program.h"
#include "store/list_format.h"

namespace {

// ---- Waits the kernel would stretch ------------------------------------------------

volatile sig_atomic_t timer_rang = 0;

void on_timer(int) { timer_rang = 1; }

// While this lives, a call the kernel keeps retrying (a file server that
// does not answer) is interrupted after `ms` milliseconds, and again every
// 100 ms after, until it returns EINTR: SIGALRM with a handler that does
// nothing and no SA_RESTART. Put back as it was at the end.
class call_timer {
public:
    explicit call_timer(int ms)
    {
        timer_rang = 0;
        struct sigaction quiet {};
        quiet.sa_handler = on_timer;
        sigemptyset(&quiet.sa_mask);
        quiet.sa_flags = 0;  // no SA_RESTART: the call returns EINTR
        sigaction(SIGALRM, &quiet, &old_action_);
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm, &old_mask_);
        struct itimerval timer {};
        timer.it_value = {ms / 1000, (ms % 1000) * 1000};
        timer.it_interval = {0, 100000};
        setitimer(ITIMER_REAL, &timer, &old_timer_);
    }
    ~call_timer()
    {
        int reason = errno;
        struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_action_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
        if (old_timer_.it_value.tv_sec != 0 || old_timer_.it_value.tv_usec != 0)
            setitimer(ITIMER_REAL, &old_timer_, nullptr);
        errno = reason;
    }
    call_timer(const call_timer&) = delete;
    call_timer& operator=(const call_timer&) = delete;

    bool rang() const { return timer_rang != 0; }

private:
    struct sigaction old_action_ {};
    sigset_t old_mask_{};
    struct itimerval old_timer_ {};
};

// ---- Small helpers ---------------------------------------------------------------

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

void close_keeping_errno(int fd)
{
    int reason = errno;
    ::close(fd);
    errno = reason;
}

// `name` with `suffix` added, in `room` bytes; false (ENAMETOOLONG) when it
// does not fit.
bool name_with_suffix(const char* name, const char* suffix, char* text, std::size_t room)
{
    if (std::snprintf(text, room, "%s%s", name, suffix) < static_cast<int>(room))
        return true;
    errno = ENAMETOOLONG;
    return false;
}

constexpr std::size_t FILE_NAME_ROOM = 256;  // a name inside a folder, its terminator included
using file_name_buffer = char[FILE_NAME_ROOM];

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

// ---- The held folder ------------------------------------------------------------------

list_folder held;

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

// A lock file root just made in the list's folder belongs to the list's
// owner, who could not open it otherwise. Anyone else already is that owner,
// or cannot give a file away.
void give_to_list_owner(const list_folder& folder, int lock_fd)
{
    struct stat list;
    if (geteuid() == 0 && ::fstatat(folder.fd, folder.name, &list, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(list.st_mode) && (list.st_uid != geteuid() || list.st_gid != getegid()))
        (void)!fchown(lock_fd, list.st_uid, list.st_gid);  // failing, the lock stays root's, as before
}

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

// A name no other save uses: the list's name, ".new." and 16 random hex digits.
void temporary_name(const char* name, file_name_buffer& temporary)
{
    unsigned long long random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
        random = static_cast<unsigned long long>(now_us()) * 6364136223846793005ULL ^
                 static_cast<unsigned long long>(getpid());
    std::snprintf(temporary, sizeof temporary, "%s.new.%016llx", name, random);
}

}  // namespace

// ---- The folder ---------------------------------------------------------------------

list_folder::~list_folder()
{
    if (fd >= 0)
        ::close(fd);
}

bool open_list_folder(const char* list_path, list_folder& folder)
{
    if (folder.fd >= 0)
        ::close(folder.fd);
    folder.fd = -1;
    folder.unsafe = false;
    folder.trouble[0] = '\0';
    native_path_buffer folder_path;
    if (!split_list_path(list_path, folder, folder_path)) {
        folder.error = errno;
        std::snprintf(folder.trouble, sizeof folder.trouble, "%s", std::strerror(errno));
        return false;
    }
    // A file server that does not answer keeps the kernel retrying inside
    // the opening: it ends after LIST_ANSWER_WAIT_MS too.
    call_timer timer(LIST_ANSWER_WAIT_MS);
    if (geteuid() == 0)
        folder.fd = open_along_safe_path(folder_path, -1, folder);
    else if ((folder.fd = ::open(folder_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0)
        std::snprintf(folder.trouble, sizeof folder.trouble, "%s: %s", folder_path,
                      errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    folder.error = errno;
    if (folder.fd < 0 && folder.error == EINTR && timer.rang()) {
        folder.unsafe = false;
        std::snprintf(folder.trouble, sizeof folder.trouble, "the list's file server is not answering");
    }
    if (folder.fd < 0)
        return false;
    if (!note_owner(folder)) {
        std::snprintf(folder.trouble, sizeof folder.trouble, "%s: %s", folder_path, std::strerror(errno));
        close_keeping_errno(folder.fd);
        folder.fd = -1;
        return false;
    }
    return true;
}

bool make_list_folder(const char* list_path, mode_t mode, list_folder& folder, bool& made)
{
    made = false;
    if (open_list_folder(list_path, folder) || errno != ENOENT)
        return folder.fd >= 0;
    // Made inside its parent, opened along the same walk: as root, only in a
    // parent nobody but root can change.
    native_path_buffer folder_path;
    if (!split_list_path(list_path, folder, folder_path))
        return false;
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
    int parent = geteuid() == 0 ? open_along_safe_path(parent_path, 0, folder)
                                : ::open(parent_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        folder.error = errno;
        if (!folder.unsafe)
            std::snprintf(folder.trouble, sizeof folder.trouble, "cannot create the folder %s: %s", folder_path,
                          std::strerror(folder.error));
        errno = folder.error;
        return false;
    }
    if (::mkdirat(parent, last, mode) == 0)
        made = true;
    else if (errno != EEXIST) {
        std::snprintf(folder.trouble, sizeof folder.trouble, "cannot create the folder %s: %s", folder_path,
                      std::strerror(errno));
        close_keeping_errno(parent);
        return false;
    }
    folder.fd = ::openat(parent, last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int reason = errno;
    ::close(parent);
    if (folder.fd < 0 || !note_owner(folder)) {
        std::snprintf(folder.trouble, sizeof folder.trouble, "%s: %s", folder_path,
                      reason == ELOOP || reason == ENOTDIR ? "not a folder" : std::strerror(reason));
        errno = reason;
        return false;
    }
    return true;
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

bool become_owner_of(const list_folder& folder)
{
    if (geteuid() != 0 || folder.owner == 0)
        return true;  // only root changes; root's own folder keeps it root
    if (become_user(folder.owner, folder.group))
        return true;
    say_error("user list %s: cannot become uid %u, the owner of its folder (%s); nothing done", folder.path,
              static_cast<unsigned>(folder.owner), std::strerror(errno));
    return false;
}

bool become_list_owner()
{
    if (geteuid() != 0)
        return true;  // only root changes; its reader opens the folder
    const list_folder* folder = user_list_folder();
    if (folder != nullptr)
        return become_owner_of(*folder);
    if (!held.unsafe)
        return true;  // none to read from: its reader says so
    native_path_buffer path;
    path_for_help(USER_LIST_PATH, path);
    say_error("user list %s: %s; root uses a list only where nobody but root and the list's owner can change "
              "the folders above it: nothing done",
              path, held.trouble);
    return false;
}

// ---- Reading --------------------------------------------------------------------------

list_read read_list_in(const list_folder& folder, unsigned char* bytes, int room)
{
    list_read read{};
    call_timer timer(LIST_ANSWER_WAIT_MS);
    const long long stale_until = now_us() + LIST_STALE_WAIT_MS * 1000LL;
    for (int attempt = 1;; ++attempt) {
        int error = 0;
        bool opened = false;
        read.length = 0;
        int fd = ::openat(folder.fd, folder.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
        } else if (fstat(fd, &read.info) != 0) {
            error = errno;
        } else if (!S_ISREG(read.info.st_mode)) {
            ::close(fd);
            read.how = LIST_NOT_PLAIN;
            return read;
        } else {
            opened = true;
            read.attributes = open_file_attributes(fd, read.info);
            while (read.length < room) {
                ssize_t n = ::read(fd, bytes + read.length, static_cast<std::size_t>(room - read.length));
                if (n < 0 && errno == EINTR && !timer.rang())
                    continue;
                if (n < 0)
                    error = errno;
                if (n <= 0)
                    break;
                read.length += static_cast<int>(n);
            }
        }
        if (fd >= 0)
            ::close(fd);
        if (error == 0) {
            read.how = LIST_OPENED;
            return read;
        }
        // Replaced on another machine since this one looked it up: by its
        // name again, a few times and briefly.
        if (error == ESTALE && attempt < LIST_STALE_TRIES && now_us() < stale_until && !timer.rang())
            continue;
        if (error == EINTR && timer.rang())
            read.how = LIST_NO_ANSWER;
        else if (!opened && error == ELOOP)
            read.how = LIST_LINK;
        else
            read.how = LIST_UNREADABLE;
        read.error = error;
        errno = error;
        return read;
    }
}

const char* unreadable_because(const list_read& read)
{
    switch (read.how) {
    case LIST_OPENED:
        return "read";
    case LIST_LINK:
        return "a symbolic link";
    case LIST_NOT_PLAIN:
        return "not a plain file";
    case LIST_NO_ANSWER:
        return "the list's file server is not answering";
    case LIST_UNREADABLE:
        break;
    }
    return read.error == ENOENT ? "missing" : std::strerror(read.error);
}

user_table table_of_bytes(const unsigned char* bytes, int length)
{
    user_table table{};
    list_source in;
    open_list_source(in, bytes, length);
    read_user_list(in, table, nullptr);
    return table;
}

user_table load_user_list_in(const list_folder& folder)
{
    static unsigned char bytes[LIST_READ_MAX];
    list_read read = read_list_in(folder, bytes, sizeof bytes);
    return read.how == LIST_OPENED ? table_of_bytes(bytes, read.length) : user_table{};
}

user_table load_user_list_from(const char* path)
{
    list_folder folder;
    return open_list_folder(path, folder) ? load_user_list_in(folder) : user_table{};
}

user_table load_user_list() { return load_user_list(nullptr); }

user_table load_user_list(list_read* read)
{
    static unsigned char bytes[LIST_READ_MAX];
    const list_folder* folder = user_list_folder();
    list_read got{};
    if (folder != nullptr)
        got = read_list_in(*folder, bytes, sizeof bytes);
    else
        got = {LIST_UNREADABLE, errno, {}, 0, 0};
    if (read != nullptr)
        *read = got;
    return got.how == LIST_OPENED ? table_of_bytes(bytes, got.length) : user_table{};
}

int last_record_named(const user_table& table, const char* name)
{
    int found = -1;
    for (int i = 0; i < table.count; ++i)
        if (std::strcmp(table.records[i].name, name) == 0)
            found = i;
    return found;
}

bool user_list_usable()
{
    native_path_buffer path;
    if (!native_path(USER_LIST_PATH, path)) {
        say_error("the user list cannot be named: KORVANE_DRIVE_C is too long");
        return false;
    }
    char why[LIST_TROUBLE_MAX + 32];
    char remedy[96] = "";
    static unsigned char bytes[LIST_READ_MAX];
    const list_folder* folder = user_list_folder();
    list_read read{};
    if (folder != nullptr)
        read = read_list_in(*folder, bytes, sizeof bytes);
    if (folder != nullptr ? read.how == LIST_UNREADABLE && read.error == ENOENT : held.error == ENOENT) {
        std::snprintf(why, sizeof why, "missing");
        program_name_buffer userlist;
        name_beside("userlist", userlist);
        std::snprintf(remedy, sizeof remedy, "; create it with '%s init'", userlist);
    } else if (folder == nullptr)
        std::snprintf(why, sizeof why, "unreadable (%s)",
                      held.unsafe || held.error == EINTR ? held.trouble : std::strerror(held.error));
    else if (read.how == LIST_LINK || read.how == LIST_NOT_PLAIN)
        std::snprintf(why, sizeof why, "unreadable (not a plain file)");
    else if (read.how != LIST_OPENED)
        std::snprintf(why, sizeof why, "unreadable (%s)", unreadable_because(read));
    else if (table_of_bytes(bytes, read.length).count == 0)
        std::snprintf(why, sizeof why, "no records");
    else
        return true;
    say_error("user list %s: %s; nobody could log in%s", path, why, remedy);
    return false;
}

bool seal_user_list()
{
    const list_folder* folder = user_list_folder();
    return folder != nullptr && set_attributes_at(folder->fd, folder->name, ATTR_READ_ONLY | ATTR_HIDDEN);
}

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

list_lock lock_user_list_in(const list_folder& folder)
{
    file_name_buffer lock_name;
    if (!name_with_suffix(folder.name, ".lock", lock_name, sizeof lock_name))
        return list_lock(LOCK_FAILED, errno, -1, &folder);
    // The whole wait, the opening of the lock file included, within
    // LIST_LOCK_WAIT_MS, also while a file server keeps the kernel retrying.
    call_timer timer(LIST_LOCK_WAIT_MS);
    // Owner only, never through a link, and nothing but a plain file. What
    // cannot be opened so (a link, a folder, a socket) is told apart from a
    // lock file that cannot be made or opened. Only the one who makes it
    // gives it to the list's owner: a file found there is nobody's to give.
    int fd = ::openat(folder.fd, lock_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0)
        give_to_list_owner(folder, fd);
    else if (errno == EEXIST)
        fd = ::openat(folder.fd, lock_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        int reason = errno;
        if (reason == EINTR && timer.rang())
            return list_lock(LOCK_NO_ANSWER, reason, -1, &folder);
        if (::fstatat(folder.fd, lock_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode))
            return list_lock(LOCK_NOT_PLAIN, static_cast<int>(info.st_mode & S_IFMT), -1, &folder);
        return list_lock(LOCK_FAILED, reason, -1, &folder);
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return list_lock(LOCK_NOT_PLAIN, static_cast<int>(info.st_mode & S_IFMT), -1, &folder);
    }
    // In microseconds: milliseconds cut short would give up to one early.
    const long long deadline_us = now_us() + LIST_LOCK_WAIT_MS * 1000LL;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        int reason = errno;
        if (reason == EINTR && timer.rang()) {
            ::close(fd);  // the try itself did not come back in time: no answer
            return list_lock(LOCK_NO_ANSWER, reason, -1, &folder);
        }
        if (reason != EWOULDBLOCK && reason != EINTR) {
            ::close(fd);
            return list_lock(LOCK_FAILED, reason, -1, &folder);
        }
        if (now_us() >= deadline_us || timer.rang()) {
            ::close(fd);
            return list_lock(LOCK_BUSY, 0, -1, &folder);
        }
        struct timespec pause = {0, LIST_LOCK_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
    // Held. What a dead writer left goes before the list is read; a rename
    // of theirs still under way lands before or fails after.
    call_timer cleanup_timer(LIST_ANSWER_WAIT_MS);
    if (!remove_leftovers(folder.fd, folder.name)) {
        int reason = errno;
        ::close(fd);
        return list_lock(reason == EINTR && cleanup_timer.rang() ? LOCK_NO_ANSWER : LOCK_FAILED, reason, -1, &folder);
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

bool lock_file_path(const char* path, char* lock_path, std::size_t room)
{
    return name_with_suffix(path, ".lock", lock_path, room);
}

bool save_temporary_prefix(const char* path, char* prefix, std::size_t room)
{
    return name_with_suffix(path, ".new.", prefix, room);
}

bool is_save_temporary(const char* name, const char* list_name)
{
    std::size_t length = std::strlen(list_name);
    if (std::strncmp(name, list_name, length) != 0 || std::strncmp(name + length, ".new", 4) != 0)
        return false;
    const char* rest = name + length + 4;
    return rest[0] == '\0' || rest[0] == '.';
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

// ---- The save -----------------------------------------------------------------------

struct list_save {
    static save_result save(const list_lock& held, const user_table& table, int updated);
};

namespace {

save_result failed(save_outcome outcome, int error)
{
    errno = error;
    return {outcome, error};
}

}  // namespace

save_result list_save::save(const list_lock& held, const user_table& table, int updated)
{
    if (!held.held())
        return failed(SAVE_NOT_WRITTEN, ENOLCK);  // every writer holds the lock

    // The whole new content first: at most 7 lines of at most 110 bytes.
    char content[LIST_TEXT_MAX];
    int length = format_user_list(table, updated, content, sizeof content);
    if (length < 0)
        return failed(SAVE_NOT_WRITTEN, EFBIG);

    // Written beside the list under a name of its own, flushed, then renamed
    // over it: at every moment the list on disk is the old one or the new
    // one, whole, and no other writer, dead or alive, ever has this name.
    const int folder = held.folder_;
    file_name_buffer temporary;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 3; ++tries) {
        temporary_name(held.name_, temporary);
        fd = ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return failed(SAVE_NOT_WRITTEN, errno);
    // The new list takes the old one's owner and its attribute now, while it
    // is not the list: read-only and hidden before it has the name.
    copy_attributes(folder, held.name_, fd);
    bool written = write_all(fd, content, static_cast<std::size_t>(length)) && ::fchmod(fd, 0400) == 0 &&
                   ::fsync(fd) == 0;
    int reason = errno;
    written = ::close(fd) == 0 && written;
    if (!written) {
        reason = errno != 0 ? errno : reason;
        ::unlinkat(folder, temporary, 0);
        return failed(SAVE_NOT_WRITTEN, reason);
    }
    if (::renameat(folder, temporary, folder, held.name_) != 0) {
        reason = errno;
        // Only a temporary file still there shows that the rename did not
        // happen; removing it makes sure it never does later.
        if (::unlinkat(folder, temporary, 0) == 0)
            return failed(SAVE_NOT_WRITTEN, reason);
        return failed(SAVE_UNKNOWN, reason);
    }
    // Only the flushed folder holds the new name for sure: until then a
    // power cut can bring the old list back.
    if (::fsync(folder) != 0)
        return failed(SAVE_NOT_FLUSHED, errno);
    return {SAVE_DONE, 0};
}

save_result save_user_list(const list_lock& held, const user_table& table, int updated)
{
    return list_save::save(held, table, updated);
}

const char* save_meaning(const save_result& result)
{
    switch (result.outcome) {
    case SAVE_DONE:
        return "saved";
    case SAVE_NOT_WRITTEN:
        return "nothing changed";
    case SAVE_NOT_FLUSHED:
        return "the new list is in place but may not survive a power cut";
    case SAVE_UNKNOWN:
        break;
    }
    return "the list may be the old one or the new one";
}
