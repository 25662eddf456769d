// Turns the bytes a terminal sends into keystrokes. Keys only: the
// terminal's answers are taken out before (terminal/terminal_input.cpp).
#include "terminal/key_decoding.h"

#include "terminal/keyboard.h"

namespace {

constexpr unsigned char ESC = 27;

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

// Decodes "ESC [ ..." starting at bytes[0] == ESC, bytes[1] == '['.
int decode_csi(const unsigned char* bytes, int length, bool complete, int& used)
{
    // The Linux console sends F1-F5 as "ESC [ [ A" to "ESC [ [ E".
    if (length >= 3 && bytes[2] == '[') {
        if (length < 4)
            return complete ? -2 : -1;
        used = 4;
        int letter = bytes[3];
        return EXTENDED_KEY + (letter >= 'A' && letter <= 'E' ? SCAN_F1 + (letter - 'A') : 0);
    }
    // Parameters (digits, ';', and the private markers), then one final byte.
    int first_number = -1;
    int number = 0;
    bool in_number = false;
    for (int i = 2; i < length; ++i) {
        unsigned char c = bytes[i];
        if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
            if (number > 9999)
                number = 9999;
            in_number = true;
            continue;
        }
        if (c >= 0x20 && c <= 0x3f) {  // ';' and other parameter or intermediate bytes
            if (first_number < 0)
                first_number = in_number ? number : 0;
            number = 0;
            in_number = false;
            continue;
        }
        used = i + 1;
        if (first_number < 0)
            first_number = in_number ? number : 0;
        if (c == '~')
            return EXTENDED_KEY + number_scan(first_number);
        if (c >= 0x40 && c <= 0x7e)
            return EXTENDED_KEY + letter_scan(c);
        // A byte that cannot be part of a sequence: the sequence was cut off.
        used = i;
        return EXTENDED_KEY;
    }
    if (length > 24) {  // no key sends this much: take it whole as one unknown key
        used = length;
        return EXTENDED_KEY;
    }
    return complete ? -2 : -1;
}

}  // namespace

int decode_key(const unsigned char* bytes, int length, bool complete, int& used)
{
    used = 0;
    if (length <= 0)
        return -1;
    unsigned char c = bytes[0];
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
    int key = -2;
    if (bytes[1] == '[') {
        key = decode_csi(bytes, length, complete, used);
    } else if (bytes[1] == 'O') {
        if (length < 3) {
            key = complete ? -2 : -1;
        } else {
            used = 3;
            key = EXTENDED_KEY + letter_scan(bytes[2]);
        }
    } else {
        // Esc followed by an ordinary key (Alt+key on most terminals): Esc first.
        used = 1;
        return ESC;
    }
    if (key == -2) {  // cut off and nothing more is coming: the Esc key alone
        used = 1;
        return ESC;
    }
    return key;
}
