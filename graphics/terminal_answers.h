// What the terminal says of itself when the saver asks: the questions, and
// its answers taken out of what it sends, apart from the keys a person types
// meanwhile. No answer is ever taken for a key.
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
    bool attributes;      // the device attributes came: nothing more is to come
    bool sixel;           // they list attribute 4, sixel graphics
    bool kitty;           // the kitty query was answered OK before them
    int graphics_width;   // the sixel graphics area in pixels; 0 when not said
    int graphics_height;
};

// Takes the answers out of `bytes[0, length)`, all the terminal sent since
// the questions that was not taken yet, and appends every other byte to
// `keys` (which holds `length` more bytes): what was typed. An answer cut
// off at the end stays for the next bytes to complete; returns how many
// bytes were used. A malformed answer is dropped whole.
int take_answers(const unsigned char* bytes, int length, terminal_answers& answers, unsigned char* keys,
                 int& key_count);

// What is left once the waiting is over: an unfinished answer is dropped,
// anything else (an Esc typed alone, say) goes to `keys`.
void end_answers(const unsigned char* bytes, int length, unsigned char* keys, int& key_count);
