// The keyboard of terminal/keyboard.h, shared by every backend: built on
// the one reader of the terminal (terminal_input.h) and write_out, so that
// the real terminal and the scripted console behave alike.
#include "terminal/keyboard.h"

#include <cstdio>
#include <cstring>

#include "terminal/backend.h"
#include "terminal/config.h"
#include "terminal/terminal_input.h"

namespace {

constexpr int ESC = 27;

int held_key = -1;   // a keystroke seen by key_waiting, not yet removed
int held_scan = -1;  // the scan code read_code still owes after its 0

bool is_control(char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }

// Shows a kept byte; a control character as ^X, so that it cannot steer
// the terminal, and a byte 0x80-0x9F, an 8-bit control outside UTF-8, as "?".
void echo_char(char c)
{
    if (static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) <= 0x9f && !console_utf8()) {
        write_out("?");
    } else if (is_control(c)) {
        const char shown[2] = {'^', static_cast<char>(c ^ 64)};
        write_out(std::string_view(shown, 2));
    } else {
        write_out(std::string_view(&c, 1));
    }
}

// Takes a shown character off the screen again.
void unecho_char(char c) { write_out(is_control(c) ? "\b\b  \b\b" : "\b \b"); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The bytes of the UTF-8 character that `lead` begins; 1 for a byte that
// begins none.
int utf8_length(char lead)
{
    auto c = static_cast<unsigned char>(lead);
    return c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 1;
}

// The bytes of the last character of `text[0..length)`: in UTF-8 a whole
// character (lead byte and continuation bytes), else the last byte alone.
int last_char_bytes(const char* text, int length, bool utf8)
{
    if (!utf8)
        return 1;
    int start = length - 1;
    while (start > 0 && length - start < 4 && is_continuation(text[start]))
        --start;
    return utf8_length(text[start]) == length - start ? length - start : 1;
}

}  // namespace

bool key_waiting()
{
    if (held_key >= 0 || held_scan >= 0)
        return true;
    held_key = read_key(0);
    return held_key >= 0;
}

int wait_key()
{
    int key;
    if (held_scan >= 0) {
        key = EXTENDED_KEY + held_scan;
        held_scan = -1;
    } else if (held_key >= 0) {
        key = held_key;
        held_key = -1;
    } else {
        key = read_key(-1);
    }
    return key;
}

void sleep_until_key(int ms)
{
    if (held_key < 0 && held_scan < 0 && ms > 0)
        held_key = read_key(ms);
}

int read_code()
{
    if (held_scan >= 0) {
        int scan = held_scan;
        held_scan = -1;
        return scan;
    }
    int key = wait_key();
    if (key >= EXTENDED_KEY) {
        held_scan = key - EXTENDED_KEY;
        return 0;
    }
    return key;
}

void remove_whole_key()
{
    int key = wait_key();
    if (key == ESC && key_waiting())  // Alt plus a key
        key = wait_key();
    if (key >= EXTENDED_KEY)
        return;
    for (int rest = utf8_length(static_cast<char>(key)) - 1; rest > 0; --rest) {
        sleep_until_key(KEY_REST_WAIT_MS);
        if (!key_waiting() || held_key < 0x80 || held_key > 0xbf)
            return;  // not a continuation byte: another key
        held_key = -1;
    }
}

void discard_typeahead()
{
    held_key = -1;
    held_scan = -1;
    drop_typed_ahead();
}

void read_line(char* text, int limit)
{
    // On a UTF-8 terminal a character is kept whole or not at all (the limit
    // counts bytes, as the list stores them), echoed once it is whole (its
    // bytes may come apart, one a write), and erased whole, from its one
    // cell. Wide characters (two cells) are not told apart. A byte that
    // begins no character, or a character broken off by another key, is kept
    // as the bytes typed.
    const bool utf8 = console_utf8();
    int length = 0;
    char pending[4];      // the character under way: its bytes so far
    int pending_bytes = 0;
    int pending_needs = 0;  // the bytes of the whole character
    text[0] = '\0';
    auto keep = [&](const char* bytes, int count) {
        if (length + count > limit)
            return;  // does not fit: not kept, not shown
        std::memcpy(text + length, bytes, static_cast<std::size_t>(count));
        length += count;
        text[length] = '\0';
        // A C1 control (U+0080-U+009F, C2 80-C2 9F) would steer the
        // terminal: it shows as the replacement character, one cell.
        const bool c1 = count == 2 && static_cast<unsigned char>(bytes[0]) == 0xc2 &&
                        static_cast<unsigned char>(bytes[1]) < 0xa0;
        if (count == 1)
            echo_char(bytes[0]);
        else if (c1)
            write_out("\xef\xbf\xbd");
        else
            write_out(std::string_view(bytes, static_cast<std::size_t>(count)));  // one character, in one write
    };
    auto keep_pending = [&] {
        keep(pending, pending_bytes);
        pending_bytes = 0;
    };
    for (;;) {
        int key = wait_key();
        const bool erase = key == 8 || key == EXTENDED_KEY + SCAN_LEFT;
        if (pending_bytes > 0 && erase) {
            pending_bytes = 0;  // the character under way goes, never shown
            continue;
        }
        if (pending_bytes > 0 && !(key < EXTENDED_KEY && is_continuation(static_cast<char>(key))))
            keep_pending();  // broken off: the bytes typed
        if (key == 13)
            break;
        if (erase) {
            if (length > 0) {
                int bytes = last_char_bytes(text, length, utf8);
                length -= bytes;
                unecho_char(text[length]);
                text[length] = '\0';
            }
            continue;
        }
        if (key >= EXTENDED_KEY)
            continue;
        char c = static_cast<char>(key);
        if (pending_bytes > 0) {
            pending[pending_bytes++] = c;
            if (pending_bytes == pending_needs)
                keep_pending();
            continue;
        }
        const int bytes = utf8 ? utf8_length(c) : 1;
        if (bytes == 1) {
            keep(&c, 1);
            continue;
        }
        pending[0] = c;
        pending_bytes = 1;
        pending_needs = bytes;
    }
}

bool read_password(const char* prompt, password_buffer& password)
{
    // Keys typed before the prompt are dropped; once it shows, keys count.
    discard_typeahead();
    write_err(prompt);
    int length = 0;
    while (length < PASSWORD_MAX) {
        int code = read_code();
        if (code == 13)
            break;
        password[length++] = static_cast<char>(code);
    }
    // Position PASSWORD_MAX is written only by the terminator of a password
    // that fills the buffer.
    password[length] = '\0';
    // The last code that fits ends the password; the keys typed after it, up
    // to and with their Enter, are taken and dropped: none reaches the next
    // prompt or what runs after the program.
    bool fits = true;
    if (length == PASSWORD_MAX)
        while (wait_key() != 13)
            fits = false;
    write_out("\r\n");
    discard_typeahead();
    return fits;
}

void drop_keys_until_quiet(int quiet_ms, int limit_ms)
{
    if (!keyboard_is_terminal())
        return;
    const long start = steady_ms();
    for (long left = limit_ms; left > 0; left = limit_ms - (steady_ms() - start)) {
        sleep_until_key(static_cast<int>(left < quiet_ms ? left : quiet_ms));
        if (!key_waiting())
            break;  // quiet
        wait_key();
    }
    discard_typeahead();
}
