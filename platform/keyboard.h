// Turns the bytes a terminal sends into keystrokes as a PC keyboard delivers
// them: character keys give their code, keys without one (cursor, editing and
// function keys, sent as escape sequences) give EXTENDED_KEY + scan code.
#pragma once

// Decodes the first keystroke of `bytes[0..length)`.
// Returns the keystroke and sets `used` to the bytes it took, or returns -1
// when the bytes are the start of an escape sequence that may still go on
// (or `length` is 0). With `complete` set no more bytes are coming soon, so a
// lone or cut-off escape is the Esc key.
int decode_key(const unsigned char* bytes, int length, bool complete, int& used);

// Backend primitives the shared console code is built on.
// Removes and returns the next keystroke; with `wait` false returns -1 when
// none is ready. Ends the program at the end of input.
int take_key(bool wait);
// Drops every byte and key typed ahead.
void drop_keys();
// Whether the terminal shows text as UTF-8 (the locale's character set), so
// that one character may take several bytes.
bool console_utf8();
