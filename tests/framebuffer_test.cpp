// The framebuffer console: the picture written into a framebuffer device's
// memory (here the test's own) must be the framebuffer scaled onto the whole
// screen, in the palette's colours, in each pixel format, touching nothing
// beyond the visible pixels and only what changed; the console must be in
// graphics mode exactly while its picture is on the screen, and given back
// on every way out, a switch to another console included; a display powered
// down must be powered up on every way out, and each change must be marked
// for an unusual end before it is made.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/console_picture.h"
#include "graphics/fbdev_memory.h"
#include "terminal/scripted.h"
#include "test_helpers.h"

namespace {

frame_buffer frame;
fb_layout layout;

constexpr std::uint8_t UNTOUCHED = 0xa5;

// A VGA picture, blank, nothing marked.
void blank_frame()
{
    frame.width = 640;
    frame.height = 480;
    frame.max_color = 15;
    frame.background = 0;
    frame.coverage.on = false;
    std::memset(frame.pixels, 0, sizeof frame.pixels);
    clear_changed(frame);
}

// Pixel (x, y) in `colour`, marked changed; none outside the picture.
void plot(int x, int y, int colour)
{
    if (x < 0 || y < 0 || x >= frame.width || y >= frame.height)
        return;
    frame.pixels[pixel_index(x, y)] = static_cast<std::uint8_t>(colour);
    frame.changed_tiles[y / TILE_SIZE][x / TILE_SIZE] = 1;
    frame.changed_rows[y / TILE_SIZE] = 1;
    frame.changed = true;
}

// A line of one-pixel steps from (x, y), `length` pixels going right and
// down by one every `slope` pixels.
void draw(int x, int y, int length, int slope, int colour)
{
    for (int i = 0; i < length; ++i)
        plot(x + i, y + i / slope, colour);
}

// Some picture: lines of every colour, crossing, at the edges too.
void draw_picture()
{
    for (int colour = 1; colour < PALETTE_SIZE; ++colour)
        draw(colour * 20, colour * 25, 300, colour % 4 + 1, colour);
    draw(0, 0, 640, 2, 15);
    draw(0, 479, 640, 1000, 4);
    plot(639, 479, 14);
}

struct screen_mode {
    const char* what;
    fb_format format;
    std::size_t size;  // of the device's memory
};

std::size_t size_of(int line_length, int height, std::size_t first_byte = 0)
{
    return first_byte + static_cast<std::size_t>(line_length) * static_cast<std::size_t>(height) + 64;
}

const screen_mode modes[] = {
    {"16 bits RGB 565, 1280x800", {1280, 800, 16, 2560, 0, {11, 5}, {5, 6}, {0, 5}}, size_of(2560, 800)},
    {"16 bits RGB 555, rows padded", {800, 600, 16, 1664, 0, {10, 5}, {5, 5}, {0, 5}}, size_of(1664, 600)},
    {"24 bits BGR order, 1024x768", {1024, 768, 24, 3072, 0, {16, 8}, {8, 8}, {0, 8}}, size_of(3072, 768)},
    {"24 bits RGB order, rows padded", {640, 480, 24, 2048, 0, {0, 8}, {8, 8}, {16, 8}}, size_of(2048, 480)},
    {"32 bits, the size of the picture", {640, 480, 32, 2560, 0, {16, 8}, {8, 8}, {0, 8}}, size_of(2560, 480)},
    {"32 bits, rows longer than the screen", {1280, 800, 32, 8192, 0, {16, 8}, {8, 8}, {0, 8}}, size_of(8192, 800)},
    {"32 bits, panned down", {1024, 768, 32, 4096, 4096 * 768 + 64, {16, 8}, {8, 8}, {0, 8}},
     size_of(4096, 768, 4096 * 768 + 64)},
    {"32 bits, a screen smaller than the picture", {320, 200, 32, 1280, 0, {16, 8}, {8, 8}, {0, 8}}, size_of(1280, 200)},
    {"32 bits, a tall narrow screen", {600, 1024, 32, 2400, 0, {16, 8}, {8, 8}, {0, 8}}, size_of(2400, 1024)},
};

void PrintTo(const screen_mode& m, std::ostream* out) { *out << m.what; }

// The pixel value at screen pixel (x, y).
std::uint32_t value_at(const std::vector<std::uint8_t>& memory, const fb_format& f, int x, int y)
{
    const int bytes = f.bits_per_pixel / 8;
    const std::uint8_t* at = memory.data() + f.first_byte + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.line_length) +
                             static_cast<std::size_t>(x) * static_cast<std::size_t>(bytes);
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return value;
}

// The palette colour a pixel value shows, read channel by channel; -1 for
// none of them.
int colour_of(std::uint32_t value, const fb_format& f)
{
    auto part = [&](const fb_channel& c) { return static_cast<int>((value >> c.offset) & ((1u << c.length) - 1)); };
    for (int colour = 0; colour < PALETTE_SIZE; ++colour) {
        const std::uint8_t* rgb = PALETTE_RGB[colour];
        if (part(f.red) == rgb[0] >> (8 - f.red.length) && part(f.green) == rgb[1] >> (8 - f.green.length) &&
            part(f.blue) == rgb[2] >> (8 - f.blue.length))
            return colour;
    }
    return -1;
}

// Every screen pixel shows the framebuffer pixel nearest to it, in its
// palette colour; no byte outside the visible pixels changed.
void expect_scaled_picture(const std::vector<std::uint8_t>& memory, const fb_format& f)
{
    int wrong = 0;
    for (int y = 0; y < f.height && wrong < 5; ++y)
        for (int x = 0; x < f.width && wrong < 5; ++x) {
            const int fx = static_cast<int>(static_cast<long>(x) * frame.width / f.width);
            const int fy = static_cast<int>(static_cast<long>(y) * frame.height / f.height);
            const int want = shown_colour(frame, pixel_at(frame, fx, fy));
            const int shown = colour_of(value_at(memory, f, x, y), f);
            if (shown != want) {
                ++wrong;
                ADD_FAILURE() << "screen pixel " << x << "," << y << " shows colour " << shown << ", not " << want;
            }
        }
    const std::size_t bytes_shown = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.bits_per_pixel / 8);
    std::size_t touched = 0;
    for (std::size_t at = 0; at < memory.size(); ++at) {
        const bool visible = at >= f.first_byte && (at - f.first_byte) / static_cast<std::size_t>(f.line_length) <
                                                       static_cast<std::size_t>(f.height) &&
                             (at - f.first_byte) % static_cast<std::size_t>(f.line_length) < bytes_shown;
        if (!visible && memory[at] != UNTOUCHED)
            ++touched;
    }
    EXPECT_EQ(touched, 0u) << "bytes written outside the visible pixels";
}

class each_mode : public testing::TestWithParam<screen_mode> {};

TEST_P(each_mode, the_screen_shows_the_picture_scaled_in_its_colours)
{
    const screen_mode& m = GetParam();
    blank_frame();
    frame.background = 1;  // colour 0 shows blue
    draw_picture();
    mark_all_changed(frame);
    std::vector<std::uint8_t> memory(m.size, UNTOUCHED);
    ASSERT_TRUE(make_fb_layout(layout, m.format, memory.size(), frame));
    put_changed_fb(layout, frame, memory.data());
    expect_scaled_picture(memory, m.format);
}

TEST_P(each_mode, an_update_writes_only_what_looks_different)
{
    const screen_mode& m = GetParam();
    blank_frame();
    draw_picture();
    mark_all_changed(frame);
    std::vector<std::uint8_t> memory(m.size, UNTOUCHED);
    ASSERT_TRUE(make_fb_layout(layout, m.format, memory.size(), frame));
    put_changed_fb(layout, frame, memory.data());
    clear_changed(frame);
    const std::vector<std::uint8_t> before = memory;

    // Nothing changed: nothing written, also with every square marked.
    mark_all_changed(frame);
    EXPECT_EQ(put_changed_fb(layout, frame, memory.data()), 0);
    EXPECT_EQ(memory, before);
    clear_changed(frame);

    // A line drawn and erased again before the update: nothing written.
    draw(100, 300, 200, 3, 12);
    draw(100, 300, 200, 3, 0);
    EXPECT_EQ(put_changed_fb(layout, frame, memory.data()), 0);
    EXPECT_EQ(memory, before);
    clear_changed(frame);

    // A new line: its pixels alone, each once; the screen shows the picture.
    std::fill(memory.begin(), memory.end(), UNTOUCHED);
    draw(50, 400, 150, 2, 10);
    EXPECT_EQ(put_changed_fb(layout, frame, memory.data()), 150);
    clear_changed(frame);
    long wrong = 0;
    for (int y = 0; y < m.format.height; ++y)
        for (int x = 0; x < m.format.width; ++x) {
            const int fx = static_cast<int>(static_cast<long>(x) * frame.width / m.format.width);
            const int fy = static_cast<int>(static_cast<long>(y) * frame.height / m.format.height);
            const bool on_line = fx >= 50 && fx < 200 && fy == 400 + (fx - 50) / 2;
            const std::uint8_t* at = memory.data() + m.format.first_byte +
                                     static_cast<std::size_t>(y) * static_cast<std::size_t>(m.format.line_length) +
                                     static_cast<std::size_t>(x) * static_cast<std::size_t>(m.format.bits_per_pixel / 8);
            if (on_line != (*at != UNTOUCHED || colour_of(value_at(memory, m.format, x, y), m.format) == 10))
                ++wrong;
        }
    EXPECT_EQ(wrong, 0) << "screen pixels written off the new line, or left out on it";
}

INSTANTIATE_TEST_SUITE_P(modes, each_mode, testing::ValuesIn(modes), case_name());

struct refused_format {
    const char* what;
    fb_format format;
    std::size_t size;
};

const refused_format refused_formats[] = {
    {"8 bits a pixel", {640, 480, 8, 640, 0, {0, 8}, {0, 8}, {0, 8}}, 640 * 480},
    {"15 bits a pixel", {640, 480, 15, 1280, 0, {10, 5}, {5, 5}, {0, 5}}, 1280 * 480},
    {"a colour of 9 bits", {640, 480, 32, 2560, 0, {16, 9}, {8, 8}, {0, 8}}, 2560 * 480},
    {"a colour beyond the pixel", {640, 480, 16, 1280, 0, {12, 5}, {5, 6}, {0, 5}}, 1280 * 480},
    {"rows shorter than the screen", {640, 480, 32, 2000, 0, {16, 8}, {8, 8}, {0, 8}}, 2560 * 480},
    {"memory smaller than the screen", {640, 480, 32, 2560, 0, {16, 8}, {8, 8}, {0, 8}}, 2560 * 480 - 1},
    {"panned beyond the memory", {640, 480, 32, 2560, 2560, {16, 8}, {8, 8}, {0, 8}}, 2560 * 480},
    {"no pixels", {0, 480, 32, 2560, 0, {16, 8}, {8, 8}, {0, 8}}, 2560 * 480},
};

void PrintTo(const refused_format& r, std::ostream* out) { *out << r.what; }

class refused : public testing::TestWithParam<refused_format> {};

TEST_P(refused, a_format_that_cannot_be_shown_is_refused)
{
    blank_frame();
    EXPECT_FALSE(make_fb_layout(layout, GetParam().format, GetParam().size, frame));
}

INSTANTIATE_TEST_SUITE_P(formats, refused, testing::ValuesIn(refused_formats), case_name());

// ---- The console -------------------------------------------------------------------

// A console and its framebuffer as the device sees them through fb_system:
// the memory is the test's, the console's mode and switching are kept here.
struct test_console {
    std::vector<std::uint8_t> memory;
    fb_format format{800, 600, 32, 3200, 0, {16, 8}, {8, 8}, {0, 8}};
    bool device_opens = true;
    bool format_known = true;
    bool maps = true;
    bool switching_automatic = true;
    bool graphics_allowed = true;
    int device_opened = 0;
    bool mapped = false;
    bool graphics = false;    // the console's mode
    bool switching_taken = false;
    bool shown = true;        // the console is on the screen
    bool switch_waiting = false;  // the kernel waits for the answer to a release
    int release = 0;
    int acquire = 0;
    bool powered_down = false;    // the display
    int unguarded = 0;  // graphics mode set, or the display powered down, with nothing marked to undo it
    std::vector<std::string> calls;
};

test_console console;
constexpr int DEVICE_FD = 50;
constexpr int CONSOLE_FD = 51;

const fb_system TEST_SYSTEM = {
    [] { return ++console.device_opened, console.device_opens ? DEVICE_FD : -1; },
    [] { return CONSOLE_FD; },
    [](int device, fb_format& format, std::size_t& size) {
        EXPECT_EQ(device, DEVICE_FD);
        format = console.format;
        size = console.memory.size();
        return console.format_known;
    },
    [](int, std::size_t size) -> std::uint8_t* {
        EXPECT_EQ(size, console.memory.size());
        console.mapped = console.maps;
        return console.maps ? console.memory.data() : nullptr;
    },
    [](std::uint8_t* memory, std::size_t) {
        EXPECT_EQ(memory, console.memory.data());
        console.mapped = false;
    },
    [](int fd, bool graphics) {
        EXPECT_EQ(fd, CONSOLE_FD);
        console.calls.push_back(graphics ? "graphics" : "text");
        // A signal at this moment ends the program through the platform,
        // which gives back only what it was told of.
        bool switching = false;
        if (graphics && script_restore_console(switching) != CONSOLE_FD)
            ++console.unguarded;
        EXPECT_FALSE(!graphics && console.powered_down) << "text mode on a display powered down";
        if (graphics && !console.graphics_allowed)
            return false;
        console.graphics = graphics;
        return true;
    },
    [](int, int release, int acquire) {
        if (!console.switching_automatic)
            return false;
        console.switching_taken = true;
        console.release = release;
        console.acquire = acquire;
        return true;
    },
    [](int) {
        console.calls.push_back("automatic switching");
        console.switching_taken = false;
    },
    [](int, int answer) {
        console.calls.push_back(answer == 1 ? "switch away" : "came back");
        if (answer == 1 && console.switch_waiting) {
            EXPECT_FALSE(console.graphics) << "another console shown in graphics mode";
            EXPECT_FALSE(console.powered_down) << "another console shown on a display powered down";
            console.switch_waiting = false;
            console.shown = false;
        }
        return true;
    },
    [](int) { return console.shown; },
    [](int device, bool on) {
        EXPECT_EQ(device, DEVICE_FD);
        console.calls.push_back(on ? "power up" : "power down");
        if (!on && script_restore_blank() != DEVICE_FD)
            ++console.unguarded;
        console.powered_down = !on;
        return true;
    },
    [](int) { return console.switching_automatic && !console.switching_taken; },
};

class fb_console_device : public testing::Test {
protected:
    void SetUp() override
    {
        script_reset();
        unsetenv("KORVANE_PICTURE");
        console = test_console{};
        console.memory.assign(size_of(console.format.line_length, console.format.height), UNTOUCHED);
        use_fb_system(&TEST_SYSTEM);
        blank_frame();
        mark_all_changed(frame);
    }
    void TearDown() override
    {
        fb_display_close();
        use_fb_system(nullptr);
        unsetenv("KORVANE_PICTURE");
    }

    static int restore_console()
    {
        bool switching = false;
        int fd = script_restore_console(switching);
        return fd >= 0 && switching ? fd : -1;
    }

    // The kernel asks to switch away, or tells that the console is back.
    static void switch_away()
    {
        console.switch_waiting = true;
        raise(console.release);
    }
    static void come_back()
    {
        console.shown = true;
        raise(console.acquire);
    }
};

TEST_F(fb_console_device, the_picture_is_shown_in_graphics_mode_and_text_mode_comes_back)
{
    ASSERT_TRUE(fb_display_open(frame));
    EXPECT_TRUE(console.graphics);
    EXPECT_TRUE(console.switching_taken);
    EXPECT_EQ(restore_console(), CONSOLE_FD) << "an unusual end would leave graphics mode";
    draw_picture();
    EXPECT_TRUE(fb_display_show(frame));
    expect_scaled_picture(console.memory, console.format);
    EXPECT_FALSE(fb_display_show(frame)) << "nothing changed, something written";

    fb_display_close();
    EXPECT_FALSE(console.graphics);
    EXPECT_FALSE(console.switching_taken);
    EXPECT_FALSE(console.mapped);
    EXPECT_EQ(restore_console(), -1);
    const std::vector<std::string> ending = {"text", "automatic switching"};
    ASSERT_GE(console.calls.size(), ending.size());
    EXPECT_EQ(std::vector<std::string>(console.calls.end() - 2, console.calls.end()), ending);
}

// The process that outlives a drawer killed without a word (login's
// monitor) gives the console back as it found it: the display powered up
// before text mode, and the kernel's own switching only when it was so.
TEST_F(fb_console_device, a_drawer_killed_without_a_word_leaves_the_console_given_back_as_found)
{
    struct found_case {
        bool switching_automatic;
        std::vector<std::string> calls;
    };
    for (const found_case& c : {found_case{true, {"power up", "text", "automatic switching"}},
                                found_case{false, {"power up", "text"}}}) {
        console.switching_automatic = c.switching_automatic;
        console.calls.clear();
        open_console_framebuffer();
        const bool was_automatic = fb_console_switching_automatic();
        EXPECT_EQ(was_automatic, c.switching_automatic);
        console.graphics = console.powered_down = true;  // as the drawer left it
        console.switching_taken = c.switching_automatic;
        fb_console_give_back(was_automatic);
        EXPECT_EQ(console.calls, c.calls);
        EXPECT_FALSE(console.graphics);
        EXPECT_FALSE(console.powered_down);
        EXPECT_FALSE(console.switching_taken);
    }
}

TEST_F(fb_console_device, a_switch_away_is_let_through_in_text_mode_and_the_picture_comes_back_whole)
{
    ASSERT_TRUE(fb_display_open(frame));
    draw_picture();
    fb_display_show(frame);

    switch_away();
    draw(10, 10, 300, 1, 9);
    EXPECT_FALSE(fb_display_show(frame));
    EXPECT_FALSE(console.shown) << "the switch was not answered";
    EXPECT_FALSE(console.graphics);
    std::fill(console.memory.begin(), console.memory.end(), UNTOUCHED);
    draw(10, 100, 300, 2, 11);
    EXPECT_FALSE(fb_display_show(frame));
    EXPECT_TRUE(std::all_of(console.memory.begin(), console.memory.end(), [](std::uint8_t b) { return b == UNTOUCHED; }))
        << "drawn over another console's screen";

    come_back();
    EXPECT_TRUE(fb_display_show(frame));
    EXPECT_TRUE(console.graphics);
    EXPECT_EQ(console.calls.back(), "graphics");
    expect_scaled_picture(console.memory, console.format);
}

TEST_F(fb_console_device, a_console_not_on_the_screen_waits_in_text_mode)
{
    console.shown = false;
    ASSERT_TRUE(fb_display_open(frame));
    draw_picture();
    EXPECT_FALSE(fb_display_show(frame));
    EXPECT_FALSE(console.graphics);
    EXPECT_EQ(restore_console(), CONSOLE_FD);

    come_back();
    EXPECT_TRUE(fb_display_show(frame));
    EXPECT_TRUE(console.graphics);
    expect_scaled_picture(console.memory, console.format);
}

TEST_F(fb_console_device, a_switch_asked_for_as_the_saver_ends_is_let_through)
{
    ASSERT_TRUE(fb_display_open(frame));
    switch_away();
    fb_display_close();
    EXPECT_FALSE(console.shown) << "the switch was not answered";
    EXPECT_FALSE(console.graphics);
    EXPECT_FALSE(console.switching_taken);
}

// A signal the moment graphics mode is set must find the console marked for
// text mode: the mark comes first, at the open and when the console comes
// back from another.
TEST_F(fb_console_device, graphics_mode_is_marked_for_an_unusual_end_before_it_is_set)
{
    ASSERT_TRUE(fb_display_open(frame));
    switch_away();
    fb_display_show(frame);
    come_back();
    fb_display_show(frame);
    EXPECT_EQ(std::count(console.calls.begin(), console.calls.end(), "graphics"), 2);
    EXPECT_EQ(console.unguarded, 0) << "graphics mode set before an unusual end would undo it";
}

// The saver gone dark powers the display down: marked for an unusual end
// first, and powered up again on every way out, before a switch shows
// another console and before text mode comes back.
struct dark_way_out {
    const char* what;
    void (*steps)();
    bool down_before_the_end;  // the display is down as the saver ends
};

void a_switch_away_and_back()
{
    console.switch_waiting = true;
    raise(console.release);
    fb_display_show(frame);
    EXPECT_FALSE(console.powered_down);
    console.shown = true;
    raise(console.acquire);
    fb_display_show(frame);
}

const dark_way_out dark_ways_out[] = {
    {"a key", [] {}, true},
    {"a switch away, the saver ended meanwhile", [] {
         console.switch_waiting = true;
         raise(console.release);
         fb_display_show(frame);
     }, false},
    {"a switch away and back: down again", a_switch_away_and_back, true},
    {"a switch asked for as the saver ends", [] {
         console.switch_waiting = true;
         raise(console.release);
     }, true},
};

void PrintTo(const dark_way_out& c, std::ostream* out) { *out << c.what; }

class dark_display : public fb_console_device, public testing::WithParamInterface<dark_way_out> {};

TEST_P(dark_display, is_powered_up_on_every_way_out)
{
    ASSERT_TRUE(fb_display_open(frame));
    draw_picture();
    fb_display_show(frame);
    fb_display_power_down();
    EXPECT_TRUE(console.powered_down);
    EXPECT_EQ(script_restore_blank(), DEVICE_FD) << "an unusual end would leave it powered down";

    GetParam().steps();
    EXPECT_EQ(console.powered_down, GetParam().down_before_the_end);
    fb_display_close();
    EXPECT_FALSE(console.powered_down);
    EXPECT_FALSE(console.graphics);
    EXPECT_EQ(script_restore_blank(), -1);
    EXPECT_EQ(console.unguarded, 0) << "powered down before an unusual end would power it up";
}

INSTANTIATE_TEST_SUITE_P(ways, dark_display, testing::ValuesIn(dark_ways_out), case_name());

struct fallback_case {
    const char* what;
    void (*arrange)();
    bool device_looked_for;
};

const fallback_case fallback_cases[] = {
    {"no framebuffer device, or no right to it", [] { console.device_opens = false; }, true},
    {"its mode cannot be read", [] { console.format_known = false; }, true},
    {"8 bits a pixel", [] { console.format.bits_per_pixel = 8; }, true},
    {"it cannot be mapped", [] { console.maps = false; }, true},
    {"the console's switching is another program's", [] { console.switching_automatic = false; }, true},
    {"graphics mode refused", [] { console.graphics_allowed = false; }, true},
    {"KORVANE_PICTURE braille", [] { setenv("KORVANE_PICTURE", "braille", 1); }, false},
    {"KORVANE_PICTURE pixels", [] { setenv("KORVANE_PICTURE", "pixels", 1); }, false},
};

void PrintTo(const fallback_case& c, std::ostream* out) { *out << c.what; }

class fb_fallback : public fb_console_device, public testing::WithParamInterface<fallback_case> {};

TEST_P(fb_fallback, the_cells_show_it_and_the_console_is_as_it_was)
{
    GetParam().arrange();
    EXPECT_FALSE(fb_display_open(frame));
    EXPECT_EQ(console.device_opened, GetParam().device_looked_for ? 1 : 0);
    EXPECT_FALSE(console.graphics);
    EXPECT_FALSE(console.switching_taken);
    EXPECT_FALSE(console.mapped);
    EXPECT_EQ(restore_console(), -1);
    EXPECT_TRUE(std::all_of(console.memory.begin(), console.memory.end(), [](std::uint8_t b) { return b == UNTOUCHED; }));
    EXPECT_FALSE(fb_display_open(frame));
    EXPECT_LE(console.device_opened, 1) << "the device is looked for once";
}

INSTANTIATE_TEST_SUITE_P(cases, fb_fallback, testing::ValuesIn(fallback_cases), case_name());

TEST_F(fb_console_device, the_framebuffer_chosen_by_name_or_unknown_value)
{
    for (const char* value : {"framebuffer", "something else"}) {
        use_fb_system(&TEST_SYSTEM);
        setenv("KORVANE_PICTURE", value, 1);
        EXPECT_TRUE(fb_display_open(frame)) << value;
        fb_display_close();
    }
}

}  // namespace
