// The framebuffer of the graphics kernel, as the display devices see it: one
// byte per pixel holding its colour number, marks on the squares that
// changed since the device last showed them, and coverage counts for the
// device's sub-cells (with them, marks on the cells instead of the squares).
#pragma once

#include <cstdint>

#include "graphics/config.h"

inline constexpr int TILE_COLUMNS = (FRAME_MAX_WIDTH + TILE_SIZE - 1) / TILE_SIZE;
inline constexpr int TILE_ROWS = (FRAME_MAX_HEIGHT + TILE_SIZE - 1) / TILE_SIZE;

// The sixteen colours of the adapters' palette, in the adapters' order.
inline constexpr int PALETTE_SIZE = 16;
inline constexpr std::uint8_t PALETTE_RGB[PALETTE_SIZE][3] = {
    {0x00, 0x00, 0x00},  //  0 black
    {0x00, 0x00, 0xaa},  //  1 blue
    {0x00, 0xaa, 0x00},  //  2 green
    {0x00, 0xaa, 0xaa},  //  3 cyan
    {0xaa, 0x00, 0x00},  //  4 red
    {0xaa, 0x00, 0xaa},  //  5 magenta
    {0xaa, 0x55, 0x00},  //  6 brown
    {0xaa, 0xaa, 0xaa},  //  7 light grey
    {0x55, 0x55, 0x55},  //  8 dark grey
    {0x55, 0x55, 0xff},  //  9 light blue
    {0x55, 0xff, 0x55},  // 10 light green
    {0x55, 0xff, 0xff},  // 11 light cyan
    {0xff, 0x55, 0x55},  // 12 light red
    {0xff, 0x55, 0xff},  // 13 light magenta
    {0xff, 0xff, 0x55},  // 14 yellow
    {0xff, 0xff, 0xff},  // 15 white
};
inline constexpr int PALETTE_WHITE = 15;

// Coverage counts: how many pixels of each sub-cell (dot) of a display
// device's layout are lit, and how many lit pixels of each colour number each
// colour unit holds (a whole cell, or a dot where each dot has its own
// colour). The kernel keeps them as it plots, so that a device reads a cell's
// look in a few counts instead of scanning its pixels. Off until a device
// lays out its cells (cells.h).
inline constexpr int DOTS_ACROSS_MAX = CELL_COLUMNS_MAX * 2;
inline constexpr int DOTS_DOWN_MAX = CELL_ROWS_MAX * 4;
inline constexpr int COLOUR_UNITS_MAX = CELL_COLUMNS_MAX * CELL_ROWS_MAX * 2;

struct coverage_counts {
    bool on;
    int dots_across;  // of the whole layout
    int dots_down;
    int dots_per_unit_across;  // a colour unit is this many dots across and down
    int dots_per_unit_down;
    int units_across;
    // Pixel column x lies in dot columns first_dot_x[x] to last_dot_x[x]
    // (more than one where a layout has more dots than pixels); rows alike.
    std::int16_t first_dot_x[FRAME_MAX_WIDTH];
    std::int16_t last_dot_x[FRAME_MAX_WIDTH];
    std::int16_t first_dot_y[FRAME_MAX_HEIGHT];
    std::int16_t last_dot_y[FRAME_MAX_HEIGHT];
    // The colour unit of each dot column and the first unit of each dot row.
    std::int32_t unit_x[DOTS_ACROSS_MAX];
    std::int32_t unit_y[DOTS_DOWN_MAX];
    // The cell of each dot column and row.
    std::int16_t cell_x[DOTS_ACROSS_MAX];
    std::int16_t cell_y[DOTS_DOWN_MAX];
    std::uint32_t lit[DOTS_DOWN_MAX * DOTS_ACROSS_MAX];  // dot row by dot row
    // Lit pixels by colour number; a count stops at 65535 (only a unit of
    // more pixels, on a terminal of a few cells, can get there).
    std::uint16_t colours[COLOUR_UNITS_MAX][PALETTE_SIZE];
    // Cells some count of which changed since the marks were last cleared.
    std::uint8_t changed_cells[CELL_ROWS_MAX][CELL_COLUMNS_MAX];
    std::uint8_t changed_rows[CELL_ROWS_MAX];
};

struct frame_buffer {
    int width;
    int height;
    int max_color;       // 1 in two-colour modes, 15 in sixteen-colour ones
    int background;      // palette colour that colour number 0 shows
    std::uint8_t pixels[FRAME_MAX_WIDTH * FRAME_MAX_HEIGHT];  // row by row, `width` a row
    std::uint8_t changed_tiles[TILE_ROWS][TILE_COLUMNS];
    std::uint8_t changed_rows[TILE_ROWS];  // some tile of the row changed
    bool changed;                          // some tile changed
    coverage_counts coverage;
};

// The palette colour that colour number `value` shows: 0 shows the
// background; in two-colour modes 1 is white.
inline int shown_colour(const frame_buffer& frame, int value)
{
    if (value == 0)
        return frame.background;
    return frame.max_color == 1 ? PALETTE_WHITE : value;
}

inline int pixel_at(const frame_buffer& frame, int x, int y) { return frame.pixels[y * frame.width + x]; }

// Marks every square changed, so that a device redraws the whole picture.
void mark_all_changed(frame_buffer& frame);

// Clears the marks once a device has shown what changed.
void clear_changed(frame_buffer& frame);

// Sets every count to 0, as for a blank picture.
void clear_counts(coverage_counts& c);

// Counts a pixel of dot (dx, dy) going from colour number `from` to `to`.
inline void count_in_dot(coverage_counts& c, int dx, int dy, int from, int to)
{
    std::uint32_t& lit = c.lit[dy * c.dots_across + dx];
    std::uint16_t* colours = c.colours[c.unit_y[dy] + c.unit_x[dx]];
    if (from != 0) {
        --lit;
        if (colours[from] > 0)
            --colours[from];
    }
    if (to != 0) {
        ++lit;
        if (colours[to] < 0xffff)
            ++colours[to];
    }
    c.changed_rows[c.cell_y[dy]] = 1;
    c.changed_cells[c.cell_y[dy]][c.cell_x[dx]] = 1;
}

// Counts pixel (x, y) going from colour number `from` to `to` (not equal),
// in every dot it lies in: mostly one.
inline void count_pixel(coverage_counts& c, int x, int y, int from, int to)
{
    for (int dy = c.first_dot_y[y]; dy <= c.last_dot_y[y]; ++dy)
        for (int dx = c.first_dot_x[x]; dx <= c.last_dot_x[x]; ++dx)
            count_in_dot(c, dx, dy, from, to);
}
