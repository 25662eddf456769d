// The terminal's answers to the questions the program asked about its
// graphics: the questions, the record of those still open, the grammar that
// tells an open question's answer from keys, and what the answers said.
// Not the reading of the terminal (terminal/terminal_input.h, the one reader
// that calls this) nor the keys, or the reports nobody asked for
// (terminal/key_decoding.h).
#pragma once

// The questions, in this order: the kitty graphics protocol (a query for a
// one-pixel image), the size of the sixel graphics area (XTSMGRAPHICS, only
// when the window's size in pixels is not known), and the primary device
// attributes last, which every terminal answers. Terminals answer in order:
// once the device attributes are in, a question not answered before them
// never will be.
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

// The questions asked and not answered yet: opened when a question is
// written, closed when its answer is in, and, for those before them, when
// the device attributes are in. Only their answers are told from keys.
struct open_questions {
    bool kitty;          // KITTY_QUESTION
    bool graphics_size;  // GRAPHICS_SIZE_QUESTION
    int attributes;      // ATTRIBUTES_QUESTION, asked this many times more than answered
};

const open_questions& questions_open();

// The answers, each known by its whole prefix (tmux's tty-keys.c reads
// them so), CSI being ESC [ or 0x9b (C2 9B in UTF-8), APC ESC _ or 0x9f
// (C2 9F), ST ESC \ or 0x9c (C2 9C):
//   device attributes   CSI ? {digit ;} c
//   graphics size       CSI ? 2 ; {digit ;} S
//   kitty reply         APC G i = 3 1 ; {printable} ST
// No key sends any of them whole. The 8-bit forms are looked for only
// where the reader stands between characters (a byte inside a UTF-8
// character is never one), and their UTF-8 forms only in a UTF-8 locale.

// What answer_at finds at the start of the terminal's bytes.
inline constexpr int ANSWER_NONE = 0;     // no open question's answer: keys, or a report nobody asked for
inline constexpr int ANSWER_PREFIX = -1;  // an open question's answer may begin here: it waits for the rest,
                                          // however long it takes, for as long as the question is open
// Anything above 0: the bytes of an open question's answer, whole.

// Whether `bytes[0, length)` begins with an open question's answer: its
// length when whole, ANSWER_PREFIX when all of them may still begin one,
// ANSWER_NONE when they cannot. `utf8` says whether the locale's character
// set is UTF-8 (console_utf8). What goes on past ANSWER_BYTES_MAX
// (terminal/config.h) without an end is no answer.
int answer_at(const unsigned char* bytes, int length, bool utf8);

// Takes the whole answer of `size` bytes that answer_at found: notes what it
// said in terminal_said() and closes its question (the device attributes
// close those before them too).
void take_answer(const unsigned char* bytes, int size, bool utf8);

// Takes an open question's answer that `bytes[0, length)` begin with, known
// by its whole prefix and broken off in its body (the kitty reply garbled):
// its bytes up to the break, no key; its question is closed, nothing noted.
// Returns how many bytes it took, 0 when there is none.
int take_broken_answer(const unsigned char* bytes, int length, bool utf8);

// What the terminal said: the answers read so far. Empty until ask_terminal.
const terminal_answers& terminal_said();

// Forgets every question and answer, as before the first question.
void forget_terminal_answers();

// Writes the questions (GRAPHICS_SIZE_QUESTION only when `size_known` is
// false) and opens them. Their answers are read with the keys, wherever
// the program waits for one, and never become keys.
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
// gone since. For the waits of the pictures; the reader tells answers from
// keys for as long as their questions are open, however long that is.
bool answers_awaited();
