// The graphics kernel on the memory display: detection, driver registration,
// graphics mode and its failures, lines, and the snapshot image.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/cells.h"
#include "graphics/graphics.h"
#include "graphics/memory.h"
#include "test_drive.h"
#include "test_helpers.h"

namespace {

// Every test starts with no driver registered and none of the kernel's environment variables set,
// and leaves that state behind as well.
class graphics_kernel : public testing::Test {
protected:
    // Calling graphresult here discards any result left by an earlier test, because reading the
    // result resets it to GRAPHICS_OK.
    void SetUp() override
    {
        forget_drivers();
        unsetenv("KORVANE_ADAPTER");
        unsetenv("KORVANE_SNAPSHOT");
        unsetenv("KORVANE_STATS");
        graphresult();
    }
    void TearDown() override
    {
        closegraph();
        forget_drivers();
        unsetenv("KORVANE_ADAPTER");
        unsetenv("KORVANE_SNAPSHOT");
    }

    // Enters VGA graphics mode with the EGAVGA driver.
    static void enter_vga()
    {
        // A failed assertion here returns only from this helper, so the test that called it goes
        // on running.
        ASSERT_GE(registerfarbgidriver(&egavga_driver), 0);
        initgraph(ADAPTER_VGA, VGA_HIGH, "");
        ASSERT_EQ(graphresult(), GRAPHICS_OK);
    }
};

// Only the lower-case names are taken. "VGA" in capitals, like an unset variable, falls through to
// asking the display, and the memory display answers not detected.
TEST_F(graphics_kernel, detection_takes_the_adapter_the_environment_names)
{
    struct {
        const char* name;  // null: unset
        int adapter;
        int mode;
    } cases[] = {
        {"cga", ADAPTER_CGA, CGA_HIGH},
        {"mcga", ADAPTER_MCGA, MCGA_HIGH},
        {"herc", ADAPTER_HERC, HERC_HIGH},
        {"ega", ADAPTER_EGA, EGA_HIGH},
        {"vga", ADAPTER_VGA, VGA_HIGH},
        {"pc3270", ADAPTER_PC3270, PC3270_HIGH},
        {"none", GRAPHICS_NOT_DETECTED, 0},
        // Otherwise the display is asked; memory has no terminal behind it.
        {"VGA", GRAPHICS_NOT_DETECTED, 0},
        {nullptr, GRAPHICS_NOT_DETECTED, 0},
    };
    for (const auto& c : cases) {
        if (c.name != nullptr)
            setenv("KORVANE_ADAPTER", c.name, 1);
        else
            unsetenv("KORVANE_ADAPTER");
        // Starting both values at 99 shows that detectgraph writes the mode too, including the 0
        // it gives when nothing is detected.
        int adapter = 99, mode = 99;
        detectgraph(adapter, mode);
        EXPECT_EQ(adapter, c.adapter) << (c.name ? c.name : "unset");
        EXPECT_EQ(mode, c.mode) << (c.name ? c.name : "unset");
    }
}

TEST_F(graphics_kernel, each_adapter_has_its_size_and_colours)
{
    struct {
        int adapter, mode, max_x, max_y, max_color;
    } cases[] = {
        {ADAPTER_CGA, CGA_HIGH, 639, 199, 1},
        {ADAPTER_HERC, HERC_HIGH, 719, 347, 1},
        {ADAPTER_EGA, EGA_HIGH, 639, 349, 15},
        {ADAPTER_VGA, VGA_HIGH, 639, 479, 15},
    };
    // The EGA and VGA cases share the one EGAVGA driver, so three registrations cover four
    // adapters.
    for (const graphics_driver* d : {&cga_driver, &herc_driver, &egavga_driver})
        ASSERT_GE(registerfarbgidriver(d), 0);
    for (const auto& c : cases) {
        int opened = memory_opens();
        initgraph(c.adapter, c.mode, "");
        ASSERT_EQ(graphresult(), GRAPHICS_OK) << c.adapter;
        // Each successful initgraph opens the memory display exactly once.
        EXPECT_EQ(memory_opens(), opened + 1);
        EXPECT_EQ(getmaxx(), c.max_x);
        EXPECT_EQ(getmaxy(), c.max_y);
        EXPECT_EQ(getmaxcolor(), c.max_color);
        // Coordinates run from 0 to max_x, so the framebuffer is max_x + 1 pixels wide; for VGA
        // that is 640.
        EXPECT_EQ(memory_frame()->width, c.max_x + 1) << "framebuffer of the mode's own size";
        closegraph();
    }
}

TEST_F(graphics_kernel, initgraph_fails_without_an_adapter_or_its_driver)
{
    struct {
        const char* why;
        int adapter, mode;
        const graphics_driver* registered;  // null: none
        int result;
    } cases[] = {
        {"no adapter", GRAPHICS_NOT_DETECTED, 0, &egavga_driver, GRAPHICS_NOT_DETECTED},
        {"MCGA needs the CGA driver", ADAPTER_MCGA, MCGA_HIGH, &egavga_driver, GRAPHICS_DRIVER_NOT_FOUND},
        {"3270 has no linked driver", ADAPTER_PC3270, PC3270_HIGH, &egavga_driver, GRAPHICS_DRIVER_NOT_FOUND},
        {"CGA without its driver", ADAPTER_CGA, CGA_HIGH, &herc_driver, GRAPHICS_DRIVER_NOT_FOUND},
        {"nothing registered", ADAPTER_VGA, VGA_HIGH, nullptr, GRAPHICS_DRIVER_NOT_FOUND},
        {"mode of another adapter", ADAPTER_VGA, CGA_HIGH, &egavga_driver, GRAPHICS_INVALID_MODE},
    };
    for (const auto& c : cases) {
        // Drivers are cleared for each case, so only that case's driver is registered when
        // initgraph runs.
        forget_drivers();
        if (c.registered != nullptr) {
            ASSERT_GE(registerfarbgidriver(c.registered), 0);
        }
        int opened = memory_opens();
        initgraph(c.adapter, c.mode, "");
        EXPECT_EQ(graphresult(), c.result) << c.why;
        EXPECT_EQ(graphresult(), GRAPHICS_OK) << "reading the result resets it";
        EXPECT_EQ(memory_opens(), opened) << c.why << ": the display was taken";
        // After a failed initgraph the kernel is not in graphics mode, so line draws nothing and
        // getmaxx reports 0.
        line(0, 0, 10, 10);  // outside graphics mode: nothing
        EXPECT_EQ(getmaxx(), 0);
    }
}

TEST_F(graphics_kernel, registration_takes_valid_images_until_the_slots_are_full)
{
    // Slots are handed out from 0 upward in order of registration.
    EXPECT_EQ(registerfarbgidriver(&egavga_driver), 0);
    EXPECT_EQ(registerfarbgidriver(&cga_driver), 1);
    EXPECT_EQ(registerfarbgidriver(&egavga_driver), 0) << "the same driver keeps its slot";

    // Each copy of the Hercules driver spoils one field (signature, version or name), and each
    // must be refused.
    graphics_driver bad_signature = herc_driver;
    bad_signature.signature[0] = 'X';
    graphics_driver old_version = herc_driver;
    old_version.version = DRIVER_VERSION + 1;
    graphics_driver no_name = herc_driver;
    no_name.name[0] = '\0';
    EXPECT_EQ(registerfarbgidriver(nullptr), GRAPHICS_INVALID_DRIVER);
    EXPECT_EQ(registerfarbgidriver(&bad_signature), GRAPHICS_INVALID_DRIVER);
    EXPECT_EQ(registerfarbgidriver(&old_version), GRAPHICS_INVALID_DRIVER);
    EXPECT_EQ(registerfarbgidriver(&no_name), GRAPHICS_INVALID_DRIVER);

    static graphics_driver others[DRIVER_SLOTS];
    // The loop starts at 2 because EGAVGA and CGA hold slots 0 and 1. Each copy gets its own name,
    // OTHER2 and up, so each takes a new slot until all DRIVER_SLOTS are used.
    for (int i = 2; i < DRIVER_SLOTS; ++i) {
        others[i] = herc_driver;
        std::snprintf(others[i].name, sizeof others[i].name, "OTHER%d", i);
        EXPECT_EQ(registerfarbgidriver(&others[i]), i);
    }
    // The original Hercules driver's name matches no registered copy, so it needs a slot of its
    // own, and none is left.
    EXPECT_EQ(registerfarbgidriver(&herc_driver), GRAPHICS_NO_DRIVER_ROOM);
    EXPECT_EQ(registerfarbgidriver(&cga_driver), 1) << "a registered driver still registers";
}

// Lines of every direction and slope: the pixels lit are exactly one per
// step along the longer axis, from end to end, each on the ideal line to
// within half a pixel.
TEST_F(graphics_kernel, lines_are_solid_and_one_pixel_wide)
{
    enter_vga();
    struct {
        int xa, ya, xb, yb;
    } lines[] = {
        {10, 20, 30, 20}, {30, 20, 10, 20}, {5, 5, 5, 40},    {100, 100, 140, 140}, {140, 100, 100, 140},
        {0, 0, 639, 479}, {639, 0, 0, 479}, {200, 50, 213, 300}, {300, 300, 50, 290},  {7, 7, 7, 7},
    };
    for (const auto& l : lines) {
        cleardevice();
        setcolor(9);
        line(l.xa, l.ya, l.xb, l.yb);
        int dx = std::abs(l.xb - l.xa), dy = std::abs(l.yb - l.ya);
        // The expected count is the longer extent plus one. For example, (200,50) to (213,300) has
        // dy = 250, so it lights 251 pixels, and the single point (7,7) lights 1.
        EXPECT_EQ(lit_pixels(*memory_frame()), (dx > dy ? dx : dy) + 1) << l.xa << "," << l.ya << " " << l.xb << "," << l.yb;
        EXPECT_EQ(memory_pixel(l.xa, l.ya), 9);
        EXPECT_EQ(memory_pixel(l.xb, l.yb), 9);
        for (int y = 0; y <= getmaxy(); ++y)
            for (int x = 0; x <= getmaxx(); ++x) {
                if (memory_pixel(x, y) == 0)
                    continue;
                // Distance from the line along the shorter axis, times the longer extent.
                long off = dx > dy ? std::labs(static_cast<long>(y - l.ya) * (l.xb - l.xa) - static_cast<long>(x - l.xa) * (l.yb - l.ya))
                                   : std::labs(static_cast<long>(x - l.xa) * (l.yb - l.ya) - static_cast<long>(y - l.ya) * (l.xb - l.xa));
                long extent = dx > dy ? dx : dy;
                // The test requires 2·off ≤ extent, which means at most half a pixel off the line.
                // The (15,21) example gives 40 > 20 and fails. For a single point every delta is
                // 0, so off must be 0.
                ASSERT_LE(2 * off, extent == 0 ? 0 : extent) << "pixel " << x << "," << y << " off the line";
            }
    }
}

TEST_F(graphics_kernel, lines_are_clipped_to_the_screen)
{
    enter_vga();
    setcolor(4);
    line(-50, -50, 50, 50);
    // Only the part from (0,0) to (50,50) lies on the screen, which is 51 pixels.
    EXPECT_EQ(lit_pixels(*memory_frame()), 51);
    EXPECT_EQ(memory_pixel(0, 0), 4);
    EXPECT_EQ(memory_pixel(50, 50), 4);

    cleardevice();
    // Columns 630 to 639 are visible, which is 10 pixels. A pixel at x = 640 on row 10 would land
    // at (0,11) in a row-major buffer, so that pixel is checked below.
    line(630, 10, 650, 10);  // across the right edge: nothing wraps onto the next row
    EXPECT_EQ(lit_pixels(*memory_frame()), 10);
    EXPECT_EQ(memory_pixel(0, 11), 0);

    cleardevice();
    line(-10, -10, -1, 300);        // wholly off the screen
    line(700, 500, 32767, 32767);   // likewise
    // Coordinates at both ends of the 16-bit range must still clip to the 640 pixels of row 479,
    // and they are the only pixels lit in this group.
    line(-32768, 479, 32767, 479);  // along the bottom row, far beyond both sides
    EXPECT_EQ(lit_pixels(*memory_frame()), 640);
    EXPECT_EQ(memory_pixel(639, 479), 4);
}

TEST_F(graphics_kernel, colour_zero_erases_a_line_where_it_crosses_others)
{
    enter_vga();
    setcolor(5);
    line(100, 100, 200, 100);
    setcolor(3);
    line(150, 50, 150, 150);  // crosses the first at (150, 100)
    setcolor(0);
    line(100, 100, 200, 100);
    EXPECT_EQ(memory_pixel(150, 100), 0) << "the crossing is blanked, not redrawn";
    EXPECT_EQ(memory_pixel(120, 100), 0);
    EXPECT_EQ(memory_pixel(150, 99), 3);
    EXPECT_EQ(memory_pixel(150, 101), 3);
    // The vertical line covered rows 50 to 150, which is 101 pixels. Erasing the horizontal line
    // blanks the crossing too, so 100 remain.
    EXPECT_EQ(lit_pixels(*memory_frame()), 100);
}

TEST_F(graphics_kernel, counts_kept_while_drawing_match_a_fresh_count)
{
    // The terminal reads a cell's look from counts the kernel keeps as it
    // plots; after many lines drawn and erased over each other (on and off
    // the screen) they must be what counting the pixels afresh gives, for
    // every kind of cell and a terminal of more cells than pixels too.
    struct layout_case {
        int kind, across, down;
    };
    const layout_case cases[] = {
        {CELLS_BRAILLE, 80, 24}, {CELLS_BRAILLE, 500, 200}, {CELLS_HALVES, 80, 24}, {CELLS_WHOLE, 200, 60}};
    static cell_layout layout;
    static coverage_counts kept;
    for (const layout_case& c : cases) {
        enter_vga();
        // The kernel's framebuffer is writable; the memory device only hands it out read-only.
        frame_buffer& frame = const_cast<frame_buffer&>(*memory_frame());
        make_layout(layout, c.kind, c.across, c.down, frame);
        // The first count makes the kept counts start out matching the empty frame before any line
        // is drawn.
        count_coverage(frame, layout);
        unsigned seed = 7;
        // This is a fixed-seed linear congruential generator, so every run draws the same 400
        // lines. The shifted value stays below 2^24, so the result runs from 0 to bound − 1.
        auto next = [&seed](int bound) { return static_cast<int>((seed = seed * 1103515245u + 12345u) >> 8) % bound; };
        for (int i = 0; i < 400; ++i) {
            // Every third line is drawn in colour 0, erasing over the lines drawn before it.
            setcolor(i % 3 == 0 ? 0 : 1 + next(15));
            // Ends range over x from −30 to 669 and y from −30 to 509, so many lines cross the
            // screen's edges.
            line(next(700) - 30, next(540) - 30, next(700) - 30, next(540) - 30);
        }
        // The kept counts are copied out first, because the fresh count writes over
        // frame.coverage.
        std::memcpy(&kept, &frame.coverage, sizeof kept);
        count_coverage(frame, layout);
        const coverage_counts& fresh = frame.coverage;
        EXPECT_EQ(std::memcmp(kept.units, fresh.units, sizeof kept.units[0] * kept.units_across * kept.units_down), 0)
            << "cells " << c.kind << " " << c.across << "x" << c.down;
        closegraph();
    }
}

TEST_F(graphics_kernel, the_drawing_colour_stays_within_the_mode)
{
    ASSERT_GE(registerfarbgidriver(&cga_driver), 0);
    initgraph(ADAPTER_CGA, CGA_HIGH, "");
    ASSERT_EQ(graphresult(), GRAPHICS_OK);
    setcolor(0);
    EXPECT_EQ(getcolor(), 0);
    setcolor(1);
    // CGA high mode has only colours 0 and 1, so 2 and −1 are ignored and the colour stays 1.
    setcolor(2);   // beyond the mode's colours: ignored
    setcolor(-1);
    EXPECT_EQ(getcolor(), 1);
    line(0, 0, 0, 10);
    EXPECT_EQ(memory_pixel(0, 5), 1);
    cleardevice();
    EXPECT_EQ(lit_pixels(*memory_frame()), 0);
}

// The helper reads four bytes starting at `at` as an unsigned big-endian number, the form PNG uses
// for lengths, sizes and checksums. The bytes 00 00 02 80 give 640.
unsigned long big_endian(const std::string& bytes, std::size_t at)
{
    unsigned long value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

TEST_F(graphics_kernel, closegraph_writes_the_last_picture_as_a_png_image)
{
    test_drive drive;  // as root, a folder along a path of root's own
    std::string path = drive.folder + "/snapshot.png";
    setenv("KORVANE_SNAPSHOT", path.c_str(), 1);
    enter_vga();
    setcolor(14);
    line(0, 0, 639, 479);
    setcolor(1);
    line(0, 479, 639, 0);
    std::vector<unsigned char> expected;
    for (int y = 0; y < 480; ++y) {
        // The raw image is 480 rows, each a filter byte of 0 followed by one palette index per
        // pixel, which is 641 bytes a row.
        expected.push_back(0);  // filter type of the row
        for (int x = 0; x < 640; ++x)
            expected.push_back(static_cast<unsigned char>(memory_pixel(x, y)));
    }
    int closed = memory_closes();
    closegraph();
    EXPECT_EQ(memory_closes(), closed + 1);

    std::string png = read_file(path);
    ASSERT_NE(png, "<missing>");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::string data, palette;
    std::size_t at = 8;
    std::vector<std::string> types;
    // Each chunk is a 4-byte length, a 4-byte type, the body and a 4-byte CRC, so 12 bytes
    // surround the body.
    while (at + 12 <= png.size()) {
        unsigned long length = big_endian(png, at);
        std::string type = png.substr(at + 4, 4);
        std::string body = png.substr(at + 8, length);
        // The CRC covers the type and the body, which is length + 4 bytes starting just after the
        // length field.
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uInt>(length + 4));
        EXPECT_EQ(big_endian(png, at + 8 + length), crc) << type << " checksum";
        types.push_back(type);
        if (type == "IHDR") {
            EXPECT_EQ(big_endian(body, 0), 640u);
            EXPECT_EQ(big_endian(body, 4), 480u);
            // The IHDR fields after width and height are bit depth 8, colour type 3 (indexed
            // colour), and compression, filter and interlace all 0.
            EXPECT_EQ(body.substr(8), std::string("\x08\x03\x00\x00\x00", 5));
        }
        if (type == "PLTE")
            palette = body;
        if (type == "IDAT")
            data += body;
        at += 12 + length;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
    // Ending exactly at the file's size shows there are no trailing bytes after IEND.
    EXPECT_EQ(at, png.size());
    // The palette holds 16 colours of three RGB bytes each, so colour 14 starts at byte 42.
    ASSERT_EQ(palette.size(), 48u);
    EXPECT_EQ(palette.substr(14 * 3, 3), "\xff\xff\x55") << "colour 14 is yellow";

    // The buffer is one byte larger than the expected image. Output that is one byte too long
    // still fits and then fails the comparison, while anything longer makes uncompress fail.
    std::vector<unsigned char> pixels(expected.size() + 1);
    uLongf size = pixels.size();
    ASSERT_EQ(uncompress(pixels.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()), Z_OK);
    pixels.resize(size);
    EXPECT_TRUE(pixels == expected);
    std::remove(path.c_str());
}

}  // namespace
