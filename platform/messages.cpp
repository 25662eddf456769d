#include "platform/messages.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "platform/platform.h"

namespace {

// The text of `format` and `args` in `text`, cut to fit `room`.
std::string_view format_text(char* text, std::size_t room, const char* format, va_list args)
{
    int n = std::vsnprintf(text, room, format, args);
    if (n < 0)
        return {};
    return std::string_view(text, static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1);
}

void say_error_v(const char* format, va_list args)
{
    char message[NATIVE_PATH_MAX + 256];
    std::string_view text = format_text(message, sizeof message, format, args);
    write_err(invoked_name());
    write_err(": ");
    write_err(text);
    write_err("\n");
}

}  // namespace

void print(const char* format, ...)
{
    char text[NATIVE_PATH_MAX + 512];
    va_list args;
    va_start(args, format);
    write_out(format_text(text, sizeof text, format, args));
    va_end(args);
}

void say_error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say_error_v(format, args);
    va_end(args);
}

int refuse(int status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    say_error_v(format, args);
    va_end(args);
    return status;
}
