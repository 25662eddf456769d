// Making and emptying the graphics kernel's debug files (debug_files.h).
#include "graphics/debug_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The debug file `variable` names, made new for writing as
// open_debug_outputs says; -1 when refused or unset.
int open_debug_file(const char* variable)
{
    const char* path = std::getenv(variable);
    if (path == nullptr || path[0] == '\0')
        return -1;
    char folder[4096];
    if (std::snprintf(folder, sizeof folder, "%s", path) >= static_cast<int>(sizeof folder))
        return -1;
    char* slash = std::strrchr(folder, '/');
    const char* name = slash != nullptr ? path + (slash - folder) + 1 : path;
    if (slash == nullptr)
        std::strcpy(folder, ".");
    else if (slash == folder)
        slash[1] = '\0';  // the root folder
    else
        *slash = '\0';
    int at = open(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0)
        return -1;
    struct stat status {};
    int fd = -1;
    if (fstat(at, &status) == 0 && status.st_uid == geteuid())
        fd = openat(at, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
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
