#include "recorded_calls.h"

#include "platform/abandonable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_write(int fd, const void* bytes, size_t length);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_unlink(const char* path);
int __real_chmod(const char* path, mode_t mode);
int __real_fchmod(int fd, mode_t mode);
int __real_flock(int fd, int operation);
int __real_openat(int folder, const char* path, int flags, ...);
int __real_renameat(int from_folder, const char* from, int to_folder, const char* to);
int __real_unlinkat(int folder, const char* path, int flags);
int __real_fstat(int fd, struct stat* info);
ssize_t __real_read(int fd, void* bytes, size_t length);
}

namespace {

// The calls are watched in this process: the store's works run on threads
// of it, not in processes of their own (platform/abandonable.h).
const bool works_on_threads = [] {
    run_works_on_threads(true);
    return true;
}();

}  // namespace

namespace {

struct waiting_hook {
    std::string call;
    std::function<void()> step;  // empty: fail with `error`
    int error;
    bool hang;                   // wait for a signal first
};

std::mutex guard;  // everything below; the hung calls wait on `released`
std::condition_variable released;
int release_round = 0;
int hung = 0;
std::atomic<bool> hooks_waiting{false};  // a glance without the lock, for every reading
bool recording = false;
std::vector<std::string> calls;
std::vector<waiting_hook> hooks;

bool any_hooks() { return hooks_waiting.load(); }
void note_hooks() { hooks_waiting = !hooks.empty(); }
renamed_file renamed{};

// The base name of `path`; a save's temporary file, whose name has a random
// part ("user.lis.new.0123456789abcdef"), as "user.lis.new.*".
std::string base_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t random = name.find(".new.");
    if (random != std::string::npos && name.size() > random + 5)
        name = name.substr(0, random + 5) + "*";
    return name;
}

std::string name_of_fd(int fd)
{
    struct stat info {};
    if (__real_fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
        return "folder";
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return "?";
    return base_name(std::string(path, static_cast<std::size_t>(n)));
}

// Records the call and runs what waits for it. True when the call must
// fail instead (errno set). Readings (opens that make nothing, fstat, read)
// are not recorded, only waited for. The store makes its calls on threads
// of its own, one at a time, while the test's thread waits or goes on.
bool called(const std::string& call, bool recorded = true)
{
    std::unique_lock<std::mutex> hold(guard);
    if (recorded && recording && (call.rfind("write ", 0) != 0 || calls.empty() || calls.back() != call))
        calls.push_back(call);
    for (auto hook = hooks.begin(); hook != hooks.end(); ++hook) {
        if (call.rfind(hook->call, 0) != 0)
            continue;
        waiting_hook taken = *hook;
        hooks.erase(hook);
        note_hooks();
        if (taken.hang) {
            const int round = release_round;
            ++hung;
            released.wait(hold, [round] { return release_round != round; });
            --hung;
            return false;  // the server answers at last: the call is made
        }
        hold.unlock();
        if (!taken.step) {
            errno = taken.error;
            return true;
        }
        taken.step();
        return false;
    }
    return false;
}

// An open with `flags` makes a file (and so takes a mode).
bool makes_a_file(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The call "create <name>", with " exclusive" for O_EXCL, that such an open
// of `path` is: true when it must fail.
bool creation_fails(const char* path, int flags)
{
    return called("create " + base_name(path) + ((flags & O_EXCL) != 0 ? " exclusive" : ""));
}

}  // namespace

void start_recording_calls()
{
    std::lock_guard<std::mutex> hold(guard);
    calls.clear();
    recording = true;
}

std::vector<std::string> stop_recording_calls()
{
    std::lock_guard<std::mutex> hold(guard);
    recording = false;
    return calls;
}

const renamed_file& last_renamed_file() { return renamed; }

void before_next_call(const std::string& call, std::function<void()> step)
{
    std::lock_guard<std::mutex> hold(guard);
    hooks.push_back({call, std::move(step), 0, false});
    note_hooks();
}

void fail_next_call(const std::string& call, int error)
{
    std::lock_guard<std::mutex> hold(guard);
    hooks.push_back({call, nullptr, error, false});
    note_hooks();
}

void hang_next_call(const std::string& call)
{
    std::lock_guard<std::mutex> hold(guard);
    hooks.push_back({call, nullptr, 0, true});
    note_hooks();
}

int hung_calls()
{
    std::lock_guard<std::mutex> hold(guard);
    return hung;
}

void release_hung_calls()
{
    std::lock_guard<std::mutex> hold(guard);
    ++release_round;
    released.notify_all();
}

void forget_call_hooks()
{
    std::lock_guard<std::mutex> hold(guard);
    hooks.clear();
    note_hooks();
    ++release_round;
    released.notify_all();
}

int call_hooks_waiting()
{
    std::lock_guard<std::mutex> hold(guard);
    return static_cast<int>(hooks.size());
}

extern "C" {

int __wrap_open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (makes_a_file(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
        if (creation_fails(path, flags))
            return -1;
    }
    return __real_open(path, flags, mode);
}

ssize_t __wrap_write(int fd, const void* bytes, size_t length)
{
    if (called("write " + name_of_fd(fd)))
        return -1;
    return __real_write(fd, bytes, length);
}

int __wrap_fsync(int fd)
{
    if (called("fsync " + name_of_fd(fd)))
        return -1;
    return __real_fsync(fd);
}

int __wrap_rename(const char* from, const char* to)
{
    struct stat info {};
    renamed.mode = ::lstat(from, &info) == 0 ? info.st_mode & 07777 : 0;
    char text[32];
    ssize_t n = ::lgetxattr(from, "user.DOSATTRIB", text, sizeof text);
    renamed.dos_attribute = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
    if (called("rename " + base_name(from) + " " + base_name(to)))
        return -1;
    return __real_rename(from, to);
}

int __wrap_openat(int folder, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (makes_a_file(flags)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
        if (creation_fails(path, flags))
            return -1;
    } else if (any_hooks() && called("open " + base_name(path), false)) {
        return -1;
    }
    return __real_openat(folder, path, flags, mode);
}

int __wrap_renameat(int from_folder, const char* from, int to_folder, const char* to)
{
    struct stat info {};
    renamed.mode = ::fstatat(from_folder, from, &info, AT_SYMLINK_NOFOLLOW) == 0 ? info.st_mode & 07777 : 0;
    std::string from_path = "/proc/self/fd/" + std::to_string(from_folder) + "/" + from;
    char text[32];
    ssize_t n = ::lgetxattr(from_path.c_str(), "user.DOSATTRIB", text, sizeof text);
    renamed.dos_attribute = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
    if (called("rename " + base_name(from) + " " + base_name(to)))
        return -1;
    return __real_renameat(from_folder, from, to_folder, to);
}

int __wrap_unlinkat(int folder, const char* path, int flags)
{
    if (called("unlink " + base_name(path)))
        return -1;
    return __real_unlinkat(folder, path, flags);
}

int __wrap_fstat(int fd, struct stat* info)
{
    if (any_hooks() && called("fstat " + name_of_fd(fd), false))
        return -1;
    return __real_fstat(fd, info);
}

ssize_t __wrap_read(int fd, void* bytes, size_t length)
{
    if (any_hooks() && called("read " + name_of_fd(fd), false))
        return -1;
    return __real_read(fd, bytes, length);
}

int __wrap_unlink(const char* path)
{
    if (called("unlink " + base_name(path)))
        return -1;
    return __real_unlink(path);
}

int __wrap_chmod(const char* path, mode_t mode)
{
    if (called("chmod " + base_name(path)))
        return -1;
    return __real_chmod(path, mode);
}

int __wrap_fchmod(int fd, mode_t mode)
{
    if (called("fchmod " + name_of_fd(fd)))
        return -1;
    return __real_fchmod(fd, mode);
}

int __wrap_flock(int fd, int operation)
{
    if (called("flock " + name_of_fd(fd)))
        return -1;
    return __real_flock(fd, operation);
}

}  // extern "C"
