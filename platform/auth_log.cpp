#include "platform/auth_log.h"

#include <cstdarg>
#include <cstdio>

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
    write_auth_log(priority, std::string_view(text, length));
}
