// The terminal as display device, through ncurses: the framebuffer is scaled
// onto the terminal's cells (cells.h) and ncurses writes only the cells that
// changed, in the terminal's own control sequences.
//
// ncurses is used for output only; the platform's console keeps reading the
// keys from standard input. While ncurses owns the screen the terminal stays
// in the console's raw mode (no break keys, no flow control), and
// set_restore_text holds what leaves the screen usable if the program ends
// on the way.
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "graphics/cells.h"
#include "graphics/config.h"
#include "graphics/device.h"
#include "platform/platform.h"

// Last: term.h defines every terminfo capability name as a macro.
#include <curses.h>
#include <term.h>

namespace {

// Terminal colour of each palette colour, in the adapters' palette order
// (the terminal numbers red 1 and blue 4, the adapters the other way round).
constexpr short TERMINAL_COLOUR[PALETTE_SIZE] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

constexpr wchar_t UPPER_HALF = L'\u2580';
constexpr wchar_t LOWER_HALF = L'\u2584';
constexpr wchar_t FULL_BLOCK = L'\u2588';

// What the terminal can show of the palette.
constexpr int SHOWS_TWO = 0;      // lit or not
constexpr int SHOWS_EIGHT = 1;    // eight colours, bold for the bright ones
constexpr int SHOWS_SIXTEEN = 2;  // the whole palette

struct terminal_state {
    SCREEN* screen;
    int shows;
    short pairs[PALETTE_SIZE][PALETTE_SIZE];  // colour pair of each foreground and background, 0: none yet
    short next_pair;
    cell_layout layout;
    long drawing_paid_until;  // the drawing operations so far take until then
    long last_update_us;  // when the screen was last updated
    long updates;
    long cells_written;  // in the update under way
    char restore_text[256];  // leaves the alternate screen, shows the cursor, plain attributes
    char clear_text[64];     // blanks the text screen
    // What each cell was last given: glyph, colour pair, bold and reverse;
    // UNKNOWN_CELL where ncurses may hold something else.
    std::uint32_t written[CELL_ROWS_MAX][CELL_COLUMNS_MAX];
};

constexpr std::uint32_t UNKNOWN_CELL = 0xffffffffu;

terminal_state terminal;

// Set when the terminal's size changed; the next update follows it.
volatile sig_atomic_t resized = 0;
struct sigaction size_action_before {};

void note_resize(int) { resized = 1; }

long now_us()
{
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

void sleep_us(long us)
{
    struct timespec left = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool usable_terminal()
{
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

// Appends a terminfo string without its padding ("$<5>"): the text is
// written as it stands, also from a signal handler.
void append_capability(char* text, std::size_t size, const char* name)
{
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1))
        return;
    std::size_t length = std::strlen(text);
    for (const char* p = value; *p != '\0' && length + 1 < size; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            const char* end = std::strchr(p, '>');
            if (end != nullptr) {
                p = end;
                continue;
            }
        }
        text[length++] = *p;
    }
    text[length] = '\0';
}

// Sets every signal that ncurses would catch, where it still has its
// default action, to be ignored, and gives the defaults back afterwards: so
// ncurses installs no handler of its own (its handlers end the program).
struct no_curses_handlers {
    static constexpr int SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGHUP, SIGWINCH};
    bool was_default[sizeof SIGNALS / sizeof SIGNALS[0]] = {};

    no_curses_handlers()
    {
        for (std::size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i) {
            struct sigaction old {};
            sigaction(SIGNALS[i], nullptr, &old);
            was_default[i] = old.sa_handler == SIG_DFL;
            if (was_default[i])
                ::signal(SIGNALS[i], SIG_IGN);
        }
    }
    ~no_curses_handlers()
    {
        for (std::size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i)
            if (was_default[i])
                ::signal(SIGNALS[i], SIG_DFL);
    }
    no_curses_handlers(const no_curses_handlers&) = delete;
    no_curses_handlers& operator=(const no_curses_handlers&) = delete;
};

void set_up_colours()
{
    std::memset(terminal.pairs, 0, sizeof terminal.pairs);
    terminal.next_pair = 1;
    terminal.shows = SHOWS_TWO;
    if (!has_colors() || start_color() == ERR)
        return;
    if (COLORS >= 16)
        terminal.shows = SHOWS_SIXTEEN;
    else if (COLORS >= 8)
        terminal.shows = SHOWS_EIGHT;
}

// Terminal colour and attribute for a palette colour as foreground or
// background. Eight-colour terminals show bright foregrounds in bold and
// dark grey as light grey.
short terminal_colour(int colour, bool foreground, attr_t& attributes)
{
    if (terminal.shows == SHOWS_SIXTEEN)
        return TERMINAL_COLOUR[colour];
    if (colour == 8)
        return COLOR_WHITE;
    if (foreground && colour > 8)
        attributes |= A_BOLD;
    return static_cast<short>(TERMINAL_COLOUR[colour] & 7);
}

short pair_for(short foreground, short background)
{
    short& pair = terminal.pairs[foreground][background];
    if (pair == 0 && terminal.next_pair < COLOR_PAIRS && init_pair(terminal.next_pair, foreground, background) != ERR)
        pair = terminal.next_pair++;
    return pair;
}

// Hands a cell to ncurses unless it holds exactly that already: most cells
// under a changed square still look the same.
void write_cell(int row, int column, wchar_t glyph, attr_t attributes, short pair)
{
    std::uint32_t look = static_cast<std::uint32_t>(glyph) << 16 | static_cast<std::uint32_t>(pair) << 2 |
                         ((attributes & A_BOLD) != 0 ? 1u : 0u) | ((attributes & A_REVERSE) != 0 ? 2u : 0u);
    std::uint32_t& written = terminal.written[row][column];
    if (written == look)
        return;
    written = look;
    ++terminal.cells_written;
    wchar_t text[2] = {glyph, L'\0'};
    cchar_t cell;
    setcchar(&cell, text, attributes, pair, nullptr);
    mvwadd_wch(stdscr, row, column, &cell);
}

// A glyph in palette colours; a space when `foreground` does not matter.
void put_cell(int row, int column, wchar_t glyph, int foreground, int background)
{
    attr_t attributes = A_NORMAL;
    short back = terminal_colour(background, false, attributes);
    short fore;
    if (glyph == L' ')
        fore = back == COLOR_WHITE ? COLOR_BLACK : COLOR_WHITE;  // spaces share the pairs of glyphs
    else
        fore = terminal_colour(foreground, true, attributes);
    write_cell(row, column, glyph, attributes, pair_for(fore, back));
}

// A glyph on a terminal without colours; `inverse` shows it in reverse video.
void put_plain_cell(int row, int column, wchar_t glyph, bool inverse)
{
    write_cell(row, column, glyph, inverse ? A_REVERSE : A_NORMAL, 0);
}

void draw_colour_cell(const cell_look& look, int background, int row, int column)
{
    switch (terminal.layout.kind) {
    case CELLS_BRAILLE:
        if (look.lit == 0)
            put_cell(row, column, L' ', background, background);
        else
            put_cell(row, column, braille_glyph(look.lit), look.colour, background);
        break;
    case CELLS_HALVES: {
        int upper = look.part[0] >= 0 ? look.part[0] : background;
        int lower = look.part[1] >= 0 ? look.part[1] : background;
        if (upper == lower)
            put_cell(row, column, L' ', lower, lower);
        else
            put_cell(row, column, UPPER_HALF, upper, lower);
        break;
    }
    default:
        put_cell(row, column, L' ', look.colour >= 0 ? look.colour : background, look.colour >= 0 ? look.colour : background);
        break;
    }
}

void draw_plain_cell(const cell_look& look, int row, int column)
{
    switch (terminal.layout.kind) {
    case CELLS_BRAILLE:
        put_plain_cell(row, column, look.lit == 0 ? L' ' : braille_glyph(look.lit), false);
        break;
    case CELLS_HALVES: {
        static const wchar_t HALVES[4] = {L' ', UPPER_HALF, LOWER_HALF, FULL_BLOCK};
        put_plain_cell(row, column, HALVES[look.lit & 3], false);
        break;
    }
    default:
        put_plain_cell(row, column, L' ', look.lit != 0);
        break;
    }
}

void forget_written_cells()
{
    for (auto& row : terminal.written)
        for (std::uint32_t& cell : row)
            cell = UNKNOWN_CELL;
}

// Follows a change of the terminal's size: a new layout, all redrawn.
void follow_size(frame_buffer& frame)
{
    if (resized == 0)
        return;
    resized = 0;
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return;
    if (size.ws_row == LINES && size.ws_col == COLS)
        return;
    resize_term(size.ws_row, size.ws_col);
    clearok(curscr, TRUE);
    make_layout(terminal.layout, terminal.layout.kind, COLS, LINES, frame);
    forget_written_cells();
    mark_all_changed(frame);
}

void update(frame_buffer& frame)
{
    follow_size(frame);
    terminal.cells_written = 0;
    const cell_layout& layout = terminal.layout;
    for (int row = 0; row < layout.cells_down; ++row) {
        if (!row_changed(frame, layout, row))
            continue;
        for (int column = 0; column < layout.cells_across; ++column) {
            if (!cell_changed(frame, layout, column, row))
                continue;
            cell_look look = look_of(frame, layout, column, row);
            if (terminal.shows == SHOWS_TWO)
                draw_plain_cell(look, row, column);
            else
                draw_colour_cell(look, frame.background, row, column);
        }
    }
    clear_changed(frame);
    if (terminal.cells_written == 0)
        return;  // nothing looks different: nothing to write
    wnoutrefresh(stdscr);
    doupdate();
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
    static bool locale_set = false;
    if (!locale_set) {
        std::setlocale(LC_CTYPE, "");
        locale_set = true;
    }
    {
        no_curses_handlers guard;
        terminal.screen = newterm(nullptr, stdout, stdin);
    }
    if (terminal.screen == nullptr)
        return false;
    set_term(terminal.screen);
    raw();  // ncurses sets the break keys going again otherwise
    noecho();
    nonl();
    typeahead(-1);
    intrflush(stdscr, FALSE);
    leaveok(stdscr, TRUE);
    scrollok(stdscr, FALSE);
    curs_set(0);
    set_up_colours();
    // ncurses writes every cursor movement out at once until the screen has
    // been suspended and resumed once: suspend it now, before anything is
    // drawn; the first update resumes it and then writes once.
    endwin();

    terminal.restore_text[0] = '\0';
    append_capability(terminal.restore_text, sizeof terminal.restore_text, "sgr0");
    append_capability(terminal.restore_text, sizeof terminal.restore_text, "cnorm");
    append_capability(terminal.restore_text, sizeof terminal.restore_text, "rmcup");
    terminal.clear_text[0] = '\0';
    append_capability(terminal.clear_text, sizeof terminal.clear_text, "clear");
    set_restore_text(terminal.restore_text);

    bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    make_layout(terminal.layout, choose_cell_kind(utf8, std::getenv("TERM")), COLS, LINES, frame);
    forget_written_cells();
    terminal.updates = 0;
    terminal.last_update_us = 0;
    terminal.drawing_paid_until = now_us();
    struct sigaction on_resize {};
    on_resize.sa_handler = note_resize;
    on_resize.sa_flags = SA_RESTART;
    sigemptyset(&on_resize.sa_mask);
    resized = 1;  // in case it changed before
    sigaction(SIGWINCH, &on_resize, &size_action_before);
    return true;
}

void device_show(frame_buffer& frame)
{
    if (terminal.screen == nullptr)
        return;
    // Each drawing operation takes DRAW_MIN_US: the time that passed since
    // the last ones (a pause, say) pays for up to DRAW_BURST of them; beyond
    // that, wait until the next DRAW_BURST are paid for, in one sleep.
    long now = now_us();
    long earliest = now - DRAW_BURST * DRAW_MIN_US;
    if (terminal.drawing_paid_until < earliest)
        terminal.drawing_paid_until = earliest;
    terminal.drawing_paid_until += DRAW_MIN_US;
    if (terminal.drawing_paid_until > now) {
        sleep_us(terminal.drawing_paid_until - now + (DRAW_BURST - 1) * DRAW_MIN_US);
        now = now_us();
    }
    if (frame.changed && now - terminal.last_update_us >= UPDATE_INTERVAL_US) {
        update(frame);
        terminal.last_update_us = now;
    }
}

void device_close()
{
    if (terminal.screen == nullptr)
        return;
    endwin();  // leaves the alternate screen; the terminal's modes are those newterm found
    write_out(terminal.clear_text);
    set_restore_text(nullptr);
    sigaction(SIGWINCH, &size_action_before, nullptr);
    delscreen(terminal.screen);
    terminal.screen = nullptr;
}

long device_updates() { return terminal.updates; }
