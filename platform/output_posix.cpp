// The real writes to standard output and standard error, and the locale's
// character set (platform/output.h), for the programs. Not the terminal's
// modes or queue (terminal/console_posix.cpp).
#include "platform/output.h"

#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace {

// Set when output meant for standard output was lost; output_lost() tells.
bool lost_output = false;

// Waits until `fd` can take more output, at most `patience_ms` (-1: for
// ever); false when it could not within that.
bool wait_for_room(int fd, int patience_ms)
{
    struct pollfd room = {fd, POLLOUT, 0};
    for (;;) {
        int n = ::poll(&room, 1, patience_ms);
        if (n > 0)
            return true;  // room, or an error the next write reports
        if (n == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace

bool write_all(int fd, const char* text, std::size_t length, int patience_ms)
{
    // Standard input may be non-blocking, and the output often shares its
    // open file: when the terminal can take no more for now, wait.
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n > 0) {
            text += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room(fd, patience_ms))
            continue;
        return false;
    }
    return true;
}

void write_out(std::string_view text)
{
    if (!write_all(STDOUT_FILENO, text.data(), text.size(), -1))
        lost_output = true;
}

void write_err(std::string_view text) { write_all(STDERR_FILENO, text.data(), text.size(), -1); }

bool output_lost()
{
    bool lost = lost_output;
    lost_output = false;
    return lost;
}

bool console_utf8()
{
    static const bool utf8 = [] {
        std::setlocale(LC_CTYPE, "");
        return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    }();
    return utf8;
}
