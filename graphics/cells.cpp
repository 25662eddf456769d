#include "graphics/cells.h"

#include <cstring>

namespace {

// Splits `pixels` into `parts` spans as even as can be, each at least one
// pixel wide (spans repeat pixels when there are more parts than pixels).
void split(int pixels, int parts, std::int16_t* from, std::int16_t* to)
{
    for (int d = 0; d < parts; ++d) {
        int start = static_cast<int>(static_cast<long>(d) * pixels / parts);
        int end = static_cast<int>(static_cast<long>(d + 1) * pixels / parts);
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

// Whether `count` pixels from `pixel` are all 0, as most are: looked at
// eight at a time.
bool all_zero(const std::uint8_t* pixel, int count)
{
    for (; count >= 8; count -= 8, pixel += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, pixel, sizeof eight);
        if (eight != 0)
            return false;
    }
    for (; count > 0; --count, ++pixel)
        if (*pixel != 0)
            return false;
    return true;
}

// The palette colour the most counted colour numbers show, the lowest on a
// tie; -1 when nothing was counted.
int most_counted(const frame_buffer& frame, const int (&counts)[PALETTE_SIZE])
{
    int shown[PALETTE_SIZE] = {};
    for (int value = 1; value <= frame.max_color; ++value)
        shown[shown_colour(frame, value)] += counts[value];
    int best = -1;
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
    bool linux_console = term != nullptr && std::strncmp(term, "linux", 5) == 0;
    return linux_console ? CELLS_HALVES : CELLS_BRAILLE;
}

void make_layout(cell_layout& layout, int kind, int cells_across, int cells_down, const frame_buffer& frame)
{
    layout.kind = kind;
    layout.cells_across = cells_across < CELL_COLUMNS_MAX ? cells_across : CELL_COLUMNS_MAX;
    layout.cells_down = cells_down < CELL_ROWS_MAX ? cells_down : CELL_ROWS_MAX;
    layout.dots_across = kind == CELLS_BRAILLE ? 2 : 1;
    layout.dots_down = kind == CELLS_BRAILLE ? 4 : kind == CELLS_HALVES ? 2 : 1;
    split(frame.width, layout.cells_across * layout.dots_across, layout.x_from, layout.x_to);
    split(frame.height, layout.cells_down * layout.dots_down, layout.y_from, layout.y_to);
    for (int c = 0; c < layout.cells_across; ++c) {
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
    for (int t = layout.tile_row_from[row]; t <= layout.tile_row_to[row]; ++t)
        if (frame.changed_rows[t] != 0)
            return true;
    return false;
}

bool cell_changed(const frame_buffer& frame, const cell_layout& layout, int column, int row)
{
    for (int t = layout.tile_row_from[row]; t <= layout.tile_row_to[row]; ++t)
        for (int u = layout.tile_column_from[column]; u <= layout.tile_column_to[column]; ++u)
            if (frame.changed_tiles[t][u] != 0)
                return true;
    return false;
}

cell_look look_of(const frame_buffer& frame, const cell_layout& layout, int column, int row)
{
    // Counted by colour number; turned into palette colours at the end.
    cell_look look{};
    int cell_counts[PALETTE_SIZE] = {};
    const int left = column * layout.dots_across;
    const int right = left + layout.dots_across - 1;  // the same sub-cell column in one-column layouts
    const int x0 = layout.x_from[left] < layout.x_from[right] ? layout.x_from[left] : layout.x_from[right];
    const int x1 = layout.x_to[left] > layout.x_to[right] ? layout.x_to[left] : layout.x_to[right];
    const bool with_parts = layout.dots_across == 1;  // braille needs no colour per dot
    for (int down = 0; down < layout.dots_down; ++down) {
        const int d = row * layout.dots_down + down;
        int part_counts[PALETTE_SIZE] = {};
        int (&counts)[PALETTE_SIZE] = with_parts ? part_counts : cell_counts;
        bool left_lit = false, right_lit = false;
        for (int y = layout.y_from[d]; y < layout.y_to[d]; ++y) {
            const std::uint8_t* line = &frame.pixels[y * frame.width];
            if (all_zero(line + x0, x1 - x0))
                continue;
            for (int x = x0; x < x1; ++x) {
                if (line[x] == 0)
                    continue;
                ++counts[line[x]];
                left_lit |= x >= layout.x_from[left] && x < layout.x_to[left];
                right_lit |= x >= layout.x_from[right] && x < layout.x_to[right];
            }
        }
        const int k = down * layout.dots_across;
        look.lit |= (left_lit ? 1 << k : 0) | (right_lit ? 1 << (k + layout.dots_across - 1) : 0);
        look.part[k] = -1;
        look.part[k + layout.dots_across - 1] = -1;
        if (with_parts && left_lit) {
            look.part[k] = most_counted(frame, part_counts);
            for (int value = 1; value <= frame.max_color; ++value)
                cell_counts[value] += part_counts[value];
        }
    }
    look.colour = most_counted(frame, cell_counts);
    return look;
}

wchar_t braille_glyph(int lit)
{
    // Sub-cell k = 2 * row + column; the braille dots are numbered down the
    // left column (1, 2, 3), down the right (4, 5, 6), then 7 and 8 below.
    static const int DOT_BITS[8] = {0x01, 0x08, 0x02, 0x10, 0x04, 0x20, 0x40, 0x80};
    int bits = 0;
    for (int k = 0; k < 8; ++k)
        if ((lit & (1 << k)) != 0)
            bits |= DOT_BITS[k];
    return static_cast<wchar_t>(0x2800 + bits);
}
