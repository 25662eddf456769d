// The DOS file attributes on a POSIX file system.
//
// Read-only is the absence of every write permission bit. The whole DOS
// attribute byte (hidden, system and archive above all) lives in the extended
// attribute user.DOSATTRIB as the text "0x%x", the form Samba, Wine and DOS
// emulators use; its read-only bit follows the permission bits.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* DOS_ATTRIBUTE_NAME = "user.DOSATTRIB";
constexpr unsigned KNOWN_BITS = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_ARCHIVE;

// The attribute byte kept for the open file; 0 when none is.
unsigned read_xattr_bits(int fd)
{
    char text[32];
    ssize_t n = fgetxattr(fd, DOS_ATTRIBUTE_NAME, text, sizeof text - 1);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return static_cast<unsigned>(std::strtoul(text, nullptr, 16)) & KNOWN_BITS;
}

// Keeps `bits` as the open file's attribute byte, "0x%x". Needs write
// permission on the file for every user but root.
bool write_xattr_bits(int fd, unsigned bits)
{
    char text[16];
    int length = std::snprintf(text, sizeof text, "0x%x", bits);
    return fsetxattr(fd, DOS_ATTRIBUTE_NAME, text, static_cast<std::size_t>(length), 0) == 0;
}

// How the two below open a file: never through a link, never waiting on a
// device or a FIFO.
constexpr int OPEN_PLAIN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// `fd` (-1 when the opening failed) with its status in `info` when it is a
// plain file; otherwise closed, and -1.
int kept_if_plain(int fd, struct stat& info)
{
    if (fd < 0)
        return -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file `name` in the open folder `folder_fd`, opened to be judged and
// changed through the descriptor alone: never through a link, and nothing
// but a plain file, so that a file swapped in after the check is never the
// one changed. -1 when there is no such file.
int open_plain_file_at(int folder_fd, const char* name, struct stat& info)
{
    return kept_if_plain(::openat(folder_fd, name, OPEN_PLAIN_FLAGS), info);
}

// Gives the open file exactly `attributes`; only what differs is changed,
// so that a file already read-only never gets its write bits back, not even
// for a moment to take its attribute byte: a read-only file whose byte
// cannot be written without write permission keeps the byte it has.
bool give_attributes(int fd, const struct stat& info, unsigned attributes)
{
    constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;
    mode_t now = info.st_mode & 07777;
    mode_t mode = now & 0777;  // permission bits only: never set-uid, set-gid or sticky
    mode_t wanted = (attributes & ATTR_READ_ONLY) != 0 ? mode & ~WRITE_BITS : mode | S_IWUSR;
    unsigned bits = attributes & KNOWN_BITS;
    // The byte first, while the file may still be writable; a file system
    // without extended attributes keeps no hidden bit: that failure is
    // silent, as every attribute failure is.
    bool kept = read_xattr_bits(fd) == bits || write_xattr_bits(fd, bits);
    bool ok = now == wanted || fchmod(fd, wanted) == 0;
    return ok && kept;
}

// Gives the file opened by one of the above (`fd`, -1 when none) exactly
// `attributes`, and closes it; false when there was no file.
bool give_attributes_and_close(int fd, const struct stat& info, unsigned attributes)
{
    if (fd < 0)
        return false;
    bool ok = give_attributes(fd, info, attributes);
    ::close(fd);
    return ok;
}

}  // namespace

unsigned open_file_attributes(int fd, const struct stat& info)
{
    unsigned read_only = (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? ATTR_READ_ONLY : 0;
    return (read_xattr_bits(fd) & ~ATTR_READ_ONLY) | read_only;
}

namespace {

// The attributes of the file opened by open_plain_file_at (`fd`, -1 when
// none: 0), which it then closes.
unsigned attributes_and_close(int fd, const struct stat& info)
{
    if (fd < 0)
        return 0;
    unsigned attributes = open_file_attributes(fd, info);
    ::close(fd);
    return attributes;
}

}  // namespace

bool set_attributes_at(int folder_fd, const char* name, unsigned attributes)
{
    struct stat info;
    int fd = open_plain_file_at(folder_fd, name, info);
    return give_attributes_and_close(fd, info, attributes);
}

unsigned file_attributes_at(int folder_fd, const char* name)
{
    struct stat info;
    int fd = open_plain_file_at(folder_fd, name, info);
    return attributes_and_close(fd, info);
}

bool copy_attributes(int folder_fd, const char* name, int fd)
{
    // The new file belongs to whoever owned the old one, so that root (a
    // login on the console) never takes a user's list away from its owner.
    // Only root can give a file away; anyone else already owns it.
    struct stat info;
    int old = open_plain_file_at(folder_fd, name, info);
    unsigned kept = 0;
    if (old >= 0) {
        if ((info.st_uid != geteuid() || info.st_gid != getegid()) && fchown(fd, info.st_uid, info.st_gid) != 0) {
            // the list stays the writer's own, as any new file would
        }
        kept = read_xattr_bits(old) & ~ATTR_READ_ONLY;
        ::close(old);
    }
    // Read-only and hidden from the start, as the list is kept: nothing but
    // the rename ever replaces it, and nothing changes it once it is the list.
    return write_xattr_bits(fd, kept | ATTR_READ_ONLY | ATTR_HIDDEN) && old >= 0;
}
