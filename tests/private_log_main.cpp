// private_log SOCKET PROGRAM [ARGUMENT...]: runs PROGRAM in a mount
// namespace of its own (as `unshare -m` makes one) whose /dev/log is SOCKET,
// the test's datagram socket: what the program tells syslog goes to the test
// and nowhere else. SOCKET may be any file: a plain one stands for a machine
// without a syslog socket. Needs root.
//
// A machine without /dev/log has nothing to mount over: there the namespace
// gets a /dev of its own, a small tmpfs that holds every entry of the real
// one (each bound in again, so devices, /dev/pts and the rest work as
// before) and the log.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* what, const std::string& path)
{
    std::fprintf(stderr, "private_log: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 127;
}

// Gives the namespace a /dev of its own with every entry of the real one,
// and an empty file for the log to be bound over.
int own_dev(const std::string& keep)
{
    if (::mkdir(keep.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot make", keep);
    if (::mount("/dev", keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail("cannot bind /dev to", keep);
    if (::mount("korvane-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return fail("cannot mount a tmpfs on", "/dev");
    DIR* entries = ::opendir(keep.c_str());
    if (entries == nullptr)
        return fail("cannot read", keep);
    while (struct dirent* entry = ::readdir(entries)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string from = keep + "/" + name, to = "/dev/" + name;
        struct stat info;
        if (::lstat(from.c_str(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                if (::symlink(target, to.c_str()) != 0)
                    return fail("cannot link", to);
            }
            continue;
        }
        int made = S_ISDIR(info.st_mode) ? ::mkdir(to.c_str(), 0755) : ::mknod(to.c_str(), S_IFREG | 0644, 0);
        if (made != 0)
            return fail("cannot make", to);
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return fail("cannot bind", to);
    }
    ::closedir(entries);
    if (::mknod("/dev/log", S_IFREG | 0644, 0) != 0)
        return fail("cannot make", "/dev/log");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: private_log SOCKET PROGRAM [ARGUMENT...]\n");
        return 127;
    }
    std::string socket = argv[1];
    if (::unshare(CLONE_NEWNS) != 0)
        return fail("cannot unshare the mount namespace for", argv[2]);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("cannot make private", "/");
    struct stat info;
    if (::lstat("/dev/log", &info) != 0)
        if (int status = own_dev(socket + ".dev"); status != 0)
            return status;
    if (::mount(socket.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        return fail("cannot bind /dev/log to", socket);
    execv(argv[2], argv + 2);
    return fail("cannot run", argv[2]);
}
