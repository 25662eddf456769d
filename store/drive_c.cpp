// Drive C on this system: the folder named by KORVANE_DRIVE_C, or the one
// fixed at build time. Not what is kept there (the list: the rest of store/).
#include "store/drive_c.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef KORVANE_DEFAULT_DRIVE_C
#define KORVANE_DEFAULT_DRIVE_C "/var/lib/korvane"
#endif

namespace {

const char* drive_c_folder()
{
    const char* folder = std::getenv("KORVANE_DRIVE_C");
    return folder != nullptr && folder[0] != '\0' ? folder : KORVANE_DEFAULT_DRIVE_C;
}

}  // namespace

bool native_path(const char* dos_path, native_path_buffer& path)
{
    if ((dos_path[0] != 'c' && dos_path[0] != 'C') || dos_path[1] != ':' || dos_path[2] != '\\')
        return false;
    const char* rest = dos_path + 3;
    if (std::strstr(rest, "..") != nullptr || std::strchr(rest, '/') != nullptr)
        return false;  // a file on drive C never names a place outside it
    std::size_t folder_length = std::strlen(drive_c_folder());
    if (folder_length + 1 + std::strlen(rest) + 1 > sizeof path)
        return false;
    std::strcpy(path, drive_c_folder());
    char* out = path + folder_length;
    *out++ = '/';
    for (const char* in = rest; *in != '\0'; ++in) {
        *out++ = *in == '\\' ? '/' : *in;
    }
    *out = '\0';
    return true;
}

void path_for_help(const char* dos_path, native_path_buffer& path)
{
    if (!native_path(dos_path, path))
        std::snprintf(path, sizeof path, "(none: KORVANE_DRIVE_C is too long)");
}

// The native path is absolute: the folder of AT_FDCWD does not matter.
bool set_attributes(const char* dos_path, unsigned attributes)
{
    native_path_buffer path;
    return native_path(dos_path, path) && set_attributes_at(AT_FDCWD, path, attributes);
}

unsigned file_attributes(const char* dos_path)
{
    native_path_buffer path;
    return native_path(dos_path, path) ? file_attributes_at(AT_FDCWD, path) : 0;
}
