// The terminal's answers to the questions about its graphics: the questions,
// the one reader that tells an answer from keys, and what the answers said.
// Not the keys: terminal/key_decoding.h decodes those, after this reader.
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

// What the bytes at the start of what the terminal sent are. An answer is
// a report "CSI ? digits ... c|S" (device attributes, graphics size) or a
// command "APC G printable ... ST" (the kitty reply), with CSI as ESC [, the
// byte 0x9b or its UTF-8 form C2 9B, APC as ESC _, 0x9f or C2 9F, and ST as
// ESC \, 0x9c or C2 9C.
inline constexpr int ANSWER_NONE = 0;      // no answer: a key's bytes
inline constexpr int ANSWER_BARE = 1;      // an introducer alone so far (ESC [ ?, Alt+_ G...): a person may type it
inline constexpr int ANSWER_BEGUN = 2;     // an answer begun and not ended: no key sends this
inline constexpr int ANSWER_WHOLE = 3;     // an answer, `used` bytes, whole or malformed: no key at all
inline constexpr int ANSWER_TOO_LONG = 4;  // an answer longer than ANSWER_BYTES_MAX: its `used` bytes so far go, the rest is skipped

// Reads an answer at the start of `bytes[0, length)`. A whole one that
// says something is written into `said`. Every byte between an answer's
// introducer and its end is the answer's, keys typed amid it, NUL or ^C
// too: a malformed answer is used up whole. An ESC in it begins something
// new (the answer ends before it); CAN and SUB end it.
// `skip` (for ANSWER_TOO_LONG) is the state to give skip_answer.
int scan_answer(const unsigned char* bytes, int length, terminal_answers& said, int& used, int& skip);

// While the rest of an answer too long to hold is skipped: skips what of
// it `bytes[0, length)` holds, returns how many bytes, and sets `skip` to
// 0 once its end was among them.
int skip_answer(const unsigned char* bytes, int length, int& skip);

// What the terminal said: the answers taken out of the keyboard's bytes so
// far. Empty until ask_terminal.
const terminal_answers& terminal_said();
terminal_answers& terminal_said_now();  // the reader writes here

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
// gone since. Meanwhile a lone ESC
// waits ANSWER_ESCAPE_WAIT_MS for what follows, and an answer begun waits
// for its end however long its parts lie apart.
bool answers_awaited();
