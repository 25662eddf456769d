// Making and emptying the graphics kernel's debug files (debug_files.h).
#include "graphics/debug_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/files.h"
#include "platform/messages.h"
#include "platform/safe_path.h"

namespace {

// The folder `folder` of a debug file, opened as open_debug_outputs says;
// -1 with `why` filled when refused.
int open_debug_folder(const char* folder, char* why, std::size_t room)
{
    if (geteuid() == 0) {
        bool unsafe = false;
        return open_along_safe_path(folder, 0, unsafe, why, room);
    }
    int at = open(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (at < 0 && errno == ELOOP)
        std::snprintf(why, room, "%s is a symbolic link", folder);
    else if (at < 0)
        std::snprintf(why, room, "%s: %s", folder, std::strerror(errno));
    else if (fstat(at, &status) != 0 || status.st_uid != geteuid()) {
        std::snprintf(why, room, "the folder %s is not the running user's", folder);
        close(at);
        at = -1;
    }
    return at;
}

// The debug file `variable` names, made new for writing as
// open_debug_outputs says; -1 when unset, or refused in one line.
int open_debug_file(const char* variable)
{
    const char* path = std::getenv(variable);
    if (path == nullptr || path[0] == '\0')
        return -1;
    // Named from / as root (a relative name from the working folder), and
    // split into its folder and its name.
    char folder[NATIVE_PATH_MAX];
    char here[NATIVE_PATH_MAX] = "";
    if (path[0] != '/' && geteuid() == 0 && getcwd(here, sizeof here) == nullptr) {
        say_error("%s=%s refused: the working folder cannot be named (%s)", variable, path, std::strerror(errno));
        return -1;
    }
    int length = std::snprintf(folder, sizeof folder, "%s%s%s", here, here[0] != '\0' ? "/" : "", path);
    if (length < 0 || length >= static_cast<int>(sizeof folder)) {
        say_error("%s=%s refused: the name is too long", variable, path);
        return -1;
    }
    char* slash = std::strrchr(folder, '/');
    const char* name = path + std::strlen(path) - std::strlen(slash != nullptr ? slash + 1 : folder);
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else if (slash == folder)
        slash[1] = '\0';  // the root folder
    else
        *slash = '\0';
    char why[PATH_TROUBLE_MAX];
    int at = open_debug_folder(folder, why, sizeof why);
    if (at < 0) {
        say_error("%s=%s refused: %s", variable, path, why);
        return -1;
    }
    int fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0)
        say_error("%s=%s refused: %s", variable, path,
                  errno == EEXIST ? "the name is taken (remove it first)" : std::strerror(errno));
    close(at);
    return fd;
}

}  // namespace

debug_outputs open_debug_outputs()
{
    return {open_debug_file("KORVANE_SNAPSHOT"), open_debug_file("KORVANE_STATS")};
}

void close_debug_outputs(debug_outputs& outputs)
{
    for (int* fd : {&outputs.snapshot, &outputs.stats})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

std::FILE* rewrite(int fd)
{
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return nullptr;
    int own = dup(fd);
    std::FILE* file = own >= 0 ? fdopen(own, "wb") : nullptr;
    if (file == nullptr && own >= 0)
        close(own);
    return file;
}
