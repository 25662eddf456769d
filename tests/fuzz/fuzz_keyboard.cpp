// Fuzzes the one reader of the terminal: any bytes, read in bursts cut
// anywhere, with the questions open or not and in a UTF-8 locale or not,
// give keystrokes in range and answers, never a read outside the bytes
// held, and nothing held once the wait for a sequence is over but an open
// question's answer begun. Not what the keys are (fuzz_reader.cpp).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "terminal/keyboard.h"
#include "terminal/scripted.h"
#include "terminal/terminal_answers.h"
#include "terminal/terminal_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte says how long the bursts are, as a terminal's timing
    // would, whether the questions are out, and the locale.
    const std::size_t burst_bytes = data[0] % 8 + 1;
    const bool utf8 = (data[0] & 0x40) != 0;
    script_reset();
    script_utf8(utf8);
    if ((data[0] & 0x80) != 0)
        ask_terminal((data[0] & 0x20) != 0);
    terminal_reader reader{};
    unsigned burst = 0;
    for (std::size_t at = 1; at < size;) {
        std::size_t n = size - at < burst_bytes ? size - at : burst_bytes;
        const std::size_t room = static_cast<std::size_t>(KEY_BYTES_MAX - reader.length);
        if (n > room)
            n = room;
        std::memcpy(reader.bytes + reader.length, data + at, n);
        reader.length += static_cast<int>(n);
        at += n;
        const bool timed_out = ++burst % 2 == 0;
        for (;;) {
            const int held = reader.length;
            const terminal_input input = take_input(reader, timed_out);
            if (reader.length < 0 || reader.length > held)
                abort();
            if (input.kind == INPUT_NOTHING)
                break;
            if (input.kind == INPUT_KEY && (input.key < 0 || input.key > EXTENDED_KEY + 255 || reader.length == held))
                abort();  // a key out of range, or one that took no byte
        }
        if (timed_out && reader.length != 0 &&
            (answer_at(reader.bytes, reader.length, utf8) != ANSWER_PREFIX || reader.late != reader.length))
            abort();
    }
    return 0;
}
