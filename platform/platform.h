// Console and system services of Korvane: the few things a DOS PC gave the
// programs for free (console, keyboard, break key, clock, file attributes).
//
// Everything here is a plain function. The programs link the POSIX backend
// (console_posix.cpp, clock_posix.cpp); the tests link the scripted backend
// (scripted.cpp) in its place. Files and attributes are always the real ones.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

// ---- Console output -------------------------------------------------------

// Writes text to standard output (or standard error) at once, in order.
void write_out(std::string_view text);
void write_err(std::string_view text);

// printf-style output to standard output, at most 255 characters at a time.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Keyboard ---------------------------------------------------------------

// A keystroke as wait_key returns it: a character code 1-255 (Enter is 13,
// Backspace 8, Esc 27), 0 for a NUL byte, or EXTENDED_KEY + scan code for a
// key without a character code.
inline constexpr int EXTENDED_KEY = 0x100;

// PC scan codes of the keys without a character code.
inline constexpr int SCAN_HOME = 71, SCAN_UP = 72, SCAN_PAGE_UP = 73, SCAN_LEFT = 75,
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
// to 8 codes without echo, ending at Enter or at the eighth code. Then writes
// a line break and discards keys typed ahead again.
void read_password(const char* prompt, password_buffer& password);

// ---- Break key --------------------------------------------------------------

// From now on Ctrl-C, Ctrl-\ and Ctrl-Z reach the program as ordinary keys and
// nothing typed can end or stop it. The terminal's modes are restored when
// the program ends, also when it is ended by SIGTERM or SIGHUP.
void ignore_break();

// ---- Clock ------------------------------------------------------------------

// Returns after `ms` milliseconds of real time; 0 returns at once.
void sleep_ms(int ms);

// Like sleep_ms, but returns as soon as a keystroke is waiting, so that a
// poll of the keyboard sees a key the moment it is typed.
void sleep_until_key(int ms);

// The calendar time now, in whole seconds.
std::time_t current_time();

// Milliseconds on a clock that only goes forward, from an arbitrary start:
// for pacing (the scripted clock in tests).
long steady_ms();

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

// Clears the read-only attribute, keeping hidden, system and archive.
bool clear_read_only(const char* dos_path);

// Gives the file exactly `attributes`.
bool set_attributes(const char* dos_path, unsigned attributes);

// ---- Ending -------------------------------------------------------------------

// Ends the program after the keyboard is gone (hang-up, end of standard
// input): restores the terminal and exits without saving anything.
[[noreturn]] void end_of_input();

// Text written to the terminal, before its modes are restored, when the
// program ends in an unusual way (a signal, the end of input), so that the
// screen is left usable: the graphics device stores its "leave the alternate
// screen, show the cursor" here while it owns the screen. Empty when null.
void set_restore_text(const char* text);
