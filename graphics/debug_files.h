// The kernel's debug files (KORVANE_SNAPSHOT, KORVANE_STATS), made only where
// the running user alone could have put them. Not what is written in them.
#pragma once

#include <cstdio>

// The debug files named by the environment (KORVANE_SNAPSHOT,
// KORVANE_STATS): -1 for none.
struct debug_outputs {
    int snapshot = -1;
    int stats = -1;
};

// Makes the debug files the environment names, each new for writing, and
// nothing may have the file's name yet (no link, no FIFO, no file to
// overwrite). Its folder is judged as the user list's is: as root along its
// whole path (platform/safe_path.h), every folder from / root's own,
// writable by nobody else and no link, a relative name taken from the
// working folder; for anyone else the folder must be the running user's and
// no link. Anything else is refused in one line on standard error, and the
// program goes on without that file: root never writes where another user
// could have put a link.
debug_outputs open_debug_outputs();

void close_debug_outputs(debug_outputs& outputs);

// The open debug file, emptied, as a stream of its own (closing it leaves
// `fd` open); nullptr for none.
std::FILE* rewrite(int fd);
