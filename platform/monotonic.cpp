// The monotonic clock through clock_gettime(CLOCK_MONOTONIC). Real under
// every backend: not the scripted clock of the tests (backend.h's steady_ms).
#include "platform/monotonic.h"

#include <time.h>

long long now_us()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

long now_ms() { return static_cast<long>(now_us() / 1000); }
