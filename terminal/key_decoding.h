// Turns the bytes a terminal sends into keystrokes as a PC keyboard delivers
// them: character keys give their code, keys without one (cursor, editing and
// function keys, sent as escape sequences) give EXTENDED_KEY + scan code.
// The backends' business (and the tests'): the programs read keys through
// terminal/keyboard.h.
#pragma once

#include "terminal/config.h"

// What decode_key gives for a terminal's answer (terminal/terminal_answers.h
// tells them): no keystroke, its `used` bytes are dropped.
inline constexpr int NO_KEY = -3;

// Decodes the first keystroke of `bytes[0..length)`.
// Returns the keystroke and sets `used` to the bytes it took, NO_KEY when
// they begin with a terminal's answer, or -1 when the bytes are the start of
// an escape sequence or an answer that may still go on (or `length` is 0).
// With `complete` set no more bytes are coming soon, so a lone or cut-off
// escape is the Esc key and an answer's bare introducer (ESC [ ?, Alt+_ G)
// the keys typed, while an answer begun and cut off is dropped whole.
int decode_key(const unsigned char* bytes, int length, bool complete, int& used);

// Bytes read from the terminal and not yet taken as keystrokes. The bytes of
// a keystroke taken are cleared at once, and so are dropped ones: what was
// typed, a password above all, stays nowhere longer than it is needed.
struct key_bytes {
    unsigned char bytes[KEY_BYTES_MAX];
    int length;
    int skipping;  // the rest of an answer too long to hold is being skipped (skip_answer's state)
};

// Decodes the first keystroke of `pending` as decode_key does, removes its
// bytes and clears the place they leave; a terminal's answer before it is
// removed too, what it says noted in terminal_said(). -1, with nothing more
// removed, when the bytes so far are not a whole keystroke.
int take_decoded_key(key_bytes& pending, bool complete);

// Whether `pending` begins with an answer begun and not ended (or one too
// long, still skipped): no key, whatever comes.
bool answer_begun(const key_bytes& pending);

// What `pending` begins with as scan_answer tells it (ANSWER_NONE...),
// nothing noted.
int answer_at_start(const key_bytes& pending);

// Drops every pending byte, cleared; the rest of an answer too long to hold
// is still skipped as it comes.
void drop_key_bytes(key_bytes& pending);
