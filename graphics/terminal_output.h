// Writing cells to the terminal with its own terminfo strings: the one
// place where bytes for the screen are made. It remembers what each cell
// shows, where the cursor stands and which colours and attributes are set,
// and writes only what differs, into one buffer that goes out in one write.
// Cursor movements and colour strings are formatted once and kept.
#pragma once

#include <cstddef>
#include <cstdint>

// What the terminal can show of the palette.
inline constexpr int SHOWS_TWO = 0;      // lit or not
inline constexpr int SHOWS_EIGHT = 1;    // eight colours, bold for the bright ones
inline constexpr int SHOWS_SIXTEEN = 2;  // the whole palette

// Attributes of a written cell.
inline constexpr int BOLD = 1;
inline constexpr int REVERSE = 2;

// A cell's look as written: glyph, foreground, background and attributes.
struct written_look {
    char32_t glyph;
    std::int8_t fore;  // terminal colours; -1 on a terminal without colours
    std::int8_t back;
    std::int8_t attributes;
    bool operator==(const written_look&) const = default;
};

// A terminfo capability of the terminal set up (setupterm), nullptr where
// it has none.
const char* capability(const char* name);

// Reads and formats the strings of the terminal set up; false when it
// cannot address the cursor.
bool open_output();

// How much of the palette the terminal shows: SHOWS_TWO, _EIGHT or _SIXTEEN.
int output_shows();

// The strings that take the screen over (alternate screen, no cursor), give
// it back (plain attributes, the cursor shown, the normal screen), and blank
// it. The second may be written from a signal handler.
const char* enter_text();
const char* leave_text();
const char* clear_text();

// Cells are written on `across` x `down`; with `spare_last_cell` the
// bottom-right one is never written (it would scroll the screen).
void set_output_area(int across, int down, bool spare_last_cell);

// Forgets what the screen shows, so that every cell is written again.
void forget_written_cells();

// Adds text as it stands, or a terminfo string without its padding, to
// what goes out next.
void put_bytes(const char* bytes, std::size_t count);
void put_capability(const char* value);

// Appends the decimal digits of `number` (not negative) to `text`, a
// string in `size` bytes, as far as they fit.
void append_number(char* text, std::size_t size, int number);

// Bytes put since the program started, written out or not.
std::size_t bytes_put();

// Moves the cursor to the cell where an image is placed next; its place
// afterwards is not known.
void put_cursor_for_image(int row, int column);

// Makes the cell look so, unless it does already.
void write_cell(int row, int column, const written_look& look);

// Writes out what was put; returns how many bytes that was.
std::size_t flush_output();

// Whether the last flush_output found output lost: the screen does not show
// all that was written, and every cell counts as unknown again.
bool flush_lost();
