// The idle screen saver: a line segment whose two ends wander across the
// screen, bounce off its edges and trail their last positions.
//
// Every value is a signed 16-bit integer. The trail lives in four rings of
// RING_SIZE + 1 slots: slot k of the four together is one segment. Slot 0
// holds the start segment, which is never drawn, until the first
// wrap-around; after each wrap-around it holds a copy of slot RING_SIZE, so
// that the next segment goes on from the last and the line of slot
// RING_SIZE can still be erased through it.
//
// The saver keeps its own time. A pause advances it instead of sleeping
// there and then: the program sleeps only until the frame's time comes or
// the screen is next due, and wakes at once when a key arrives, so that the
// key ends the saver with the frame under way. The screen follows the
// drawing SHOW_INTERVAL_MS apart.
#include "login/screen_saver.h"

#include <cstdint>
#include <cstdlib>

#include "graphics/graphics.h"
#include "login/config.h"
#include "terminal/backend.h"
#include "terminal/keyboard.h"
#include "platform/random.h"

namespace {

using value = std::int16_t;

constexpr int SLOTS = RING_SIZE + 1;

struct saver_state {
    value x1[SLOTS], y1[SLOTS], x2[SLOTS], y2[SLOTS];
    value dx1, dy1, dx2, dy2;  // direction of x1, y1, x2, y2: +1 or -1
    value step_bound;          // a coordinate moves by 0 to step_bound - 1 a frame
    value pause_ms;            // wait before each new line
    value trail_length;        // lines kept on screen
    value head;                // slot written and drawn in this frame, 1 to RING_SIZE
    value tail;                // slot erased in this frame, 0 to RING_SIZE - 1; -1 while the trail fills
    value max_x, max_y, max_color;
};

// The saver's time, in milliseconds from set-up.
struct saver_clock {
    long start;        // steady_ms at set-up
    long frame_began;  // when the frame under way began
    long now;          // when the frame under way draws, once its pause is over; or drew
    long next_show;    // when the screen is next brought up to date
    long key_at;       // when a waiting key was first seen; -1 before
};

saver_clock saver_time{};  // of the run under way, or the last

void start_clock(saver_clock& c)
{
    c.start = steady_ms();
    c.now = c.next_show = 0;
    c.frame_began = -FRAME_MIN_MS;
    c.key_at = -1;
}

long real_time(saver_clock& c)
{
    long real = steady_ms() - c.start;
    if (real - c.now > CATCH_UP_LIMIT_MS) {
        c.start += real - c.now;  // the program was held up: go on from here, not in a rush
        real = c.now;
    }
    return real;
}

// The frame's pause: the saver's time moves on by `ms`. Returns as soon as
// that time has come, or when a key is waiting. Until then the screen is
// brought up to date whenever it is due, and the program sleeps until the
// next time it is due or a key arrives: frames whose time has come in
// between are drawn together when it wakes.
void wait_pause(saver_clock& c, int ms)
{
    // The frame begins once the last one is drawn, FRAME_MIN_MS after that
    // one began at the soonest.
    c.frame_began = c.now > c.frame_began + FRAME_MIN_MS ? c.now : c.frame_began + FRAME_MIN_MS;
    c.now = c.frame_began + ms;
    for (;;) {
        long real = real_time(c);
        if (c.now <= real || c.key_at >= 0)
            return;
        if (real >= c.next_show) {
            show_screen();
            c.next_show += SHOW_INTERVAL_MS;
            if (c.next_show <= real)
                c.next_show = real + SHOW_INTERVAL_MS;
        }
        sleep_until_key(static_cast<int>(c.next_show - real));
        // Woken before its time: by a key, most likely.
        if (long woke = real_time(c); woke < c.next_show && key_waiting())
            c.key_at = woke;
    }
}

// Whether a keystroke is waiting that came by the time of the frame just
// drawn: frames drawn together after a wait end with the one whose time is
// the key's.
bool key_came(saver_clock& c)
{
    if (!key_waiting())
        return false;
    if (c.key_at < 0)
        c.key_at = real_time(c);
    return c.key_at <= c.now;
}

// One of the four coordinates: its ring, its direction and its largest value.
struct coordinate {
    value* ring;
    value* direction;
    value max;
};

// r mod `bound`, r a fresh random number.
value draw(int bound) { return static_cast<value>(random_number() % bound); }

value sum(int a, int b) { return static_cast<value>(a + b); }

// A bounce: new colour, pause and step bound, three draws in this order.
void bounce(saver_state& s)
{
    setcolor(1 + draw(s.max_color));
    s.pause_ms = draw(PAUSE_LIMIT_MS);
    s.step_bound = sum(1, draw(STEP_BOUND_LIMIT));
}

// The driver the saver registers for `adapter`.
const graphics_driver* driver_for(int adapter)
{
    return adapter == ADAPTER_CGA ? &cga_driver : adapter == ADAPTER_HERC ? &herc_driver : &egavga_driver;
}

// Whether the saver can draw on `adapter`: its driver serves it.
bool drawable(int adapter)
{
    for (int served : driver_for(adapter)->adapters)
        if (served != 0 && served == adapter)
            return true;
    return false;
}

// Registers the driver for the adapter found, enters graphics mode and
// chooses the start segment. False, with nothing drawn, when graphics mode
// cannot be used.
bool set_up(saver_state& s)
{
    // Starting values.
    s.step_bound = FIRST_STEP_BOUND;
    s.dx1 = s.dy1 = 1;
    s.dx2 = s.dy2 = -1;
    int configured_length = TRAIL_CONFIGURED;
    s.pause_ms = FIRST_PAUSE_MS;

    // The adapter and its mode; its driver, or back at once without one.
    int adapter = 0;
    int mode = 0;
    detectgraph(adapter, mode);
    if (adapter == ADAPTER_CGA)
        configured_length = TRAIL_CONFIGURED_CGA;
    if (registerfarbgidriver(driver_for(adapter)) < 0)
        return false;

    // Graphics mode, or back at once.
    initgraph(adapter, mode, "");
    if (graphresult() != GRAPHICS_OK)
        return false;

    // Seed, trail length, a clear screen, the mode's limits.
    seed_random(static_cast<unsigned>(current_time() & 0xffff));
    s.trail_length = static_cast<value>(configured_length % RING_SIZE + 1);
    cleardevice();
    setbkcolor(0);
    s.max_x = static_cast<value>(getmaxx());
    s.max_y = static_cast<value>(getmaxy());
    s.max_color = static_cast<value>(getmaxcolor());

    // Colour and start segment (not drawn); the trail is empty.
    setcolor(1 + draw(s.max_color));
    s.x1[0] = draw(s.max_x);
    s.y1[0] = draw(s.max_y);
    s.x2[0] = draw(s.max_x);
    s.y2[0] = draw(s.max_y);
    s.tail = -1;
    s.head = 1;
    return true;
}

void run_frame(saver_state& s, saver_clock& clock)
{
    const coordinate coordinates[4] = {
        {s.x1, &s.dx1, s.max_x}, {s.y1, &s.dy1, s.max_y}, {s.x2, &s.dx2, s.max_x}, {s.y2, &s.dy2, s.max_y}};
    const value head = s.head;

    // Begin erasing once the trail is full.
    if (s.tail < 0 && head == s.trail_length)
        s.tail = 0;

    // Advance: each coordinate moves by a random step in its direction.
    for (const coordinate& c : coordinates)
        c.ring[head] = sum(c.ring[head - 1], draw(s.step_bound) * *c.direction);

    // Random turns.
    for (const coordinate& c : coordinates) {
        value a = draw(100);
        value b = draw(TURN_CHANCE);
        if (a < b)
            *c.direction = static_cast<value>(-*c.direction);
    }

    // Random colour change.
    value a = draw(100);
    value b = draw(COLOUR_CHANGE_CHANCE);
    if (a < b)
        setcolor(1 + draw(s.max_color));

    // Low edges, then high edges: a coordinate on or past an edge is set on
    // it and bounces.
    for (const coordinate& c : coordinates) {
        if (c.ring[head] <= 0) {
            *c.direction = static_cast<value>(-*c.direction);
            c.ring[head] = 0;
            bounce(s);
        }
    }
    for (const coordinate& c : coordinates) {
        if (c.ring[head] >= c.max) {
            *c.direction = static_cast<value>(-*c.direction);
            c.ring[head] = c.max;
            bounce(s);
        }
    }

    // Wait, then draw the new line.
    wait_pause(clock, s.pause_ms);
    line(s.x1[head], s.y1[head], s.x2[head], s.y2[head]);

    // Erase the oldest line in colour 0.
    if (s.tail >= 0) {
        int drawing_colour = getcolor();
        setcolor(0);
        line(s.x1[s.tail], s.y1[s.tail], s.x2[s.tail], s.y2[s.tail]);
        setcolor(drawing_colour);
        s.tail = static_cast<value>((s.tail + 1) % RING_SIZE);
    }

    // Move on; after the last slot go on from a copy of it in slot 0.
    s.head = static_cast<value>((head + 1) % SLOTS);
    if (s.head == 0) {
        s.x1[0] = s.x1[RING_SIZE];
        s.y1[0] = s.y1[RING_SIZE];
        s.x2[0] = s.x2[RING_SIZE];
        s.y2[0] = s.y2[RING_SIZE];
        s.head = 1;
    }
}

// The saver's time after which it darkens the screen, in milliseconds; 0
// for never. KORVANE_BLANK_AFTER gives it in seconds: digits only, at most
// BLANK_AFTER_MAX_S; any other value counts as unset.
long blank_after_ms()
{
    long seconds = BLANK_AFTER_S;
    if (const char* text = std::getenv("KORVANE_BLANK_AFTER"); text != nullptr && text[0] != '\0') {
        long given = 0;
        const char* c = text;
        for (; *c >= '0' && *c <= '9' && given <= BLANK_AFTER_MAX_S; ++c)
            given = given * 10 + (*c - '0');
        if (*c == '\0' && given <= BLANK_AFTER_MAX_S)
            seconds = given;
    }
    return seconds * 1000;
}

// The screen dark until a key; meanwhile the display is followed (a switch
// to another console and back).
void stay_dark()
{
    darken_screen();
    while (!key_waiting()) {
        sleep_until_key(DARK_POLL_MS);
        show_screen();
    }
}

}  // namespace

long saver_time_ms() { return saver_time.now; }

bool prepare_screen_saver()
{
    int adapter = 0;
    int mode = 0;
    detectgraph(adapter, mode);
    if (!drawable(adapter))
        return false;
    askgraph();
    return true;
}

void run_screen_saver()
{
    saver_state s{};
    if (!set_up(s))
        return;

    // Frames until a keystroke is waiting, or until the saver's time to go
    // dark: then a dark screen until a keystroke.
    const long dark_at = blank_after_ms();
    start_clock(saver_time);
    do {
        run_frame(s, saver_time);
        if (dark_at > 0 && saver_time.now >= dark_at && !key_waiting()) {
            stay_dark();
            break;
        }
    } while (!key_came(saver_time));

    // The key is removed whole, all the bytes it sent, then back to text mode.
    remove_whole_key();
    closegraph();
}
