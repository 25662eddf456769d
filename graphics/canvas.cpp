// The framebuffer's marks and coverage counts (canvas.h) and the lines drawn
// into its pixels. Not the kernel's state, modes or drivers (graph.cpp).
#include "graphics/canvas.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

void mark_changed(frame_buffer& frame, int x, int y)
{
    int row = y / TILE_SIZE;
    frame.changed_tiles[row][x / TILE_SIZE] = 1;
    frame.changed_rows[row] = 1;
    frame.changed = true;
}

// Plots pixel (x, y), which lies inside the framebuffer, in colour number
// `colour`.
void plot_inside(frame_buffer& frame, int x, int y, int colour)
{
    std::uint8_t& pixel = frame.pixels[pixel_index(x, y)];
    if (pixel == colour)
        return;
    const int from = pixel;
    pixel = static_cast<std::uint8_t>(colour);
    if (frame.coverage.on) {
        count_pixel(frame.coverage, x, y, from, colour);  // marks the cells it changes
        frame.changed = true;
    } else {
        mark_changed(frame, x, y);
    }
}

bool inside(const frame_buffer& frame, long x, long y) { return x >= 0 && y >= 0 && x < frame.width && y < frame.height; }

}  // namespace

// Bresenham's line from (xa, ya) to (xb, yb), every pixel of it that lies
// inside the framebuffer. The line stays within the rectangle of its ends,
// so with both ends inside no pixel needs looking at.
void draw_line(frame_buffer& frame, long xa, long ya, long xb, long yb, int colour)
{
    const bool all_inside = inside(frame, xa, ya) && inside(frame, xb, yb);
    // First ask for the memory the line will touch: its squares of pixels
    // and the counts of its dots. Between frames the caches forget the
    // picture, and a line that waits for each square in turn costs several
    // times one that finds them on the way. (Written out here: the compiler
    // drops a call to a function that only prefetches.)
    if (all_inside) {
        constexpr long STEP = TILE_SIZE / 2;  // along the longer side: only a square's corner is stepped over
        constexpr int FRACTION = 16;          // bits after the point of the positions below
        const long longer = std::max(std::labs(xb - xa), std::labs(yb - ya));
        const long steps = longer / STEP + 1;
        const long step_x = ((xb - xa) << FRACTION) / steps;
        const long step_y = ((yb - ya) << FRACTION) / steps;
        const coverage_counts& c = frame.coverage;
        long fx = xa << FRACTION, fy = ya << FRACTION;
        for (long k = 0; k <= steps; ++k, fx += step_x, fy += step_y) {
            const int x = static_cast<int>(k == steps ? xb : fx >> FRACTION);
            const int y = static_cast<int>(k == steps ? yb : fy >> FRACTION);
            __builtin_prefetch(&frame.pixels[pixel_index(x, y)]);
            if (c.on && c.one_dot_a_pixel)
                __builtin_prefetch(&c.units[c.pixel_down[y].unit + c.pixel_across[x].unit]);
        }
    }
    long dx = xb > xa ? xb - xa : xa - xb;
    long dy = yb > ya ? yb - ya : ya - yb;
    long step_x = xa < xb ? 1 : -1;
    long step_y = ya < yb ? 1 : -1;
    long error = dx - dy;
    for (;;) {
        if (all_inside || inside(frame, xa, ya))
            plot_inside(frame, static_cast<int>(xa), static_cast<int>(ya), colour);
        if (xa == xb && ya == yb)
            return;
        long twice = 2 * error;
        if (twice > -dy) {
            error -= dy;
            xa += step_x;
        }
        if (twice < dx) {
            error += dx;
            ya += step_y;
        }
    }
}

long squares_marked(const frame_buffer& f)
{
    long marked = 0;
    if (f.coverage.on) {
        for (int row = 0; row < CELL_ROWS_MAX; ++row)
            if (f.coverage.changed_rows[row] != 0)
                for (int column = 0; column < CELL_COLUMNS_MAX; ++column)
                    marked += f.coverage.changed_cells[row][column];
        return marked;
    }
    for (int row = 0; row < TILE_ROWS; ++row)
        if (f.changed_rows[row] != 0)
            for (int column = 0; column < TILE_COLUMNS; ++column)
                marked += f.changed_tiles[row][column];
    return marked;
}

void mark_all_changed(frame_buffer& f)
{
    std::memset(f.changed_tiles, 1, sizeof f.changed_tiles);
    std::memset(f.changed_rows, 1, sizeof f.changed_rows);
    std::memset(f.coverage.changed_cells, 1, sizeof f.coverage.changed_cells);
    std::memset(f.coverage.changed_rows, 1, sizeof f.coverage.changed_rows);
    f.changed = true;
}

void clear_counts(coverage_counts& c)
{
    if (!c.on)
        return;
    std::memset(c.units, 0, sizeof c.units[0] * static_cast<std::size_t>(c.units_across) * static_cast<std::size_t>(c.units_down));
}

void clear_changed(frame_buffer& f)
{
    if (f.coverage.on) {  // the squares are not marked then
        for (int row = 0; row < CELL_ROWS_MAX; ++row)
            if (f.coverage.changed_rows[row] != 0)
                std::memset(f.coverage.changed_cells[row], 0, sizeof f.coverage.changed_cells[row]);
        std::memset(f.coverage.changed_rows, 0, sizeof f.coverage.changed_rows);
    } else {
        std::memset(f.changed_tiles, 0, sizeof f.changed_tiles);
        std::memset(f.changed_rows, 0, sizeof f.changed_rows);
    }
    f.changed = false;
}
