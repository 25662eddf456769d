// What a program writes for a person: its text formatted and cut to fit,
// then handed to the backend's write_out or write_err; the time as text.
#include "platform/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/files.h"
#include "platform/output.h"
#include "platform/program.h"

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

void time_text(std::time_t t, time_text_buffer& text)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The record layout holds four digits of year. A clock outside the years
    // 1 to 9999 (set so by mistake or on purpose) gives the nearest end of
    // that range, so that the text keeps its 25 characters and its line feed.
    static const char EARLIEST[] = "Mon Jan 01 00:00:00    1\n";
    static const char LATEST[] = "Fri Dec 31 23:59:59 9999\n";
    std::tm local{};
    const char* clamped = nullptr;
    if (localtime_r(&t, &local) == nullptr)
        clamped = t < 0 ? EARLIEST : LATEST;  // beyond what the calendar can count
    else if (local.tm_year > 9999 - 1900)
        clamped = LATEST;
    else if (local.tm_year < 1 - 1900)
        clamped = EARLIEST;
    if (clamped != nullptr) {
        std::memcpy(text, clamped, sizeof text);
        return;
    }
    // Every field is now within its width: the text has its 25 characters.
    char full[64];
    std::snprintf(full, sizeof full, "%s %s %02d %02d:%02d:%02d %4d\n", days[local.tm_wday], months[local.tm_mon],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    std::memcpy(text, full, sizeof text - 1);
    text[TIME_TEXT_LENGTH] = '\0';
}
