// Root's judgement of a folder's path, from / down, as OpenSSH's StrictModes
// judges it: what the store asks of the list's folder and the graphics
// kernel of its debug files' folders. Not what is opened inside the folder.
#pragma once

#include <cstddef>

#include "platform/files.h"

// Room for what a refusal says: the path and a few words.
inline constexpr std::size_t PATH_TROUBLE_MAX = NATIVE_PATH_MAX + 160;

// Opens the folder `path` part by part from /, each part through the one
// above it, never through a link, and judges every part: a real folder,
// owned by root or by `owner` (-1: by the owner of the last part), writable
// by nobody else (no group or other write bit, so no /tmp-like folder
// either). Returns the last part opened for reading, or -1 with errno and
// `trouble` (`room` bytes) saying why in words; `unsafe` when a part was
// refused (a link, a way up, an owner, a mode, a path not named from /).
int open_along_safe_path(const char* path, long long owner, bool& unsafe, char* trouble, std::size_t room);
