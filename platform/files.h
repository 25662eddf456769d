// The DOS file attributes on a POSIX file system (files.cpp): read and
// given. Not drive C, where DOS paths are made native (store/drive_c.h).
#pragma once

#include <sys/stat.h>

#include <cstddef>

// DOS attribute bits.
inline constexpr unsigned ATTR_READ_ONLY = 0x01;
inline constexpr unsigned ATTR_HIDDEN = 0x02;
inline constexpr unsigned ATTR_SYSTEM = 0x04;
inline constexpr unsigned ATTR_ARCHIVE = 0x20;

// Longest native path a program handles.
inline constexpr std::size_t NATIVE_PATH_MAX = 4096;
using native_path_buffer = char[NATIVE_PATH_MAX];

// The list is read-only at every moment: every save writes a new file and
// renames it over the old one, so nothing needs its write bits back. The
// functions below change a file only through a descriptor of the plain file
// found at the path (never through a link), and only its permission bits
// (never set-uid, set-gid or sticky).

// Gives the file `name` in the open folder `folder_fd` exactly
// `attributes`, changing only what differs.
bool set_attributes_at(int folder_fd, const char* name, unsigned attributes);

// The attributes of the file `name` in the open folder `folder_fd` as they
// are now: read-only when no write permission bit is set, the others as
// kept. 0 for a missing file.
unsigned file_attributes_at(int folder_fd, const char* name);

// The same for a file already open, whose status is `info`.
unsigned open_file_attributes(int fd, const struct stat& info);

// Gives the open new file `fd` the owner and the hidden, system and archive
// attributes of the file `name` in the open folder `folder_fd`, and the
// read-only and hidden ones in every case, so that a new file renamed over
// it keeps them and is read-only and hidden from the first moment (its mode
// the caller sets). False when there was no file there or the attributes
// could not be given.
bool copy_attributes(int folder_fd, const char* name, int fd);
