// The one reader of the terminal's answers: it tells them from keys at the
// start of what the terminal sent, and keeps what they said.
#include "terminal/terminal_answers.h"

#include <cstring>
#include <string_view>

#include "terminal/backend.h"
#include "terminal/config.h"

namespace {

constexpr unsigned char ESC = 27, CAN = 0x18, SUB = 0x1a;
constexpr unsigned char CSI_8BIT = 0x9b, APC_8BIT = 0x9f, ST_8BIT = 0x9c, C1_LEAD = 0xc2;  // C2 xx: C1 in UTF-8
constexpr char KITTY_OK[] = "Gi=31;OK";

// What skip_answer goes on skipping.
constexpr int SKIP_REPORT = 1, SKIP_COMMAND = 2, SKIP_COMMAND_ESC = 3, SKIP_COMMAND_C1 = 4;

constexpr int REPORT = 1, COMMAND = 2;

terminal_answers said{};
int attributes_out = 0;   // device attributes asked and not answered yet
long attributes_at = 0;   // when last asked

// The kind of answer the introducer at the start begins (REPORT, COMMAND),
// with `body` where what follows it starts; ANSWER_NONE or ANSWER_BARE
// (negated) when it is no answer, or too short to tell.
int introducer(const unsigned char* b, int length, int& body)
{
    auto report_after = [&](int at) {
        if (length <= at)
            return -ANSWER_BARE;
        if (b[at] != '?')
            return -ANSWER_NONE;
        body = at + 1;
        return REPORT;
    };
    if (b[0] == ESC) {
        if (length < 2)
            return -ANSWER_BARE;
        if (b[1] == '[')
            return report_after(2);
        if (b[1] != '_')
            return -ANSWER_NONE;
        body = 2;
        return COMMAND;
    }
    if (b[0] == CSI_8BIT)
        return report_after(1);
    if (b[0] == APC_8BIT) {
        body = 1;
        return COMMAND;
    }
    if (b[0] == C1_LEAD) {
        if (length < 2)
            return -ANSWER_BARE;
        if (b[1] == CSI_8BIT)
            return report_after(2);
        if (b[1] != APC_8BIT)
            return -ANSWER_NONE;
        body = 2;
        return COMMAND;
    }
    return -ANSWER_NONE;
}

// The numbers of "n;n;...", at most `most`; -1 when a parameter is not a
// plain number.
int report_numbers(const unsigned char* from, const unsigned char* to, int* numbers, int most)
{
    int count = 0;
    long number = 0;
    bool digits = false;
    for (const unsigned char* p = from; p <= to; ++p) {
        if (p == to || *p == ';') {
            if (!digits || count == most)
                return -1;
            numbers[count++] = static_cast<int>(number);
            number = 0;
            digits = false;
        } else if (*p >= '0' && *p <= '9') {
            number = number * 10 + (*p - '0');
            if (number > 99999)
                return -1;
            digits = true;
        } else {
            return -1;
        }
    }
    return count;
}

// A whole report "parameters final": what it says, into `into`.
void note_report(const unsigned char* from, const unsigned char* to, unsigned char final, terminal_answers& into)
{
    int numbers[64];
    const int count = report_numbers(from, to, numbers, 64);
    if (final == 'c') {
        if (&into == &said && attributes_out > 0)
            --attributes_out;
        into.attributes = true;  // answered, also when garbled: nothing more is to come
        for (int k = 1; k < count; ++k)
            if (numbers[k] == 4)
                into.sixel = true;
    } else if (count == 4 && numbers[0] == 2 && numbers[1] == 0) {
        into.graphics_width = numbers[2];
        into.graphics_height = numbers[3];
    }
}

int scan_report(const unsigned char* b, int length, int body, terminal_answers& into, int& used, int& skip)
{
    if (length <= body)
        return ANSWER_BARE;
    if (b[body] < '0' || b[body] > '9')
        return ANSWER_NONE;  // "ESC [ ?" and no number: typed
    for (int i = body; i < length; ++i) {
        const unsigned char c = b[i];
        if (c == 'c' || c == 'S') {
            note_report(b + body, b + i, c, into);
            used = i + 1;
            return ANSWER_WHOLE;
        }
        if (c == ESC) {
            used = i;
            return ANSWER_WHOLE;
        }
        if (c == CAN || c == SUB) {
            used = i + 1;
            return ANSWER_WHOLE;
        }
        if (i + 1 >= ANSWER_BYTES_MAX) {
            used = i + 1;
            skip = SKIP_REPORT;
            return ANSWER_TOO_LONG;
        }
    }
    return ANSWER_BEGUN;
}

int scan_command(const unsigned char* b, int length, int body, terminal_answers& into, int& used, int& skip)
{
    if (length <= body + 1)
        return ANSWER_BARE;
    if (b[body] != 'G' || b[body + 1] < 0x20 || b[body + 1] > 0x7e)
        return ANSWER_NONE;  // Alt+_, then keys
    auto ended = [&](int body_end, int end) {
        const std::size_t size = sizeof KITTY_OK - 1;
        if (body_end - body == static_cast<int>(size) && std::memcmp(b + body, KITTY_OK, size) == 0 &&
            !into.attributes)
            into.kitty = true;
        used = end;
        return ANSWER_WHOLE;
    };
    for (int i = body + 1; i < length; ++i) {
        const unsigned char c = b[i];
        if (c == ESC || c == C1_LEAD) {
            if (i + 1 == length)
                return ANSWER_BEGUN;  // the terminator's second byte may still come
            if (b[i + 1] == (c == ESC ? '\\' : ST_8BIT))
                return ended(i, i + 2);
            if (c == ESC) {
                used = i;
                return ANSWER_WHOLE;
            }
        }
        if (c == ST_8BIT)
            return ended(i, i + 1);
        if (c == CAN || c == SUB) {
            used = i + 1;
            return ANSWER_WHOLE;
        }
        if (i + 1 >= ANSWER_BYTES_MAX) {
            used = i + 1;
            skip = c == ESC ? SKIP_COMMAND_ESC : c == C1_LEAD ? SKIP_COMMAND_C1 : SKIP_COMMAND;
            return ANSWER_TOO_LONG;
        }
    }
    return ANSWER_BEGUN;
}

}  // namespace

int scan_answer(const unsigned char* bytes, int length, terminal_answers& into, int& used, int& skip)
{
    used = 0;
    skip = 0;
    if (length <= 0)
        return ANSWER_NONE;
    int body = 0;
    const int kind = introducer(bytes, length, body);
    if (kind <= 0)
        return -kind;
    return kind == REPORT ? scan_report(bytes, length, body, into, used, skip)
                          : scan_command(bytes, length, body, into, used, skip);
}

int skip_answer(const unsigned char* bytes, int length, int& skip)
{
    for (int i = 0; i < length; ++i) {
        const unsigned char c = bytes[i];
        switch (skip) {
        case SKIP_REPORT:
            if (c == ESC) {
                skip = 0;
                return i;
            }
            if (c == 'c' || c == 'S' || c == CAN || c == SUB) {
                skip = 0;
                return i + 1;
            }
            break;
        case SKIP_COMMAND_ESC:  // the ESC before was the answer's last byte
            skip = 0;
            return c == '\\' ? i + 1 : i;
        case SKIP_COMMAND_C1:
            if (c == ST_8BIT) {
                skip = 0;
                return i + 1;
            }
            skip = SKIP_COMMAND;
            [[fallthrough]];
        case SKIP_COMMAND:
            if (c == ESC)
                skip = SKIP_COMMAND_ESC;
            else if (c == C1_LEAD)
                skip = SKIP_COMMAND_C1;
            else if (c == ST_8BIT || c == CAN || c == SUB) {
                skip = 0;
                return i + 1;
            }
            break;
        default:
            return i;
        }
    }
    return length;
}

const terminal_answers& terminal_said() { return said; }
terminal_answers& terminal_said_now() { return said; }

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
    attributes_out = 1;
    attributes_at = said.asked_at;
}

void forget_terminal_answers()
{
    said = terminal_answers{};
    attributes_out = 0;
}

void note_attributes_asked()
{
    ++attributes_out;
    attributes_at = steady_ms();
}

bool terminal_caught_up() { return attributes_out <= 0 || steady_ms() - attributes_at >= SYNC_PATIENCE_MS; }

bool answers_awaited() { return attributes_out > 0 && steady_ms() - attributes_at < ANSWER_PATIENCE_MS; }
