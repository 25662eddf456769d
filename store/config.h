// Build-time settings of the account store. One set of values serves both
// programs; changing a scramble constant invalidates every stored password.
#pragma once

// Where the user list lives (drive C is mapped in drive_c.cpp).
inline constexpr const char* USER_LIST_PATH = "c:\\user.lis";

inline constexpr int MAX_USERS = 7;        // records a table holds; loading never reads more
inline constexpr int USER_NAME_MAX = 9;    // most characters of a name (not POSIX's NAME_MAX, a file name's)
inline constexpr int PASSWORD_MAX = 8;     // most characters of a password read from the file
inline constexpr int LAST_LOGIN_MAX = 29;  // most characters of a last login read from the file

// One writer at a time: the lock beside the list (see store/list_lock.h).
inline constexpr int LIST_LOCK_WAIT_MS = 3000;  // longest wait for a lock another program holds (then "busy") or for the file server (then "not answering")
inline constexpr int LIST_LOCK_POLL_MS = 10;    // pause between two tries while the lock is held
inline constexpr int LIST_LATE_ANSWER_MS = 250; // how much longer a try of the lock is waited for before its file server counts as not answering

// Reading the list, also from a file server (NFS).
inline constexpr int LIST_ANSWER_WAIT_MS = 3000;  // longest wait for the list's file server to answer the folder's opening, a reading, the clean-up after the lock, or a whole save
inline constexpr int LIST_STALE_TRIES = 5;        // times a list whose handle went stale (replaced on another machine) is opened again by name
inline constexpr int LIST_STALE_WAIT_MS = 500;    // and for no longer than this in all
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
