// Build-time settings of the userlist program.
#pragma once

#include <sys/types.h>

// Most bytes of the list that are read and checked. Seven records take a few
// hundred; a bigger file is reported and checked as far as this goes.
inline constexpr int LIST_BYTES_MAX = 65536;

// Most problems one check lists; more are counted, not listed.
inline constexpr int MAX_FINDINGS = 100;

// Longest text of one problem, its terminator included.
inline constexpr int FINDING_TEXT_MAX = 240;

// Mode of the drive C folder when init has to create it: owner only.
inline constexpr mode_t DRIVE_FOLDER_MODE = 0700;

// Exit statuses.
inline constexpr int EXIT_DONE = 0;         // done; for check: the list is clean
inline constexpr int EXIT_PROBLEMS = 1;     // check found problems, or init was refused
inline constexpr int EXIT_USAGE = 2;        // the command line is wrong
inline constexpr int EXIT_NO_LIST = 3;      // there is no user list
inline constexpr int EXIT_CANNOT_USE = 4;   // the list or its folder cannot be read or written
