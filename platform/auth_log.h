// The system's auth log: what happened at a login, told to syslog with the
// facility LOG_AUTHPRIV, for administrators to read and grep. Never a
// password, a stored form, or a typed name that is not an account.
//
// The entry itself goes through the backend: syslog(3) in the programs
// (auth_log_posix.cpp), a list the tests read in the scripted one
// (auth_log_scripted.cpp, platform/scripted_auth_log.h). Without a syslog
// socket nothing is written and nothing else changes.
#pragma once

#include <cstddef>
#include <string_view>

// Priorities, with syslog's numbers.
enum auth_priority {
    AUTH_ERR = 3,      // a save that failed, a list that was busy
    AUTH_WARNING = 4,  // the lockout begins
    AUTH_NOTICE = 5,   // a refused attempt, a change to the accounts, the console lock
    AUTH_INFO = 6,     // an admission
};

// Names the entries after `ident`, the program's installed name
// ("korvane-login"), with the process id in each, and connects to the
// syslog socket now. A static string.
void open_auth_log(const char* ident);

// One entry, printf-style. What the entry quotes (paths, terminal names,
// user names, error texts) is not ours to trust: every byte that is not
// printable ASCII goes in as a backslash and three octal digits, and a
// backslash as two, as vis(3) writes with VIS_OCTAL ("a\012b" for a line
// break): an entry is one line, with no terminal controls and no text
// that looks like another entry. Our own words are printable ASCII, and
// unchanged.
void auth_log(auth_priority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// That escaping of `text` into `out` (`size` bytes, the end included);
// returns the length written. Text that does not fit is cut, never an
// escape in half.
std::size_t escape_for_log(std::string_view text, char* out, std::size_t size);

// The terminal the entries name: ttyname(0), or "UNKNOWN".
const char* auth_log_tty();

// ---- Backend ---------------------------------------------------------------

// Writes one finished entry.
void write_auth_log(auth_priority priority, std::string_view message);
