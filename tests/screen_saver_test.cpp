// The screen saver on the memory display, with scripted keys, clock and
// random numbers: what each frame draws and erases, bounces, the trail, how
// the saver ends, and how it goes dark.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "dialogue_fixture.h"
#include "graphics/device.h"
#include "graphics/graphics.h"
#include "graphics/memory.h"
#include "login/config.h"
#include "login/screen_saver.h"
#include "terminal/keyboard.h"
#include "platform/random.h"
#include "terminal/scripted.h"
#include "terminal/terminal_answers.h"
#include "test_helpers.h"

namespace {

// Random numbers handed to the saver: the scripted ones first, then the
// generator's own. Every number handed out is recorded.
std::vector<int> scripted;
std::size_t next_scripted = 0;
std::vector<int> handed_out;

int scripted_draw(int generated)
{
    int r = next_scripted < scripted.size() ? scripted[next_scripted++] : generated;
    handed_out.push_back(r);
    return r;
}

// The draws of set-up: the colour (1 + r mod max_color), then the start
// segment (r mod max_x and so on; the values are below the maxima).
void plan_set_up(int colour, int x1, int y1, int x2, int y2)
{
    scripted.insert(scripted.end(), {colour - 1, x1, y1, x2, y2});
}

// The draws of a frame: a step for x1, y1, x2 and y2 (below the step bound),
// a turn or none for each direction, and a colour change to `new_colour`
// when it is not 0.
void plan_frame(std::array<int, 4> steps, std::array<bool, 4> turns = {}, int new_colour = 0)
{
    scripted.insert(scripted.end(), steps.begin(), steps.end());
    for (bool turn : turns)
        scripted.insert(scripted.end(), {turn ? 0 : 99, turn ? 1 : 0});  // a = r mod 100 < b = r mod 4
    if (new_colour == 0)
        scripted.insert(scripted.end(), {99, 0});
    else
        scripted.insert(scripted.end(), {0, 1, new_colour - 1});
}

// The draws of a bounce.
void plan_bounce(int colour, int pause_ms, int step_bound)
{
    scripted.insert(scripted.end(), {colour - 1, pause_ms, step_bound - 1});
}

// The saver's time at each line drawn, erased lines too.
std::vector<long> line_times;

void note_line(int) { line_times.push_back(saver_time_ms()); }

class screen_saver : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("KORVANE_ADAPTER", "vga", 1);
        unsetenv("KORVANE_BLANK_AFTER");
        set_random_hook(scripted_draw);
        watch_lines(note_line);
        start_afresh();
    }
    void TearDown() override
    {
        watch_lines(nullptr);
        set_random_hook(nullptr);
        unsetenv("KORVANE_ADAPTER");
        unsetenv("KORVANE_BLANK_AFTER");
        forget_drivers();
    }

    static void start_afresh()
    {
        start_dialogue();
        forget_drivers();
        scripted.clear();
        next_scripted = 0;
        handed_out.clear();
        line_times.clear();
    }
};

TEST_F(screen_saver, a_key_already_waiting_gives_exactly_one_frame)
{
    plan_set_up(3, 100, 100, 200, 200);
    plan_frame({5, 6, 7, 8});
    script_type("kz");
    int closed = memory_closes();

    run_screen_saver();

    EXPECT_EQ(handed_out.size(), 5u + 14u) << "a frame without bounce or colour change draws 14 numbers";
    EXPECT_EQ(random_seed(), static_cast<unsigned>(DIALOGUE_START & 0xffff));
    // One line, the start segment moved by the steps in the first directions
    // (+1, +1, -1, -1); the start segment itself is not drawn, nothing is erased.
    EXPECT_EQ(memory_pixel(105, 106), 3);
    EXPECT_EQ(memory_pixel(193, 192), 3);
    EXPECT_EQ(memory_pixel(100, 100), 0);
    EXPECT_EQ(lit_pixels(*memory_frame()), 89);
    EXPECT_EQ(script_clock_ms(), 0) << "the waiting key cuts the pause short";
    EXPECT_EQ(memory_closes(), closed + 1) << "back in text mode";
    ASSERT_TRUE(key_waiting());
    EXPECT_EQ(wait_key(), 'z') << "only the first keystroke is removed";
    EXPECT_EQ(script_output(), "");
}

// Whatever bytes a key sends, all of them go, and nothing of the next key.
struct ending_key {
    const char* what;
    const char* bytes;
    bool next_with_it;  // the next key arrives in the same moment
};

const ending_key ENDING_KEYS[] = {
    {"Up", "\x1b[A", true},
    {"F5", "\x1b[15~", true},
    {"F1", "\x1bOP", true},
    {"Alt+Up as xterm sends it", "\x1b[1;3A", true},
    {"Alt+Up as Esc and Up", "\x1b\x1b[A", true},
    {"Esc alone", "\x1b", false},  // with a key after it, it would be Alt and that key
    {"Ctrl-C", "\x03", true},
    {"Ctrl-S", "\x13", true},
    {"a letter", "x", true},
    {"e acute in UTF-8", "\xc3\xa9", true},
    {"euro sign in UTF-8", "\xe2\x82\xac", true},
    {"a character of four bytes", "\xf0\x9f\x98\x80", true},
    {"Alt+a", "\x1b" "a", true},
    {"Alt+e acute", "\x1b\xc3\xa9", true},
    {"a first byte of UTF-8 without the rest", "\xc3", true},
};

TEST_F(screen_saver, any_key_ends_it_and_is_removed_whole)
{
    for (const ending_key& key : ENDING_KEYS) {
        SCOPED_TRACE(key.what);
        start_afresh();  // the generator's own numbers
        script_type_at(40, key.bytes);
        script_type_at(key.next_with_it ? 40 : 1000, "n");
        run_screen_saver();
        EXPECT_GT(lit_pixels(*memory_frame()), 0) << "frames were drawn";
        EXPECT_EQ(wait_key(), 'n') << "the next key is the first left";
        EXPECT_FALSE(key_waiting());
    }
}

TEST_F(screen_saver, a_terminals_late_answers_are_no_keys)
{
    // Answers to the questions of a saver in a terminal, come after it
    // stopped waiting, in the order asked.
    ask_terminal(false);
    script_type_at(40, "\x1b_Gi=31;OK\x1b\\");
    script_type_at(60, "\x1b[?2;0;640;384S");
    script_type_at(80, "\x1b[?62;4c");
    script_type_at(1000, "kn");
    run_screen_saver();
    EXPECT_EQ(script_clock_ms(), 1000) << "only the key ends it";
    EXPECT_EQ(wait_key(), 'n');
    EXPECT_FALSE(key_waiting());
}

TEST_F(screen_saver, a_coordinate_on_or_past_an_edge_is_set_on_it_and_bounces)
{
    struct {
        const char* what;
        std::array<int, 4> start;    // x1, y1, x2, y2
        std::array<int, 4> steps;
        int bounces;
        std::array<int, 4> ends;     // the line drawn
    } cases[] = {
        {"x2 lands on 0", {300, 200, 5, 100}, {0, 0, 5, 0}, 1, {300, 200, 0, 100}},
        {"y2 passes 0", {300, 200, 100, 3}, {0, 0, 0, 9}, 1, {300, 200, 100, 0}},
        {"x1 lands on max_x", {630, 200, 100, 100}, {9, 0, 0, 0}, 1, {639, 200, 100, 100}},
        {"x1 passes max_x", {635, 200, 100, 100}, {14, 0, 0, 0}, 1, {639, 200, 100, 100}},
        {"y1 lands on max_y", {300, 475, 100, 100}, {0, 4, 0, 0}, 1, {300, 479, 100, 100}},
        {"x2 low, then y1 high", {300, 475, 5, 100}, {0, 4, 5, 0}, 2, {300, 479, 0, 100}},
        {"all four", {635, 475, 3, 2}, {9, 9, 9, 9}, 4, {639, 479, 0, 0}},
    };
    for (const auto& c : cases) {
        start_afresh();
        plan_set_up(2, c.start[0], c.start[1], c.start[2], c.start[3]);
        plan_frame(c.steps);
        for (int b = 1; b <= c.bounces; ++b)
            plan_bounce(5 + b, 6 + b, 15);  // the last bounce's colour and pause stay
        // A second frame moves what bounced one step back from its edge.
        std::array<int, 4> away{};
        const int maxima[4] = {639, 479, 639, 479};
        for (int i = 0; i < 4; ++i)
            away[static_cast<std::size_t>(i)] = c.ends[static_cast<std::size_t>(i)] == 0 || c.ends[static_cast<std::size_t>(i)] == maxima[i];
        plan_frame(away);
        const long pause = 6 + c.bounces;
        script_type_at(2 * pause, "k");

        run_screen_saver();

        EXPECT_EQ(handed_out.size(), 5u + 28u + 3u * static_cast<unsigned>(c.bounces)) << c.what;
        EXPECT_EQ(memory_pixel(c.ends[0], c.ends[1]), 5 + c.bounces) << c.what;
        EXPECT_EQ(memory_pixel(c.ends[2], c.ends[3]), 5 + c.bounces) << c.what;
        EXPECT_EQ(line_times, (std::vector<long>{pause, 2 * pause})) << c.what << ": the pause of the last bounce, in both frames";
    }
}

// The frame after a bounce: the coordinate still lies on its edge; it
// bounces again when its direction was turned at random as it crossed, or
// when the bounce left no room to move (step bound 1).
TEST_F(screen_saver, a_coordinate_left_on_its_edge_bounces_again)
{
    struct {
        const char* what;
        bool turned;
        int step_bound;     // set by the first bounce
        int second_step;    // x2's step in the second frame
        int bounces;        // in both frames
        int x2;             // at the end of the second frame
    } cases[] = {
        {"turned at random while crossing", true, 15, 3, 2, 0},
        {"not turned: it moves away", false, 15, 3, 1, 3},
        {"step bound 1: nothing moves", false, 1, 5, 2, 0},
    };
    for (const auto& c : cases) {
        start_afresh();
        plan_set_up(2, 300, 200, 5, 100);
        plan_frame({0, 0, 5, 0}, {false, false, c.turned, false});
        plan_bounce(6, 2, c.step_bound);
        plan_frame({0, 0, c.second_step, 0});
        if (c.bounces == 2)
            plan_bounce(7, 3, 15);
        script_type_at(3, "k");  // after the second frame

        run_screen_saver();

        EXPECT_EQ(handed_out.size(), 5u + 28u + 3u * static_cast<unsigned>(c.bounces)) << c.what;
        EXPECT_EQ(memory_pixel(c.x2, 100), c.bounces == 2 ? 7 : 6) << c.what;
        EXPECT_EQ(memory_pixel(300, 200), c.bounces == 2 ? 7 : 6) << c.what;
    }
}

// A line the zigzag plan draws: vertical, from (x, top) to (x, top + 10).
struct planned_line {
    int x;
    int top;
    int colour;
};

constexpr int BAND_FRAMES = 600;

// A zigzag of vertical lines that never touch one another: one pixel further
// each frame, BAND_FRAMES frames a band, then a step down 11 pixels with
// both x directions turned, and back the other way. The start segment runs
// from (5, 20) to (7, 30): it is not vertical, and frame 0's line is at 6.
std::vector<planned_line> plan_zigzag(int frames, int first_colour, bool colour_changes)
{
    std::vector<planned_line> lines;
    plan_set_up(first_colour, 5, 20, 7, 30);
    int x = 5, top = 20, direction = 1, colour = first_colour;
    for (int f = 0; f < frames; ++f) {
        int new_colour = colour_changes && f % 97 == 50 ? 1 + (f / 97) % 15 : 0;
        if (new_colour != 0)
            colour = new_colour;
        if (f == 0) {
            plan_frame({1, 0, 1, 0}, {false, false, true, true}, new_colour);  // x2 and y2 now go +1 too
            x = 6;
        } else if (f % BAND_FRAMES == 0) {
            plan_frame({0, 11, 0, 11}, {true, false, true, false}, new_colour);
            top += 11;
            direction = -direction;
        } else {
            plan_frame({1, 0, 1, 0}, {}, new_colour);
            x += direction;
        }
        lines.push_back({x, top, colour});
    }
    return lines;
}

// Runs the saver for exactly `frames` frames. The pause stays 1 ms and a
// frame takes 3 ms at least: frame f draws at 3 f + 1 ms.
void run_frames(int frames)
{
    script_type_at(3L * (frames - 1) + 1, "k");
    run_screen_saver();
}

// After each number of frames the picture holds exactly the last
// trail-length lines of the plan, in their colours, and nothing else.
TEST_F(screen_saver, the_trail_keeps_exactly_its_length_in_lines)
{
    struct {
        const char* adapter;
        int trail_length;
        int frames;
    } cases[] = {
        {"vga", 501, 300},  {"vga", 501, 503},  {"vga", 501, 700},  {"vga", 501, 1000}, {"vga", 501, 1001},
        {"vga", 501, 1002}, {"vga", 501, 1501}, {"vga", 501, 1502}, {"vga", 501, 1650},
        {"cga", 201, 150},  {"cga", 201, 203},  {"cga", 201, 1000}, {"cga", 201, 1001}, {"cga", 201, 1201},
        {"cga", 201, 1202}, {"herc", 501, 800}, {"ega", 501, 1501},
    };
    for (const auto& c : cases) {
        setenv("KORVANE_ADAPTER", c.adapter, 1);
        start_afresh();
        bool two_colours = std::string(c.adapter) == "cga" || std::string(c.adapter) == "herc";
        std::vector<planned_line> lines = plan_zigzag(c.frames, two_colours ? 1 : 2, !two_colours);

        run_frames(c.frames);

        std::string label = std::string(c.adapter) + " after " + std::to_string(c.frames) + " frames";
        ASSERT_EQ(next_scripted, scripted.size()) << label << ": every planned number drawn";
        const frame_buffer& frame = *memory_frame();
        std::vector<int> expected(static_cast<std::size_t>(frame.width * frame.height), 0);
        int first = c.frames > c.trail_length ? c.frames - c.trail_length : 0;
        for (int f = first; f < c.frames; ++f)
            for (int y = lines[f].top; y <= lines[f].top + 10; ++y)
                expected[static_cast<std::size_t>(y * frame.width + lines[f].x)] = lines[f].colour;
        int wrong = 0;
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x)
                if (memory_pixel(x, y) != expected[static_cast<std::size_t>(y * frame.width + x)] && ++wrong <= 3)
                    ADD_FAILURE() << label << ": pixel " << x << "," << y << " is " << memory_pixel(x, y)
                                  << ", should be " << expected[static_cast<std::size_t>(y * frame.width + x)];
        EXPECT_EQ(wrong, 0) << label;
    }
}

// Frame trail_length - 1 erases slot 0 for the first time: the start
// segment, never drawn, is drawn once in colour 0 and blanks the pixels of
// the first two lines that lie on it.
TEST_F(screen_saver, the_first_erase_blanks_the_start_segment)
{
    for (const char* adapter : {"vga", "cga"}) {
        int trail_length = std::string(adapter) == "cga" ? 201 : 501;
        for (int frames : {trail_length - 1, trail_length}) {
            setenv("KORVANE_ADAPTER", adapter, 1);
            start_afresh();
            std::vector<planned_line> lines = plan_zigzag(frames, 1, false);
            run_frames(frames);

            bool erased = frames == trail_length;
            std::string label = std::string(adapter) + " after " + std::to_string(frames) + " frames";
            EXPECT_EQ(memory_pixel(6, 20), 1) << label << ": off the start segment";
            EXPECT_EQ(memory_pixel(7, 20), 1) << label;
            EXPECT_EQ(memory_pixel(6, 25), erased ? 0 : 1) << label << ": the middle of the start segment";
            EXPECT_EQ(memory_pixel(7, 30), erased ? 0 : 1) << label << ": the end of the start segment";
            EXPECT_EQ(memory_pixel(5, 20), 0) << label << ": the start segment was never drawn";
            for (int f = 2; f < frames; ++f)
                for (int y = 20; y <= 30; ++y)
                    ASSERT_EQ(memory_pixel(lines[f].x, y), 1) << label << ": line of frame " << f;
        }
    }
}

// Each frame waits out its pause, then draws; a frame takes 3 ms at least.
TEST_F(screen_saver, each_line_is_drawn_after_its_frames_pause)
{
    plan_set_up(2, 300, 200, 5, 100);
    plan_frame({1, 1, 1, 1});         // the first pause: 1 ms
    plan_frame({1, 1, 5, 1});         // x2 lands on 0: a pause of 9 ms from here on
    plan_bounce(4, 9, 15);
    plan_frame({1, 1, 1, 1});
    plan_frame({1, 1, 1, 1});
    script_type_at(30, "k");

    run_screen_saver();

    EXPECT_EQ(next_scripted, scripted.size()) << "every planned number drawn";
    EXPECT_EQ(line_times, (std::vector<long>{1, 12, 21, 30}));
    EXPECT_EQ(script_clock_ms(), 30);
}

// The screen follows the drawing every 40 ms of the saver's time, not after
// every frame: 1000 frames of 3 ms bring 75 updates (at 0, 40, ... 2960 ms).
TEST_F(screen_saver, the_screen_follows_25_times_a_second)
{
    plan_zigzag(1000, 2, false);
    run_frames(1000);
    EXPECT_EQ(saver_time_ms(), 2998);
    EXPECT_EQ(device_updates(), 75);
}

// A direction turns only when r mod 100 is below r mod 4, and the colour
// changes only when r mod 100 is below r mod 2: equal draws change nothing.
TEST_F(screen_saver, equal_draws_neither_turn_nor_change_the_colour)
{
    plan_set_up(3, 100, 100, 200, 200);
    scripted.insert(scripted.end(), {5, 6, 7, 8});                    // steps
    scripted.insert(scripted.end(), {1, 1, 2, 2, 3, 3, 100, 4});      // turns: 1 < 1, 2 < 2, 3 < 3, 0 < 0 fail
    scripted.insert(scripted.end(), {1, 1});                          // colour: 1 < 1 fails, no third draw
    scripted.insert(scripted.end(), {1, 1, 1, 1});                    // the next frame's steps
    scripted.insert(scripted.end(), {99, 0, 99, 0, 99, 0, 99, 0});  // no turns
    scripted.insert(scripted.end(), {100, 3, 5});                      // 0 < 1: colour 1 + 5 mod 15
    script_type_at(4, "k");

    run_screen_saver();

    ASSERT_EQ(handed_out.size(), 5u + 29u) << "one colour change in two frames";
    EXPECT_EQ(line_times, (std::vector<long>{1, 4}));
    EXPECT_EQ(memory_pixel(105, 106), 3) << "frame 0, in the first colour";
    EXPECT_EQ(memory_pixel(193, 192), 3);
    EXPECT_EQ(memory_pixel(106, 107), 6) << "frame 1 moved on in the first directions, in its new colour";
    EXPECT_EQ(memory_pixel(192, 191), 6);
}

// After KORVANE_BLANK_AFTER seconds of its time the saver stops drawing and
// darkens the screen, the display powered down, until a key: the key ends it
// as it ends the saver (removed, the prompt comes back), the display powered
// up again. 0 is never; a value that is no number of seconds counts as unset.
TEST_F(screen_saver, goes_dark_after_the_setting_until_a_key)
{
    constexpr long NEVER = -1;
    const struct {
        const char* what;
        const char* setting;  // nullptr: unset
        long key_at;          // ms of the saver's time
        long dark_at;         // ms; NEVER
    } cases[] = {
        {"after the setting's seconds", "2", 5000, 2000},
        {"0: never", "0", 601000, NEVER},
        {"unset: after ten minutes", nullptr, 601000, 600000},
        {"no number of seconds: as unset", "2s", 601000, 600000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_afresh();  // the generator's own numbers
        if (c.setting != nullptr)
            setenv("KORVANE_BLANK_AFTER", c.setting, 1);
        script_type_at(c.key_at, "kn");
        const int closed = memory_closes();

        run_screen_saver();
        unsetenv("KORVANE_BLANK_AFTER");

        ASSERT_FALSE(line_times.empty());
        if (c.dark_at == NEVER) {
            EXPECT_EQ(memory_powered_down_at(), -1);
            EXPECT_GT(line_times.back(), c.key_at - 10) << "drawing until the key";
            EXPECT_GT(lit_pixels(*memory_frame()), 0);
        } else {
            // The frame under way is the last: its pause, and the screen's
            // next update at the latest.
            EXPECT_GE(memory_powered_down_at(), c.dark_at);
            EXPECT_LT(memory_powered_down_at(), c.dark_at + PAUSE_LIMIT_MS + SHOW_INTERVAL_MS);
            EXPECT_LT(line_times.back(), c.dark_at + PAUSE_LIMIT_MS) << "drawn in the dark";
            EXPECT_EQ(lit_pixels(*memory_frame()), 0) << "the screen is not black";
            EXPECT_EQ(memory_frame()->background, 0);
        }
        EXPECT_GE(script_clock_ms(), c.key_at);
        EXPECT_LT(script_clock_ms(), c.key_at + DARK_POLL_MS) << "the key waited";
        EXPECT_EQ(memory_closes(), closed + 1) << "back in text mode";
        EXPECT_FALSE(memory_powered_down());
        EXPECT_EQ(wait_key(), 'n') << "the key that ended it is removed, and only it";
    }
}

TEST_F(screen_saver, without_graphics_it_returns_at_once_and_leaves_the_key)
{
    static graphics_driver others[DRIVER_SLOTS];
    struct {
        const char* what;
        const char* adapter;
        bool slots_full;
    } cases[] = {
        {"no adapter", "none", false},
        {"MCGA: the EGAVGA driver does not serve it", "mcga", false},
        {"3270: no driver linked", "pc3270", false},
        {"registration fails", "vga", true},
    };
    for (const auto& c : cases) {
        setenv("KORVANE_ADAPTER", c.adapter, 1);
        start_afresh();
        if (c.slots_full) {
            for (int i = 0; i < DRIVER_SLOTS; ++i) {
                others[i] = herc_driver;
                std::snprintf(others[i].name, sizeof others[i].name, "OTHER%d", i);
                ASSERT_GE(registerfarbgidriver(&others[i]), 0);
            }
        }
        seed_random(4242);
        script_type("\x1b[A");
        int opened = memory_opens();

        run_screen_saver();

        EXPECT_EQ(memory_opens(), opened) << c.what << ": graphics mode entered";
        EXPECT_TRUE(handed_out.empty()) << c.what << ": random numbers drawn";
        EXPECT_EQ(random_seed(), 4242u) << c.what << ": the generator was seeded";
        EXPECT_EQ(script_clock_ms(), 0) << c.what;
        EXPECT_EQ(script_output(), "") << c.what;
        ASSERT_TRUE(key_waiting()) << c.what;
        EXPECT_EQ(wait_key(), EXTENDED_KEY + SCAN_UP) << c.what;
    }
}

}  // namespace
