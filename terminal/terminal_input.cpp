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
}

void clear_bytes(terminal_reader& reader)
{
    explicit_bzero(reader.bytes, sizeof reader.bytes);
    reader.length = 0;
}

// Whether what `reader` holds is a sequence begun that waits for its rest
// on the clock (take_input found nothing whole in it).
bool waits_on_clock(const terminal_reader& reader) { return reader.length > 0 && reader.answer.state == 0; }

terminal_reader reader{};  // the program's one

// How long the start of a sequence waits for what follows it.
int escape_wait() { return answers_awaited() ? ANSWER_ESCAPE_WAIT_MS : ESCAPE_WAIT_MS; }

// Whether the start of a sequence held waited in vain: nothing came in
// time, or nothing more can be held.
bool timed_out() { return reader.length == KEY_BYTES_MAX || steady_ms() - reader.last_byte_ms >= escape_wait(); }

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
    for (;;) {
        if (r.answer.state != 0) {
            int used = 0;
            const int step = answer_take(r.answer, r.bytes, r.length, used);
            remove_bytes(r, used);
            if (step == ANSWER_GOES_ON)
                return {INPUT_NOTHING, -1};
            return {INPUT_ANSWER, -1};  // ended, or broken: the byte that broke it is read afresh
        }
        if (r.length == 0)
            return {INPUT_NOTHING, -1};
        int size = 0;
        const int start = answer_start(r.bytes, r.length, size);
        if (start > 0) {
            answer_begin(r.answer, start, size);
            remove_bytes(r, size);
            continue;
        }
        if (start == ANSWER_PREFIX && !timed_out)
            return {INPUT_NOTHING, -1};
        int used = 0;
        const int key = decode_key(r.bytes, r.length, timed_out, used);
        if (key < 0)
            return {INPUT_NOTHING, -1};
        remove_bytes(r, used);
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
            long left = escape_wait() - (steady_ms() - reader.last_byte_ms);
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

void drop_held_keys(terminal_reader& r, bool timed_out, bool keep_prefix)
{
    while (take_input(r, timed_out).kind != INPUT_NOTHING) {
    }
    // Left: an answer's unread terminator, or a sequence begun.
    if (r.answer.state != 0)
        return;
    int size = 0;
    if (keep_prefix && answer_start(r.bytes, r.length, size) == ANSWER_PREFIX)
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
    drop_held_keys(reader, timed_out(), answers_awaited());
}

void forget_terminal_input()
{
    clear_bytes(reader);
    reader.answer = answer_reading{};
    reader.last_byte_ms = steady_ms();
}
