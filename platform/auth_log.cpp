// The auth log's entries, made the same way for every backend: formatted,
// then escaped. Not where they go (auth_log_posix.cpp, auth_log_scripted.cpp).
#include "platform/auth_log.h"

#include <cstdarg>
#include <cstdio>

std::size_t escape_for_log(std::string_view text, char* out, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t length = 0;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        char escaped[5];
        std::size_t n = 1;
        if (byte == '\\') {
            escaped[0] = escaped[1] = '\\';
            n = 2;
        } else if (byte < 0x20 || byte >= 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            n = 4;
        } else {
            escaped[0] = c;
        }
        if (length + n >= size)
            break;  // a cut entry never ends in half an escape
        for (std::size_t i = 0; i < n; ++i)
            out[length++] = escaped[i];
    }
    out[length] = '\0';
    return length;
}

void auth_log(auth_priority priority, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    std::size_t length = static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
    char escaped[sizeof text * 4];
    write_auth_log(priority, std::string_view(escaped, escape_for_log(std::string_view(text, length), escaped,
                                                                      sizeof escaped)));
}
