// The console services shared by every backend: built on take_key, drop_keys
// and write_out, so that the real terminal and the scripted console behave
// alike.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/keyboard.h"
#include "platform/platform.h"

namespace {

int held_key = -1;   // a keystroke seen by key_waiting, not yet removed
int held_scan = -1;  // the scan code read_code still owes after its 0

bool is_control(char c) { return static_cast<unsigned char>(c) < 32 || c == 127; }

// Shows a kept character; a control character as ^X, so that it cannot
// steer the terminal.
void echo_char(char c)
{
    if (is_control(c)) {
        const char shown[2] = {'^', static_cast<char>(c ^ 64)};
        write_out(std::string_view(shown, 2));
    } else {
        write_out(std::string_view(&c, 1));
    }
}

// Takes a shown character off the screen again.
void unecho_char(char c) { write_out(is_control(c) ? "\b\b  \b\b" : "\b \b"); }

}  // namespace

void print(const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    write_out(std::string_view(text, n < static_cast<int>(sizeof text) ? static_cast<std::size_t>(n) : sizeof text - 1));
}

bool key_waiting()
{
    if (held_key >= 0 || held_scan >= 0)
        return true;
    held_key = take_key(false);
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
        key = take_key(true);
    }
    return key;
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

void discard_typeahead()
{
    held_key = -1;
    held_scan = -1;
    drop_keys();
}

void read_line(char* text, int limit)
{
    int length = 0;
    text[0] = '\0';
    for (;;) {
        int key = wait_key();
        if (key == 13)
            break;
        if (key == 8 || key == EXTENDED_KEY + SCAN_LEFT) {
            if (length > 0) {
                unecho_char(text[--length]);
                text[length] = '\0';
            }
            continue;
        }
        if (key >= EXTENDED_KEY || length >= limit)
            continue;
        char c = static_cast<char>(key);
        text[length++] = c;
        text[length] = '\0';
        echo_char(c);
    }
}

void read_password(const char* prompt, password_buffer& password)
{
    // Keys typed before the prompt are dropped; once it shows, keys count.
    discard_typeahead();
    write_err(prompt);
    int length = 0;
    while (length < PASSWORD_LENGTH) {
        int code = read_code();
        if (code == 13)
            break;
        password[length++] = static_cast<char>(code);
    }
    // Position 8 is written only by the terminator of an 8-character password.
    password[length] = '\0';
    write_out("\r\n");
    discard_typeahead();
}

void time_text(std::time_t t, time_text_buffer& text)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        local = std::tm{};
    // Years past 9999 would not fit the 25 characters: the text is cut.
    char full[64];
    std::snprintf(full, sizeof full, "%s %s %02d %02d:%02d:%02d %4d\n",
                  days[(local.tm_wday % 7 + 7) % 7], months[(local.tm_mon % 12 + 12) % 12],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_year + 1900);
    std::size_t length = std::strlen(full);
    if (length > TIME_TEXT_LENGTH)
        length = TIME_TEXT_LENGTH;
    std::memcpy(text, full, length);
    text[length] = '\0';
}
