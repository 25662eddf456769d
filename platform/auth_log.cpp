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

void log_failed_login(int attempt, int lockout_attempt, const char* name, bool is_account)
{
    auth_log(AUTH_NOTICE, "FAILED LOGIN %d ON %s FOR %s", attempt, auth_log_tty(), is_account ? name : "UNKNOWN");
    if (attempt == lockout_attempt)
        auth_log(AUTH_WARNING, "TOO MANY LOGIN TRIES (%d) ON %s", attempt, auth_log_tty());
}
