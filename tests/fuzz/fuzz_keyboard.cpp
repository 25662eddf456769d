// Fuzzes the keyboard decoder: any bytes, cut anywhere, give keystrokes in
// range (or a report to drop) and never a read outside the bytes held.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "terminal/key_decoding.h"
#include "terminal/keyboard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte says where bursts end, as a terminal's timing would.
    const unsigned cut_every = data[0] % 8 + 1;
    // An exact-size copy, so that a read past the bytes held is caught.
    std::vector<unsigned char> bytes(data + 1, data + size);
    std::size_t at = 0;
    unsigned burst = 0;
    while (at < bytes.size()) {
        const bool complete = ++burst % cut_every == 0;
        int used = 0;
        const int length = static_cast<int>(bytes.size() - at);
        const int key = decode_key(bytes.data() + at, length, complete, used);
        if (key == NO_KEY) {  // a terminal's report, dropped
            if (used < 1 || used > length)
                abort();
            at += static_cast<std::size_t>(used);
            continue;
        }
        if (key < 0) {
            if (complete)
                abort();  // a burst that is over always gives a key
            continue;
        }
        if (used < 1 || used > length || key > EXTENDED_KEY + 255)
            abort();
        at += static_cast<std::size_t>(used);
    }
    return 0;
}
