// Laying the framebuffer onto a terminal's cells (cells.h): the layouts, the
// coverage counts and each cell's look. Nothing is written to a terminal here.
#include "graphics/cells.h"

#include <cstring>

namespace {

// Splits `pixels` into `parts` spans as even as can be, each at least one
// pixel wide (spans repeat pixels when there are more parts than pixels).
void split(int pixels, int parts, std::int16_t* from, std::int16_t* to)
{
    // Span d runs from d*pixels/parts to (d+1)*pixels/parts, rounded down, with the products taken
    // in long. For example, 10 pixels in 4 parts give [0,2), [2,5), [5,7) and [7,10).
    for (int d = 0; d < parts; ++d) {
        int start = static_cast<int>(static_cast<long>(d) * pixels / parts);
        int end = static_cast<int>(static_cast<long>(d + 1) * pixels / parts);
        // With more parts than pixels, a span's start and end can coincide; widening it to one
        // pixel repeats a pixel, so 3 pixels in 4 parts give [0,1), [0,1), [1,2) and [2,3).
        if (end <= start)
            end = start + 1;
        if (start >= pixels)
            start = pixels - 1;
        if (end > pixels)
            end = pixels;
        from[d] = static_cast<std::int16_t>(start);
        to[d] = static_cast<std::int16_t>(end);
    }
}

// The palette colour the most counted colour numbers show, the lowest on a
// tie; -1 when nothing was counted.
int most_counted(const frame_buffer& frame, const long (&counts)[PALETTE_SIZE])
{
    long shown[PALETTE_SIZE] = {};
    // Colour number 0 is unlit and is never counted. Several colour numbers can show the same
    // palette colour, so their counts are added together before comparing.
    for (int value = 1; value <= frame.max_color; ++value)
        shown[shown_colour(frame, value)] += counts[value];
    int best = -1;
    // Only a strictly larger total replaces the best, so on a tie the lower palette colour stays.
    for (int c = 0; c < PALETTE_SIZE; ++c)
        if (shown[c] > 0 && (best < 0 || shown[c] > shown[best]))
            best = c;
    return best;
}

}  // namespace

int choose_cell_kind(bool utf8, const char* term)
{
    if (!utf8)
        return CELLS_WHOLE;
    // Any TERM beginning with "linux" counts as the console; a null TERM does not.
    bool linux_console = term != nullptr && std::strncmp(term, "linux", 5) == 0;
    return linux_console ? CELLS_HALVES : CELLS_BRAILLE;
}

void make_layout(cell_layout& layout, int kind, int cells_across, int cells_down, const frame_buffer& frame)
{
    layout.kind = kind;
    // Cells beyond CELL_COLUMNS_MAX or CELL_ROWS_MAX are left unused, which keeps the sub-cell
    // arrays, sized for those maxima, in bounds.
    layout.cells_across = cells_across < CELL_COLUMNS_MAX ? cells_across : CELL_COLUMNS_MAX;
    layout.cells_down = cells_down < CELL_ROWS_MAX ? cells_down : CELL_ROWS_MAX;
    // Braille splits a cell into 2 x 4 dots, halves into 1 x 2, and whole cells into 1 x 1.
    layout.dots_across = kind == CELLS_BRAILLE ? 2 : 1;
    layout.dots_down = kind == CELLS_BRAILLE ? 4 : kind == CELLS_HALVES ? 2 : 1;
    // The whole width is split among the sub-columns of all cells in use, so the picture is
    // stretched or shrunk to fit them.
    split(frame.width, layout.cells_across * layout.dots_across, layout.x_from, layout.x_to);
    split(frame.height, layout.cells_down * layout.dots_down, layout.y_from, layout.y_to);
    for (int c = 0; c < layout.cells_across; ++c) {
        // A cell's tiles run from the tile holding its first sub-column's first pixel to the tile
        // holding its last sub-column's last pixel, both included; with TILE_SIZE 8, pixels [6,17)
        // give tiles 0 to 2.
        layout.tile_column_from[c] = static_cast<std::int16_t>(layout.x_from[c * layout.dots_across] / TILE_SIZE);
        layout.tile_column_to[c] = static_cast<std::int16_t>((layout.x_to[(c + 1) * layout.dots_across - 1] - 1) / TILE_SIZE);
    }
    for (int r = 0; r < layout.cells_down; ++r) {
        layout.tile_row_from[r] = static_cast<std::int16_t>(layout.y_from[r * layout.dots_down] / TILE_SIZE);
        layout.tile_row_to[r] = static_cast<std::int16_t>((layout.y_to[(r + 1) * layout.dots_down - 1] - 1) / TILE_SIZE);
    }
}

bool row_changed(const frame_buffer& frame, const cell_layout& layout, int row)
{
    // With coverage counts on, their own change mark for the cell row decides; otherwise any
    // changed tile row between the row's first and last tile does.
    if (frame.coverage.on)
        return frame.coverage.changed_rows[row] != 0;
    for (int t = layout.tile_row_from[row]; t <= layout.tile_row_to[row]; ++t)
        if (frame.changed_rows[t] != 0)
            return true;
    return false;
}

bool cell_changed(const frame_buffer& frame, const cell_layout& layout, int column, int row)
{
    if (frame.coverage.on)
        return frame.coverage.changed_cells[row][column] != 0;
    for (int t = layout.tile_row_from[row]; t <= layout.tile_row_to[row]; ++t)
        for (int u = layout.tile_column_from[column]; u <= layout.tile_column_to[column]; ++u)
            if (frame.changed_tiles[t][u] != 0)
                return true;
    return false;
}

// For example, a 3 x 5 sub-cell lights from 3 lit pixels, since 2 * 3 >= 5, but not from 2.
bool dot_lights(long lit, int width, int height) { return 2 * lit >= (width > height ? width : height); }

void count_coverage(frame_buffer& frame, const cell_layout& layout)
{
    coverage_counts& c = frame.coverage;
    c.on = true;
    c.dots_across = layout.cells_across * layout.dots_across;
    c.dots_down = layout.cells_down * layout.dots_down;
    // Braille dots share their cell's colour; halves and whole cells have one each.
    c.dots_per_unit_across = layout.kind == CELLS_BRAILLE ? layout.dots_across : 1;
    c.dots_per_unit_down = layout.kind == CELLS_BRAILLE ? layout.dots_down : 1;
    // Units are what colours are counted by: a whole braille cell, or else a single half or whole
    // cell. 80 x 25 braille cells give 160 x 100 dots and 80 x 25 units.
    c.units_across = c.dots_across / c.dots_per_unit_across;
    c.units_down = c.dots_down / c.dots_per_unit_down;
    for (int d = 0; d < c.dots_across; ++d) {
        // across[d] holds dot column d's unit column, its column inside that unit, and its cell
        // column.
        c.across[d].unit = d / c.dots_per_unit_across;
        c.across[d].within = static_cast<std::int16_t>(d % c.dots_per_unit_across);
        c.across[d].cell = static_cast<std::int16_t>(d / layout.dots_across);
    }
    for (int d = 0; d < c.dots_down; ++d) {
        // The row entry's unit is premultiplied by units_across and its within by
        // dots_per_unit_across. Adding a row entry to a column entry therefore gives the unit's
        // row-major index and the dot's number inside it, counted across then down.
        c.down[d].unit = d / c.dots_per_unit_down * c.units_across;
        c.down[d].within = static_cast<std::int16_t>(d % c.dots_per_unit_down * c.dots_per_unit_across);
        c.down[d].cell = static_cast<std::int16_t>(d / layout.dots_down);
    }
    for (int x = 0; x < frame.width; ++x) {
        // -1 and -2 differ, so a pixel column that no dot covers fails the one-dot test below and
        // gets an empty dot place.
        c.first_dot_x[x] = -1;
        c.last_dot_x[x] = -2;  // in no dot: counted nowhere
    }
    // Walking the dots from the last down leaves first_dot_x at the lowest dot covering x and
    // last_dot_x at the highest; they differ where a pixel lies in more than one dot.
    for (int d = c.dots_across - 1; d >= 0; --d)
        for (int x = layout.x_from[d]; x < layout.x_to[d]; ++x) {
            c.first_dot_x[x] = static_cast<std::int16_t>(d);
            if (c.last_dot_x[x] < d)
                c.last_dot_x[x] = static_cast<std::int16_t>(d);
        }
    for (int y = 0; y < frame.height; ++y) {
        c.first_dot_y[y] = -1;
        c.last_dot_y[y] = -2;
    }
    for (int d = c.dots_down - 1; d >= 0; --d)
        for (int y = layout.y_from[d]; y < layout.y_to[d]; ++y) {
            c.first_dot_y[y] = static_cast<std::int16_t>(d);
            if (c.last_dot_y[y] < d)
                c.last_dot_y[y] = static_cast<std::int16_t>(d);
        }
    // one_dot_a_pixel holds only when every pixel column and row lies in exactly one dot, which
    // cannot be when there are more dots than pixels.
    c.one_dot_a_pixel = true;
    for (int x = 0; x < frame.width; ++x) {
        c.one_dot_a_pixel = c.one_dot_a_pixel && c.first_dot_x[x] >= 0 && c.first_dot_x[x] == c.last_dot_x[x];
        c.pixel_across[x] = c.first_dot_x[x] >= 0 ? c.across[c.first_dot_x[x]] : dot_place{};
    }
    for (int y = 0; y < frame.height; ++y) {
        c.one_dot_a_pixel = c.one_dot_a_pixel && c.first_dot_y[y] >= 0 && c.first_dot_y[y] == c.last_dot_y[y];
        c.pixel_down[y] = c.first_dot_y[y] >= 0 ? c.down[c.first_dot_y[y]] : dot_place{};
    }
    clear_counts(c);
    // The counts start from nothing, and each pixel whose colour number is not 0 is counted once.
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            if (int value = pixel_at(frame, x, y); value != 0)
                count_pixel(c, x, y, 0, value);
}

cell_look look_of(const frame_buffer& frame, const cell_layout& layout, int column, int row)
{
    const coverage_counts& c = frame.coverage;
    cell_look look{};
    long cell_counts[PALETTE_SIZE] = {};
    const bool with_parts = layout.kind != CELLS_BRAILLE;  // braille dots share the cell's colour
    for (int down = 0; down < layout.dots_down; ++down) {
        const int dy = row * layout.dots_down + down;
        const int height = layout.y_to[dy] - layout.y_from[dy];
        for (int across = 0; across < layout.dots_across; ++across) {
            const int dx = column * layout.dots_across + across;
            const int k = down * layout.dots_across + across;
            // The dot's unit is found by adding its row and column entries; its lit count sits at
            // the sum of their within offsets, which is always 0 outside braille.
            const unit_counts& unit = c.units[c.down[dy].unit + c.across[dx].unit];
            const bool lights = dot_lights(unit.lit[c.down[dy].within + c.across[dx].within],
                                           layout.x_to[dx] - layout.x_from[dx], height);
            look.lit |= lights ? 1 << k : 0;
            look.part[k] = -1;
            // For halves and whole cells, each lit sub-cell gets its own colour from its unit.
            // Only lit sub-cells add to the cell's colour, so an unlit half does not colour the
            // cell.
            if (with_parts && lights) {
                long part_counts[PALETTE_SIZE] = {};
                for (int value = 1; value <= frame.max_color; ++value) {
                    part_counts[value] = unit.colours[value];
                    cell_counts[value] += unit.colours[value];
                }
                look.part[k] = most_counted(frame, part_counts);
            }
        }
    }
    // A braille cell is one unit, so its colour comes from all the pixels counted in it, whichever
    // dots light.
    if (!with_parts) {
        const std::uint16_t* colours = c.units[row * c.units_across + column].colours;
        for (int value = 1; value <= frame.max_color; ++value)
            cell_counts[value] = colours[value];
    }
    // A cell with no lit sub-cell gets -1, even if some of its pixels were counted.
    look.colour = look.lit != 0 ? most_counted(frame, cell_counts) : -1;
    return look;
}

wchar_t braille_glyph(int lit)
{
    // Sub-cell k = 2 * row + column; the braille dots are numbered down the
    // left column (1, 2, 3), down the right (4, 5, 6), then 7 and 8 below.
    static const int DOT_BITS[8] = {0x01, 0x08, 0x02, 0x10, 0x04, 0x20, 0x40, 0x80};
    // The result is U+2800 plus the dot bits; when no sub-cell is lit this gives U+2800, the empty
    // pattern.
    int bits = 0;
    for (int k = 0; k < 8; ++k)
        if ((lit & (1 << k)) != 0)
            bits |= DOT_BITS[k];
    return static_cast<wchar_t>(0x2800 + bits);
}
