// Laying the framebuffer onto terminal cells: which glyphs, which colours,
// which cells need drawing again.
#include <gtest/gtest.h>

#include <cstring>

#include "graphics/cells.h"

namespace {

class terminal_cells : public testing::Test {
protected:
    static inline frame_buffer frame;
    static inline cell_layout layout;

    void SetUp() override
    {
        std::memset(&frame, 0, sizeof frame);
        frame.width = 640;
        frame.height = 480;
        frame.max_color = 15;
    }

    static void set(int x, int y, int colour) { frame.pixels[pixel_index(x, y)] = static_cast<std::uint8_t>(colour); }

    // Pixels (x, y) to (x + count - 1, y).
    static void set_run(int x, int y, int count, int colour)
    {
        for (int i = 0; i < count; ++i)
            set(x + i, y, colour);
    }

    // The cell's look as the counts kept from here on give it.
    static cell_look counted_look(int column, int row)
    {
        count_coverage(frame, layout);
        return look_of(frame, layout, column, row);
    }
};

TEST_F(terminal_cells, braille_where_the_terminal_shows_it)
{
    EXPECT_EQ(choose_cell_kind(true, "xterm-256color"), CELLS_BRAILLE);
    EXPECT_EQ(choose_cell_kind(true, "tmux-256color"), CELLS_BRAILLE);
    EXPECT_EQ(choose_cell_kind(true, "linux"), CELLS_HALVES) << "the console font has no braille";
    EXPECT_EQ(choose_cell_kind(true, "linux-16color"), CELLS_HALVES);
    EXPECT_EQ(choose_cell_kind(false, "xterm"), CELLS_WHOLE) << "no UTF-8: plain spaces only";
    EXPECT_EQ(choose_cell_kind(false, "linux"), CELLS_WHOLE);
}

TEST_F(terminal_cells, the_picture_is_scaled_onto_the_whole_terminal)
{
    struct {
        int kind, columns, rows;
        int dot_width, dot_height;  // pixels under one sub-cell
    } cases[] = {
        {CELLS_BRAILLE, 80, 24, 4, 5},   // 160 x 96 dots
        {CELLS_HALVES, 80, 24, 8, 10},   // 80 x 48 halves
        {CELLS_WHOLE, 80, 24, 8, 20},
        {CELLS_BRAILLE, 160, 60, 2, 2},  // 320 x 240 dots
    };
    for (const auto& c : cases) {
        make_layout(layout, c.kind, c.columns, c.rows, frame);
        int dots_across = c.columns * layout.dots_across, dots_down = c.rows * layout.dots_down;
        for (int d = 0; d < dots_across; ++d)
            ASSERT_EQ(layout.x_to[d] - layout.x_from[d], c.dot_width) << "kind " << c.kind << " column " << d;
        for (int d = 0; d < dots_down; ++d)
            ASSERT_EQ(layout.y_to[d] - layout.y_from[d], c.dot_height) << "kind " << c.kind << " row " << d;
        EXPECT_EQ(layout.x_from[0], 0);
        EXPECT_EQ(layout.x_to[dots_across - 1], 640);
        EXPECT_EQ(layout.y_to[dots_down - 1], 480);
    }
    // A terminal with more dots than pixels repeats pixels rather than leave gaps.
    make_layout(layout, CELLS_BRAILLE, 400, 24, frame);
    for (int d = 0; d < 800; ++d)
        ASSERT_GE(layout.x_to[d] - layout.x_from[d], 1) << d;
}

TEST_F(terminal_cells, braille_dots_follow_the_lit_pixels)
{
    make_layout(layout, CELLS_BRAILLE, 80, 24, frame);  // a cell is 8 x 20 pixels, a dot 4 x 5
    set_run(0, 0, 3, 2);   // top-left dot of cell (0, 0): 3 of its 20 pixels, as a line across it lights
    set_run(4, 19, 4, 2);  // bottom-right dot
    set_run(4, 7, 3, 2);   // right column, second row
    cell_look look = counted_look(0, 0);
    EXPECT_EQ(look.lit, 0x01 | 0x80 | 0x08);
    EXPECT_EQ(braille_glyph(look.lit), L'\u2891') << "dots 1, 5 and 8";
    EXPECT_EQ(look.colour, 2);
    EXPECT_EQ(look_of(frame, layout, 1, 0).lit, 0);
    EXPECT_EQ(look_of(frame, layout, 1, 0).colour, -1);

    const wchar_t dots[8] = {L'\u2801', L'\u2808', L'\u2802', L'\u2810', L'\u2804', L'\u2820', L'\u2840', L'\u2880'};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(braille_glyph(1 << k), dots[k]) << "sub-cell " << k;
}

TEST_F(terminal_cells, a_cell_shows_the_colour_most_of_its_lit_pixels_have)
{
    make_layout(layout, CELLS_HALVES, 80, 24, frame);  // halves of 8 x 10 pixels
    // Upper half: three pixels of 4, two of 12; lower half: two of 6, two of 3
    // (a tie: the lower number) and one of 12.
    set(0, 0, 4);
    set(1, 0, 4);
    set(2, 1, 4);
    set(3, 3, 12);
    set(4, 3, 12);
    set_run(0, 15, 2, 6);
    set_run(5, 19, 2, 3);
    set(7, 17, 12);
    cell_look look = counted_look(0, 0);
    EXPECT_EQ(look.part[0], 4);
    EXPECT_EQ(look.part[1], 3);
    EXPECT_EQ(look.lit, 3);
    EXPECT_EQ(look.colour, 4);

    // Two-colour modes: colour 1 shows white.
    frame.max_color = 1;
    std::memset(frame.pixels, 0, sizeof frame.pixels);
    set_run(0, 15, 5, 1);
    look = counted_look(0, 0);
    EXPECT_EQ(look.part[0], -1);
    EXPECT_EQ(look.part[1], PALETTE_WHITE);
}

// A dot lights when it holds half of what a line across it lights (its
// longer side): a line grazing its corner does not light it, so that gaps
// between close lines show.
TEST_F(terminal_cells, a_dot_lights_by_the_share_of_its_pixels_lit)
{
    struct {
        int width, height;
        long lit;
        bool lights;
    } cases[] = {
        {4, 5, 2, false}, {4, 5, 3, true}, {5, 4, 3, true}, {8, 10, 4, false}, {8, 10, 5, true},
        {2, 2, 1, true},  {1, 1, 1, true}, {4, 5, 0, false}, {640, 480, 320, true}, {640, 480, 319, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dot_lights(c.lit, c.width, c.height), c.lights) << c.width << "x" << c.height << ", " << c.lit << " lit";

    // The counts follow the pixels: a dot of 4 x 5 pixels crossed by two lines
    // with a gap between them lights, a corner of two pixels does not.
    make_layout(layout, CELLS_BRAILLE, 80, 24, frame);
    set(3, 4, 9);
    set(3, 3, 9);
    EXPECT_EQ(counted_look(0, 0).lit, 0) << "a corner";
    set_run(0, 1, 4, 9);
    set_run(0, 3, 4, 9);
    EXPECT_EQ(counted_look(0, 0).lit, 0x01);
}

TEST_F(terminal_cells, only_cells_over_changed_squares_are_drawn_again)
{
    make_layout(layout, CELLS_BRAILLE, 80, 24, frame);  // cells of 8 x 20 pixels, squares of 8 x 8
    frame.changed_tiles[5][3] = 1;  // pixels x 24-31, y 40-47: cell (3, 2)
    frame.changed_rows[5] = 1;
    for (int row = 0; row < 24; ++row)
        EXPECT_EQ(row_changed(frame, layout, row), row == 2) << row;
    for (int column = 0; column < 80; ++column)
        EXPECT_EQ(cell_changed(frame, layout, column, 2), column == 3) << column;

    // A square under two cell rows (y 16-23 lies in rows 0 and 1) marks both.
    frame.changed_tiles[2][0] = 1;
    frame.changed_rows[2] = 1;
    EXPECT_TRUE(cell_changed(frame, layout, 0, 0));
    EXPECT_TRUE(cell_changed(frame, layout, 0, 1));
    EXPECT_FALSE(cell_changed(frame, layout, 1, 1));
}

}  // namespace
