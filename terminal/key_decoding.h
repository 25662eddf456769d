// Turns the bytes a terminal sends into keystrokes as a PC keyboard delivers
// them: character keys give their code, keys without one (cursor, editing and
// function keys, sent as escape sequences) give EXTENDED_KEY + scan code.
// Keys only: the one reader of the terminal (terminal/terminal_input.h) has
// taken the terminal's answers out before it calls this. The programs read
// keys through terminal/keyboard.h.
#pragma once

// Decodes the first keystroke of `bytes[0..length)`.
// Returns the keystroke and sets `used` to the bytes it took, or -1 when the
// bytes are the start of an escape sequence that may still go on (or
// `length` is 0). With `complete` set no more bytes are coming soon, so a
// lone or cut-off escape is the Esc key.
int decode_key(const unsigned char* bytes, int length, bool complete, int& used);
