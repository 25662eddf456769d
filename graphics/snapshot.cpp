// PNG without a library: the image data goes into "stored" (uncompressed)
// deflate blocks of a zlib stream; each chunk ends with its CRC-32 and the
// zlib stream with its Adler-32.
#include "graphics/snapshot.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr std::uint32_t STORED_BLOCK_MAX = 65535;  // most bytes of one stored block

std::uint32_t crc_table[256];

void make_crc_table()
{
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
}

struct png_writer {
    std::FILE* out;
    std::uint32_t crc;         // of the chunk being written, not yet inverted
    std::uint32_t adler_a;     // Adler-32 of the image data
    std::uint32_t adler_b;
    std::uint32_t block_left;  // bytes the current stored block still takes
    std::uint32_t data_left;   // image data bytes still to come
};

void put_bytes(png_writer& w, const std::uint8_t* bytes, std::size_t count)
{
    std::fwrite(bytes, 1, count, w.out);
    for (std::size_t i = 0; i < count; ++i)
        w.crc = crc_table[(w.crc ^ bytes[i]) & 0xff] ^ (w.crc >> 8);
}

void put_u32(png_writer& w, std::uint32_t value)
{
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    put_bytes(w, bytes, sizeof bytes);
}

// The length is not covered by the CRC; the type is.
void begin_chunk(png_writer& w, std::uint32_t length, const char* type)
{
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    std::fwrite(bytes, 1, sizeof bytes, w.out);
    w.crc = 0xffffffffu;
    put_bytes(w, reinterpret_cast<const std::uint8_t*>(type), 4);
}

void end_chunk(png_writer& w)
{
    std::uint32_t crc = w.crc ^ 0xffffffffu;
    put_u32(w, crc);
}

// Image data, split into stored blocks, each with its header.
void put_data(png_writer& w, const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        if (w.block_left == 0) {
            std::uint32_t size = w.data_left < STORED_BLOCK_MAX ? w.data_left : STORED_BLOCK_MAX;
            const std::uint8_t header[5] = {static_cast<std::uint8_t>(size == w.data_left ? 1 : 0),
                                            static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                            static_cast<std::uint8_t>(~size), static_cast<std::uint8_t>(~size >> 8)};
            put_bytes(w, header, sizeof header);
            w.block_left = size;
        }
        std::size_t take = count < w.block_left ? count : w.block_left;
        put_bytes(w, bytes, take);
        for (std::size_t i = 0; i < take; ++i) {
            w.adler_a = (w.adler_a + bytes[i]) % 65521;
            w.adler_b = (w.adler_b + w.adler_a) % 65521;
        }
        w.block_left -= static_cast<std::uint32_t>(take);
        w.data_left -= static_cast<std::uint32_t>(take);
        bytes += take;
        count -= take;
    }
}

}  // namespace

bool write_png(const frame_buffer& frame, std::FILE* out)
{
    if (crc_table[1] == 0)
        make_crc_table();
    png_writer w{};
    w.out = out;

    const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::fwrite(signature, 1, sizeof signature, w.out);

    auto width = static_cast<std::uint32_t>(frame.width);
    auto height = static_cast<std::uint32_t>(frame.height);
    begin_chunk(w, 13, "IHDR");
    put_u32(w, width);
    put_u32(w, height);
    const std::uint8_t format[5] = {8, 3, 0, 0, 0};  // 8 bits, indexed colour, deflate, no filter, no interlace
    put_bytes(w, format, sizeof format);
    end_chunk(w);

    int colours = frame.max_color + 1;
    begin_chunk(w, static_cast<std::uint32_t>(3 * colours), "PLTE");
    for (int value = 0; value < colours; ++value)
        put_bytes(w, PALETTE_RGB[shown_colour(frame, value)], 3);
    end_chunk(w);

    std::uint32_t data_size = height * (width + 1);  // each row starts with its filter type, 0
    std::uint32_t blocks = (data_size + STORED_BLOCK_MAX - 1) / STORED_BLOCK_MAX;
    begin_chunk(w, 2 + 5 * blocks + data_size + 4, "IDAT");
    const std::uint8_t zlib_header[2] = {0x78, 0x01};
    put_bytes(w, zlib_header, sizeof zlib_header);
    w.adler_a = 1;
    w.data_left = data_size;
    const std::uint8_t no_filter = 0;
    std::uint8_t row[FRAME_MAX_WIDTH];
    for (int y = 0; y < frame.height; ++y) {
        put_data(w, &no_filter, 1);
        for (int x = 0; x < frame.width; ++x)
            row[x] = static_cast<std::uint8_t>(pixel_at(frame, x, y));
        put_data(w, row, width);
    }
    put_u32(w, (w.adler_b << 16) | w.adler_a);
    end_chunk(w);

    begin_chunk(w, 0, "IEND");
    end_chunk(w);
    bool written = std::ferror(w.out) == 0;
    return std::fclose(w.out) == 0 && written;
}
