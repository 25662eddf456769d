// Telling the terminal's answers from typed keys. An answer begins with
// "ESC [ ?" (a report: the device attributes, the graphics size) or "ESC _"
// (an application program command: the kitty reply), which no key sends.
#include "graphics/terminal_answers.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char ESC = 27;
constexpr int REPORT_MAX = 128;  // longer "reports" are garbage: dropped at this length
constexpr int REPLY_MAX = 512;
constexpr int KITTY_IMAGE_ID = 31;

// What the bytes at the start are.
enum class start { key, answer, unfinished };

start starts_as(const unsigned char* bytes, int length)
{
    if (bytes[0] != ESC)
        return start::key;
    if (length < 2)
        return start::unfinished;
    if (bytes[1] == '_')
        return start::answer;
    if (bytes[1] != '[')
        return start::key;
    if (length < 3)
        return start::unfinished;
    return bytes[2] == '?' ? start::answer : start::key;
}

// The numbers of a report's parameters "n;n;...", at most `most`; -1 when
// a parameter is not a plain number.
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

// "ESC [ ? parameters final": returns its length, 0 when cut off, -n to
// drop n bytes of garbage.
int take_report(const unsigned char* bytes, int length, terminal_answers& answers)
{
    for (int i = 3; i < length; ++i) {
        unsigned char c = bytes[i];
        if (c >= 0x20 && c <= 0x3f)
            continue;
        if (c < 0x40 || c > 0x7e)
            return -i;  // a byte no report holds: the report broke off there
        int numbers[32];
        int count = report_numbers(bytes + 3, bytes + i, numbers, 32);
        if (c == 'c' && count >= 1) {
            answers.attributes = true;
            for (int k = 1; k < count; ++k)
                if (numbers[k] == 4)
                    answers.sixel = true;
        } else if (c == 'S' && count == 4 && numbers[0] == 2 && numbers[1] == 0) {
            answers.graphics_width = numbers[2];
            answers.graphics_height = numbers[3];
        }
        return i + 1;
    }
    return length >= REPORT_MAX ? -length : 0;
}

// "ESC _ ... ESC \": returns its length, 0 when cut off, -n to drop n bytes.
int take_reply(const unsigned char* bytes, int length, terminal_answers& answers)
{
    for (int i = 2; i + 1 < length; ++i) {
        if (bytes[i] != ESC)
            continue;
        if (bytes[i + 1] != '\\')
            return -i;
        // "G" with the keys of the image asked about, then ";OK" when shown.
        char expected[32];
        std::snprintf(expected, sizeof expected, "Gi=%d;OK", KITTY_IMAGE_ID);
        const int size = static_cast<int>(std::strlen(expected));
        if (i - 2 == size && std::memcmp(bytes + 2, expected, static_cast<std::size_t>(size)) == 0 &&
            !answers.attributes)
            answers.kitty = true;
        return i + 2;
    }
    return length >= REPLY_MAX ? -length : 0;
}

}  // namespace

int take_answers(const unsigned char* bytes, int length, terminal_answers& answers, unsigned char* keys,
                 int& key_count)
{
    int at = 0;
    while (at < length) {
        const unsigned char* here = bytes + at;
        const int left = length - at;
        start kind = starts_as(here, left);
        if (kind == start::unfinished)
            return at;
        if (kind == start::key) {
            keys[key_count++] = *here;
            ++at;
            continue;
        }
        int taken = here[1] == '_' ? take_reply(here, left, answers) : take_report(here, left, answers);
        if (taken == 0)
            return at;
        at += taken > 0 ? taken : -taken;
    }
    return at;
}

void end_answers(const unsigned char* bytes, int length, unsigned char* keys, int& key_count)
{
    if (length > 0 && starts_as(bytes, length) != start::answer) {
        std::memcpy(keys + key_count, bytes, static_cast<std::size_t>(length));
        key_count += length;
    }
}
