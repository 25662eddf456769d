// The framebuffer of the graphics kernel, as the display devices see it: one
// byte per pixel holding its colour number, and marks on the squares that
// changed since the device last showed them.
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

struct frame_buffer {
    int width;
    int height;
    int max_color;       // 1 in two-colour modes, 15 in sixteen-colour ones
    int background;      // palette colour that colour number 0 shows
    std::uint8_t pixels[FRAME_MAX_WIDTH * FRAME_MAX_HEIGHT];  // row by row, `width` a row
    std::uint8_t changed_tiles[TILE_ROWS][TILE_COLUMNS];
    std::uint8_t changed_rows[TILE_ROWS];  // some tile of the row changed
    bool changed;                          // some tile changed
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
