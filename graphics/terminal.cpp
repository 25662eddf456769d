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
#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
constexpr int TERMINAL_COLOUR[PALETTE_SIZE] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

constexpr char32_t UPPER_HALF = U'\u2580';
constexpr char32_t LOWER_HALF = U'\u2584';
constexpr char32_t FULL_BLOCK = U'\u2588';

// What the terminal can show of the palette.
constexpr int SHOWS_TWO = 0;      // lit or not
constexpr int SHOWS_EIGHT = 1;    // eight colours, bold for the bright ones
constexpr int SHOWS_SIXTEEN = 2;  // the whole palette

// Attributes of a written cell.
constexpr int BOLD = 1;
constexpr int REVERSE = 2;

constexpr std::size_t OUTPUT_SIZE = 16384;  // written out whenever it fills
constexpr int MOVES_KEPT = 16384;           // cursor movements kept once formatted
constexpr int SHORT_MOVE = 16;              // moves right up to this far have their own strings
constexpr std::size_t TERMINFO_ROOM = 2 << 20;  // free memory the terminfo reader may need, with room to spare

// A cell's look as written: glyph, foreground, background and attributes.
struct written_look {
    char32_t glyph;
    std::int8_t fore;  // terminal colours; -1 on a terminal without colours
    std::int8_t back;
    std::int8_t attributes;
    bool operator==(const written_look&) const = default;
};
constexpr written_look UNKNOWN_CELL = {0, -2, -2, -1};  // what the terminal holds is not known

// A terminfo string with its parameters filled in, padding left out.
struct formatted {
    char text[32];
};

// A cursor movement, formatted once and kept.
struct kept_move {
    int row;  // -1: none kept here
    int column;
    formatted text;
};

struct terminal_state {
    bool open;
    int shows;
    bool utf8;
    int kind;              // of cell layout
    int across;            // cells drawn on: the terminal's size, up to the largest
    int down;
    bool spare_last_cell;  // writing the bottom-right cell would scroll the screen
    cell_layout layout;
    long updates;
    // terminfo strings, nullptr where the terminal has none
    const char* move;  // cursor_address
    const char* set_fore;
    const char* set_back;
    const char* plain;
    const char* bold;
    const char* reverse;
    formatted fore_text[PALETTE_SIZE];  // setaf and setab for each terminal colour
    formatted back_text[PALETTE_SIZE];
    kept_move moves[MOVES_KEPT];
    formatted rightward[SHORT_MOVE + 1];  // cuf: so many cells right; empty without it
    char enter_text[256];    // the alternate screen, no cursor, plain attributes, a clear screen
    char restore_text[256];  // plain attributes, the cursor shown, back from the alternate screen
    char clear_text[64];     // blanks the text screen
    // Where the next character goes, -1 when not known, and the attributes
    // and colours it gets.
    int cursor_row;
    int cursor_column;
    written_look pen;
    char output[OUTPUT_SIZE];
    std::size_t output_length;
    written_look written[CELL_ROWS_MAX][CELL_COLUMNS_MAX];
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

const char* capability(const char* name)
{
    const char* value = tigetstr(name);
    return value == nullptr || value == reinterpret_cast<const char*>(-1) || value[0] == '\0' ? nullptr : value;
}

// Appends a terminfo string without its padding ("$<5>"): the text is
// written as it stands, also from a signal handler.
void append_text(char* text, std::size_t size, const char* value)
{
    if (value == nullptr)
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

void flush_output()
{
    if (terminal.output_length > 0)
        write_out(std::string_view(terminal.output, terminal.output_length));
    terminal.output_length = 0;
}

void put_bytes(const char* bytes, std::size_t count)
{
    if (terminal.output_length + count > OUTPUT_SIZE)
        flush_output();
    std::memcpy(terminal.output + terminal.output_length, bytes, count);
    terminal.output_length += count;
}

// A terminfo string, without its padding.
void put_capability(const char* value)
{
    if (value == nullptr)
        return;
    char text[128] = "";
    append_text(text, sizeof text, value);
    put_bytes(text, std::strlen(text));
}

void format(formatted& f, const char* value)
{
    f.text[0] = '\0';
    append_text(f.text, sizeof f.text, value);
}

void put_formatted(const formatted& f) { put_bytes(f.text, std::strlen(f.text)); }

// Formatting the movement costs more than writing a cell: keep it. A short
// move right on the same row has a string of its own.
void put_move(int row, int column)
{
    int right = column - terminal.cursor_column;
    if (row == terminal.cursor_row && terminal.cursor_column >= 0 && right > 0 && right <= SHORT_MOVE &&
        terminal.rightward[right].text[0] != '\0') {
        put_formatted(terminal.rightward[right]);
        return;
    }
    kept_move& kept = terminal.moves[(row * 257 + column) % MOVES_KEPT];
    if (kept.row != row || kept.column != column) {
        kept.row = row;
        kept.column = column;
        format(kept.text, tiparm(terminal.move, row, column));
    }
    put_formatted(kept.text);
}

void put_glyph(char32_t glyph)
{
    char bytes[3];
    if (glyph < 0x80) {
        bytes[0] = static_cast<char>(glyph);
        put_bytes(bytes, 1);
        return;
    }
    // The glyphs in use all lie in the range of three UTF-8 bytes.
    bytes[0] = static_cast<char>(0xe0 | (glyph >> 12));
    bytes[1] = static_cast<char>(0x80 | ((glyph >> 6) & 0x3f));
    bytes[2] = static_cast<char>(0x80 | (glyph & 0x3f));
    put_bytes(bytes, 3);
}

void set_pen(const written_look& look)
{
    written_look& pen = terminal.pen;
    if (pen.attributes != look.attributes) {
        // Attributes can only be taken away all at once.
        put_capability(terminal.plain);
        if ((look.attributes & BOLD) != 0)
            put_capability(terminal.bold);
        if ((look.attributes & REVERSE) != 0)
            put_capability(terminal.reverse);
        pen = {0, -1, -1, look.attributes};
    }
    if (look.fore >= 0 && pen.fore != look.fore)
        put_formatted(terminal.fore_text[look.fore]);
    if (look.back >= 0 && pen.back != look.back)
        put_formatted(terminal.back_text[look.back]);
    pen.fore = look.fore;
    pen.back = look.back;
}

void write_cell(int row, int column, const written_look& look)
{
    written_look& written = terminal.written[row][column];
    if (written == look)
        return;
    if (row == terminal.down - 1 && column == terminal.across - 1 && terminal.spare_last_cell)
        return;
    written = look;
    if (terminal.cursor_row != row || terminal.cursor_column != column)
        put_move(row, column);
    set_pen(look);
    put_glyph(look.glyph);
    terminal.cursor_row = row;
    // Past the last column the cursor's place depends on the terminal.
    terminal.cursor_column = column + 1 < terminal.across ? column + 1 : -1;
}

void set_up_colours()
{
    int colours = tigetnum("colors");
    terminal.shows = SHOWS_TWO;
    if (terminal.set_fore == nullptr || terminal.set_back == nullptr)
        return;
    if (colours >= 16)
        terminal.shows = SHOWS_SIXTEEN;
    else if (colours >= 8)
        terminal.shows = SHOWS_EIGHT;
    else
        return;
    for (int c = 0; c < (terminal.shows == SHOWS_SIXTEEN ? 16 : 8); ++c) {
        format(terminal.fore_text[c], tiparm(terminal.set_fore, c));
        format(terminal.back_text[c], tiparm(terminal.set_back, c));
    }
}

// Terminal colour for a palette colour as foreground or background.
// Eight-colour terminals show bright foregrounds in bold and dark grey as
// light grey.
std::int8_t terminal_colour(int colour, bool foreground, std::int8_t& attributes)
{
    if (terminal.shows == SHOWS_SIXTEEN)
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

void forget_written_cells()
{
    for (auto& row : terminal.written)
        for (written_look& cell : row)
            cell = UNKNOWN_CELL;
    terminal.cursor_row = -1;
    terminal.cursor_column = -1;
    terminal.pen = UNKNOWN_CELL;
    for (kept_move& kept : terminal.moves)
        kept.row = -1;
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
    terminal.spare_last_cell = across == terminal.across && down == terminal.down &&
                               tigetflag("am") > 0 && tigetflag("xenl") <= 0;
    forget_written_cells();
    put_capability(terminal.plain);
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
            if (terminal.shows == SHOWS_TWO)
                draw_plain_cell(look, row, column);
            else
                draw_colour_cell(look, frame.background, row, column);
        }
    }
    clear_changed(frame);
    if (terminal.output_length == 0)
        return;  // nothing looks different: nothing to write
    flush_output();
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
    terminal.move = capability("cup");
    if (terminal.move == nullptr || tiparm(terminal.move, 0, 0) == nullptr) {
        del_curterm(cur_term);
        cur_term = nullptr;
        return false;
    }
    const char* cuf = capability("cuf");
    for (int n = 1; n <= SHORT_MOVE; ++n)
        format(terminal.rightward[n], cuf != nullptr ? tiparm(cuf, n) : "");
    terminal.set_fore = capability("setaf");
    terminal.set_back = capability("setab");
    terminal.plain = capability("sgr0");
    terminal.bold = capability("bold");
    terminal.reverse = capability("rev");
    set_up_colours();
    terminal.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    terminal.kind = choose_cell_kind(terminal.utf8, std::getenv("TERM"));

    terminal.restore_text[0] = '\0';
    append_text(terminal.restore_text, sizeof terminal.restore_text, terminal.plain);
    append_text(terminal.restore_text, sizeof terminal.restore_text, capability("cnorm"));
    append_text(terminal.restore_text, sizeof terminal.restore_text, capability("rmcup"));
    terminal.clear_text[0] = '\0';
    append_text(terminal.clear_text, sizeof terminal.clear_text, capability("clear"));
    terminal.enter_text[0] = '\0';
    append_text(terminal.enter_text, sizeof terminal.enter_text, capability("smcup"));
    append_text(terminal.enter_text, sizeof terminal.enter_text, capability("civis"));
    set_restore_text(terminal.restore_text);

    struct sigaction on_resize {};
    on_resize.sa_handler = note_resize;
    on_resize.sa_flags = SA_RESTART;
    sigemptyset(&on_resize.sa_mask);
    resized = 0;
    sigaction(SIGWINCH, &on_resize, &size_action_before);

    terminal.output_length = 0;
    put_bytes(terminal.enter_text, std::strlen(terminal.enter_text));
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
    write_out(terminal.restore_text);
    write_out(terminal.clear_text);
    set_restore_text(nullptr);
    sigaction(SIGWINCH, &size_action_before, nullptr);
    del_curterm(cur_term);
    cur_term = nullptr;
    terminal.open = false;
}

long device_updates() { return terminal.updates; }
