// The names of the files beside the user list in its folder: its lock file
// and a save's temporary files. Neither makes nor removes a file.
#pragma once

#include <cstddef>

// The names beside the list at the native path `path`: its lock file, and
// the beginning of the name of every temporary file a save writes before it
// renames it over the list (a random part follows). False when the name
// would be too long.
bool lock_file_path(const char* path, char* lock_path, std::size_t room);
bool save_temporary_prefix(const char* path, char* prefix, std::size_t room);

// Whether `name` is that of a save's temporary file of the list named
// `list_name`: the list's name, ".new", and a random part (or nothing: the
// fixed name older versions used).
bool is_save_temporary(const char* name, const char* list_name);

// ---- For the store's own units ----------------------------------------------

constexpr std::size_t FILE_NAME_ROOM = 256;  // a name inside a folder, its terminator included
using file_name_buffer = char[FILE_NAME_ROOM];

// `name` with `suffix` added, in `room` bytes; false (ENAMETOOLONG) when it
// does not fit.
bool name_with_suffix(const char* name, const char* suffix, char* text, std::size_t room);
