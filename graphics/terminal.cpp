// The terminal as display device: the framebuffer is laid onto the
// terminal's cells (cells.h) and each update writes only the cells that look
// different, in one write, with the terminal's own terminfo strings. A
// terminal with sixel graphics or the kitty graphics protocol is shown the
// framebuffer's pixels instead (pixels.h), as it answered the questions
// asked when the program started (platform/terminal_answers.h);
// KORVANE_PICTURE=pixels|braille|halfblocks|spaces overrides. On a Linux
// console drawn by a framebuffer, the framebuffer's memory shows the
// picture (fb_console.h) unless KORVANE_PICTURE names another.
//
// Only output goes through here; the platform's console reads the keys and
// the terminal's answers from standard input, and the terminal stays in the
// console's raw mode.
// While the picture owns the screen, set_restore_text holds what leaves the
// screen usable if the program ends on the way. Nothing is allocated for the
// picture: a terminal of any size is drawn on in at most CELL_COLUMNS_MAX x
// CELL_ROWS_MAX cells.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "graphics/cells.h"
#include "graphics/config.h"
#include "graphics/device.h"
#include "graphics/fb_console.h"
#include "graphics/picture_choice.h"
#include "graphics/pixels.h"
#include "graphics/terminal_output.h"
#include "platform/backend.h"
#include "platform/terminal_answers.h"

// Last: term.h defines every terminfo capability name as a macro.
#include <curses.h>
#include <term.h>

namespace {

// Terminal colour of each palette colour, in the adapters' palette order
// (the terminal numbers red 1 and blue 4, the adapters the other way round).
constexpr int TERMINAL_COLOUR[PALETTE_SIZE] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

constexpr char32_t UPPER_HALF = U'\u2580';
constexpr char32_t LOWER_HALF = U'\u2584';
constexpr char32_t FULL_BLOCK = U'\u2588';

constexpr char DROPPED_END[] = "\x18\x1b\\";  // ends a sequence cut off by dropped output

constexpr std::size_t TERMINFO_ROOM = 2 << 20;  // free memory the terminfo reader may need, with room to spare

struct device_state {
    bool open;
    bool framebuffer;      // the picture is in the console's framebuffer
    bool pixels;           // the picture is pixels, not cells
    bool answered;         // chosen knowing the terminal's answers, or without asking
    int kind;              // of cell layout
    int protocol;          // of pixels
    int cell_width;        // pixels of a cell as the terminal said at the start; 0 when it did not
    int cell_height;
    int across;            // cells drawn on: the terminal's size, up to the largest
    int down;
    cell_layout layout;
    long updates;
    // What gives the screen back, also from a signal handler: the writer's
    // leave_text, with kitty images deleted first where they were placed.
    char leave_text[256];
    char leave_kitty_text[sizeof KITTY_DELETE_ALL + 256];
};

device_state device;
pixel_layout picture;

// Set when the terminal's size changed; the next update follows it.
volatile sig_atomic_t resized = 0;
struct sigaction size_action_before {};

void note_resize(int) { resized = 1; }

bool usable_terminal()
{
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

// Terminal colour for a palette colour as foreground or background.
// Eight-colour terminals show bright foregrounds in bold and dark grey as
// light grey.
std::int8_t terminal_colour(int colour, bool foreground, std::int8_t& attributes)
{
    if (output_shows() == SHOWS_SIXTEEN)
        return static_cast<std::int8_t>(TERMINAL_COLOUR[colour]);
    if (colour == 8)
        return 7;
    if (foreground && colour > 8)
        attributes = BOLD;
    return static_cast<std::int8_t>(TERMINAL_COLOUR[colour] & 7);
}

// A glyph in palette colours; a space when `foreground` does not matter.
void put_cell(int row, int column, char32_t glyph, int foreground, int background)
{
    written_look look{glyph, 0, 0, 0};
    look.back = terminal_colour(background, false, look.attributes);
    if (glyph == U' ')
        look.fore = look.back == 7 ? 0 : 7;  // any colour: keep it from changing
    else
        look.fore = terminal_colour(foreground, true, look.attributes);
    write_cell(row, column, look);
}

// A glyph on a terminal without colours; `inverse` shows it in reverse video.
void put_plain_cell(int row, int column, char32_t glyph, bool inverse)
{
    write_cell(row, column, {glyph, -1, -1, static_cast<std::int8_t>(inverse ? REVERSE : 0)});
}

char32_t braille(int lit) { return static_cast<char32_t>(braille_glyph(lit)); }

void draw_colour_cell(const cell_look& look, int background, int row, int column)
{
    switch (device.layout.kind) {
    case CELLS_BRAILLE:
        if (look.lit == 0)
            put_cell(row, column, U' ', background, background);
        else
            put_cell(row, column, braille(look.lit), look.colour, background);
        break;
    case CELLS_HALVES: {
        int upper = look.part[0] >= 0 ? look.part[0] : background;
        int lower = look.part[1] >= 0 ? look.part[1] : background;
        if (upper == lower)
            put_cell(row, column, U' ', lower, lower);
        else
            put_cell(row, column, UPPER_HALF, upper, lower);
        break;
    }
    default:
        put_cell(row, column, U' ', look.colour >= 0 ? look.colour : background, look.colour >= 0 ? look.colour : background);
        break;
    }
}

void draw_plain_cell(const cell_look& look, int row, int column)
{
    switch (device.layout.kind) {
    case CELLS_BRAILLE:
        put_plain_cell(row, column, look.lit == 0 ? U' ' : braille(look.lit), false);
        break;
    case CELLS_HALVES: {
        static const char32_t HALVES[4] = {U' ', UPPER_HALF, LOWER_HALF, FULL_BLOCK};
        put_plain_cell(row, column, HALVES[look.lit & 3], false);
        break;
    }
    default:
        put_plain_cell(row, column, U' ', look.lit != 0);
        break;
    }
}

// Chooses the picture, and what an unusual end writes for it: kitty's
// images go first.
void take_picture()
{
    const picture_choice chosen = choose_picture();
    device.pixels = chosen.pixels;
    device.kind = chosen.kind;
    device.protocol = chosen.protocol;
    device.cell_width = chosen.cell_width;
    device.cell_height = chosen.cell_height;
    device.answered = chosen.answered;
    if (device.pixels && device.protocol == PIXELS_KITTY) {
        std::strcpy(device.leave_kitty_text, KITTY_DELETE_ALL);
        std::strcat(device.leave_kitty_text, leave_text());
        set_restore_text(device.leave_kitty_text);
    }
}

// Lays the picture onto the terminal's pixels as the window is now: the
// text area's size in pixels where the terminal gives it (the cells'
// share, without a border), else the cells as large as it said at the
// start. A sixel image that reaches the last row scrolls the screen: the
// picture leaves that row out, black. False when it cannot be shown so.
bool lay_out_pixels(frame_buffer& frame, const terminal_size& size)
{
    int cell_width = size.width > 0 ? size.width / size.cells_across : device.cell_width;
    int cell_height = size.height > 0 ? size.height / size.cells_down : device.cell_height;
    if (cell_width <= 0 || cell_height <= 0) {
        cell_width = CELL_WIDTH_GUESS;
        cell_height = CELL_HEIGHT_GUESS;
    }
    const int rows = device.protocol == PIXELS_SIXEL ? size.cells_down - 1 : size.cells_down;
    if (!make_pixel_layout(picture, device.protocol, size.cells_across, rows, cell_width, cell_height, frame))
        return false;
    frame.coverage.on = false;
    put_capability(capability("sgr0"));
    if (device.protocol == PIXELS_KITTY)
        put_bytes(KITTY_DELETE_ALL, sizeof KITTY_DELETE_ALL - 1);
    put_capability(capability("clear"));
    if (picture.cells_down < size.cells_down && picture.cells_down < CELL_ROWS_MAX) {
        device.across = picture.cells_across;
        device.down = picture.cells_down + 1;
        set_output_area(device.across, device.down,
                        picture.cells_down + 1 == size.cells_down && tigetflag("am") > 0 && tigetflag("xenl") <= 0);
        for (int column = 0; column < picture.cells_across; ++column)
            put_cell(picture.cells_down, column, U' ', frame.background, frame.background);
    }
    mark_all_changed(frame);
    return true;
}

// Lays the picture onto the terminal as it is now, and clears the screen:
// all is written again. Cells: at most CELL_COLUMNS_MAX x CELL_ROWS_MAX of
// them.
void lay_out(frame_buffer& frame)
{
    const terminal_size size = size_now();
    const int across = size.cells_across, down = size.cells_down;
    forget_written_cells();
    if (device.pixels && lay_out_pixels(frame, size))
        return;
    if (device.pixels && device.protocol == PIXELS_KITTY)
        put_bytes(KITTY_DELETE_ALL, sizeof KITTY_DELETE_ALL - 1);  // cells from now on: no image may stay
    device.pixels = false;
    device.across = across < CELL_COLUMNS_MAX ? across : CELL_COLUMNS_MAX;
    device.down = down < CELL_ROWS_MAX ? down : CELL_ROWS_MAX;
    make_layout(device.layout, device.kind, device.across, device.down, frame);
    count_coverage(frame, device.layout);
    // A smaller area than the terminal's: its bottom-right cell is not the screen's.
    set_output_area(device.across, device.down,
                    across == device.across && down == device.down && tigetflag("am") > 0 &&
                        tigetflag("xenl") <= 0);
    put_capability(capability("sgr0"));
    put_capability(capability("clear"));
    mark_all_changed(frame);
}

// Whether the terminal has read the last picture: it answered the
// question sent after it (a terminal that answers), or its queue is empty.
bool last_picture_gone()
{
    return terminal_said().attributes ? terminal_caught_up() : output_room();
}

// Writes out what was put; a terminal that answers is asked after it, so
// that its answer tells when it has read the picture.
std::size_t send_picture()
{
    const std::size_t sent = flush_output();
    if (sent > 0 && terminal_said().attributes) {
        put_bytes(ATTRIBUTES_QUESTION, sizeof ATTRIBUTES_QUESTION - 1);
        flush_output();
        note_attributes_asked();
    }
    return sent;
}

void update(frame_buffer& frame)
{
    if (device.framebuffer) {
        if (fb_display_show(frame))
            ++device.updates;
        return;
    }
    // A slow terminal: the picture waits until the last one has gone, and
    // what changed meanwhile stays marked for it. Pictures are skipped,
    // never queued.
    if (!last_picture_gone())
        return;
    // The answers came after the picture was chosen without them (a slow
    // link, the saver shown at once): chosen again, laid out afresh.
    if (!device.answered && terminal_said().attributes) {
        take_picture();
        resized = 1;
    }
    if (resized != 0) {
        resized = 0;
        lay_out(frame);
    }
    if (device.pixels) {
        // A picture of at most PICTURE_BYTES_MAX: the rest stays marked for
        // the next, so that a slow terminal is never far behind.
        bool finished = true;
        put_changed_pixels(picture, frame, PICTURE_BYTES_MAX, &finished);
        if (finished)
            clear_changed(frame);
        if (send_picture() > 0)
            ++device.updates;
        if (flush_lost()) {  // the screen does not show what was sent: send it all again
            forget_sent_pixels(picture);
            mark_all_changed(frame);
        }
        return;
    }
    const cell_layout& layout = device.layout;
    for (int row = 0; row < layout.cells_down; ++row) {
        if (!row_changed(frame, layout, row))
            continue;
        for (int column = 0; column < layout.cells_across; ++column) {
            if (!cell_changed(frame, layout, column, row))
                continue;
            cell_look look = look_of(frame, layout, column, row);
            if (output_shows() == SHOWS_TWO)
                draw_plain_cell(look, row, column);
            else
                draw_colour_cell(look, frame.background, row, column);
        }
    }
    clear_changed(frame);
    if (send_picture() > 0)  // nothing written when nothing looks different
        ++device.updates;
}

// The terminal's description, kept by device_prepare; nullptr before.
TERMINAL* kept_description = nullptr;

// The terminal's description as the current one: the kept one, else read
// now. False when there is none.
bool take_description()
{
    if (kept_description != nullptr) {
        set_curterm(kept_description);
        return true;
    }
    int error = 0;
    return setupterm(nullptr, STDOUT_FILENO, &error) == OK;
}

// Lets go of a description read by take_description; a kept one stays.
void drop_description()
{
    if (kept_description != nullptr)
        return;
    del_curterm(cur_term);
    cur_term = nullptr;
}

}  // namespace

void device_prepare()
{
    int error = 0;
    if (kept_description == nullptr && usable_terminal() && setupterm(nullptr, STDOUT_FILENO, &error) == OK)
        kept_description = cur_term;
}

void device_ask()
{
    if (usable_terminal() && picture_needs_asking())
        ask_terminal(size_now().width > 0 && size_now().height > 0);
}

int device_probe()
{
    if (!usable_terminal() || !take_description())
        return DEVICE_NONE;
    int colours = tigetnum("colors");
    drop_description();
    return colours >= 8 ? DEVICE_COLOUR : DEVICE_MONOCHROME;
}

bool device_open(frame_buffer& frame)
{
    if (!usable_terminal())
        return false;
    // Everything that can fail comes before the screen is touched. The
    // terminfo reader does not survive running out of memory: make sure
    // there is room for it first.
    void* room = std::malloc(TERMINFO_ROOM);
    if (room == nullptr)
        return false;
    std::free(room);
    if (!take_description())
        return false;
    if (!open_output()) {
        drop_description();
        return false;
    }
    std::strcpy(device.leave_text, leave_text());
    set_restore_text(device.leave_text);

    struct sigaction on_resize {};
    on_resize.sa_handler = note_resize;
    on_resize.sa_flags = SA_RESTART;
    sigemptyset(&on_resize.sa_mask);
    resized = 0;
    sigaction(SIGWINCH, &on_resize, &size_action_before);

    put_bytes(enter_text(), std::strlen(enter_text()));
    device.framebuffer = fb_display_open(frame);
    if (device.framebuffer) {
        device.pixels = false;
        put_capability(capability("clear"));  // the console's own text, as a switch shows it, blank
    } else {
        take_picture();
        lay_out(frame);
    }
    flush_output();
    device.updates = 0;
    device.open = true;
    return true;
}

void device_show(frame_buffer& frame)
{
    if (device.open)
        update(frame);
}

void device_power_down()
{
    if (device.open && device.framebuffer)
        fb_display_power_down();
}

void device_close()
{
    if (!device.open)
        return;
    if (device.framebuffer)
        fb_display_close();  // text mode first: what is written next must show
    // What the terminal has not read is dropped: the prompt comes at once.
    // A sequence cut off so is cancelled (CAN, then ST ends a string).
    drop_unsent_output();
    write_out(DROPPED_END);
    write_out(device.pixels && device.protocol == PIXELS_KITTY ? device.leave_kitty_text : device.leave_text);
    write_out(clear_text());
    set_restore_text(nullptr);
    sigaction(SIGWINCH, &size_action_before, nullptr);
    drop_description();
    device.open = false;
}

long device_updates() { return device.updates; }
