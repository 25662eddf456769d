// The one reader of the terminal: it takes what the terminal sends, a byte
// at a time as it comes, and tells the keys from the terminal's answers.
// It holds the bytes read and not yet taken, the wait for the rest of a
// sequence begun, and the answer being read; every wait for a key, of every
// backend, comes here.
// Not the backends (terminal/backend.h gives it bytes with a time limit and
// the clock), the keys' meaning (terminal/key_decoding.h), the answers'
// grammar (terminal/terminal_answers.h), or the keyboard as the programs
// use it (terminal/keyboard.h).
#pragma once

#include "terminal/config.h"
#include "terminal/terminal_answers.h"

// What the reader gives.
inline constexpr int INPUT_NOTHING = 0;  // nothing whole yet
inline constexpr int INPUT_KEY = 1;      // a keystroke, decoded as key_decoding.h says
inline constexpr int INPUT_ANSWER = 2;   // an answer of the terminal, read to its end or cut off: no key

struct terminal_input {
    int kind;
    int key;  // for INPUT_KEY
};

// Bytes read from the terminal and not yet taken, and the answer being
// read. The bytes of a keystroke taken are cleared at once, and so are
// dropped ones: what was typed, a password above all, stays nowhere longer
// than it is needed.
struct terminal_reader {
    unsigned char bytes[KEY_BYTES_MAX];
    int length;
    answer_reading answer;  // state 0: none being read
    long last_byte_ms;      // when bytes last came, in steady_ms
};

// Takes the next key or answer out of what `reader` holds, without waiting.
// An answer begun takes every byte that can continue it, however long its
// rest takes to come; the byte that cannot continue it, and what follows,
// is read afresh. The start of a key's escape sequence, or of an answer's
// introducer (ESC, ESC [, ESC _, C2...), waits for what follows it until
// `timed_out` says no byte came in time: it is then the keys typed.
// INPUT_NOTHING when nothing whole is held yet.
terminal_input take_input(terminal_reader& reader, bool timed_out);

// Drops the keys `reader` holds, each cleared: what is whole is taken (the
// answers read, the keys dropped); of what is left, an answer begun stays,
// and so does what may begin one when `keep_prefix` is set.
void drop_held_keys(terminal_reader& reader, bool timed_out, bool keep_prefix);

// The program's reader, on the backend's bytes and clock.

// Waits up to `timeout_ms` (0: not at all, -1: for ever) for the next key
// or answer and takes it. A sequence begun is given ESCAPE_WAIT_MS from its
// last byte (ANSWER_ESCAPE_WAIT_MS while answers are awaited) for what
// follows it, counted across calls: a look that does not wait finds it
// still begun, a later one finds it the keys typed. Ends the program at the
// end of input.
terminal_input read_terminal(int timeout_ms);

// As read_terminal, passing over answers: a keystroke, or -1 when none came
// in time.
int read_key(int timeout_ms);

// Drops the keys typed ahead: all the terminal sent so far is read, not
// flushed, so that its answers are taken out first (one cut in two by a
// flush would come on as keys). An answer begun stays for the rest to come,
// and so, while answers are awaited, does what may begin one. Input that
// keys were not typed into (typeahead_droppable) is left alone.
void drop_typed_ahead();

// Forgets every byte held and the answer being read, as at the start.
void forget_terminal_input();
