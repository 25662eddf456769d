// The one reader of the terminal (terminal_input.h): what the terminal sent,
// taken as keys and answers, on the backend's bytes and clock. The same for
// every backend, so that the tests run the programs' own timing.
#include "terminal/terminal_input.h"

#include <cstring>

#include "terminal/backend.h"
#include "terminal/key_decoding.h"

namespace {

// Removes the first `count` bytes of `reader` and clears the place they leave.
void remove_bytes(terminal_reader& reader, int count)
{
    if (count <= 0)
        return;
    reader.length -= count;
    std::memmove(reader.bytes, reader.bytes + count, static_cast<std::size_t>(reader.length));
    explicit_bzero(reader.bytes + reader.length, static_cast<std::size_t>(count));
    reader.late = reader.late > count ? reader.late - count : 0;
}

void clear_bytes(terminal_reader& reader)
{
    explicit_bzero(reader.bytes, sizeof reader.bytes);
    reader.length = 0;
    reader.late = 0;
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The bytes after `lead` of the UTF-8 character it begins; 0 for a byte
// that begins none.
int rest_of_character(unsigned char lead)
{
    return lead >= 0xc2 && lead <= 0xdf ? 1 : lead >= 0xe0 && lead <= 0xef ? 2 : lead >= 0xf0 && lead <= 0xf4 ? 3 : 0;
}

// Whether what `reader` holds has bytes still within the wait for a
// sequence's rest (take_input found nothing whole in it).
bool waits_on_clock(const terminal_reader& reader) { return reader.length > reader.late; }

terminal_reader reader{};  // the program's one

// Whether the start of a sequence held waited in vain: nothing came in
// time, or nothing more can be held.
bool timed_out() { return reader.length == KEY_BYTES_MAX || steady_ms() - reader.last_byte_ms >= ESCAPE_WAIT_MS; }

// Reads what comes within `timeout_ms` (-1: for ever) into the reader; false
// when nothing came.
bool read_more(int timeout_ms)
{
    if (reader.length == KEY_BYTES_MAX)
        return false;
    const int got = read_bytes(reader.bytes + reader.length, KEY_BYTES_MAX - reader.length, timeout_ms);
    if (got <= 0)
        return false;
    reader.length += got;
    reader.last_byte_ms = steady_ms();
    return true;
}

}  // namespace

terminal_input take_input(terminal_reader& r, bool timed_out)
{
    const bool utf8 = console_utf8();
    for (;;) {
        if (r.length == 0)
            return {INPUT_NOTHING, -1};
        // 1. The rest of a character: a key, whatever its value (the 0x90 of
        // Cyrillic А begins no DCS).
        if (r.character_rest > 0) {
            const unsigned char c = r.bytes[0];
            if (utf8 && is_continuation(c)) {
                --r.character_rest;
                remove_bytes(r, 1);
                return {INPUT_KEY, c};
            }
            r.character_rest = 0;
        }
        // 2. An open question's answer: whole, or begun and waiting on.
        const int answer = answer_at(r.bytes, r.length, utf8);
        if (answer > 0) {
            take_answer(r.bytes, answer, utf8);
            remove_bytes(r, answer);
            return {INPUT_ANSWER, -1};
        }
        if (answer == ANSWER_PREFIX) {
            if (timed_out)
                r.late = r.length;
            return {INPUT_NOTHING, -1};
        }
        if (const int broken = take_broken_answer(r.bytes, r.length, utf8); broken > 0) {
            remove_bytes(r, broken);
            return {INPUT_ANSWER, -1};
        }
        // 3. Keys. What waited out its time as an answer's start, and is
        // none, is the keys typed, read without what came after it.
        const bool late = r.late > 0;
        int used = 0;
        const int key = decode_key(r.bytes, late ? r.late : r.length, late || timed_out, used, utf8);
        if (key == -1)
            return {INPUT_NOTHING, -1};
        if (utf8 && key >= 0 && key < 0x100 && used == 1)
            r.character_rest = rest_of_character(static_cast<unsigned char>(key));
        remove_bytes(r, used);
        if (key == NO_KEY)
            return {INPUT_ANSWER, -1};
        return {INPUT_KEY, key};
    }
}

terminal_input read_terminal(int timeout_ms)
{
    const long until = steady_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        const terminal_input input = take_input(reader, timed_out());
        if (input.kind != INPUT_NOTHING)
            return input;
        long wait = timeout_ms < 0 ? -1 : until > steady_ms() ? until - steady_ms() : 0;
        if (waits_on_clock(reader)) {  // no longer than the rest of a sequence begun may take
            long left = ESCAPE_WAIT_MS - (steady_ms() - reader.last_byte_ms);
            if (left < 0)
                left = 0;
            if (wait < 0 || wait > left)
                wait = left;
        }
        if (read_more(static_cast<int>(wait)))
            continue;
        if (waits_on_clock(reader) && timed_out())
            continue;
        if (timeout_ms >= 0 && steady_ms() >= until)
            return {INPUT_NOTHING, -1};
    }
}

int read_key(int timeout_ms)
{
    const long until = steady_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        const long left = timeout_ms < 0 ? -1 : until > steady_ms() ? until - steady_ms() : 0;
        const terminal_input input = read_terminal(static_cast<int>(left));
        if (input.kind == INPUT_KEY)
            return input.key;
        if (input.kind == INPUT_NOTHING)
            return -1;
    }
}

void drop_held_keys(terminal_reader& r, bool timed_out)
{
    while (take_input(r, timed_out).kind != INPUT_NOTHING) {
    }
    // Left: a sequence begun, or an open question's answer begun.
    if (answer_at(r.bytes, r.length, console_utf8()) == ANSWER_PREFIX)
        return;
    clear_bytes(r);
}

void drop_typed_ahead()
{
    // Keys in a pipe or file were not typed ahead: only typed keys are dropped.
    if (!typeahead_droppable())
        return;
    for (int reads = 0; reads < DROP_READS_MAX; ++reads) {
        while (take_input(reader, timed_out()).kind != INPUT_NOTHING) {
        }
        if (!read_more(0))
            break;
    }
    drop_held_keys(reader, timed_out());
}

void forget_terminal_input()
{
    clear_bytes(reader);
    reader.character_rest = 0;
    reader.last_byte_ms = steady_ms();
}
