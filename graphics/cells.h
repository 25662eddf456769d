// How the framebuffer is laid onto a terminal's character cells: the picture
// is scaled onto the whole terminal, each cell standing for a block of
// pixels divided into sub-cells (braille dots, or the two halves of a cell).
#pragma once

#include <cstdint>

#include "graphics/config.h"
#include "graphics/canvas.h"

inline constexpr int CELLS_BRAILLE = 0;  // 2 x 4 dots a cell, braille patterns
inline constexpr int CELLS_HALVES = 1;   // upper and lower half: the half block with two colours
inline constexpr int CELLS_WHOLE = 2;    // one colour a cell: a coloured space

inline constexpr int SUB_CELLS_MAX = 8;

struct cell_layout {
    int kind;
    int cells_across;  // cells used
    int cells_down;
    int dots_across;   // sub-cells of one cell
    int dots_down;
    // Sub-cell column d covers pixel columns [x_from[d], x_to[d]), sub-cell
    // row d pixel rows [y_from[d], y_to[d]).
    std::int16_t x_from[CELL_COLUMNS_MAX * 2];
    std::int16_t x_to[CELL_COLUMNS_MAX * 2];
    std::int16_t y_from[CELL_ROWS_MAX * 4];
    std::int16_t y_to[CELL_ROWS_MAX * 4];
    // Framebuffer tiles under each cell column and row, first to last.
    std::int16_t tile_column_from[CELL_COLUMNS_MAX];
    std::int16_t tile_column_to[CELL_COLUMNS_MAX];
    std::int16_t tile_row_from[CELL_ROWS_MAX];
    std::int16_t tile_row_to[CELL_ROWS_MAX];
};

// What one cell shows. Sub-cells are numbered across, then down. A pixel is
// lit when its colour number is not 0; colours are palette colours.
struct cell_look {
    int lit;                      // bit k: sub-cell k lights (see dot_lights)
    int colour;                   // the colour most lit pixels of the cell show; -1 when no sub-cell lights
    int part[SUB_CELLS_MAX];      // the same for each sub-cell, in layouts of one or two sub-cells a cell
};

// Whether a sub-cell of `width` x `height` pixels with `lit` of them lit
// lights: when it holds at least half of what one line across it lights (a
// pixel for each step along its longer side). A line grazing its corner does
// not, so that the black gaps between close lines, and lines erased through
// dense parts, still show.
bool dot_lights(long lit, int width, int height);

// Braille where the terminal shows it (a UTF-8 locale, not the Linux
// console, whose font has no braille), half blocks on other UTF-8
// terminals, whole cells where only plain characters can be written.
int choose_cell_kind(bool utf8, const char* term);

// Lays `frame` onto `cells_across` x `cells_down` cells (at most CELL_COLUMNS_MAX x
// CELL_ROWS_MAX are used).
void make_layout(cell_layout& layout, int kind, int cells_across, int cells_down, const frame_buffer& frame);

// Whether the cell row, or the cell, may look different since the marks
// were last cleared: with coverage counts, whether a count of it changed;
// without, whether some framebuffer tile under it changed.
bool row_changed(const frame_buffer& frame, const cell_layout& layout, int row);
bool cell_changed(const frame_buffer& frame, const cell_layout& layout, int column, int row);

// Turns on the coverage counts of `frame` for `layout`'s sub-cells and
// counts its pixels as they are; the kernel keeps them from then on.
void count_coverage(frame_buffer& frame, const cell_layout& layout);

// The look of a cell, read from the coverage counts.
cell_look look_of(const frame_buffer& frame, const cell_layout& layout, int column, int row);

// The braille pattern whose dots are the lit sub-cells of a 2 x 4 cell.
wchar_t braille_glyph(int lit);
