// The terminal as display device: the framebuffer is laid onto the
// terminal's cells (cells.h) and each update writes only the cells that look
// different, in one write, with the terminal's own terminfo strings.
//
// Only output goes through here; the platform's console keeps reading the
// keys from standard input, and the terminal stays in the console's raw mode.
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
#include "graphics/terminal_output.h"
#include "platform/platform.h"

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

constexpr std::size_t TERMINFO_ROOM = 2 << 20;  // free memory the terminfo reader may need, with room to spare

struct terminal_state {
    bool open;
    int kind;              // of cell layout
    int across;            // cells drawn on: the terminal's size, up to the largest
    int down;
    cell_layout layout;
    long updates;
};

terminal_state terminal;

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
    switch (terminal.layout.kind) {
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
    switch (terminal.layout.kind) {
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

// Lays the picture onto the terminal's cells as the terminal is now, at
// most CELL_COLUMNS_MAX x CELL_ROWS_MAX of them, and clears the screen: all
// is written again.
void lay_out(frame_buffer& frame)
{
    struct winsize size {};
    int across = 80, down = 24;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        across = size.ws_col;
        down = size.ws_row;
    }
    terminal.across = across < CELL_COLUMNS_MAX ? across : CELL_COLUMNS_MAX;
    terminal.down = down < CELL_ROWS_MAX ? down : CELL_ROWS_MAX;
    make_layout(terminal.layout, terminal.kind, terminal.across, terminal.down, frame);
    count_coverage(frame, terminal.layout);
    // A smaller area than the terminal's: its bottom-right cell is not the screen's.
    set_output_area(terminal.across, terminal.down,
                    across == terminal.across && down == terminal.down && tigetflag("am") > 0 &&
                        tigetflag("xenl") <= 0);
    forget_written_cells();
    put_capability(capability("sgr0"));
    put_capability(capability("clear"));
    mark_all_changed(frame);
}

void update(frame_buffer& frame)
{
    if (resized != 0) {
        resized = 0;
        lay_out(frame);
    }
    const cell_layout& layout = terminal.layout;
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
    if (flush_output() > 0)  // nothing written when nothing looks different
        ++terminal.updates;
}

}  // namespace

int device_probe()
{
    if (!usable_terminal())
        return DEVICE_NONE;
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK)
        return DEVICE_NONE;
    int colours = tigetnum("colors");
    del_curterm(cur_term);
    cur_term = nullptr;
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
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK)
        return false;
    if (!open_output()) {
        del_curterm(cur_term);
        cur_term = nullptr;
        return false;
    }
    terminal.kind = choose_cell_kind(console_utf8(), std::getenv("TERM"));
    set_restore_text(restore_text());

    struct sigaction on_resize {};
    on_resize.sa_handler = note_resize;
    on_resize.sa_flags = SA_RESTART;
    sigemptyset(&on_resize.sa_mask);
    resized = 0;
    sigaction(SIGWINCH, &on_resize, &size_action_before);

    put_bytes(enter_text(), std::strlen(enter_text()));
    lay_out(frame);
    flush_output();
    terminal.updates = 0;
    terminal.open = true;
    return true;
}

void device_show(frame_buffer& frame)
{
    if (terminal.open)
        update(frame);
}

void device_close()
{
    if (!terminal.open)
        return;
    write_out(restore_text());
    write_out(clear_text());
    set_restore_text(nullptr);
    sigaction(SIGWINCH, &size_action_before, nullptr);
    del_curterm(cur_term);
    cur_term = nullptr;
    terminal.open = false;
}

long device_updates() { return terminal.updates; }
