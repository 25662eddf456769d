// The names of the files beside the user list in its folder: its lock file
// and a save's temporary files. Not their making nor their removal.
#include "store/list_names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// `name` with `suffix` added, in `room` bytes; false (ENAMETOOLONG) when it
// does not fit.
bool name_with_suffix(const char* name, const char* suffix, char* text, std::size_t room)
{
    if (std::snprintf(text, room, "%s%s", name, suffix) < static_cast<int>(room))
        return true;
    errno = ENAMETOOLONG;
    return false;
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
