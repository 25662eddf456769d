// hold_fs: a small file system for the tests that stands in for a file
// server that stops answering. It passes every call through to a backing
// folder (owners, modes, extended attributes and flock locks included), and
// holds the calls a test names in their handler, unanswered, until the test
// releases them. Built for the tests only, never installed; not a file
// system for anything else (no care for speed, one backing folder).
//
//     hold_fs BACKING MOUNT_POINT
//
// Runs in the foreground as root, mounted with allow_other and
// default_permissions (the kernel checks every caller's permissions, the
// tests run programs as other users too). The test talks to it on standard
// input, one command a line, each answered "ok" (or "error: ...") on
// standard output:
//
//     hold KIND NAME                        every such call from now on
//     hold KIND NAME after KIND2 NAME2      once such a call has been answered
//     hold KIND NAME from KIND2 NAME2       once such a call comes (it included)
//     ... late                              (at the end of any of these) a held
//                                           call whose caller dies is done, not
//                                           failed: the server answers late
//     release                               every held call goes on; no rule left
//     trace on|off                          "call KIND NAME" for every call
//     keep on|off                           a held call is kept until released,
//                                           its caller dying or not, as a FUSE
//                                           server (sshfs) keeps a request
//
// KIND is a call's name (getattr, open, create, read, write, fsync, rename,
// unlink, mkdir, opendir, readdir, fsyncdir, setxattr, getxattr, chmod,
// chown, flock, ...) or `any` (every call but flush, release and statfs).
// NAME is the last part of the path ("/" for the root), a prefix when it
// ends with '*'; "*" is every name. It writes "ready" once mounted and
// "held KIND NAME" each time it holds a call.
//
// As an NFS client's wait in the kernel ends only for a fatal signal, a
// held call of a thread that has one pending, or that is ending (or is
// traced: see caller_dying), is answered EINTR, not done (or, held by a
// `late` rule, done then, as a request the server had already taken);
// every other held call is done once released. With `keep on`, every held
// call is kept until released, as a FUSE server does: its caller waits
// uninterruptibly, and a process with a thread in such a wait cannot end. At the end of its input it
// releases everything and unmounts.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string backing;
std::string mount_point;

// ---- Rules and held calls --------------------------------------------------------------

struct call_pattern {
    std::string kind;
    std::string name;
};

struct hold_rule {
    call_pattern held;
    call_pattern trigger;   // empty kind: armed at once
    bool trigger_from = false;  // armed by the trigger's coming, not its answer
    bool late = false;          // a held call whose caller dies is done, not failed
    bool armed = false;
};

std::mutex rules_mutex;
std::condition_variable released;
std::vector<hold_rule> rules;
unsigned long long release_count = 0;
bool tracing = false;
bool keeping = false;  // held calls kept until released, whatever their callers

std::mutex output_mutex;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> guard(output_mutex);
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string last_part(const char* path)
{
    if (path == nullptr)
        return "";
    std::string p = path;
    if (p == "/")
        return p;
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool never_held(const std::string& kind) { return kind == "flush" || kind == "release" || kind == "releasedir" || kind == "statfs"; }

bool matches(const call_pattern& pattern, const std::string& kind, const std::string& name)
{
    if (pattern.kind != kind && !(pattern.kind == "any" && !never_held(kind)))
        return false;
    if (pattern.name == "*")
        return true;
    if (!pattern.name.empty() && pattern.name.back() == '*')
        return name.compare(0, pattern.name.size() - 1, pattern.name, 0, pattern.name.size() - 1) == 0;
    return name == pattern.name;
}

// Whether the thread `tid` has a fatal signal pending or is ending: an NFS
// client's wait (TASK_KILLABLE) would end now. A thread a tracer has
// attached to counts too: the sanitizers' leak check stops every thread of
// a program at its end, and a held thread would never stop (this is the
// test's own tool, not the program under test).
bool caller_dying(pid_t tid)
{
    if (tid <= 0)
        return false;
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    if (!status)
        return true;  // gone
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
            if ((bits & (1ULL << (SIGKILL - 1))) != 0)
                return true;
        }
        if (line.rfind("TracerPid:", 0) == 0 && std::stol(line.substr(10)) != 0)
            return true;
    }
    std::ifstream stat("/proc/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return true;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long flags = 0;
    for (int i = 3; i <= 9 && fields >> field; ++i)
        if (i == 9)
            flags = std::stoul(field);
    constexpr unsigned long PF_EXITING = 0x4;
    return (flags & PF_EXITING) != 0;
}

// Called as each call comes: holds it while a rule says so. 0 to go on,
// -EINTR when its caller died meanwhile.
int gate(const char* kind_text, const char* path)
{
    const std::string kind = kind_text;
    const std::string name = last_part(path);
    pid_t caller = fuse_get_context()->pid;
    std::unique_lock<std::mutex> lock(rules_mutex);
    if (tracing)
        say("call " + kind + " " + name);
    bool hold = false;
    bool late = false;
    for (hold_rule& rule : rules) {
        if (!rule.armed && rule.trigger_from && matches(rule.trigger, kind, name))
            rule.armed = true;
        if (rule.armed && matches(rule.held, kind, name)) {
            hold = true;
            late = late || rule.late;
        }
    }
    if (!hold)
        return 0;
    say("held " + kind + " " + name);
    const unsigned long long seen = release_count;
    while (release_count == seen) {
        released.wait_for(lock, std::chrono::milliseconds(20));
        if (release_count == seen && !keeping && caller_dying(caller)) {
            say((late ? "late " : "dropped ") + kind + " " + name);
            return late ? 0 : -EINTR;
        }
    }
    return 0;
}

// Called once a call has been answered: arms the rules it triggers.
void answered(const char* kind_text, const char* path)
{
    const std::string kind = kind_text;
    const std::string name = last_part(path);
    std::lock_guard<std::mutex> lock(rules_mutex);
    for (hold_rule& rule : rules)
        if (!rule.armed && !rule.trigger_from && !rule.trigger.kind.empty() && matches(rule.trigger, kind, name))
            rule.armed = true;
}

// The result of a passed-through call: -errno on failure.
int result(int value) { return value < 0 ? -errno : value; }

std::string real(const char* path) { return backing + (path != nullptr ? path : ""); }

// Gives what the caller made to the caller, as a server would.
void give_to_caller(const std::string& path)
{
    const fuse_context* context = fuse_get_context();
    if (::lchown(path.c_str(), context->uid, context->gid) != 0) {
        // stays root's; the kernel's permission checks then refuse the caller
    }
}

// Every operation: the gate, the call passed through, the trigger.
#define PASS(kind, path, expression)                    \
    do {                                                \
        if (int held = gate(kind, path); held != 0)     \
            return held;                                \
        int answer = (expression);                      \
        answered(kind, path);                           \
        return answer;                                  \
    } while (0)

// ---- The operations ----------------------------------------------------------------------

void* fs_init(fuse_conn_info*, fuse_config* config)
{
    config->use_ino = 1;
    config->hard_remove = 1;  // no .fuse_hidden files left beside the list
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;  // every read and write reaches the file system
    say("ready");
    return nullptr;
}

int fs_getattr(const char* path, struct stat* info, fuse_file_info* file)
{
    PASS("getattr", path, file != nullptr ? result(::fstat(static_cast<int>(file->fh), info))
                                          : result(::lstat(real(path).c_str(), info)));
}

int fs_readlink(const char* path, char* buffer, size_t size)
{
    PASS("readlink", path, [&] {
        ssize_t n = ::readlink(real(path).c_str(), buffer, size - 1);
        if (n < 0)
            return -errno;
        buffer[n] = '\0';
        return 0;
    }());
}

int fs_mknod(const char* path, mode_t mode, dev_t device)
{
    PASS("mknod", path, [&] {
        int r = result(::mknod(real(path).c_str(), mode, device));
        if (r == 0)
            give_to_caller(real(path));
        return r;
    }());
}

int fs_mkdir(const char* path, mode_t mode)
{
    PASS("mkdir", path, [&] {
        int r = result(::mkdir(real(path).c_str(), mode));
        if (r == 0)
            give_to_caller(real(path));
        return r;
    }());
}

int fs_unlink(const char* path) { PASS("unlink", path, result(::unlink(real(path).c_str()))); }
int fs_rmdir(const char* path) { PASS("rmdir", path, result(::rmdir(real(path).c_str()))); }

int fs_symlink(const char* target, const char* path)
{
    PASS("symlink", path, [&] {
        int r = result(::symlink(target, real(path).c_str()));
        if (r == 0)
            give_to_caller(real(path));
        return r;
    }());
}

int fs_rename(const char* from, const char* to, unsigned int flags)
{
    PASS("rename", from, result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags)));
}

int fs_link(const char* from, const char* to) { PASS("link", to, result(::link(real(from).c_str(), real(to).c_str()))); }

int fs_chmod(const char* path, mode_t mode, fuse_file_info* file)
{
    PASS("chmod", path, file != nullptr ? result(::fchmod(static_cast<int>(file->fh), mode))
                                        : result(::chmod(real(path).c_str(), mode)));
}

int fs_chown(const char* path, uid_t user, gid_t group, fuse_file_info* file)
{
    PASS("chown", path, file != nullptr ? result(::fchown(static_cast<int>(file->fh), user, group))
                                        : result(::lchown(real(path).c_str(), user, group)));
}

int fs_truncate(const char* path, off_t size, fuse_file_info* file)
{
    PASS("truncate", path, file != nullptr ? result(::ftruncate(static_cast<int>(file->fh), size))
                                           : result(::truncate(real(path).c_str(), size)));
}

int fs_utimens(const char* path, const struct timespec times[2], fuse_file_info* file)
{
    PASS("utimens", path, file != nullptr ? result(::futimens(static_cast<int>(file->fh), times))
                                          : result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW)));
}

int fs_open(const char* path, fuse_file_info* file)
{
    PASS("open", path, [&] {
        int fd = ::open(real(path).c_str(), file->flags & ~O_NOFOLLOW);
        if (fd < 0)
            return -errno;
        file->fh = static_cast<uint64_t>(fd);
        return 0;
    }());
}

int fs_create(const char* path, mode_t mode, fuse_file_info* file)
{
    PASS("create", path, [&] {
        int fd = ::open(real(path).c_str(), file->flags | O_CREAT, mode);
        if (fd < 0)
            return -errno;
        give_to_caller(real(path));
        file->fh = static_cast<uint64_t>(fd);
        return 0;
    }());
}

int fs_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    PASS("read", path, [&] {
        ssize_t n = ::pread(static_cast<int>(file->fh), buffer, size, offset);
        return n < 0 ? -errno : static_cast<int>(n);
    }());
}

int fs_write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* file)
{
    PASS("write", path, [&] {
        ssize_t n = ::pwrite(static_cast<int>(file->fh), buffer, size, offset);
        return n < 0 ? -errno : static_cast<int>(n);
    }());
}

int fs_statfs(const char* path, struct statvfs* info) { PASS("statfs", path, result(::statvfs(real(path).c_str(), info))); }

int fs_flush(const char*, fuse_file_info*) { return 0; }

int fs_release(const char*, fuse_file_info* file)
{
    ::close(static_cast<int>(file->fh));
    return 0;
}

int fs_fsync(const char* path, int data_only, fuse_file_info* file)
{
    PASS("fsync", path, data_only != 0 ? result(::fdatasync(static_cast<int>(file->fh)))
                                       : result(::fsync(static_cast<int>(file->fh))));
}

int fs_setxattr(const char* path, const char* name, const char* value, size_t size, int flags)
{
    PASS("setxattr", path, result(::lsetxattr(real(path).c_str(), name, value, size, flags)));
}

int fs_getxattr(const char* path, const char* name, char* value, size_t size)
{
    PASS("getxattr", path, [&] {
        ssize_t n = ::lgetxattr(real(path).c_str(), name, value, size);
        return n < 0 ? -errno : static_cast<int>(n);
    }());
}

int fs_listxattr(const char* path, char* list, size_t size)
{
    PASS("listxattr", path, [&] {
        ssize_t n = ::llistxattr(real(path).c_str(), list, size);
        return n < 0 ? -errno : static_cast<int>(n);
    }());
}

int fs_removexattr(const char* path, const char* name) { PASS("removexattr", path, result(::lremovexattr(real(path).c_str(), name))); }

int fs_opendir(const char* path, fuse_file_info* file)
{
    PASS("opendir", path, [&] {
        DIR* folder = ::opendir(real(path).c_str());
        if (folder == nullptr)
            return -errno;
        file->fh = reinterpret_cast<uint64_t>(folder);
        return 0;
    }());
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* file, fuse_readdir_flags)
{
    PASS("readdir", path, [&] {
        DIR* folder = reinterpret_cast<DIR*>(file->fh);
        ::rewinddir(folder);
        errno = 0;
        while (const struct dirent* entry = ::readdir(folder)) {
            struct stat info {};
            info.st_ino = entry->d_ino;
            info.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
            if (fill(buffer, entry->d_name, &info, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
                break;
        }
        return -errno;
    }());
}

int fs_releasedir(const char*, fuse_file_info* file)
{
    ::closedir(reinterpret_cast<DIR*>(file->fh));
    return 0;
}

int fs_fsyncdir(const char* path, int, fuse_file_info* file)
{
    PASS("fsyncdir", path, result(::fsync(::dirfd(reinterpret_cast<DIR*>(file->fh)))));
}

int fs_flock(const char* path, fuse_file_info* file, int operation)
{
    if ((operation & LOCK_UN) != 0)  // a letting go is never held: the file's closing sends it
        return result(::flock(static_cast<int>(file->fh), operation));
    PASS("flock", path, result(::flock(static_cast<int>(file->fh), operation)));
}

// ---- The test's commands --------------------------------------------------------------

void release_all()
{
    std::lock_guard<std::mutex> lock(rules_mutex);
    rules.clear();
    ++release_count;
    released.notify_all();
}

std::string command(const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "release") {
        release_all();
        return "ok";
    }
    if (verb == "trace") {
        std::string how;
        words >> how;
        std::lock_guard<std::mutex> lock(rules_mutex);
        tracing = how == "on";
        return "ok";
    }
    if (verb == "keep") {
        std::string how;
        words >> how;
        std::lock_guard<std::mutex> lock(rules_mutex);
        keeping = how == "on";
        return "ok";
    }
    if (verb == "hold") {
        const char* usage = "error: hold KIND NAME [after|from KIND NAME] [late]";
        hold_rule rule;
        std::string word;
        if (!(words >> rule.held.kind >> rule.held.name))
            return usage;
        rule.armed = true;
        while (words >> word) {
            if (word == "late") {
                rule.late = true;
            } else if (word == "after" || word == "from") {
                if (!(words >> rule.trigger.kind >> rule.trigger.name))
                    return usage;
                rule.trigger_from = word == "from";
                rule.armed = false;
            } else {
                return usage;
            }
        }
        std::lock_guard<std::mutex> lock(rules_mutex);
        rules.push_back(rule);
        return "ok";
    }
    return "error: unknown command";
}

// Reads the test's commands until its end, then lets everything go and
// unmounts, which ends the file system's loop.
void serve_commands()
{
    std::string line;
    while (std::getline(std::cin, line))
        if (!line.empty())
            say(command(line));
    release_all();
    ::umount2(mount_point.c_str(), MNT_DETACH);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: hold_fs BACKING MOUNT_POINT\n");
        return 2;
    }
    backing = argv[1];
    mount_point = argv[2];
    ::umask(0);  // the callers' modes arrive with their own umask applied

    fuse_operations operations{};
    operations.getattr = fs_getattr;
    operations.readlink = fs_readlink;
    operations.mknod = fs_mknod;
    operations.mkdir = fs_mkdir;
    operations.unlink = fs_unlink;
    operations.rmdir = fs_rmdir;
    operations.symlink = fs_symlink;
    operations.rename = fs_rename;
    operations.link = fs_link;
    operations.chmod = fs_chmod;
    operations.chown = fs_chown;
    operations.truncate = fs_truncate;
    operations.open = fs_open;
    operations.read = fs_read;
    operations.write = fs_write;
    operations.statfs = fs_statfs;
    operations.flush = fs_flush;
    operations.release = fs_release;
    operations.fsync = fs_fsync;
    operations.setxattr = fs_setxattr;
    operations.getxattr = fs_getxattr;
    operations.listxattr = fs_listxattr;
    operations.removexattr = fs_removexattr;
    operations.opendir = fs_opendir;
    operations.readdir = fs_readdir;
    operations.releasedir = fs_releasedir;
    operations.fsyncdir = fs_fsyncdir;
    operations.init = fs_init;
    operations.create = fs_create;
    operations.utimens = fs_utimens;
    operations.flock = fs_flock;

    std::thread commands(serve_commands);
    commands.detach();
    std::string options = "allow_other,default_permissions,fsname=hold_fs,subtype=hold_fs";
    std::vector<std::string> arguments = {"hold_fs", mount_point, "-f", "-o", options};
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return fuse_main(static_cast<int>(arguments.size()), pointers.data(), &operations, nullptr);
}
