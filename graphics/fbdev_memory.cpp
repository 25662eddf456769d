// The framebuffer written into a Linux framebuffer device's memory: each
// framebuffer pixel is a block of screen pixels (nearest pixel), written
// when its palette colour differs from the one last written there.
#include "graphics/fbdev_memory.h"

#include <cstring>

namespace {

// A channel must have 1 to 8 bits, all inside the pixel; channel_value shifts an 8-bit part right
// by 8 minus the length.
bool usable_channel(const fb_channel& c, int bits)
{
    return c.length >= 1 && c.length <= 8 && c.offset >= 0 && c.offset + c.length <= bits;
}

std::uint32_t channel_value(std::uint8_t part, const fb_channel& c)
{
    // The top `length` bits of the part, moved to the offset: 0xaa in 5 bits at offset 11 gives
    // 0xaa >> 3 = 21, then 21 << 11.
    return static_cast<std::uint32_t>(part >> (8 - c.length)) << c.offset;
}

// Screen positions 0 to `shown` - 1 show picture positions i * size / shown
// (nearest pixel, as the pixel terminals scale): picture position p shows
// on screen[p] to screen[p + 1] - 1, the positions whose picture position is
// p.
void scale(std::int32_t* screen, int size, int shown)
{
    // screen[p] is p * shown / size rounded up, for p = 0 to size: with size 640 and shown 1920, p
    // = 1 gives 3, so column 0 covers screen 0 to 2; with shown 320, p = 1 and 2 both give 1, so
    // column 1 covers none.
    for (int p = 0; p <= size; ++p)
        screen[p] = static_cast<std::int32_t>((static_cast<long>(p) * shown + size - 1) / size);
}

void put_value(std::uint8_t* at, std::uint32_t value, int bytes)
{
    // 2 and 4 bytes go in the machine's byte order; any count but 2 or 3 writes 4 bytes.
    switch (bytes) {
    case 2: {
        const auto v = static_cast<std::uint16_t>(value);
        std::memcpy(at, &v, 2);
        break;
    }
    case 3:  // lowest byte first, as the device keeps it
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>(value >> 8);
        at[2] = static_cast<std::uint8_t>(value >> 16);
        break;
    default:
        std::memcpy(at, &value, 4);
        break;
    }
}

// Writes framebuffer pixel (x, y) in `colour` onto its block of the screen.
void put_block(const fb_layout& layout, std::uint8_t* memory, int x, int y, int colour)
{
    const fb_format& f = layout.format;
    const std::uint32_t value = layout.colour_value[colour];
    const int bytes = layout.bytes_per_pixel;
    // An empty range, where the screen is smaller than the picture, writes nothing.
    for (std::int32_t sy = layout.screen_y[y]; sy < layout.screen_y[y + 1]; ++sy) {
        // Offsets are computed in size_t; make_fb_layout checked that the visible area fits in the
        // size it was given.
        std::uint8_t* row = memory + f.first_byte + static_cast<std::size_t>(sy) * static_cast<std::size_t>(f.line_length);
        for (std::int32_t sx = layout.screen_x[x]; sx < layout.screen_x[x + 1]; ++sx)
            put_value(row + static_cast<std::size_t>(sx) * static_cast<std::size_t>(bytes), value, bytes);
    }
}

}  // namespace

bool make_fb_layout(fb_layout& layout, const fb_format& format, std::size_t size, const frame_buffer& frame)
{
    const int bits = format.bits_per_pixel;
    if (bits != 16 && bits != 24 && bits != 32)
        return false;
    if (!usable_channel(format.red, bits) || !usable_channel(format.green, bits) || !usable_channel(format.blue, bits))
        return false;
    const int bytes = bits / 8;
    // A visible row must fit in a line: 1024 pixels of 4 bytes need line_length 4096 or more.
    if (format.width < 1 || format.height < 1 || format.line_length < 1 ||
        static_cast<long>(format.width) * bytes > format.line_length)
        return false;
    const std::size_t last_row = static_cast<std::size_t>(format.height - 1) * static_cast<std::size_t>(format.line_length);
    const std::size_t row_bytes = static_cast<std::size_t>(format.width) * static_cast<std::size_t>(bytes);
    // first_byte is checked first so the subtraction cannot wrap; then the last row's start plus
    // one row must fit: height 2, line_length 4096 and width 1024 at 4 bytes need 8192 bytes after
    // first_byte.
    if (format.first_byte > size || size - format.first_byte < last_row + row_bytes)
        return false;
    if (frame.width < 1 || frame.height < 1 || frame.width > FRAME_MAX_WIDTH || frame.height > FRAME_MAX_HEIGHT)
        return false;

    layout.format = format;
    layout.bytes_per_pixel = bytes;
    for (int colour = 0; colour < PALETTE_SIZE; ++colour) {
        const std::uint8_t* rgb = PALETTE_RGB[colour];
        layout.colour_value[colour] = channel_value(rgb[0], format.red) | channel_value(rgb[1], format.green) |
                                      channel_value(rgb[2], format.blue);
    }
    scale(layout.screen_x, frame.width, format.width);
    scale(layout.screen_y, frame.height, format.height);
    forget_fb_written(layout);
    return true;
}

void forget_fb_written(fb_layout& layout) { std::memset(layout.written, NOT_WRITTEN, sizeof layout.written); }

long put_changed_fb(fb_layout& layout, const frame_buffer& frame, std::uint8_t* memory)
{
    constexpr int SQUARE = TILE_SIZE * TILE_SIZE;
    long written = 0;
    // Counts round up, so edge tiles are partial; the check below skips their positions past the
    // picture.
    const int tile_rows = (frame.height + TILE_SIZE - 1) / TILE_SIZE;
    const int tile_columns = (frame.width + TILE_SIZE - 1) / TILE_SIZE;
    for (int ty = 0; ty < tile_rows; ++ty) {
        if (frame.changed_rows[ty] == 0)
            continue;
        for (int tx = 0; tx < tile_columns; ++tx) {
            if (frame.changed_tiles[ty][tx] == 0)
                continue;
            // Each tile's SQUARE entries start at base, and `written` uses the same index as the
            // pixel it records.
            const int base = (ty * TILE_COLUMNS + tx) * SQUARE;
            const int x0 = tx * TILE_SIZE;
            const int y0 = ty * TILE_SIZE;
            for (int k = 0; k < SQUARE; ++k) {
                const int x = x0 + k % TILE_SIZE;
                const int y = y0 + k / TILE_SIZE;
                if (x >= frame.width || y >= frame.height)
                    continue;
                // The palette colour is compared, not the colour number, so a background change
                // rewrites only pixels whose look changed.
                const int colour = shown_colour(frame, frame.pixels[base + k]);
                // NOT_WRITTEN never equals a palette colour 0 to 15, so after forget_fb_written
                // every pixel is written.
                if (layout.written[base + k] == colour)
                    continue;
                layout.written[base + k] = static_cast<std::uint8_t>(colour);
                put_block(layout, memory, x, y, colour);
                ++written;
            }
        }
    }
    return written;
}
