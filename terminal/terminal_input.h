// The one reader of the terminal: it takes what the terminal sends, a byte
// at a time as it comes, and tells the keys from the terminal's answers.
// It holds the bytes read and not yet taken and the wait for the rest of a
// sequence begun; every wait for a key, of every backend, comes here.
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
inline constexpr int INPUT_ANSWER = 2;   // an answer to a question asked, or a report nobody asked for: no key

struct terminal_input {
    int kind;
    int key;  // for INPUT_KEY
};

// Bytes read from the terminal and not yet taken. The bytes of a keystroke
// taken are cleared at once, and so are dropped ones: what was typed, a
// password above all, stays nowhere longer than it is needed.
struct terminal_reader {
    unsigned char bytes[KEY_BYTES_MAX];
    int length;
    int late;           // the first bytes held that waited out the wait for a sequence's rest (an open
                        // question's answer begun, which waits on): if no answer, they are the keys typed
    int character_rest; // in UTF-8, the bytes still to come of the character last taken: keys whatever they are
    long last_byte_ms;  // when bytes last came, in steady_ms
};

// Takes the next key or answer out of what `reader` holds, without waiting,
// as tmux's tty-keys.c does: an open question's answer (terminal_answers.h),
// known by its whole prefix, is taken whole, and its start, in whatever
// parts it comes, waits for its rest for as long as the question is open;
// anything else is keys (a report nobody asked for is read whole and is one
// key or none). The start of a key's escape sequence waits for what follows
// it until `timed_out` says no byte came in time: it is then the keys typed.
// In a UTF-8 locale (console_utf8) the bytes of a character are keys,
// whatever their value. INPUT_NOTHING when nothing whole is held yet.
terminal_input take_input(terminal_reader& reader, bool timed_out);

// Drops the keys `reader` holds, each cleared: what is whole is taken (the
// answers read, the keys dropped); of what is left, an open question's
// answer begun stays for its rest.
void drop_held_keys(terminal_reader& reader, bool timed_out);

// The program's reader, on the backend's bytes and clock.

// Waits up to `timeout_ms` (0: not at all, -1: for ever) for the next key
// or answer and takes it. A sequence begun is given ESCAPE_WAIT_MS from its
// last byte for what follows it, counted across calls, also when the caller
// waits for ever: a look that does not wait finds it still begun, a later
// one finds it the keys typed. An open question's answer begun waits on for
// its rest. Ends the program at the end of input.
terminal_input read_terminal(int timeout_ms);

// As read_terminal, passing over answers: a keystroke, or -1 when none came
// in time.
int read_key(int timeout_ms);

// Drops the keys typed ahead: all the terminal sent so far is read, not
// flushed, so that its answers are taken out first (one cut in two by a
// flush would come on as keys). An open question's answer begun stays for
// its rest to come. Input that keys were not typed into
// (typeahead_droppable) is left alone.
void drop_typed_ahead();

// Forgets every byte held, as at the start.
void forget_terminal_input();
