// The kernel's small text files (/proc, /sys) that the console lock reads:
// read whole in one call, as the kernel gives them. Not what they mean
// (each reader parses its own).
#pragma once

#include <sys/types.h>

#include <cstddef>

// Reads at most `room` - 1 bytes of the file at `path` into `text` and ends
// them with a zero (an empty text when nothing was read). The count read,
// or -1 with errno when the file cannot be opened or read.
ssize_t read_kernel_file(const char* path, char* text, std::size_t room);
