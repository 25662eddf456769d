// What a backend of the platform defines: the real terminal and clock
// (console_posix.cpp, clock_posix.cpp) for the programs, or the scripted
// ones (scripted.cpp) for the tests. Exactly one backend is linked in.
//
// The shared console code (console.cpp) is built on these primitives and
// calls them; a backend never calls back up into it.
#pragma once

#include <ctime>
#include <string_view>

// ---- Output -------------------------------------------------------------------

// Writes text to standard output (or standard error) at once, in order.
// While the terminal can take no more for now (also on a non-blocking file)
// they wait until it can; what a write that fails otherwise does not take is
// lost.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Whether output meant for standard output was lost since the last call (a
// write failed): the screen does not show all that was written.
bool output_lost();

// Drops the output the terminal has not read yet (what it holds in its
// queue): a picture nobody waits for any more.
void drop_unsent_output();

// Whether the terminal has read what was written to standard output, as far
// as it tells (TIOCOUTQ, and room to write).
bool output_room();

// ---- Keyboard primitives (for the shared console code) -------------------------

// Waits up to `timeout_ms` (0: not at all, -1: for ever) for a keystroke,
// removes it and returns it, decoded as platform/key_decoding.h says; -1 when
// none came in time. The one way to wait for input: every wait for a key,
// with or without a limit, comes here. Ends the program at the end of input.
int take_key(int timeout_ms);

// Drops every byte and key typed ahead.
void drop_keys();

// Whether standard input is a terminal, where keys are typed (not a pipe or
// a file).
bool keyboard_is_terminal();

// Whether the terminal shows text as UTF-8 (the locale's character set), so
// that one character may take several bytes.
bool console_utf8();

// ---- Break key and ending -------------------------------------------------------

// From now on Ctrl-C, Ctrl-\ and Ctrl-Z reach the program as ordinary keys and
// nothing typed can end or stop it. The terminal's modes are restored when
// the program ends, also when a signal ends it (SIGTERM, SIGHUP, a crash, a
// stack overflow, any other fatal signal that can be caught), which then
// still ends it.
void ignore_break();

// Only the first part of ignore_break: Ctrl-C, Ctrl-\ and Ctrl-Z typed at a
// terminal still in its ordinary modes end or stop nothing from now on.
// The terminal is not touched. For the very start of a program, before it
// knows whether it will take the terminal over.
void ignore_break_keys();

// Ends the program after the keyboard is gone (hang-up, end of standard
// input): restores the terminal and exits without saving anything.
[[noreturn]] void end_of_input();

// Text written to the terminal, before its modes are restored, when the
// program ends in an unusual way (a signal, the end of input), so that the
// screen is left usable: the graphics device stores its "leave the alternate
// screen, show the cursor" here while it owns the screen. Empty when null.
// The text is copied: the caller's may change or go. False, and nothing kept,
// for a text longer than RESTORE_TEXT_MAX bytes (platform/config.h).
bool set_restore_text(const char* text);

// A Linux virtual console (its descriptor) that the graphics device put into
// graphics mode (KD_GRAPHICS), with its switching taken over (VT_PROCESS)
// when `switching` says so: the same unusual ends, and the program's normal
// end, give it text mode back, and automatic switching, before the restore
// text is written. -1 for none. The descriptor stays the caller's to close.
void set_restore_console(int fd, bool switching);

// A framebuffer device (its descriptor) whose display the graphics device
// powered down (FBIOBLANK): the same ends power it up again, before the
// console gets text mode back; the kernel does not when text mode comes
// back. -1 for none. The descriptor stays the caller's to close.
void set_restore_blank(int fd);

// ---- Clock ----------------------------------------------------------------------

// Returns after `ms` milliseconds of real time; 0 returns at once.
void sleep_ms(int ms);

// The calendar time now, in whole seconds.
std::time_t current_time();

// Milliseconds on a clock that only goes forward, from an arbitrary start:
// for pacing the saver (the scripted clock in tests).
long steady_ms();
