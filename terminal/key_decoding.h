// Turns the bytes a terminal sends into keystrokes as a PC keyboard delivers
// them: character keys give their code, keys without one (cursor, editing and
// function keys, sent as escape sequences) give EXTENDED_KEY + scan code.
// A control sequence nobody asked for (a mode, focus or window report, a
// cursor position report) is read to its final byte and is one key or
// nothing, never half keys.
// Not the answers to the program's questions: the one reader of the
// terminal (terminal/terminal_input.h) has taken them out before it calls
// this. The programs read keys through terminal/keyboard.h.
#pragma once

// What decode_key gives for a sequence that is no key: a report.
inline constexpr int NO_KEY = -3;

// The longest control sequence read as one: one that goes on longer is cut
// off there, its ESC the Esc key and the bytes after it keys again.
inline constexpr int SEQUENCE_BYTES_MAX = 64;

// Decodes the first keystroke of `bytes[0..length)`.
// Returns the keystroke and sets `used` to the bytes it took; NO_KEY (with
// `used`) for a report nobody asked for, read whole; or -1 when the bytes
// are the start of an escape sequence that may still go on (or `length` is
// 0). With `complete` set no more bytes are coming soon, so a lone or
// cut-off escape is the Esc key (and ESC with one printable after it that
// key with Alt), and a control sequence cut off after its parameters is one
// unknown key (none, NO_KEY, when a private marker says it is a report). `utf8` says whether the locale's character set is UTF-8:
// then C2 9B is CSI, as 0x9b is where no character can hold it; the caller
// gives no byte inside a character.
int decode_key(const unsigned char* bytes, int length, bool complete, int& used, bool utf8 = false);
