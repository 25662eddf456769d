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

// Makes the debug files the environment names, each new for writing: its
// folder must belong to the running user and be no link, and nothing may
// have the file's name yet (no link, no FIFO, no file to overwrite).
// Anything else is refused, silently: root never writes where another user
// could have put a link.
debug_outputs open_debug_outputs();

void close_debug_outputs(debug_outputs& outputs);

// The open debug file, emptied, as a stream of its own (closing it leaves
// `fd` open); nullptr for none.
std::FILE* rewrite(int fd);
