// The real clock of the dialogues (terminal/clock.h), for the real terminal's
// backend. Not the monotonic clock of the waits on the kernel
// (platform/monotonic.h), on which it is built.
#include <cerrno>
#include <ctime>

#include "terminal/clock.h"
#include "platform/monotonic.h"

void sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::time_t current_time() { return std::time(nullptr); }

long steady_ms() { return now_ms(); }
