// Drive C and the DOS file attributes on a POSIX file system.
//
// Read-only is the absence of every write permission bit. The whole DOS
// attribute byte (hidden, system and archive above all) lives in the extended
// attribute user.DOSATTRIB as the text "0x%x", the form Samba, Wine and DOS
// emulators use; its read-only bit follows the permission bits.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

#ifndef KORVANE_DEFAULT_DRIVE_C
#define KORVANE_DEFAULT_DRIVE_C "/var/lib/korvane"
#endif

namespace {

constexpr const char* DOS_ATTRIBUTE_NAME = "user.DOSATTRIB";
constexpr unsigned KNOWN_BITS = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;

const char* drive_c_folder()
{
    const char* folder = std::getenv("KORVANE_DRIVE_C");
    return folder != nullptr && folder[0] != '\0' ? folder : KORVANE_DEFAULT_DRIVE_C;
}

// The attribute byte kept for the file; 0 when none is.
unsigned read_xattr_bits(const char* path)
{
    char text[32];
    ssize_t n = lgetxattr(path, DOS_ATTRIBUTE_NAME, text, sizeof text - 1);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return static_cast<unsigned>(std::strtoul(text, nullptr, 16)) & KNOWN_BITS;
}

// The attribute byte as it is kept: "0x%x".
using xattr_text = char[16];
std::size_t format_xattr_bits(unsigned bits, xattr_text& text)
{
    return static_cast<std::size_t>(std::snprintf(text, sizeof text, "0x%x", bits));
}

// Needs write permission on the file for every user but root.
bool write_xattr_bits(const char* path, unsigned bits)
{
    xattr_text text;
    std::size_t length = format_xattr_bits(bits, text);
    return lsetxattr(path, DOS_ATTRIBUTE_NAME, text, length, 0) == 0;
}

bool regular_file(const char* path, struct stat& info)
{
    return lstat(path, &info) == 0 && S_ISREG(info.st_mode);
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

bool clear_read_only(const char* dos_path)
{
    native_path_buffer path;
    struct stat info;
    if (!native_path(dos_path, path) || !regular_file(path, info))
        return false;
    bool ok = chmod(path, (info.st_mode & 07777) | S_IWUSR) == 0;
    unsigned kept = read_xattr_bits(path);
    if ((kept & ATTR_READ_ONLY) != 0)
        write_xattr_bits(path, kept & ~ATTR_READ_ONLY);
    return ok;
}

bool set_attributes(const char* dos_path, unsigned attributes)
{
    native_path_buffer path;
    struct stat info;
    if (!native_path(dos_path, path) || !regular_file(path, info))
        return false;
    mode_t mode = info.st_mode & 07777;
    // The attribute byte first, while the owner may still write the file:
    // without write permission only root could set it. A file system without
    // extended attributes keeps no hidden bit: that failure is silent, as
    // every attribute failure is.
    bool writable = (mode & S_IWUSR) != 0 || chmod(path, mode | S_IWUSR) == 0;
    bool kept = writable && write_xattr_bits(path, attributes & KNOWN_BITS);
    if ((attributes & ATTR_READ_ONLY) != 0)
        mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
    else
        mode |= S_IWUSR;
    bool ok = chmod(path, mode) == 0;
    return ok && kept;
}

unsigned file_attributes(const char* dos_path)
{
    native_path_buffer path;
    struct stat info;
    if (!native_path(dos_path, path) || !regular_file(path, info))
        return 0;
    unsigned read_only = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? ATTR_READ_ONLY : 0;
    return (read_xattr_bits(path) & ~ATTR_READ_ONLY) | read_only;
}

bool copy_attributes(const char* from, int fd)
{
    // The new file belongs to whoever owned the old one, so that root (a
    // login on the console, say) never takes a user's list away from its
    // owner. Only root can give a file away; anyone else already owns it.
    struct stat info;
    if (regular_file(from, info) && (info.st_uid != geteuid() || info.st_gid != getegid()) &&
        fchown(fd, info.st_uid, info.st_gid) != 0) {
        // the list stays the writer's own, as any new file would
    }
    unsigned kept = read_xattr_bits(from) & ~ATTR_READ_ONLY;
    if (kept == 0)
        return false;
    xattr_text text;
    std::size_t length = format_xattr_bits(kept, text);
    return fsetxattr(fd, DOS_ATTRIBUTE_NAME, text, length, 0) == 0;
}
