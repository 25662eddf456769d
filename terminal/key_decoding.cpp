// Turns the bytes a terminal sends into keystrokes, and reads the control
// sequences nobody asked for whole. Keys only: the answers to the program's
// questions are taken out before (terminal/terminal_input.cpp).
#include "terminal/key_decoding.h"

#include "terminal/keyboard.h"

namespace {

constexpr unsigned char ESC = 27;
constexpr unsigned char CSI_8BIT = 0x9b, C1_LEAD = 0xc2;

// What decode_csi says of a sequence that is no whole one.
constexpr int CUT_AFTER_INTRODUCER = -2;  // the introducer alone (Alt+[), or a byte after it that goes on with none
constexpr int CUT_BY_BOUND = -4;          // longer than SEQUENCE_BYTES_MAX: its bytes are keys again

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// The scan code a PC gives for Alt plus the key that types `c` (a
// printable character, US layout, shifted or not): the key's own, but
// 120-131 for the digits' row with - and =.
int alt_scan(unsigned char c)
{
    static constexpr struct {
        const char* keys;
        const char* shifted;
        int first;
    } rows[] = {
        {"1234567890-=", "!@#$%^&*()_+", 120}, {"qwertyuiop[]", "QWERTYUIOP{}", 0x10},
        {"asdfghjkl;'`", "ASDFGHJKL:\"~", 0x1e}, {"\\zxcvbnm,./", "|ZXCVBNM<>?", 0x2b},
    };
    if (c == ' ')
        return 0x39;
    for (const auto& row : rows)
        for (int i = 0; row.keys[i] != '\0'; ++i)
            if (row.keys[i] == c || row.shifted[i] == c)
                return row.first + i;
    return 0;
}

// Final byte of "ESC [ x" or "ESC O x" -> scan code, 0 when unknown.
int letter_scan(unsigned char c)
{
    switch (c) {
    case 'A': return SCAN_UP;
    case 'B': return SCAN_DOWN;
    case 'C': return SCAN_RIGHT;
    case 'D': return SCAN_LEFT;
    case 'H': return SCAN_HOME;
    case 'F': return SCAN_END;
    case 'P': return SCAN_F1;
    case 'Q': return SCAN_F1 + 1;
    case 'R': return SCAN_F1 + 2;
    case 'S': return SCAN_F1 + 3;
    default: return 0;
    }
}

// "ESC [ n ~" -> scan code, 0 when unknown.
int number_scan(int n)
{
    switch (n) {
    case 1: case 7: return SCAN_HOME;
    case 2: return SCAN_INSERT;
    case 3: return SCAN_DELETE;
    case 4: case 8: return SCAN_END;
    case 5: return SCAN_PAGE_UP;
    case 6: return SCAN_PAGE_DOWN;
    case 11: case 12: case 13: case 14: case 15: return SCAN_F1 + (n - 11);
    case 17: case 18: case 19: case 20: case 21: return SCAN_F1 + 5 + (n - 17);
    case 23: return SCAN_F11;
    case 24: return SCAN_F12;
    default: return 0;
    }
}

// What a whole control sequence is: a key, or NO_KEY for a report. Keys
// end in ~ or a capital letter and carry no private marker (? > < =) and
// no intermediate byte; focus reports (I, O) and the rest are reports. A
// cursor position report (ESC [ 5 ; 7 R) is F3 with modifiers, as some
// terminals send that key: one key either way.
int sequence_key(bool marked, bool intermediate, int first_number, unsigned char final)
{
    if (marked || intermediate)
        return NO_KEY;
    if (final == '~')
        return EXTENDED_KEY + number_scan(first_number);
    if (final == 'I' || final == 'O' || final < 'A' || final > 'Z')
        return NO_KEY;
    return EXTENDED_KEY + letter_scan(final);
}

// Decodes a control sequence whose introducer (ESC [, 0x9b or C2 9B) takes
// `start` bytes: parameter bytes 0x30-0x3f, intermediate bytes 0x20-0x2f,
// then one final byte 0x40-0x7e.
int decode_csi(const unsigned char* bytes, int length, int start, bool complete, int& used)
{
    // The Linux console sends F1-F5 as "ESC [ [ A" to "ESC [ [ E".
    if (start == 2 && bytes[0] == ESC && length >= 3 && bytes[2] == '[') {
        if (length < 4)
            return complete ? CUT_AFTER_INTRODUCER : -1;
        if (bytes[3] >= 'A' && bytes[3] <= 'E') {
            used = 4;
            return EXTENDED_KEY + SCAN_F1 + (bytes[3] - 'A');
        }
        return CUT_AFTER_INTRODUCER;  // no key: Alt+[, then "[" and what follows as keys
    }
    int first_number = -1;
    int number = 0;
    bool marked = false, intermediate = false;
    for (int i = start; i < length && i < SEQUENCE_BYTES_MAX; ++i) {
        const unsigned char c = bytes[i];
        if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
            if (number > 9999)
                number = 9999;
            continue;
        }
        if (c >= 0x3a && c <= 0x3f) {  // ':', ';' and the private markers
            marked = marked || (c != ';' && c != ':');
            if (first_number < 0)
                first_number = number;
            number = 0;
            continue;
        }
        if (c >= 0x20 && c <= 0x2f) {
            intermediate = true;
            continue;
        }
        if (first_number < 0)
            first_number = number;
        if (c >= 0x40 && c <= 0x7e) {
            used = i + 1;
            return sequence_key(marked, intermediate, first_number, c);
        }
        // A byte that cannot be part of a sequence (a control key, ESC,
        // what is no ASCII): right after the introducer it was Alt plus
        // that key; later, the sequence was cut off, and is one unknown key,
        // or none when a private marker says it is a report.
        if (i == start)
            return CUT_AFTER_INTRODUCER;
        used = i;
        return marked ? NO_KEY : EXTENDED_KEY;
    }
    if (length >= SEQUENCE_BYTES_MAX)
        return CUT_BY_BOUND;  // no sequence goes on so long: its bytes are keys again
    if (!complete)
        return -1;
    if (length == start)
        return CUT_AFTER_INTRODUCER;  // the introducer alone: Alt+[
    used = length;  // cut off: one unknown key, or a report's start, never half keys
    return marked ? NO_KEY : EXTENDED_KEY;
}

}  // namespace

int decode_key(const unsigned char* bytes, int length, bool complete, int& used, bool utf8)
{
    used = 0;
    if (length <= 0)
        return -1;
    const unsigned char c = bytes[0];
    // In UTF-8, CSI as 0x9b where no character can hold it (the caller sees
    // to that), or as the character C2 9B.
    if (utf8 && (c == CSI_8BIT || c == C1_LEAD)) {
        const int start = c == CSI_8BIT ? 1 : 2;
        if (length < start)
            return complete ? (used = 1, c) : -1;
        if (bytes[start - 1] == CSI_8BIT) {
            const int key = decode_csi(bytes, length, start, complete, used);
            if (key != CUT_AFTER_INTRODUCER && key != CUT_BY_BOUND)
                return key;
        }
        used = 1;  // the byte itself: what follows is read afresh
        return c;
    }
    if (c != ESC) {
        used = 1;
        if (c == '\r' || c == '\n')
            return 13;
        if (c == 127)
            return 8;
        if (c == 0)  // Ctrl-@: a PC delivers it as 0 and scan code 3, no character
            return EXTENDED_KEY + SCAN_CTRL_AT;
        return c;
    }
    if (length == 1) {
        if (!complete)
            return -1;
        used = 1;
        return ESC;
    }
    if (bytes[1] == '[') {
        const int key = decode_csi(bytes, length, 2, complete, used);
        if (key == CUT_AFTER_INTRODUCER) {  // Alt+[
            used = 2;
            return EXTENDED_KEY + alt_scan('[');
        }
        if (key != CUT_BY_BOUND)
            return key;
    } else if (bytes[1] == 'O') {
        if (length < 3 && !complete)
            return -1;
        if (length >= 3 && bytes[2] >= 0x40 && bytes[2] <= 0x7e) {
            used = 3;
            return EXTENDED_KEY + letter_scan(bytes[2]);
        }
        used = 2;  // Alt+O
        return EXTENDED_KEY + alt_scan('O');
    } else if (printable(bytes[1])) {
        // Esc followed by an ordinary key: that key with Alt, one keystroke.
        used = 2;
        return EXTENDED_KEY + alt_scan(bytes[1]);
    }
    // Esc followed by a key that is no printable one (a control key, a
    // character beyond ASCII), or a sequence cut off by its length: the Esc
    // key first, the rest read afresh.
    used = 1;
    return ESC;
}
