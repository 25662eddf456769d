// What a backend of the terminal defines: the real terminal (console_posix.cpp,
// with the clock of clock_posix.cpp) for the programs, or the scripted
// terminal and clock (scripted.cpp) for the tests, each with the platform's
// output of its kind (platform/output.h, included here, as is the
// dialogues' clock, terminal/clock.h). Exactly one backend is linked in.
//
// The shared console code (console.cpp, and the one reader of the
// terminal, terminal_input.cpp) is built on these primitives and calls
// them; a backend never calls back up into it.
#pragma once

#include "platform/output.h"
#include "terminal/clock.h"

// ---- Output (beside platform/output.h) ---------------------------------------

// Drops the output the terminal has not read yet (what it holds in its
// queue): a picture nobody waits for any more.
void drop_unsent_output();

// Whether the terminal has read what was written to standard output, as far
// as it tells (TIOCOUTQ, and room to write).
bool output_room();

// ---- Keyboard primitives (for the one reader, terminal/terminal_input.h) -----

// Waits up to `timeout_ms` (0: not at all, -1: for ever) for bytes from the
// keyboard and reads what came, at most `room` bytes, into `into`. Returns
// how many; 0 when none came in time (or the wait was interrupted). Ends
// the program at the end of input. The one way to wait for input: every
// wait for a key, with or without a limit, comes here; what the bytes are
// is the reader's business.
int read_bytes(unsigned char* into, int room, int timeout_ms);

// Whether the keyboard's input was typed, so that keys typed ahead of a
// prompt may be dropped: a terminal, not a pipe or a file.
bool typeahead_droppable();

// Whether standard input is a terminal, where keys are typed (not a pipe or
// a file).
bool keyboard_is_terminal();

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
// for a text longer than RESTORE_TEXT_MAX bytes (terminal/config.h).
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
