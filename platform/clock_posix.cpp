// The real clock.
#include <cerrno>
#include <ctime>

#include "platform/clock.h"
#include "platform/monotonic.h"

void sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    // Splits `ms` into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
    struct timespec left = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // A signal's interruption leaves the remaining time in `left`, so sleeping resumes for only
    // that remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::time_t current_time() { return std::time(nullptr); }

long steady_ms() { return now_ms(); }
