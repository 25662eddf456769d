// The grammar of the terminal's answers, read a byte at a time as they
// come, and what they said. The one reader of the terminal
// (terminal/terminal_input.cpp) calls it; the keys are not its business.
#include "terminal/terminal_answers.h"

#include <cstring>
#include <string_view>

#include "terminal/backend.h"
#include "terminal/config.h"

namespace {

constexpr unsigned char ESC = 27;
constexpr unsigned char CSI_8BIT = 0x9b, APC_8BIT = 0x9f, DCS_8BIT = 0x90, ST_8BIT = 0x9c,
                        C1_LEAD = 0xc2;  // C2 xx: C1 in UTF-8
constexpr char KITTY_OK[] = "i=31;OK";   // the kitty reply's body after its G
constexpr int KITTY_OK_LENGTH = sizeof KITTY_OK - 1;

// The states of an answer being read: what may come next.
constexpr int S_CSI = 1,           // a report's marker, ? or >
              S_APC = 2,           // the kitty reply's G
              S_REPORT_FIRST = 3,  // a report's first digit
              S_REPORT = 4,        // parameter and intermediate bytes, or the final c or S
              S_COMMAND = 5,       // printable bytes, or the terminator
              S_DCS = 6;           // as S_COMMAND, for a DCS (told apart by its marker only)

terminal_answers said{};
int attributes_out = 0;   // device attributes asked and not answered yet
long attributes_at = 0;   // when last asked

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A report's parameter ended (by ';' or its final byte).
void end_parameter(answer_reading& a)
{
    if (!a.digits)
        a.garbled = true;  // empty: no plain number
    else if (a.count < 4)
        a.numbers[a.count] = static_cast<int>(a.number);
    if (a.digits && a.count >= 1 && a.number == 4)
        a.attribute_4 = true;
    ++a.count;
    a.number = 0;
    a.digits = false;
}

// A parameter or intermediate byte of a report.
void report_byte(answer_reading& a, unsigned char c)
{
    if (is_digit(c)) {
        a.number = a.number * 10 + (c - '0');
        if (a.number > 99999) {
            a.number = 99999;
            a.garbled = true;
        }
        a.digits = true;
    } else if (c == ';') {
        end_parameter(a);
    } else {
        a.garbled = true;  // ':', '<' to '?', an intermediate: not what we asked
    }
}

// A byte of a command's body.
void command_byte(answer_reading& a, unsigned char c)
{
    if (a.marker != 'G' || a.kitty_match < 0)
        return;
    a.kitty_match = a.kitty_match < KITTY_OK_LENGTH && c == KITTY_OK[a.kitty_match] ? a.kitty_match + 1 : -1;
}

// What a whole answer said, into `said`. Only the device attributes
// themselves ("CSI ? ... c") say that the terminal answered.
void note_answer(answer_reading& a, unsigned char final)
{
    if (a.marker == '?' && final == 'c') {
        end_parameter(a);
        said.attributes = true;  // answered, also when garbled: nothing more is to come
        if (!a.garbled && a.attribute_4)
            said.sixel = true;
        if (attributes_out > 0)
            --attributes_out;
    } else if (a.marker == '?' && final == 'S') {
        end_parameter(a);
        if (!a.garbled && a.count == 4 && a.numbers[0] == 2 && a.numbers[1] == 0) {
            said.graphics_width = a.numbers[2];
            said.graphics_height = a.numbers[3];
        }
    } else if (a.marker == 'G' && a.kitty_match == KITTY_OK_LENGTH && !said.attributes) {
        said.kitty = true;
    }
}

}  // namespace

int answer_start(const unsigned char* b, int length, int& size)
{
    size = 0;
    if (length <= 0)
        return ANSWER_NONE;
    auto begins = [&](int state, int bytes) {
        size = bytes;
        return state;
    };
    switch (b[0]) {
    case ESC:
        if (length < 2)
            return ANSWER_PREFIX;
        if (b[1] == 'P')
            return begins(S_DCS, 2);
        if (b[1] != '[' && b[1] != '_')
            return ANSWER_NONE;
        if (length < 3)
            return ANSWER_PREFIX;
        if (b[1] == '[')
            return b[2] == '?' || b[2] == '>' ? begins(S_CSI, 2) : ANSWER_NONE;
        return b[2] == 'G' ? begins(S_APC, 2) : ANSWER_NONE;
    case CSI_8BIT:  // alone, also a UTF-8 character's last byte
        if (length < 2)
            return ANSWER_PREFIX;
        return b[1] == '?' || b[1] == '>' ? begins(S_CSI, 1) : ANSWER_NONE;
    case APC_8BIT:
        if (length < 2)
            return ANSWER_PREFIX;
        return b[1] == 'G' ? begins(S_APC, 1) : ANSWER_NONE;
    case DCS_8BIT:
        if (length < 2)
            return ANSWER_PREFIX;
        return printable(b[1]) ? begins(S_DCS, 1) : ANSWER_NONE;
    case C1_LEAD:  // also the first byte of a character such as ©
        if (length < 2)
            return ANSWER_PREFIX;
        return b[1] == CSI_8BIT ? begins(S_CSI, 2)
             : b[1] == APC_8BIT ? begins(S_APC, 2)
             : b[1] == DCS_8BIT ? begins(S_DCS, 2)
                                : ANSWER_NONE;
    default:
        return ANSWER_NONE;
    }
}

void answer_begin(answer_reading& answer, int start, int size)
{
    answer = answer_reading{};
    answer.state = start;
    answer.length = size;
    if (start == S_DCS) {
        answer.state = S_COMMAND;
        answer.marker = 'P';
    }
}

int answer_take(answer_reading& a, const unsigned char* b, int length, int& used)
{
    used = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = b[i];
        int here = 1;  // bytes of it this step takes (a terminator's two)
        bool ends = false;
        bool continues = true;
        switch (a.state) {
        case S_CSI:
            continues = c == '?' || c == '>';
            a.marker = c;
            a.state = S_REPORT_FIRST;
            break;
        case S_APC:
            continues = c == 'G';
            a.marker = c;
            a.state = S_COMMAND;
            break;
        case S_REPORT_FIRST:
            continues = is_digit(c);
            report_byte(a, c);
            a.state = S_REPORT;
            break;
        case S_REPORT:
            ends = c == 'c' || c == 'S';
            continues = ends || (c >= 0x20 && c <= 0x3f);
            if (!ends)
                report_byte(a, c);
            break;
        default:  // S_COMMAND
            if (c == ESC || c == C1_LEAD) {
                if (i + 1 == length) {  // the terminator's second byte may still come
                    used = i;
                    return ANSWER_GOES_ON;
                }
                ends = continues = b[i + 1] == (c == ESC ? '\\' : ST_8BIT);
                if (ends)
                    here = 2;
            } else {
                ends = c == ST_8BIT;
                continues = ends || printable(c);
                if (!ends)
                    command_byte(a, c);
            }
            break;
        }
        if (!continues) {  // it ends before this byte
            used = i;
            a.state = 0;
            return ANSWER_BROKEN;
        }
        a.length += here;
        if (a.length >= ANSWER_BYTES_MAX)
            a.too_long = true;  // as long as no answer asked for is: read to its end, nothing noted
        if (ends) {
            used = i + here;
            if (!a.too_long)
                note_answer(a, c);
            a.state = 0;
            return ANSWER_ENDED;
        }
    }
    used = length;
    return ANSWER_GOES_ON;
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
