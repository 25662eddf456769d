// Drive C on this system: the folder that stands for it, DOS paths on it
// ("c:\\user.lis") made native, and the attributes of a file named so. Not
// the attributes themselves (platform/files.h) or the list (the rest of
// store/).
#pragma once

#include "platform/files.h"

// Turns a DOS path on drive C ("c:\\user.lis") into the native path of the
// same file, inside the folder that stands for drive C: $KORVANE_DRIVE_C, or
// the folder fixed at build time. False for any other drive or a path that
// would leave that folder.
bool native_path(const char* dos_path, native_path_buffer& path);

// The native path of `dos_path` for a help text, or a note saying why there
// is none.
void path_for_help(const char* dos_path, native_path_buffer& path);

// Gives the file at `dos_path` exactly `attributes`, changing only what
// differs (platform/files.h).
bool set_attributes(const char* dos_path, unsigned attributes);

// The attributes of the file at `dos_path` as they are now; 0 for a missing
// file.
unsigned file_attributes(const char* dos_path);
