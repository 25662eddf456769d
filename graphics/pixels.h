// The framebuffer shown as pixels, in terminals with sixel graphics or the
// kitty graphics protocol: scaled onto the cells' pixels (nearest pixel),
// each update sending only the cells whose pixels look different, in
// blocks of cells (sixel: a few images, each a rectangle of cells) or each
// cell (kitty) as one image placed at the cursor.
#pragma once

#include <cstdint>

#include "graphics/config.h"
#include "graphics/canvas.h"

inline constexpr int PIXELS_SIXEL = 0;
inline constexpr int PIXELS_KITTY = 1;

struct pixel_layout {
    int protocol;
    int cell_width;  // pixels of one cell
    int cell_height;
    int cells_across;  // cells the picture covers
    int cells_down;
    // Picture pixel (x, y) shows framebuffer pixel (source_x[x], source_y[y]).
    std::int16_t source_x[PICTURE_WIDTH_MAX];
    std::int16_t source_y[PICTURE_HEIGHT_MAX];
    // Framebuffer squares under each cell column and row, first to last.
    std::int16_t tile_column_from[CELL_COLUMNS_MAX];
    std::int16_t tile_column_to[CELL_COLUMNS_MAX];
    std::int16_t tile_row_from[CELL_ROWS_MAX];
    std::int16_t tile_row_to[CELL_ROWS_MAX];
    // The colour number last sent of each framebuffer pixel, as kept in
    // frame_buffer::pixels; NOT_SENT before.
    std::uint8_t sent[TILE_ROWS * TILE_COLUMNS * TILE_SIZE * TILE_SIZE];
};

inline constexpr std::uint8_t NOT_SENT = 0xff;

// Lays `frame` onto `columns` x `rows` cells of `cell_width` x
// `cell_height` pixels (fewer where the largest picture is smaller);
// nothing counts as sent. False when cells of that size cannot be shown.
bool make_pixel_layout(pixel_layout& layout, int protocol, int columns, int rows, int cell_width, int cell_height,
                       const frame_buffer& frame);

// Counts every pixel as not sent: the next update sends the whole picture.
void forget_sent_pixels(pixel_layout& layout);

// Puts (put_bytes) the images of the cells that look different from what
// was sent, each placed by a cursor movement, and remembers them as sent
// (a sixel image may paint cells between them again, as they are).
// Stops once images of `budget` bytes or more are put, `finished` then
// false: the next call goes on where this one stopped. Returns how many
// cells that looked different were sent.
int put_changed_pixels(pixel_layout& layout, const frame_buffer& frame, std::size_t budget = SIZE_MAX,
                       bool* finished = nullptr);

// Removes every image the kitty protocol placed.
inline constexpr char KITTY_DELETE_ALL[] = "\x1b_Ga=d,q=2\x1b\\";
