// Build-time settings of the account store. One set of values serves both
// programs; changing a scramble constant invalidates every stored password.
#pragma once

#include <cerrno>

#include "terminal/keyboard.h"  // PASSWORD_MAX: most bytes of a password, typed or read from the file

// Where the user list lives (drive C is mapped in drive_c.cpp).
inline constexpr const char* USER_LIST_PATH = "c:\\user.lis";

inline constexpr int MAX_USERS = 7;        // records a table holds; loading never reads more
inline constexpr int USER_NAME_MAX = 9;    // most bytes of a name (not POSIX's NAME_MAX, a file name's)
inline constexpr int LAST_LOGIN_MAX = 29;  // most characters of a last login read from the file

// One writer at a time: the lock beside the list (see store/list_lock.h).
inline constexpr int LIST_LOCK_WAIT_MS = 3000;  // longest wait for a lock another program holds (then "busy")
inline constexpr int LIST_LOCK_POLL_MS = 10;    // pause between two tries while the lock is held

// Every call into the list's folder, also on a file server (NFS), is
// waited for within a bound (store/folder_work.h).
inline constexpr int LIST_ANSWER_WAIT_MS = 3000;  // longest wait for the folder's opening or making, a reading, a look at the folder
inline constexpr int LIST_EDIT_WAIT_MS = LIST_LOCK_WAIT_MS + LIST_ANSWER_WAIT_MS;  // longest wait for a whole edit (store/list_edit.h): the lock, then the rest
inline constexpr int LIST_STALE_PAUSE_MS = 20;    // pause before a list whose handle went stale (replaced on another machine) is opened again
inline constexpr int LIST_NO_ANSWER_ERRNO = ETIMEDOUT;  // the one errno of "the list's file server is not answering"
inline constexpr int LIST_READ_MAX = 65536;       // most bytes of the list read; seven records take a few hundred

// Password scrambler. Passes produce ';'..'\\' (59-92), so both excluded
// characters occur and get corrected; corrections produce ']'..'~' (93-126): every stored form is printable 7-bit text,
// and since the correction range holds neither ';' nor '\\', the correction
// loop ends at its first correction.
inline constexpr short SCRAMBLE_PASSES = 7;                   // sum steps and rewriting passes per position
inline constexpr unsigned short SCRAMBLE_SQUARE_FACTOR = 31337;  // factor of S*j*j
inline constexpr unsigned short SCRAMBLE_LINEAR_FACTOR = 4099;   // factor of S*j
inline constexpr unsigned short SCRAMBLE_MODULUS = 34;        // width of both ranges
inline constexpr unsigned char SCRAMBLE_PASS_BASE = 59;       // lowest code of a pass: ';'
inline constexpr unsigned char SCRAMBLE_CORRECTION_BASE = 93; // lowest code of a correction: ']'
