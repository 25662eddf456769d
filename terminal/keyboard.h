// The keyboard as the programs use it (console.cpp): keystrokes as a PC
// hands them out, lines and passwords read, keys typed ahead dropped.
//
// Not how a terminal's bytes become keystrokes: that is the one reader of
// the terminal, terminal_input.h.
#pragma once

// A keystroke as wait_key returns it: a character code 1-255 (Enter is 13,
// Backspace 8, Esc 27), or EXTENDED_KEY + scan code for a key without a
// character code (Ctrl-@ among them, and Alt plus a printable key, which a
// terminal sends as ESC and that key: the scan code a PC gives for it).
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

// The most bytes a password has, typed or stored in the list: the one limit
// of every program. A character outside ASCII takes 2 to 4 bytes in UTF-8.
inline constexpr int PASSWORD_MAX = 8;

// The typed password: up to PASSWORD_MAX codes (bytes, as typed), a zero
// behind the last, and position PASSWORD_MAX zero in every case.
using password_buffer = char[PASSWORD_MAX + 1];

// Discards keys typed ahead, writes `prompt` to standard error, and reads up
// to PASSWORD_MAX codes without echo, ending at Enter or at the last code
// that fits. After it, the keys that follow, up to and with the next Enter,
// are taken and dropped (a UTF-8 character cut there counts by its bytes
// kept: never a different, shorter password). Then writes a line break and
// discards keys typed ahead again. False when keys other than Enter
// followed the last code that fits: the password typed was longer than a
// password can be (the buffer holds its first PASSWORD_MAX codes all the
// same).
bool read_password(const char* prompt, password_buffer& password);

// At a terminal: takes and drops every key typed until none has come for
// `quiet_ms`, or `limit_ms` have passed in all, then drops what is typed
// ahead. So that keys still coming when a program ends (typed on at a
// person's speed, or on their way through tmux) reach nothing after it.
// Input that is not a terminal is left alone.
void drop_keys_until_quiet(int quiet_ms, int limit_ms);

// Like sleep_ms, but returns as soon as a keystroke is waiting, so that a
// poll of the keyboard sees a key the moment it is typed.
void sleep_until_key(int ms);
