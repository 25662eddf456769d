// Writing cells to the terminal with its own terminfo strings.
#include "graphics/terminal_output.h"

#include <cstring>

#include "graphics/config.h"
#include "graphics/canvas.h"
#include "terminal/backend.h"

// Last: term.h defines every terminfo capability name as a macro.
#include <curses.h>
#include <term.h>

namespace {

constexpr std::size_t OUTPUT_SIZE = 16384;  // written out whenever it fills
constexpr int MOVES_KEPT = 16384;           // cursor movements kept once formatted
constexpr int SHORT_MOVE = 16;              // moves right up to this far have their own strings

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

// The cursor movement as the terminal's own cup string writes it, worked out
// once: text, the row's number, text, the column's number, text (or the
// column first), each number with `add` added (1 where the string counts
// from 1). Only used where it writes exactly what the terminfo library
// writes, checked at several places of the screen.
struct move_pattern {
    bool usable;
    bool column_first;
    int add;
    char before[16];
    char between[16];
    char after[16];
};

struct output_state {
    int shows;
    int across;            // cells written on
    int down;
    bool spare_last_cell;  // writing the bottom-right cell would scroll the screen
    // terminfo strings, nullptr where the terminal has none
    const char* move;  // cursor_address
    const char* set_fore;
    const char* set_back;
    const char* plain;
    const char* bold;
    const char* reverse;
    formatted fore_text[PALETTE_SIZE];  // setaf and setab for each terminal colour
    formatted back_text[PALETTE_SIZE];
    move_pattern pattern;
    kept_move moves[MOVES_KEPT];  // where the pattern cannot be used
    formatted rightward[SHORT_MOVE + 1];  // cuf: so many cells right; empty without it
    char enter_text[256];    // the alternate screen, no cursor
    char leave_text[256];    // plain attributes, the cursor shown, back from the alternate screen
    char clear_text[64];     // blanks the text screen
    // Where the next character goes, -1 when not known, and the attributes
    // and colours it gets.
    int cursor_row;
    int cursor_column;
    written_look pen;
    char output[OUTPUT_SIZE];
    std::size_t output_length;
    bool lost;  // the last flush_output found output lost
    written_look written[CELL_ROWS_MAX * CELL_COLUMNS_MAX];  // row by row, `across` a row
};

output_state writer;
std::size_t put_total = 0;  // bytes_put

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

void format(formatted& f, const char* value)
{
    f.text[0] = '\0';
    append_text(f.text, sizeof f.text, value);
}

void put_formatted(const formatted& f) { put_bytes(f.text, std::strlen(f.text)); }


void pattern_move(const move_pattern& p, int row, int column, formatted& f)
{
    std::strcpy(f.text, p.before);
    append_number(f.text, sizeof f.text, (p.column_first ? column : row) + p.add);
    append_text(f.text, sizeof f.text, p.between);
    append_number(f.text, sizeof f.text, (p.column_first ? row : column) + p.add);
    append_text(f.text, sizeof f.text, p.after);
}

// Copies text[from, to) into `out`, which holds 16 bytes.
bool copy_part(char (&out)[16], const char* text, std::size_t from, std::size_t to)
{
    if (to < from || to - from >= sizeof out)
        return false;
    std::memcpy(out, text + from, to - from);
    out[to - from] = '\0';
    return true;
}

// Works out the pattern of the cup string from the terminfo library's own
// movements: to row 111 and column 222 (numbers no terminal writes
// otherwise), then checked at other places.
move_pattern find_move_pattern(const char* cup)
{
    move_pattern p{};
    formatted probe;
    format(probe, tiparm(cup, 111, 222));
    for (int add = 0; add <= 1 && !p.usable; ++add) {
        const char* row_at = std::strstr(probe.text, add == 0 ? "111" : "112");
        const char* column_at = std::strstr(probe.text, add == 0 ? "222" : "223");
        if (row_at == nullptr || column_at == nullptr)
            continue;
        p.add = add;
        p.column_first = column_at < row_at;
        const char* first = p.column_first ? column_at : row_at;
        const char* second = p.column_first ? row_at : column_at;
        const std::size_t length = std::strlen(probe.text);
        p.usable = copy_part(p.before, probe.text, 0, static_cast<std::size_t>(first - probe.text)) &&
                   copy_part(p.between, probe.text, static_cast<std::size_t>(first - probe.text) + 3,
                             static_cast<std::size_t>(second - probe.text)) &&
                   copy_part(p.after, probe.text, static_cast<std::size_t>(second - probe.text) + 3, length);
    }
    static const int PLACES[][2] = {{0, 0}, {0, 9}, {9, 10}, {23, 79}, {99, 100}, {111, 222}, {255, 511}};
    for (const auto& place : PLACES) {
        if (!p.usable)
            break;
        formatted library, own;
        format(library, tiparm(cup, place[0], place[1]));
        pattern_move(p, place[0], place[1], own);
        p.usable = std::strcmp(library.text, own.text) == 0;
    }
    return p;
}

// Formatting the movement with the terminfo library costs more than writing
// a cell: use the pattern, or keep what the library wrote. A short move
// right on the same row has a string of its own.
void put_move(int row, int column)
{
    int right = column - writer.cursor_column;
    if (row == writer.cursor_row && writer.cursor_column >= 0 && right > 0 && right <= SHORT_MOVE &&
        writer.rightward[right].text[0] != '\0') {
        put_formatted(writer.rightward[right]);
        return;
    }
    if (writer.pattern.usable) {
        formatted text;
        pattern_move(writer.pattern, row, column, text);
        put_formatted(text);
        return;
    }
    kept_move& kept = writer.moves[(row * 257 + column) % MOVES_KEPT];
    if (kept.row != row || kept.column != column) {
        kept.row = row;
        kept.column = column;
        format(kept.text, tiparm(writer.move, row, column));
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
    written_look& pen = writer.pen;
    if (pen.attributes != look.attributes) {
        // Attributes can only be taken away all at once.
        put_capability(writer.plain);
        if ((look.attributes & BOLD) != 0)
            put_capability(writer.bold);
        if ((look.attributes & REVERSE) != 0)
            put_capability(writer.reverse);
        pen = {0, -1, -1, look.attributes};
    }
    if (look.fore >= 0 && pen.fore != look.fore)
        put_formatted(writer.fore_text[look.fore]);
    if (look.back >= 0 && pen.back != look.back)
        put_formatted(writer.back_text[look.back]);
    pen.fore = look.fore;
    pen.back = look.back;
}

void set_up_colours()
{
    int colours = tigetnum("colors");
    writer.shows = SHOWS_TWO;
    if (writer.set_fore == nullptr || writer.set_back == nullptr)
        return;
    if (colours >= 16)
        writer.shows = SHOWS_SIXTEEN;
    else if (colours >= 8)
        writer.shows = SHOWS_EIGHT;
    else
        return;
    for (int c = 0; c < (writer.shows == SHOWS_SIXTEEN ? 16 : 8); ++c) {
        format(writer.fore_text[c], tiparm(writer.set_fore, c));
        format(writer.back_text[c], tiparm(writer.set_back, c));
    }
}

}  // namespace

void append_number(char* text, std::size_t size, int number)
{
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    std::size_t length = std::strlen(text);
    while (count > 0 && length + 1 < size)
        text[length++] = digits[--count];
    text[length] = '\0';
}

const char* capability(const char* name)
{
    const char* value = tigetstr(name);
    return value == nullptr || value == reinterpret_cast<const char*>(-1) || value[0] == '\0' ? nullptr : value;
}

bool open_output()
{
    writer.move = capability("cup");
    if (writer.move == nullptr || tiparm(writer.move, 0, 0) == nullptr)
        return false;
    writer.pattern = find_move_pattern(writer.move);
    const char* cuf = capability("cuf");
    for (int n = 1; n <= SHORT_MOVE; ++n)
        format(writer.rightward[n], cuf != nullptr ? tiparm(cuf, n) : "");
    writer.set_fore = capability("setaf");
    writer.set_back = capability("setab");
    writer.plain = capability("sgr0");
    writer.bold = capability("bold");
    writer.reverse = capability("rev");
    set_up_colours();

    writer.leave_text[0] = '\0';
    append_text(writer.leave_text, sizeof writer.leave_text, writer.plain);
    append_text(writer.leave_text, sizeof writer.leave_text, capability("cnorm"));
    append_text(writer.leave_text, sizeof writer.leave_text, capability("rmcup"));
    writer.clear_text[0] = '\0';
    append_text(writer.clear_text, sizeof writer.clear_text, capability("clear"));
    writer.enter_text[0] = '\0';
    append_text(writer.enter_text, sizeof writer.enter_text, capability("smcup"));
    append_text(writer.enter_text, sizeof writer.enter_text, capability("civis"));
    writer.output_length = 0;
    return true;
}

int output_shows() { return writer.shows; }

const char* enter_text() { return writer.enter_text; }
const char* leave_text() { return writer.leave_text; }
const char* clear_text() { return writer.clear_text; }

void set_output_area(int across, int down, bool spare_last_cell)
{
    writer.across = across;
    writer.down = down;
    writer.spare_last_cell = spare_last_cell;
}

void forget_written_cells()
{
    for (written_look& cell : writer.written)
        cell = UNKNOWN_CELL;
    writer.cursor_row = -1;
    writer.cursor_column = -1;
    writer.pen = UNKNOWN_CELL;
    for (kept_move& kept : writer.moves)
        kept.row = -1;
}

bool flush_lost() { return writer.lost; }

std::size_t bytes_put() { return put_total; }

void put_bytes(const char* bytes, std::size_t count)
{
    put_total += count;
    if (writer.output_length + count > OUTPUT_SIZE)
        flush_output();
    std::memcpy(writer.output + writer.output_length, bytes, count);
    writer.output_length += count;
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

void put_cursor_for_image(int row, int column)
{
    if (writer.cursor_row != row || writer.cursor_column != column)
        put_move(row, column);
    // Where an image leaves the cursor depends on the terminal.
    writer.cursor_row = -1;
    writer.cursor_column = -1;
}

void write_cell(int row, int column, const written_look& look)
{
    written_look& written = writer.written[row * writer.across + column];
    if (written == look)
        return;
    if (row == writer.down - 1 && column == writer.across - 1 && writer.spare_last_cell)
        return;
    written = look;
    if (writer.cursor_row != row || writer.cursor_column != column)
        put_move(row, column);
    set_pen(look);
    put_glyph(look.glyph);
    writer.cursor_row = row;
    // Past the last column the cursor's place depends on the writer.
    writer.cursor_column = column + 1 < writer.across ? column + 1 : -1;
}


std::size_t flush_output()
{
    std::size_t written = writer.output_length;
    if (written > 0)
        write_out(std::string_view(writer.output, written));
    writer.output_length = 0;
    writer.lost = output_lost();
    if (writer.lost)  // the screen does not show what was written: write it all again
        forget_written_cells();
    return written;
}
