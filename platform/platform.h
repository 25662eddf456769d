// Console and system services of Korvane: the few things a DOS PC gave the
// programs for free (console, keyboard, break key, clock, file attributes).
//
// Everything here is a plain function. What only a backend can do (output,
// the keyboard's bytes, the break key, the clock) is declared in
// platform/backend.h: the programs link the POSIX backend (console_posix.cpp,
// clock_posix.cpp), the tests the scripted one (scripted.cpp). The rest is
// built on it once, for both. Files and attributes are always the real ones.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string_view>

#include "platform/backend.h"

// ---- Console output -------------------------------------------------------

// printf-style output to standard output, with no limit short of a path's
// length.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Keyboard ---------------------------------------------------------------

// A keystroke as wait_key returns it: a character code 1-255 (Enter is 13,
// Backspace 8, Esc 27), or EXTENDED_KEY + scan code for a key without a
// character code (Ctrl-@ among them, as on a PC).
inline constexpr int EXTENDED_KEY = 0x100;

// PC scan codes of the keys without a character code.
inline constexpr int SCAN_CTRL_AT = 3,  // Ctrl-@ (Ctrl-2): the terminal sends a NUL byte
                     SCAN_HOME = 71, SCAN_UP = 72, SCAN_PAGE_UP = 73, SCAN_LEFT = 75,
                     SCAN_RIGHT = 77, SCAN_END = 79, SCAN_DOWN = 80, SCAN_PAGE_DOWN = 81,
                     SCAN_INSERT = 82, SCAN_DELETE = 83, SCAN_F1 = 59, SCAN_F11 = 133,
                     SCAN_F12 = 134;

// Whether a keystroke is waiting; it stays waiting.
bool key_waiting();

// The next code as a PC's keyboard service hands it out: a character code,
// or, for a key without one, 0 followed by its scan code on the next call.
// Waits for a key if none is waiting. No echo.
int read_code();

// Removes one keystroke, waiting for one if needed; no echo. A key without a
// character code is one keystroke (returned as EXTENDED_KEY + scan code).
int wait_key();

// Removes one key whole, as it was pressed, waiting for one if none is
// waiting: a key the terminal sends as several keystrokes goes with all of
// them. The rest of a UTF-8 character follows its first byte (as far as it
// comes within KEY_REST_WAIT_MS); after an Esc, the key that came with it
// (Alt plus a key arrives as Esc and that key) goes too, whole itself.
void remove_whole_key();

// Drops every key typed ahead, also those half decoded.
void discard_typeahead();

// Reads a line of at most `limit` characters into `text` (which holds
// limit + 1 bytes), echoing what it keeps. Enter ends it and is not echoed.
// Backspace and Left remove the last character; other extended keys are
// ignored.
void read_line(char* text, int limit);

// The typed password: up to 8 codes, a zero behind the last, and position 8
// zero in every case.
inline constexpr int PASSWORD_LENGTH = 8;
using password_buffer = char[PASSWORD_LENGTH + 1];

// Discards keys typed ahead, writes `prompt` to standard error, and reads up
// to 8 codes without echo, ending at Enter or at the eighth code. After the
// eighth code, the keys that follow it, up to and with the next Enter, are
// taken and dropped. Then writes a line break and discards keys typed ahead
// again. False when keys other than Enter followed the eighth code: the
// password typed was longer than a password can be (the buffer holds its
// first 8 codes all the same).
bool read_password(const char* prompt, password_buffer& password);

// At a terminal: takes and drops every key typed until none has come for
// `quiet_ms`, or `limit_ms` have passed in all, then drops what is typed
// ahead. So that keys still coming when a program ends (typed on at a
// person's speed, or on their way through tmux) reach nothing after it.
// Input that is not a terminal is left alone.
void drop_keys_until_quiet(int quiet_ms, int limit_ms);

// ---- Clock ------------------------------------------------------------------

// Like sleep_ms, but returns as soon as a keystroke is waiting, so that a
// poll of the keyboard sees a key the moment it is typed.
void sleep_until_key(int ms);

// The local date and time of `t` as "Sun Jan 02 03:04:05 2026\n" (25
// characters and its terminator).
inline constexpr int TIME_TEXT_LENGTH = 25;
using time_text_buffer = char[TIME_TEXT_LENGTH + 1];
void time_text(std::time_t t, time_text_buffer& text);

// ---- Files and attributes -----------------------------------------------------

// DOS attribute bits.
inline constexpr unsigned ATTR_READ_ONLY = 0x01;
inline constexpr unsigned ATTR_HIDDEN = 0x02;
inline constexpr unsigned ATTR_SYSTEM = 0x04;
inline constexpr unsigned ATTR_ARCHIVE = 0x20;

// Longest native path the drive mapping produces.
inline constexpr std::size_t NATIVE_PATH_MAX = 4096;
using native_path_buffer = char[NATIVE_PATH_MAX];

// Turns a DOS path on drive C ("c:\\user.lis") into the native path of the
// same file, inside the folder that stands for drive C: $KORVANE_DRIVE_C, or
// the folder fixed at build time. False for any other drive or a path that
// would leave that folder.
bool native_path(const char* dos_path, native_path_buffer& path);

// The list is read-only at every moment: every save writes a new file and
// renames it over the old one, so nothing needs its write bits back. The
// functions below change a file only through a descriptor of the plain file
// found at the path (never through a link), and only its permission bits
// (never set-uid, set-gid or sticky).

// Gives the file exactly `attributes`, changing only what differs.
bool set_attributes(const char* dos_path, unsigned attributes);

// The file's attributes as they are now: read-only when no write permission
// bit is set, the others as kept. 0 for a missing file.
unsigned file_attributes(const char* dos_path);

// The same for a file already open, whose status is `info`.
unsigned open_file_attributes(int fd, const struct stat& info);

// The same two for the file `name` in the open folder `folder_fd`.
bool set_attributes_at(int folder_fd, const char* name, unsigned attributes);
unsigned file_attributes_at(int folder_fd, const char* name);

// Gives the open new file `fd` the owner and the hidden, system and archive
// attributes of the file `name` in the open folder `folder_fd`, and the
// read-only and hidden ones in every case, so that a new file renamed over
// it keeps them and is read-only and hidden from the first moment (its mode
// the caller sets). False when there was no file there or the attributes
// could not be given.
bool copy_attributes(int folder_fd, const char* name, int fd);

// ---- The program ----------------------------------------------------------------

// Keeps what the program holds (a typed password above all) out of core
// dumps and away from other processes of its user: the program is made not
// dumpable (no core, no ptrace but root's) and its core size limit is set
// to zero, soft and hard, which stays when the program changes its user.
// The programs that read passwords call it first thing.
void refuse_core_dumps();

// While root runs it (a lock of root's own), the program is the out-of-
// memory killer's last choice (oom_score_adj -1000, as slock does): a lock
// killed for memory would unlock its terminal. Anyone else's stays as it is.
void last_choice_of_oom_killer();

// Takes the name the program was run by (the base name of argv[0]) for its
// messages, so that an installed korvane-master calls itself so. `own` is
// the program's plain name ("master"); only it and korvane-`own` are taken
// from argv[0]. Run by any other name (GNU screen runs its lock program as
// SCREEN-LOCK), the program goes by the name of its own file when that is
// one of the two, else by `own`.
void set_invoked_name(const char* argv0, const char* own);
const char* invoked_name();  // "korvane" until set

using program_name_buffer = char[64];

// The name that the Korvane program `program` ("userlist") goes by beside
// this one: korvane-userlist beside an installed korvane-login, else
// userlist.
void name_beside(const char* program, program_name_buffer& other);

// The native path of `dos_path` for a help text, or a note saying why there
// is none.
void path_for_help(const char* dos_path, native_path_buffer& path);

// The version line, "<program> (Korvane) <version>", and a line saying
// which confinement the program gets on this kernel (platform/confine.h).
void print_version();

// With "--help" or "--version" as the one argument: writes the version line,
// or the help (`usage`, a printf format given the program's name; the two
// options; the native path of `dos_list_path`; then `statuses`) to standard
// output and returns true; the terminal is not touched. False for any other
// command line.
bool answer_help_or_version(int argc, char** argv, const char* usage, const char* statuses,
                            const char* dos_list_path);
