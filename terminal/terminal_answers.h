// The terminal's answers to the questions about its graphics: the questions,
// the grammar that tells an answer from keys, read a byte at a time as the
// answer comes, and what the answers said.
// Not the reading of the terminal (terminal/terminal_input.h, the one reader
// that calls this) nor the keys (terminal/key_decoding.h).
#pragma once

// The questions, in this order: the kitty graphics protocol (a query for a
// one-pixel image), the size of the sixel graphics area (XTSMGRAPHICS, only
// when the window's size in pixels is not known), and the primary device
// attributes last, which every terminal answers: their answer ends the
// waiting.
inline constexpr char KITTY_QUESTION[] = "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\";
inline constexpr char GRAPHICS_SIZE_QUESTION[] = "\x1b[?2;1;0S";
inline constexpr char ATTRIBUTES_QUESTION[] = "\x1b[c";

struct terminal_answers {
    bool asked;           // the questions went out
    long asked_at;        // when, in steady_ms
    bool attributes;      // the device attributes came: nothing more is to come
    bool sixel;           // they list attribute 4, sixel graphics
    bool kitty;           // the kitty query was answered OK before them
    int graphics_width;   // the sixel graphics area in pixels; 0 when not said
    int graphics_height;
};

// An answer is a report "CSI ? digit ..." or "CSI > digit ...", parameter
// and intermediate bytes up to its final c or S (device attributes, the
// secondary ones, graphics size), or a command "APC G printable ... ST"
// (the kitty reply) or "DCS printable ... ST"; CSI is ESC [, the byte 0x9b
// or its UTF-8 form C2 9B, APC ESC _, 0x9f or C2 9F, DCS ESC P, 0x90 or
// C2 90, and ST ESC \, 0x9c or C2 9C. No key sends any of them. Any other
// byte ends it before that byte: a letter typed amid a report, a control
// key amid either.

// What answer_start finds at the start of the terminal's bytes.
inline constexpr int ANSWER_NONE = 0;    // no answer: a key's bytes
inline constexpr int ANSWER_PREFIX = -1; // the start of an introducer (ESC, ESC [, ESC _, C2, 0x9b, 0x9f,
                                         // 0x90): a key's too, told by what follows in time
// Anything above 0: an answer begins (its reading's first state).

// Whether `bytes[0, length)` begins an answer: its first state for
// answer_begin, with `size` the bytes of its introducer; or ANSWER_PREFIX,
// or ANSWER_NONE.
int answer_start(const unsigned char* bytes, int length, int& size);

// An answer being read, a byte at a time, however slowly its bytes come.
struct answer_reading {
    int state;           // what may come next; 0: no answer being read
    int length;          // its bytes so far, introducer included
    bool too_long;       // ANSWER_BYTES_MAX long or longer: read to its end, nothing noted
    unsigned char marker;  // '?' or '>' of a report, 'G' of a kitty reply, 'P' of a DCS
    int numbers[4];      // a report's first numbers
    int count;           // its parameters so far
    long number;         // the one being read
    bool digits;         // the one being read has digits
    bool garbled;        // a parameter that is no plain number
    bool attribute_4;    // a parameter after the first is 4
    int kitty_match;     // how much of "i=31;OK" the kitty reply's body matched; -1 once it did not
};

// Begins reading an answer whose introducer of `size` bytes answer_start
// found, in its first state `start`.
void answer_begin(answer_reading& answer, int start, int size);

// What answer_take says of the answer being read.
inline constexpr int ANSWER_GOES_ON = 0;  // every byte given is its own (but for a last ESC or C2 that may
                                          // begin its terminator): more is to come
inline constexpr int ANSWER_ENDED = 1;    // it ended, with its final byte or terminator
inline constexpr int ANSWER_BROKEN = 2;   // the byte at `used` cannot continue it: it ends before that
                                          // byte, which, with what follows, is read afresh

// Reads the bytes of the answer being read from `bytes[0, length)`, each
// once, and sets `used` to those that are its own. An answer that ended
// whole, shorter than ANSWER_BYTES_MAX (terminal/config.h), is noted in
// terminal_said(); a broken or too long one says nothing. Either way its
// reading is over (state 0).
int answer_take(answer_reading& answer, const unsigned char* bytes, int length, int& used);

// What the terminal said: the answers read so far. Empty until ask_terminal.
const terminal_answers& terminal_said();

// Forgets every question and answer, as before the first question.
void forget_terminal_answers();

// Writes the questions (GRAPHICS_SIZE_QUESTION only when `size_known` is
// false). Their answers are read with the keys, wherever the program waits
// for one, and never become keys.
void ask_terminal(bool size_known);

// Notes that the device attributes were asked again (the caller wrote
// ATTRIBUTES_QUESTION after its output): their answer says that the
// terminal has read all that came before.
void note_attributes_asked();

// Whether every such question was answered (or went unanswered for
// SYNC_PATIENCE_MS): the terminal has read what was written before it.
bool terminal_caught_up();

// Whether an answer is still awaited: asked, the device attributes not yet
// in (or asked again and not answered), and less than ANSWER_PATIENCE_MS
// gone since. Meanwhile the start of a sequence waits
// ANSWER_ESCAPE_WAIT_MS for what follows it, not ESCAPE_WAIT_MS.
bool answers_awaited();
