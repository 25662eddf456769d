// Turns the bytes a terminal sends into keystrokes as a PC keyboard delivers
// them: character keys give their code, keys without one (cursor, editing and
// function keys, sent as escape sequences) give EXTENDED_KEY + scan code.
#pragma once

#include "platform/config.h"

// What decode_key gives for a terminal's report, an answer to a question
// asked earlier that came late: no keystroke, its `used` bytes are dropped.
// Only what no key sends counts: "ESC [ ? ... c" (device attributes),
// "ESC [ ? ... S" (graphics size) and "ESC _ G ... ESC \" (kitty graphics).
inline constexpr int NO_KEY = -3;

// Decodes the first keystroke of `bytes[0..length)`.
// Returns the keystroke and sets `used` to the bytes it took, NO_KEY when
// they begin with a terminal's report, or -1 when the bytes are the start of
// an escape sequence that may still go on (or `length` is 0). With
// `complete` set no more bytes are coming soon, so a lone or cut-off escape
// is the Esc key, and so is the start of a report that never ended.
int decode_key(const unsigned char* bytes, int length, bool complete, int& used);

// Bytes read from the terminal and not yet taken as keystrokes. The bytes of
// a keystroke taken are cleared at once, and so are dropped ones: what was
// typed, a password above all, stays nowhere longer than it is needed.
struct key_bytes {
    unsigned char bytes[KEY_BYTES_MAX];
    int length;
};

// Decodes the first keystroke of `pending` as decode_key does, removes its
// bytes and clears the place they leave; a terminal's report before it is
// removed too. -1, with nothing more removed, when the bytes so far are not a
// whole keystroke.
int take_decoded_key(key_bytes& pending, bool complete);

// Drops every pending byte, cleared.
void drop_key_bytes(key_bytes& pending);
