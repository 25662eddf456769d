// The framebuffer as pixels: sixel images or kitty graphics, cell by cell.
//
// A cell is sent when one of the framebuffer pixels it shows differs from
// what was last sent of that pixel; only cells over squares the kernel
// marked changed are looked at. Sixel: the rows of such cells are gathered
// into blocks (up to SIXEL_BLOCK_CELLS changed cells each: what a terminal
// pays most for is the number of images, not their pixels), each block one
// image placed at its top-left cell, which paints only the pixels that
// differ from what was sent (the background too where a line was erased)
// and leaves every other pixel transparent (P2 = 1), the last band's rows
// beyond the block too: what is unchanged stays as the terminal shows it.
// Each colour is defined where the image first uses it. Kitty: each cell
// is an image of its own number, which a new one of the same number
// replaces, its RGB pixels compressed (zlib).
#include "graphics/pixels.h"

#include <zlib.h>

#include <cstring>

#include "graphics/terminal_output.h"

namespace {

constexpr int SIXEL_BAND = 6;
constexpr int KITTY_CHUNK = 4096;  // base64 bytes in one command at most
constexpr int CELL_BYTES_MAX = CELL_WIDTH_MAX * CELL_HEIGHT_MAX * 3;

// Palette colours of one band of a sixel image; LEFT_OUT where nothing is
// painted.
std::uint8_t band[SIXEL_BAND][PICTURE_WIDTH_MAX];
constexpr std::uint8_t LEFT_OUT = 0xff;

// Whether each cell looks different from what was sent, as the update
// under way found (sixel).
bool cell_changed_now[CELL_ROWS_MAX][CELL_COLUMNS_MAX];

std::uint8_t cell_rgb[CELL_BYTES_MAX];
unsigned char compressed[CELL_BYTES_MAX + CELL_BYTES_MAX / 100 + 64];
char encoded[(sizeof compressed + 2) / 3 * 4 + 4];

void put_text(const char* text) { put_bytes(text, std::strlen(text)); }

void put_number(int number)
{
    char text[12] = "";
    append_number(text, sizeof text, number);
    put_text(text);
}

int palette_colour(const frame_buffer& frame, int x, int y) { return shown_colour(frame, pixel_at(frame, x, y)); }

bool squares_changed(const pixel_layout& layout, const frame_buffer& frame, int column, int row)
{
    for (int ty = layout.tile_row_from[row]; ty <= layout.tile_row_to[row]; ++ty) {
        if (frame.changed_rows[ty] == 0)
            continue;
        for (int tx = layout.tile_column_from[column]; tx <= layout.tile_column_to[column]; ++tx)
            if (frame.changed_tiles[ty][tx] != 0)
                return true;
    }
    return false;
}

bool cell_differs(const pixel_layout& layout, const frame_buffer& frame, int column, int row)
{
    const int x0 = column * layout.cell_width;
    const int y0 = row * layout.cell_height;
    for (int y = y0; y < y0 + layout.cell_height; ++y)
        for (int x = x0; x < x0 + layout.cell_width; ++x) {
            int at = pixel_index(layout.source_x[x], layout.source_y[y]);
            if (frame.pixels[at] != layout.sent[at])
                return true;
        }
    return false;
}

void mark_sent(pixel_layout& layout, const frame_buffer& frame, int row, int from, int to, int row_to)
{
    for (int y = row * layout.cell_height; y < row_to * layout.cell_height; ++y)
        for (int x = from * layout.cell_width; x < to * layout.cell_width; ++x) {
            int at = pixel_index(layout.source_x[x], layout.source_y[y]);
            layout.sent[at] = frame.pixels[at];
        }
}

// A colour register's definition: "#n;2;r;g;b" in percent.
void put_register(int colour)
{
    put_bytes("#", 1);
    put_number(colour);
    put_bytes(";2", 2);
    for (std::uint8_t part : PALETTE_RGB[colour]) {
        put_bytes(";", 1);
        put_number((part * 100 + 127) / 255);
    }
}

// One sixel character `count` times, as a repeat where that is shorter.
void put_repeated(char sixel, int count)
{
    if (count > 3) {
        put_bytes("!", 1);
        put_number(count);
        put_bytes(&sixel, 1);
        return;
    }
    for (int i = 0; i < count; ++i)
        put_bytes(&sixel, 1);
}

// The row of sixels of `colour` in the band, which shows it from column
// `from` to `to` - 1: bit r of each lit where row r of its column shows the
// colour; trailing empty sixels left out. The colour is defined the first
// time the image uses it (`defined`).
void put_colour_row(int colour, int rows, int from, int to, unsigned& defined)
{
    if ((defined & (1u << colour)) == 0) {
        put_register(colour);  // defines it; xterm selects it only when asked
        defined |= 1u << colour;
    }
    put_bytes("#", 1);
    put_number(colour);
    char run = 0;
    int count = 0;
    int blanks = from;  // empty sixels not yet written: written only when something follows
    for (int x = from; x < to; ++x) {
        int bits = 0;
        for (int r = 0; r < rows; ++r)
            if (band[r][x] == colour)
                bits |= 1 << r;
        char sixel = static_cast<char>('?' + bits);
        if (bits == 0) {
            ++blanks;
            continue;
        }
        if (blanks > 0) {
            if (count > 0)
                put_repeated(run, count);
            put_repeated('?', blanks);
            blanks = 0;
            count = 0;
        }
        if (count > 0 && sixel != run) {
            put_repeated(run, count);
            count = 0;
        }
        run = sixel;
        ++count;
    }
    if (count > 0)
        put_repeated(run, count);
}

// A block of cells: rows `row` to `row_to` - 1, columns `from` to `to` - 1.
struct cell_block {
    int row, row_to, from, to;
    int changed;  // cells in it that look different from what was sent
};

// Band `top` of the block's image: the colour of each pixel of a changed
// cell whose framebuffer pixel differs from what was sent, LEFT_OUT for the
// rest; each colour's first and last column in `first` and `last`.
void fill_band(const pixel_layout& layout, const frame_buffer& frame, const cell_block& block, int top, int rows,
               int (&first)[PALETTE_SIZE], int (&last)[PALETTE_SIZE])
{
    const int x0 = block.from * layout.cell_width;
    const int width = (block.to - block.from) * layout.cell_width;
    for (int colour = 0; colour < PALETTE_SIZE; ++colour) {
        first[colour] = width;
        last[colour] = -1;
    }
    for (int r = 0; r < rows; ++r) {
        const int y = block.row * layout.cell_height + top + r;
        const bool* changed = cell_changed_now[y / layout.cell_height];
        const int source_y = layout.source_y[y];
        std::memset(band[r], LEFT_OUT, static_cast<std::size_t>(width));
        for (int column = block.from; column < block.to; ++column) {
            if (!changed[column])
                continue;
            for (int x = column * layout.cell_width; x < (column + 1) * layout.cell_width; ++x) {
                const int at = pixel_index(layout.source_x[x], source_y);
                if (frame.pixels[at] == layout.sent[at])
                    continue;
                const int colour = shown_colour(frame, frame.pixels[at]);
                band[r][x - x0] = static_cast<std::uint8_t>(colour);
                first[colour] = x - x0 < first[colour] ? x - x0 : first[colour];
                last[colour] = x - x0 > last[colour] ? x - x0 : last[colour];
            }
        }
    }
}

void put_sixel_block(const pixel_layout& layout, const frame_buffer& frame, const cell_block& block)
{
    const int width = (block.to - block.from) * layout.cell_width;
    const int height = (block.row_to - block.row) * layout.cell_height;
    put_cursor_for_image(block.row, block.from);
    // Pixels not painted stay as they are (P2 = 1); aspect 1:1 and the size.
    put_text("\x1bP0;1;0q\"1;1;");
    put_number(width);
    put_bytes(";", 1);
    put_number(height);
    unsigned defined = 0;
    int first[PALETTE_SIZE], last[PALETTE_SIZE];
    for (int top = 0; top < height; top += SIXEL_BAND) {
        const int rows = height - top < SIXEL_BAND ? height - top : SIXEL_BAND;
        fill_band(layout, frame, block, top, rows, first, last);
        bool first_colour = true;
        for (int colour = 0; colour < PALETTE_SIZE; ++colour) {
            if (last[colour] < 0)
                continue;
            if (!first_colour)
                put_bytes("$", 1);  // back to the band's start for the next colour
            put_colour_row(colour, rows, first[colour], last[colour] + 1, defined);
            first_colour = false;
        }
        if (top + SIXEL_BAND < height)
            put_bytes("-", 1);
    }
    put_text("\x1b\\");
}

std::size_t base64(const unsigned char* bytes, std::size_t count, char* out)
{
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; i += 3) {
        unsigned group = static_cast<unsigned>(bytes[i]) << 16;
        if (i + 1 < count)
            group |= static_cast<unsigned>(bytes[i + 1]) << 8;
        if (i + 2 < count)
            group |= bytes[i + 2];
        out[length++] = DIGITS[(group >> 18) & 63];
        out[length++] = DIGITS[(group >> 12) & 63];
        out[length++] = i + 1 < count ? DIGITS[(group >> 6) & 63] : '=';
        out[length++] = i + 2 < count ? DIGITS[group & 63] : '=';
    }
    return length;
}

void put_kitty_cell(const pixel_layout& layout, const frame_buffer& frame, int row, int column)
{
    std::size_t size = 0;
    for (int y = row * layout.cell_height; y < (row + 1) * layout.cell_height; ++y)
        for (int x = column * layout.cell_width; x < (column + 1) * layout.cell_width; ++x) {
            const std::uint8_t* rgb = PALETTE_RGB[palette_colour(frame, layout.source_x[x], layout.source_y[y])];
            cell_rgb[size++] = rgb[0];
            cell_rgb[size++] = rgb[1];
            cell_rgb[size++] = rgb[2];
        }
    uLongf packed = sizeof compressed;
    if (compress2(compressed, &packed, cell_rgb, size, 1) != Z_OK)
        return;
    const std::size_t length = base64(compressed, packed, encoded);

    put_cursor_for_image(row, column);
    // Image number: the cell's, so that the next image of the cell replaces
    // it; the cursor stays where it is, and the terminal answers nothing.
    for (std::size_t at = 0; at < length; at += KITTY_CHUNK) {
        const std::size_t part = length - at < KITTY_CHUNK ? length - at : KITTY_CHUNK;
        const bool more = at + part < length;
        if (at == 0) {
            put_text("\x1b_Ga=T,f=24,o=z,q=2,C=1,s=");
            put_number(layout.cell_width);
            put_text(",v=");
            put_number(layout.cell_height);
            put_text(",i=");
            put_number(row * CELL_COLUMNS_MAX + column + 1);
            put_text(",p=1,m=");
        } else {
            put_text("\x1b_Gm=");
        }
        put_text(more ? "1;" : "0;");
        put_bytes(encoded + at, part);
        put_text("\x1b\\");
    }
}

void scale(std::int16_t* source, int shown, int size)
{
    for (int i = 0; i < shown; ++i)
        source[i] = static_cast<std::int16_t>(static_cast<long>(i) * size / shown);
}

}  // namespace

bool make_pixel_layout(pixel_layout& layout, int protocol, int columns, int rows, int cell_width, int cell_height,
                       const frame_buffer& frame)
{
    if (cell_width < 1 || cell_height < 1 || cell_width > CELL_WIDTH_MAX || cell_height > CELL_HEIGHT_MAX)
        return false;
    layout.protocol = protocol;
    layout.cell_width = cell_width;
    layout.cell_height = cell_height;
    layout.cells_across = columns < CELL_COLUMNS_MAX ? columns : CELL_COLUMNS_MAX;
    layout.cells_down = rows < CELL_ROWS_MAX ? rows : CELL_ROWS_MAX;
    if (layout.cells_across > PICTURE_WIDTH_MAX / cell_width)
        layout.cells_across = PICTURE_WIDTH_MAX / cell_width;
    if (layout.cells_down > PICTURE_HEIGHT_MAX / cell_height)
        layout.cells_down = PICTURE_HEIGHT_MAX / cell_height;
    if (layout.cells_across < 1 || layout.cells_down < 1)
        return false;
    const int width = layout.cells_across * cell_width;
    const int height = layout.cells_down * cell_height;
    scale(layout.source_x, width, frame.width);
    scale(layout.source_y, height, frame.height);
    for (int c = 0; c < layout.cells_across; ++c) {
        layout.tile_column_from[c] = static_cast<std::int16_t>(layout.source_x[c * cell_width] / TILE_SIZE);
        layout.tile_column_to[c] = static_cast<std::int16_t>(layout.source_x[(c + 1) * cell_width - 1] / TILE_SIZE);
    }
    for (int r = 0; r < layout.cells_down; ++r) {
        layout.tile_row_from[r] = static_cast<std::int16_t>(layout.source_y[r * cell_height] / TILE_SIZE);
        layout.tile_row_to[r] = static_cast<std::int16_t>(layout.source_y[(r + 1) * cell_height - 1] / TILE_SIZE);
    }
    forget_sent_pixels(layout);
    return true;
}

void forget_sent_pixels(pixel_layout& layout) { std::memset(layout.sent, NOT_SENT, sizeof layout.sent); }

namespace {

// Kitty: each changed cell an image of its own, row by row.
int put_changed_kitty(pixel_layout& layout, const frame_buffer& frame, std::size_t budget, bool* finished)
{
    int cells = 0;
    const std::size_t start = bytes_put();
    for (int row = 0; row < layout.cells_down; ++row)
        for (int column = 0; column < layout.cells_across; ++column) {
            if (!squares_changed(layout, frame, column, row) || !cell_differs(layout, frame, column, row))
                continue;
            put_kitty_cell(layout, frame, row, column);
            mark_sent(layout, frame, row, column, column + 1, row + 1);
            ++cells;
            if (bytes_put() - start >= budget) {
                *finished = false;
                return cells;
            }
        }
    return cells;
}

// The changed cells of one row, noted in cell_changed_now: from the first
// to the last of them.
cell_block changed_span(const pixel_layout& layout, const frame_buffer& frame, int row)
{
    cell_block span{row, row + 1, -1, -1, 0};
    for (int column = 0; column < layout.cells_across; ++column) {
        const bool changed = squares_changed(layout, frame, column, row) && cell_differs(layout, frame, column, row);
        cell_changed_now[row][column] = changed;
        if (!changed)
            continue;
        if (span.from < 0)
            span.from = column;
        span.to = column + 1;
        ++span.changed;
    }
    return span;
}

// Sixel: the rows of changed cells gathered into blocks, top to bottom,
// each block one image. Every image is put before any pixel counts as
// sent: rows of cells may show the same framebuffer pixels (a picture
// larger than the framebuffer), and each image compares with what the
// terminal showed before the update.
int put_changed_sixel(pixel_layout& layout, const frame_buffer& frame, std::size_t budget, bool* finished)
{
    static cell_block blocks[CELL_ROWS_MAX];
    int count = 0;
    for (int row = 0; row < layout.cells_down; ++row) {
        const cell_block span = changed_span(layout, frame, row);
        if (span.changed == 0)
            continue;
        cell_block& block = blocks[count > 0 ? count - 1 : 0];
        if (count > 0 && block.changed + span.changed <= SIXEL_BLOCK_CELLS) {
            block.row_to = span.row_to;
            block.from = block.from < span.from ? block.from : span.from;
            block.to = block.to > span.to ? block.to : span.to;
            block.changed += span.changed;
            continue;
        }
        blocks[count++] = span;
    }
    const std::size_t start = bytes_put();
    int put = 0;
    while (put < count && bytes_put() - start < budget)
        put_sixel_block(layout, frame, blocks[put++]);
    *finished = put == count;
    int cells = 0;
    for (int i = 0; i < put; ++i) {
        const cell_block& block = blocks[i];
        for (int row = block.row; row < block.row_to; ++row)
            for (int column = block.from; column < block.to; ++column)
                if (cell_changed_now[row][column])
                    mark_sent(layout, frame, row, column, column + 1, row + 1);
        cells += block.changed;
    }
    return cells;
}

}  // namespace

int put_changed_pixels(pixel_layout& layout, const frame_buffer& frame, std::size_t budget, bool* finished)
{
    bool all = true;
    const int cells = layout.protocol == PIXELS_KITTY ? put_changed_kitty(layout, frame, budget, &all)
                                                       : put_changed_sixel(layout, frame, budget, &all);
    if (finished != nullptr)
        *finished = all;
    return cells;
}
