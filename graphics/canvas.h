// The framebuffer of the graphics kernel, as the display devices see it: one
// byte per pixel holding its colour number, kept square by square (a line
// then touches a new cache line every eight pixels, not at every row), marks
// on the squares that changed since the device last showed them, and
// coverage counts for the device's sub-cells (with them, marks on the cells
// instead of the squares).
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
inline constexpr int DOTS_PER_UNIT_MAX = 8;

// The counts of one colour unit, in one cache line: a plotted pixel changes
// only this, and a cell's look reads only this (two of them for half blocks).
struct alignas(64) unit_counts {
    // Lit pixels of each dot of the unit, numbered across, then down.
    std::uint32_t lit[DOTS_PER_UNIT_MAX];
    // Lit pixels by colour number; a count stops at 65535 (only a unit of
    // more pixels, on a terminal of a few cells, can get there).
    std::uint16_t colours[PALETTE_SIZE];
};

// Where a dot column (or row) lies: its colour unit's column (or the first
// unit of its row), its place within the unit, and its cell.
struct dot_place {
    std::int32_t unit;
    std::int16_t within;  // added to the other axis's to number the dot in the unit
    std::int16_t cell;
};

struct coverage_counts {
    bool on;
    int dots_across;  // of the whole layout
    int dots_down;
    int dots_per_unit_across;  // a colour unit is this many dots across and down
    int dots_per_unit_down;
    int units_across;
    int units_down;
    // Pixel column x lies in dot columns first_dot_x[x] to last_dot_x[x]
    // (more than one where a layout has more dots than pixels); rows alike.
    std::int16_t first_dot_x[FRAME_MAX_WIDTH];
    std::int16_t last_dot_x[FRAME_MAX_WIDTH];
    std::int16_t first_dot_y[FRAME_MAX_HEIGHT];
    std::int16_t last_dot_y[FRAME_MAX_HEIGHT];
    dot_place across[DOTS_ACROSS_MAX];
    dot_place down[DOTS_DOWN_MAX];
    // Where every pixel lies in exactly one dot (all but the largest
    // terminals), the place of each pixel column's and row's dot.
    bool one_dot_a_pixel;
    dot_place pixel_across[FRAME_MAX_WIDTH];
    dot_place pixel_down[FRAME_MAX_HEIGHT];
    unit_counts units[COLOUR_UNITS_MAX];  // unit row by unit row
    // Cells some count of which changed since the marks were last cleared.
    std::uint8_t changed_cells[CELL_ROWS_MAX][CELL_COLUMNS_MAX];
    std::uint8_t changed_rows[CELL_ROWS_MAX];
};

struct frame_buffer {
    int width;
    int height;
    int max_color;       // 1 in two-colour modes, 15 in sixteen-colour ones
    int background;      // palette colour that colour number 0 shows
    // Square by square, row of squares by row of squares, each square row by
    // row: see pixel_index.
    alignas(64) std::uint8_t pixels[TILE_ROWS * TILE_COLUMNS * TILE_SIZE * TILE_SIZE];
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

// Where pixel (x, y) is kept in `pixels`.
inline int pixel_index(int x, int y)
{
    constexpr unsigned SQUARE = TILE_SIZE * TILE_SIZE;
    const auto ux = static_cast<unsigned>(x);
    const auto uy = static_cast<unsigned>(y);
    return static_cast<int>((uy / TILE_SIZE * TILE_COLUMNS + ux / TILE_SIZE) * SQUARE + uy % TILE_SIZE * TILE_SIZE + ux % TILE_SIZE);
}

inline int pixel_at(const frame_buffer& frame, int x, int y) { return frame.pixels[pixel_index(x, y)]; }

// Marks every square changed, so that a device redraws the whole picture.
void mark_all_changed(frame_buffer& frame);

// Clears the marks once a device has shown what changed.
void clear_changed(frame_buffer& frame);

// Sets every count to 0, as for a blank picture.
void clear_counts(coverage_counts& c);

// The squares marked changed, or the cells where the device counts them.
long squares_marked(const frame_buffer& frame);

// A solid line in colour number `colour` from (xa, ya) to (xb, yb): every
// pixel of it that lies inside the framebuffer, marked and counted.
void draw_line(frame_buffer& frame, long xa, long ya, long xb, long yb, int colour);

// Counts a pixel of the dot at `across` and `down` going from colour number
// `from` to `to`.
inline void count_in_dot(coverage_counts& c, const dot_place& across, const dot_place& down, int from, int to)
{
    unit_counts& unit = c.units[down.unit + across.unit];
    std::uint32_t& lit = unit.lit[down.within + across.within];
    if (from != 0) {
        --lit;
        if (unit.colours[from] > 0)
            --unit.colours[from];
    }
    if (to != 0) {
        ++lit;
        if (unit.colours[to] < 0xffff)
            ++unit.colours[to];
    }
    c.changed_rows[down.cell] = 1;
    c.changed_cells[down.cell][across.cell] = 1;
}

// Counts pixel (x, y) going from colour number `from` to `to` (not equal),
// in every dot it lies in: mostly one.
inline void count_pixel(coverage_counts& c, int x, int y, int from, int to)
{
    if (c.one_dot_a_pixel) {
        count_in_dot(c, c.pixel_across[x], c.pixel_down[y], from, to);
        return;
    }
    for (int dy = c.first_dot_y[y]; dy <= c.last_dot_y[y]; ++dy)
        for (int dx = c.first_dot_x[x]; dx <= c.last_dot_x[x]; ++dx)
            count_in_dot(c, c.across[dx], c.down[dy], from, to);
}
