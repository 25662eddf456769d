// The answers to the questions the program asked the terminal: the record
// of the questions open, the grammar that knows an open question's answer
// by its whole prefix, and what the answers said. The one reader of the
// terminal (terminal/terminal_input.cpp) calls it; the keys, and the
// reports nobody asked for, are not its business.
#include "terminal/terminal_answers.h"

#include <cstring>
#include <string_view>

#include "terminal/backend.h"
#include "terminal/config.h"

namespace {

constexpr unsigned char ESC = 27;
constexpr unsigned char CSI_8BIT = 0x9b, APC_8BIT = 0x9f, ST_8BIT = 0x9c,
                        C1_LEAD = 0xc2;  // C2 xx: a C1 control in UTF-8
constexpr char KITTY_PREFIX[] = "Gi=31;";  // the kitty reply after its APC: the id asked
constexpr int KITTY_PREFIX_LENGTH = sizeof KITTY_PREFIX - 1;
constexpr char GRAPHICS_SIZE_PREFIX[] = "2;";  // the graphics size's parameters begin so
constexpr int PARAMETERS_MAX = 16;              // a report's parameters noted, at most

terminal_answers said{};
open_questions open{};
long attributes_at = 0;  // when the device attributes were last asked

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The introducer that `b[0, length)` (length > 0) begins with: `kind` '['
// for CSI, '_' for APC, '\\' for ST. Its length when whole, ANSWER_PREFIX
// when the bytes are its start, ANSWER_NONE when they are not.
int introducer(const unsigned char* b, int length, unsigned char kind, bool utf8)
{
    const unsigned char eight = kind == '[' ? CSI_8BIT : kind == '_' ? APC_8BIT : ST_8BIT;
    if (b[0] == ESC)
        return length < 2 ? ANSWER_PREFIX : b[1] == kind ? 2 : ANSWER_NONE;
    if (b[0] == eight)
        return 1;
    if (utf8 && b[0] == C1_LEAD)
        return length < 2 ? ANSWER_PREFIX : b[1] == eight ? 2 : ANSWER_NONE;
    return ANSWER_NONE;
}

// Whether the parameters so far, `p[0, n)`, may be the graphics size's.
bool may_be_graphics_size(const unsigned char* p, int n)
{
    for (int i = 0; i < n && i < 2; ++i)
        if (p[i] != static_cast<unsigned char>(GRAPHICS_SIZE_PREFIX[i]))
            return false;
    return true;
}

// The device attributes or the graphics size, as answer_at says.
int report_answer(const unsigned char* b, int length, bool utf8)
{
    if (open.attributes <= 0 && !open.graphics_size)
        return ANSWER_NONE;
    const int start = introducer(b, length, '[', utf8);
    if (start <= 0)
        return start;
    int i = start;
    if (i == length)
        return ANSWER_PREFIX;
    if (b[i++] != '?')
        return ANSWER_NONE;
    const int parameters = i;
    while (i < length && (is_digit(b[i]) || b[i] == ';'))
        ++i;
    const bool size = open.graphics_size && may_be_graphics_size(b + parameters, i - parameters) &&
                      i - parameters >= (i == length ? 0 : 2);
    if (i == length)
        return open.attributes > 0 || size ? ANSWER_PREFIX : ANSWER_NONE;
    if (b[i] == 'c' && open.attributes > 0)
        return i + 1;
    if (b[i] == 'S' && size)
        return i + 1;
    return ANSWER_NONE;
}

// The kitty reply, as answer_at says.
int kitty_answer(const unsigned char* b, int length, bool utf8)
{
    if (!open.kitty)
        return ANSWER_NONE;
    const int start = introducer(b, length, '_', utf8);
    if (start <= 0)
        return start;
    int i = start;
    for (int k = 0; k < KITTY_PREFIX_LENGTH; ++k, ++i) {
        if (i == length)
            return ANSWER_PREFIX;
        if (b[i] != static_cast<unsigned char>(KITTY_PREFIX[k]))
            return ANSWER_NONE;
    }
    for (; i < length; ++i) {
        if (printable(b[i]))
            continue;
        const int end = introducer(b + i, length - i, '\\', utf8);
        return end > 0 ? i + end : end;
    }
    return ANSWER_PREFIX;
}

// The bytes of a kitty reply known by its whole prefix and broken off in
// its body by a byte that neither goes on with it nor begins its terminator;
// 0 when there is none.
int broken_kitty_answer(const unsigned char* b, int length, bool utf8)
{
    if (!open.kitty || introducer(b, length, '_', utf8) <= 0)
        return 0;
    const int body = introducer(b, length, '_', utf8) + KITTY_PREFIX_LENGTH;
    if (length <= body ||
        std::memcmp(b + introducer(b, length, '_', utf8), KITTY_PREFIX, KITTY_PREFIX_LENGTH) != 0)
        return 0;
    for (int i = body; i < length; ++i)
        if (!printable(b[i]))
            return introducer(b + i, length - i, '\\', utf8) == ANSWER_NONE ? i : 0;
    return 0;
}

// The numbers of a report's parameters `p[0, n)` into `numbers`; false when
// one is no plain number (empty, or too long).
bool report_numbers(const unsigned char* p, int n, int (&numbers)[PARAMETERS_MAX], int& count)
{
    count = 0;
    bool plain = true;
    long number = 0;
    bool digits = false;
    for (int i = 0; i <= n; ++i) {
        if (i < n && is_digit(p[i])) {
            number = number * 10 + (p[i] - '0');
            if (number > 99999)
                plain = false;
            if (number > 99999)
                number = 99999;
            digits = true;
            continue;
        }
        if (!digits)
            plain = false;
        if (count < PARAMETERS_MAX)
            numbers[count] = static_cast<int>(number);
        ++count;
        number = 0;
        digits = false;
    }
    return plain && count <= PARAMETERS_MAX;
}

// What the device attributes or the graphics size said; `p[0, n)` their
// parameters.
void note_report(const unsigned char* p, int n, unsigned char final)
{
    int numbers[PARAMETERS_MAX] = {};
    int count = 0;
    const bool plain = report_numbers(p, n, numbers, count);
    if (final == 'c') {
        said.attributes = true;  // answered, also when garbled: nothing more is to come
        for (int i = 1; plain && i < count; ++i)
            if (numbers[i] == 4)
                said.sixel = true;
        --open.attributes;
        open.kitty = false;  // asked before them: no answer now will come
        open.graphics_size = false;
        return;
    }
    if (plain && count == 4 && numbers[0] == 2 && numbers[1] == 0) {
        said.graphics_width = numbers[2];
        said.graphics_height = numbers[3];
    }
    open.graphics_size = false;
}

}  // namespace

const open_questions& questions_open() { return open; }

int answer_at(const unsigned char* b, int length, bool utf8)
{
    if (length <= 0)
        return ANSWER_NONE;
    int found = report_answer(b, length, utf8);
    if (found == ANSWER_NONE)
        found = kitty_answer(b, length, utf8);
    // Longer than any answer asked for: no answer.
    if (found > ANSWER_BYTES_MAX || (found == ANSWER_PREFIX && length >= ANSWER_BYTES_MAX))
        return ANSWER_NONE;
    return found;
}

void take_answer(const unsigned char* b, int size, bool utf8)
{
    const int start = introducer(b, size, '[', utf8);
    if (start > 0) {  // CSI ? parameters final
        note_report(b + start + 1, size - start - 2, b[size - 1]);
        return;
    }
    // APC G i=31; body ST: OK when the body is.
    const int body = introducer(b, size, '_', utf8) + KITTY_PREFIX_LENGTH;
    int end = body;
    while (end < size && printable(b[end]))
        ++end;
    if (std::string_view(reinterpret_cast<const char*>(b + body), static_cast<std::size_t>(end - body)) == "OK")
        said.kitty = true;
    open.kitty = false;
}

int take_broken_answer(const unsigned char* b, int length, bool utf8)
{
    const int broken = broken_kitty_answer(b, length, utf8);
    if (broken > 0)
        open.kitty = false;  // answered, garbled: nothing noted
    return broken;
}

const terminal_answers& terminal_said() { return said; }

void ask_terminal(bool size_known)
{
    said = terminal_answers{};
    std::string_view questions[] = {KITTY_QUESTION, size_known ? "" : GRAPHICS_SIZE_QUESTION, ATTRIBUTES_QUESTION};
    char all[sizeof KITTY_QUESTION + sizeof GRAPHICS_SIZE_QUESTION + sizeof ATTRIBUTES_QUESTION] = "";
    for (std::string_view q : questions)
        std::strncat(all, q.data(), q.size());
    write_out(all);  // in one write
    said.asked = true;
    said.asked_at = steady_ms();
    open = open_questions{true, !size_known, 1};
    attributes_at = said.asked_at;
}

void forget_terminal_answers()
{
    said = terminal_answers{};
    open = open_questions{};
}

void note_attributes_asked()
{
    ++open.attributes;
    attributes_at = steady_ms();
}

bool terminal_caught_up() { return open.attributes <= 0 || steady_ms() - attributes_at >= SYNC_PATIENCE_MS; }

bool answers_awaited() { return open.attributes > 0 && steady_ms() - attributes_at < ANSWER_PATIENCE_MS; }
