// The framebuffer as pixels: the images sent, decoded as a terminal
// decodes them, must show the framebuffer scaled, in the palette's colours,
// and an update must send only the cells that look different.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "graphics/pixels.h"
#include "graphics/terminal_output.h"
#include "terminal/scripted.h"

// Last: term.h defines every terminfo capability name as a macro.
#include <curses.h>
#include <term.h>

namespace {

frame_buffer frame;
pixel_layout layout;

struct rgb {
    int r, g, b;
    bool operator==(const rgb&) const = default;
};

// What a terminal shows: the picture area's pixels.
struct canvas {
    int width, height;
    std::vector<rgb> pixels;
    canvas(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w * h), rgb{-1, -1, -1}) {}
    void set(int x, int y, rgb c)
    {
        ASSERT_TRUE(x >= 0 && y >= 0 && x < width && y < height) << "painted outside the picture at " << x << "," << y;
        pixels[static_cast<std::size_t>(y * width + x)] = c;
    }
    rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

int number(const std::string& s, std::size_t& at)
{
    int n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9')
        n = n * 10 + (s[at++] - '0');
    return n;
}

// A sixel image from just after "q" to its ESC \, placed at pixel (x0, y0);
// only the pixels it sets are painted, at most `height` rows of it as its
// raster attributes say.
void decode_sixel(const std::string& s, std::size_t& at, canvas& c, int x0, int y0)
{
    std::map<int, rgb> registers;
    int colour = 0, x = 0, band = 0, width = 0, height = 0;
    ASSERT_EQ(s[at], '"');
    ++at;
    number(s, at), ++at, number(s, at), ++at;
    width = number(s, at), ++at;
    height = number(s, at);
    while (at < s.size() && s[at] != '\x1b') {
        char ch = s[at];
        if (ch == '#') {
            ++at;
            colour = number(s, at);
            if (s[at] == ';') {
                ++at;
                EXPECT_EQ(number(s, at), 2);
                int parts[3];
                for (int& p : parts) {
                    ++at;
                    p = number(s, at) * 255 / 100;
                }
                registers[colour] = {parts[0], parts[1], parts[2]};
            }
            continue;
        }
        int repeat = 1;
        if (ch == '!') {
            ++at;
            repeat = number(s, at);
            ch = s[at];
        }
        ++at;
        if (ch == '$') {
            x = 0;
        } else if (ch == '-') {
            x = 0;
            band += 6;
        } else if (ch >= '?' && ch <= '~') {
            ASSERT_TRUE(registers.count(colour)) << "colour " << colour << " used undefined";
            for (int k = 0; k < repeat; ++k, ++x)
                for (int bit = 0; bit < 6; ++bit)
                    if (((ch - '?') >> bit) & 1) {
                        ASSERT_LT(band + bit, height) << "a pixel below the image";
                        ASSERT_LT(x, width) << "a pixel right of the image";
                        c.set(x0 + x, y0 + band + bit, registers[colour]);
                    }
        } else {
            FAIL() << "unexpected byte " << int(ch);
        }
    }
    at += 2;
}

std::vector<unsigned char> from_base64(const std::string& text)
{
    static const std::string DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> out;
    unsigned group = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch == '=')
            break;
        group = group << 6 | static_cast<unsigned>(DIGITS.find(ch));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>(group >> bits));
        }
    }
    return out;
}

// The cursor's cell as the sequences decoded so far left it.
int row = -1, column = -1;

// Everything sent, decoded onto `c`: cursor moves of xterm-256color, sixel
// images and kitty images (each shown at the cursor's cell).
void decode(const std::string& s, canvas& c)
{
    std::string kitty_keys, kitty_data;
    for (std::size_t at = 0; at < s.size();) {
        ASSERT_EQ(s[at], '\x1b') << "at " << at << ": " << testing::PrintToString(s.substr(at, 40));
        if (s[at + 1] == '[') {
            at += 2;
            row = number(s, at) - 1;
            ++at;
            column = number(s, at) - 1;
            ASSERT_EQ(s[at], 'H');
            ++at;
        } else if (s.compare(at, 8, "\x1bP0;1;0q") == 0) {
            at += 8;
            decode_sixel(s, at, c, column * layout.cell_width, row * layout.cell_height);
        } else if (s.compare(at, 3, "\x1b_G") == 0) {
            std::size_t semicolon = s.find(';', at), end = s.find("\x1b\\", at);
            std::string keys = s.substr(at + 3, semicolon - at - 3);
            if (kitty_keys.empty())
                kitty_keys = keys;
            kitty_data += s.substr(semicolon + 1, end - semicolon - 1);
            at = end + 2;
            if (keys.find("m=1") != std::string::npos)
                continue;
            EXPECT_NE(kitty_keys.find("f=24,o=z"), std::string::npos) << kitty_keys;
            std::vector<unsigned char> packed = from_base64(kitty_data);
            std::vector<unsigned char> raw(static_cast<std::size_t>(layout.cell_width * layout.cell_height * 3));
            uLongf size = raw.size();
            ASSERT_EQ(uncompress(raw.data(), &size, packed.data(), packed.size()), Z_OK);
            ASSERT_EQ(size, raw.size());
            for (int y = 0; y < layout.cell_height; ++y)
                for (int x = 0; x < layout.cell_width; ++x) {
                    const unsigned char* p = &raw[static_cast<std::size_t>((y * layout.cell_width + x) * 3)];
                    c.set(column * layout.cell_width + x, row * layout.cell_height + y, {p[0], p[1], p[2]});
                }
            kitty_keys.clear();
            kitty_data.clear();
        } else {
            FAIL() << "unexpected sequence " << testing::PrintToString(s.substr(at, 20));
        }
    }
}

// The picture as it must show: nearest framebuffer pixel, palette colour.
rgb expected(int x, int y)
{
    const std::uint8_t* p = PALETTE_RGB[shown_colour(frame, pixel_at(frame, layout.source_x[x], layout.source_y[y]))];
    int parts[3];
    for (int k = 0; k < 3; ++k)
        parts[k] = layout.protocol == PIXELS_SIXEL ? (p[k] * 100 + 127) / 255 * 255 / 100 : p[k];
    return {parts[0], parts[1], parts[2]};
}

void plot(int x, int y, int colour)
{
    frame.pixels[pixel_index(x, y)] = static_cast<std::uint8_t>(colour);
    frame.changed_tiles[y / TILE_SIZE][x / TILE_SIZE] = 1;
    frame.changed_rows[y / TILE_SIZE] = 1;
}

void clear_marks()
{
    std::memset(frame.changed_tiles, 0, sizeof frame.changed_tiles);
    std::memset(frame.changed_rows, 0, sizeof frame.changed_rows);
}

std::string sent_now()
{
    std::size_t from = script_output().size();
    flush_output();
    return script_output().substr(from);
}

class pixels : public testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        script_reset();
        row = column = -1;
        int error = 0;
        ASSERT_EQ(setupterm("xterm-256color", 1, &error), OK);
        ASSERT_TRUE(open_output());
        set_output_area(512, 256, false);
        forget_written_cells();
        std::memset(&frame, 0, sizeof frame);
        frame.width = 640;
        frame.height = 480;
        frame.max_color = 15;
    }
    void TearDown() override
    {
        del_curterm(cur_term);
        cur_term = nullptr;
    }
};

}  // namespace

// Cells of 7 x 9 pixels (bands of six cut short, no cell a square's
// multiple) on 11 x 7 cells: a picture smaller than the framebuffer.
TEST_P(pixels, the_images_show_the_framebuffer_scaled_and_only_changed_cells_are_sent_again)
{
    for (int x = 0; x < 640; ++x)
        plot(x, x * 3 / 4, 1 + x % 15);  // a diagonal in every colour
    for (int x = 100; x < 540; ++x)
        plot(x, 243, 14);  // a row the picture shows (row 32 of it)
    for (int y = 0; y < 480; ++y)
        plot(639, y, 12);  // the last column: only its nearest cells show it
    ASSERT_TRUE(make_pixel_layout(layout, GetParam(), 11, 7, 7, 9, frame));
    canvas shown(77, 63);
    std::memset(frame.changed_tiles, 1, sizeof frame.changed_tiles);  // as a new layout does
    std::memset(frame.changed_rows, 1, sizeof frame.changed_rows);

    int cells = put_changed_pixels(layout, frame);
    decode(sent_now(), shown);
    EXPECT_EQ(cells, 77);
    for (int y = 0; y < 63; ++y)
        for (int x = 0; x < 77; ++x)
            ASSERT_EQ(shown.at(x, y), expected(x, y)) << "pixel " << x << "," << y;

    // Nothing changed: nothing sent, even with every square marked.
    std::memset(frame.changed_tiles, 1, sizeof frame.changed_tiles);
    std::memset(frame.changed_rows, 1, sizeof frame.changed_rows);
    EXPECT_EQ(put_changed_pixels(layout, frame), 0);
    EXPECT_EQ(sent_now(), "");

    // One short line erased: the cells it lay in and no others.
    clear_marks();
    for (int x = 100; x < 160; ++x)
        plot(x, 243, 0);
    cells = put_changed_pixels(layout, frame);
    decode(sent_now(), shown);
    EXPECT_GE(cells, 1);
    EXPECT_LE(cells, 2);
    for (int y = 0; y < 63; ++y)
        for (int x = 0; x < 77; ++x)
            ASSERT_EQ(shown.at(x, y), expected(x, y)) << "pixel " << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(both, pixels, testing::Values(PIXELS_SIXEL, PIXELS_KITTY));

// Sixel: lines drawn and erased at random between updates, some updates
// cut short by a small budget: after each, what the terminal shows (every
// image sent so far, decoded over the last) is the framebuffer scaled. The
// images leave out every pixel that did not change, so a pixel wrongly
// left out stays wrong.
class sixel_pixels : public pixels {};

TEST_P(sixel_pixels, what_the_terminal_shows_follows_the_framebuffer_update_after_update)
{
    ASSERT_TRUE(make_pixel_layout(layout, GetParam(), 30, 20, 6, 13, frame));
    canvas shown(180, 260);
    std::memset(frame.changed_tiles, 1, sizeof frame.changed_tiles);
    std::memset(frame.changed_rows, 1, sizeof frame.changed_rows);
    unsigned seed = 12345;
    auto next = [&seed](int below) {
        seed = seed * 1103515245 + 12345;
        return static_cast<int>((seed >> 16) % static_cast<unsigned>(below));
    };
    for (int update = 0; update < 60; ++update) {
        for (int line = 0; line < 3; ++line) {
            const int x0 = next(640), y0 = next(480), x1 = next(640), y1 = next(480);
            const int colour = next(3) == 0 ? 0 : 1 + next(15);
            for (int step = 0; step <= 200; ++step)
                plot(x0 + (x1 - x0) * step / 200, y0 + (y1 - y0) * step / 200, colour);
        }
        bool finished = false;
        const std::size_t budget = update % 4 == 0 ? 300 : SIZE_MAX;
        int cells = 0;
        for (int round = 0; round < 1000 && !finished; ++round)
            cells += put_changed_pixels(layout, frame, budget, &finished);
        clear_marks();
        const std::string sent = sent_now();
        decode(sent, shown);
        // What a terminal pays most for is images: one for an update's
        // lines, where the budget did not cut it.
        std::size_t images = 0;
        for (std::size_t at = sent.find("\x1bP"); at != std::string::npos; at = sent.find("\x1bP", at + 1))
            ++images;
        if (budget == SIZE_MAX && cells <= SIXEL_BLOCK_CELLS) {
            EXPECT_LE(images, 1u) << "update " << update << ": " << cells << " cells changed";
        }
        for (int y = 0; y < 260; ++y)
            for (int x = 0; x < 180; ++x)
                ASSERT_EQ(shown.at(x, y), expected(x, y)) << "update " << update << ", pixel " << x << "," << y;
    }
}
INSTANTIATE_TEST_SUITE_P(sixel, sixel_pixels, testing::Values(PIXELS_SIXEL));
