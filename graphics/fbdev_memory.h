// The framebuffer shown in a Linux framebuffer device's memory: scaled onto
// the whole visible screen (nearest pixel, as the pixel terminals scale it),
// in the palette's exact colours, each update writing only the screen
// pixels of framebuffer pixels that look different from what was last
// written there. The memory is the caller's: the device's mapping, or a
// test's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graphics/config.h"
#include "graphics/canvas.h"

// Where a colour's bits lie in a pixel value.
struct fb_channel {
    int offset;  // of its lowest bit
    int length;  // 1 to 8 bits
};

// The visible screen in the device's memory, as the kernel describes it
// (FBIOGET_VSCREENINFO, FBIOGET_FSCREENINFO).
struct fb_format {
    int width;  // visible pixels
    int height;
    int bits_per_pixel;      // 16, 24 or 32
    int line_length;         // bytes from one row of pixels to the next
    std::size_t first_byte;  // where the visible area begins (a panned screen)
    fb_channel red;
    fb_channel green;
    fb_channel blue;
};

inline constexpr std::uint8_t NOT_WRITTEN = 0xff;

struct fb_layout {
    fb_format format;
    int bytes_per_pixel;
    std::uint32_t colour_value[PALETTE_SIZE];  // each palette colour as a pixel value
    // Framebuffer pixel column x shows on screen columns screen_x[x] to
    // screen_x[x + 1] - 1 (none where the screen has fewer columns than the
    // picture); rows alike.
    std::int32_t screen_x[FRAME_MAX_WIDTH + 1];
    std::int32_t screen_y[FRAME_MAX_HEIGHT + 1];
    // The palette colour last written of each framebuffer pixel, kept as
    // frame_buffer::pixels is; NOT_WRITTEN before.
    std::uint8_t written[TILE_ROWS * TILE_COLUMNS * TILE_SIZE * TILE_SIZE];
};

// Lays `frame` onto the screen of `format` in `size` bytes of memory;
// nothing counts as written. False when it cannot be shown so: another
// number of bits per pixel, a colour of no bits or more than 8, a visible
// area beyond the memory.
bool make_fb_layout(fb_layout& layout, const fb_format& format, std::size_t size, const frame_buffer& frame);

// Counts every pixel as not written: the next update writes the whole screen.
void forget_fb_written(fb_layout& layout);

// Writes into `memory` the screen pixels of the framebuffer pixels, on
// squares marked changed, that look different from what was last written;
// the marks stay for the caller to clear. Returns how many framebuffer
// pixels were written.
long put_changed_fb(fb_layout& layout, const frame_buffer& frame, std::uint8_t* memory);
