// saver_bench's measure of how true the picture is on cells, from the saver's
// snapshot, and the pictures --pictures writes.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/saver_bench.h"
#include "graphics/cells.h"

namespace saver_bench {

namespace {

// The picture's state for this file: read_snapshot fills `frame` and the other methods read it, so
// take_snapshot must succeed before picture_error or write_pictures. `layout` is rebuilt over it
// by each of those two.
frame_buffer frame;
cell_layout layout;

// Reads the saver's snapshot (an indexed-colour PNG) into `frame`.
bool read_snapshot(const std::string& path)
{
    // The whole file is read at once; under 8 bytes there is not even room for the PNG signature,
    // which is skipped, not checked.
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    if (file.size() < 8)
        return false;
    std::string data;
    // A big-endian 32-bit number at `at`: bytes 00 00 01 E0 give 480.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(file[at]) << 24 | static_cast<unsigned char>(file[at + 1]) << 16 |
                                          static_cast<unsigned char>(file[at + 2]) << 8 | static_cast<unsigned char>(file[at + 3]));
    };
    int colours = 0;
    // Each chunk is 4 bytes of length, 4 of type, the data and a 4-byte CRC, hence the step of 12
    // + length; the loop stops once a chunk's length and type no longer fit.
    for (std::size_t at = 8; at + 8 <= file.size();) {
        std::uint32_t length = u32(at);
        std::string type = file.substr(at + 4, 4);
        if (type == "IHDR") {
            frame.width = static_cast<int>(u32(at + 8));
            frame.height = static_cast<int>(u32(at + 12));
        } else if (type == "PLTE") {
            // Three bytes a palette entry: a 48-byte PLTE gives 16 colours.
            colours = static_cast<int>(length / 3);
        } else if (type == "IDAT") {
            // The zlib stream may be split over several IDAT chunks, so they are joined before
            // inflating.
            data += file.substr(at + 8, length);
        }
        at += 12 + length;
    }
    // Checked before any pixel is stored, so `frame.pixels` is never written past its limits.
    if (frame.width <= 0 || frame.width > FRAME_MAX_WIDTH || frame.height <= 0 || frame.height > FRAME_MAX_HEIGHT)
        return false;
    // Each row is one filter byte then one byte a pixel: 640x480 needs 480 * 641 = 307680 bytes.
    std::vector<unsigned char> rows(static_cast<std::size_t>(frame.height) * static_cast<std::size_t>(frame.width + 1));
    uLongf size = rows.size();
    // Fails if the data inflates to more than that size.
    if (uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()) != Z_OK)
        return false;
    // The leading filter byte of each row is skipped, so pixels are taken as stored.
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            frame.pixels[pixel_index(x, y)] = rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.width + 1) + 1 +
                                                  static_cast<std::size_t>(x)];
    // Without a PLTE chunk this is -1.
    frame.max_color = colours - 1;
    frame.background = 0;
    return true;
}

// Whether dot (dx, dy) shows lit under either rule, and the share of its
// pixels lit.
struct dot_view {
    bool shown;
    bool any_lit;
    double share;
};

// Counts the lit pixels in the dot's rectangle, then finds the dot's bit in its cell's look: the
// bits go row by row within the cell, so with braille (2x4), dot (3, 5) is cell (1, 1), bit (5 %
// 4) * 2 + 3 % 2 = 3.
dot_view view_of(int dx, int dy)
{
    int lit = 0;
    for (int y = layout.y_from[dy]; y < layout.y_to[dy]; ++y)
        for (int x = layout.x_from[dx]; x < layout.x_to[dx]; ++x)
            lit += pixel_at(frame, x, y) != 0;
    int area = (layout.x_to[dx] - layout.x_from[dx]) * (layout.y_to[dy] - layout.y_from[dy]);
    cell_look look = look_of(frame, layout, dx / layout.dots_across, dy / layout.dots_down);
    int k = (dy % layout.dots_down) * layout.dots_across + dx % layout.dots_across;
    return {(look.lit & (1 << k)) != 0, lit > 0, static_cast<double>(lit) / area};
}

// An indexed-colour PNG of `pixels` (width x height, palette colours).
bool write_picture(const std::string& path, const std::vector<unsigned char>& pixels, int width, int height)
{
    std::vector<unsigned char> rows;
    for (int y = 0; y < height; ++y) {
        // Filter byte 0 (none) before each row, the form read_snapshot expects.
        rows.push_back(0);
        rows.insert(rows.end(), pixels.begin() + y * width, pixels.begin() + (y + 1) * width);
    }
    // compressBound is zlib's worst case, so compress2 cannot run out of room; 9 is its strongest
    // level.
    std::vector<unsigned char> packed(compressBound(rows.size()));
    uLongf packed_size = packed.size();
    if (compress2(packed.data(), &packed_size, rows.data(), rows.size(), 9) != Z_OK)
        return false;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    // One PNG chunk: big-endian length, type, data, then the CRC of type and data together.
    auto chunk = [&](const char* type, const unsigned char* bytes, std::size_t length) {
        unsigned char head[8] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                 static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        std::memcpy(head + 4, type, 4);
        std::fwrite(head, 1, 8, out);
        if (length > 0)
            std::fwrite(bytes, 1, length, out);
        uLong crc = crc32(crc32(0, head + 4, 4), bytes, static_cast<uInt>(length));
        unsigned char tail[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                 static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
        std::fwrite(tail, 1, 4, out);
    };
    std::fwrite("\x89PNG\r\n\x1a\n", 1, 8, out);
    // IHDR: width and height big-endian, 8 bits a pixel, colour type 3 (indexed), then default
    // compression, filter and no interlace.
    unsigned char header[13] = {static_cast<unsigned char>(width >> 24), static_cast<unsigned char>(width >> 16),
                                static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
                                static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height), 8, 3, 0, 0, 0};
    chunk("IHDR", header, sizeof header);
    chunk("PLTE", &PALETTE_RGB[0][0], sizeof PALETTE_RGB);
    chunk("IDAT", packed.data(), packed_size);
    const unsigned char none[1] = {0};
    chunk("IEND", none, 0);
    // fclose's result catches buffered writes that failed.
    return std::fclose(out) == 0;
}

}  // namespace

// The mean difference, in percent, between each dot shown and the share of
// its pixels lit, under the rule in use and under "any pixel lights".
void picture_error(int kind, terminal_size size, double& now, double& before)
{
    // Rebuilt for this kind and size, replacing what an earlier call left in `layout`.
    make_layout(layout, kind, size.columns, size.rows, frame);
    count_coverage(frame, layout);
    double error = 0, error_before = 0;
    int dots_across = layout.cells_across * layout.dots_across, dots_down = layout.cells_down * layout.dots_down;
    for (int dy = 0; dy < dots_down; ++dy)
        for (int dx = 0; dx < dots_across; ++dx) {
            dot_view v = view_of(dx, dy);
            // A dot shown costs its unlit share, a dot not shown its lit share: 3 of 8 pixels lit
            // gives 0.625 if shown, 0.375 if not.
            error += v.shown ? 1 - v.share : v.share;
            // Under "any pixel lights", the dot shows whenever any of its pixels is lit.
            error_before += v.any_lit ? 1 - v.share : v.share;
        }
    // Mean over all dots, in percent.
    now = 100 * error / (static_cast<double>(dots_across) * dots_down);
    before = 100 * error_before / (static_cast<double>(dots_across) * dots_down);
}

// The snapshot, and the braille cells at 80x24 as a terminal shows them
// under each rule: each dot a block of the pixels it stands for, less a
// gap, in its cell's colour.
void write_pictures(const std::string& folder)
{
    // An existing folder is fine; any other failure shows up as the first picture failing to
    // write.
    mkdir(folder.c_str(), 0755);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(frame.width * frame.height));
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x)
            pixels[static_cast<std::size_t>(y * frame.width + x)] =
                static_cast<unsigned char>(shown_colour(frame, pixel_at(frame, x, y)));
    if (!write_picture(folder + "/saver-framebuffer.png", pixels, frame.width, frame.height)) {
        std::printf("(pictures not written: %s cannot be written)\n", folder.c_str());
        return;
    }
    // Fixed at 80x24 braille, 2x4 dots a cell: 160x96 dots, as the loops and dx / 2, dy / 4 below
    // assume.
    make_layout(layout, CELLS_BRAILLE, 80, 24, frame);
    count_coverage(frame, layout);
    // false draws the rule in use ("after"), true the any-pixel rule ("before").
    for (bool any_lit : {false, true}) {
        std::fill(pixels.begin(), pixels.end(), 0);
        for (int dy = 0; dy < 24 * 4; ++dy)
            for (int dx = 0; dx < 80 * 2; ++dx) {
                dot_view v = view_of(dx, dy);
                if (!(any_lit ? v.any_lit : v.shown))
                    continue;
                int colour = look_of(frame, layout, dx / 2, dy / 4).colour;
                if (colour < 0) {
                    // Lit only under the earlier rule: the colour of its pixels.
                    for (int y = layout.y_from[dy]; y < layout.y_to[dy] && colour < 0; ++y)
                        for (int x = layout.x_from[dx]; x < layout.x_to[dx]; ++x)
                            if (int value = pixel_at(frame, x, y); value != 0)
                                colour = shown_colour(frame, value);
                }
                // Stopping one short of each edge leaves the dot's last row and column at 0, the
                // gap between dots.
                for (int y = layout.y_from[dy]; y < layout.y_to[dy] - 1; ++y)
                    for (int x = layout.x_from[dx]; x < layout.x_to[dx] - 1; ++x)
                        pixels[static_cast<std::size_t>(y * frame.width + x)] = static_cast<unsigned char>(colour);
            }
        write_picture(folder + (any_lit ? "/saver-cells-before.png" : "/saver-cells-after.png"), pixels, frame.width, frame.height);
    }
    std::printf("pictures written to %s\n", folder.c_str());
}

// Runs the saver long enough for a full trail and takes its last picture.
bool take_snapshot(const options& o, const std::string& folder)
{
    std::string path = folder + "/snapshot.png";
    // A snapshot left by an earlier run would otherwise be read if the saver wrote none.
    std::remove(path.c_str());
    pty_session login(o.login, {"x"},
                      {"KORVANE_DRIVE_C=" + folder, "KORVANE_ADAPTER=vga", "KORVANE_SNAPSHOT=" + path, "TERM=" + o.term});
    // Waits up to 3 s for the switch to the alternate screen, the saver's start.
    login.wait_for("\x1b[?1049h", 0, 3000);
    // At least 15 s, so the trail is full even with a short --seconds.
    login.read_for(std::max(o.seconds, 15) * 1000);
    login.type("x");
    // The prompt means the saver has ended, so its snapshot is read only after.
    login.wait_for("login: ", 0, 3000);
    return read_snapshot(path);
}

}  // namespace saver_bench
