// The dialogue tests' set-up: times in UTC, the scripted console and clock
// afresh at one fixed moment. Only for binaries linked with the scripted platform.
#pragma once

#include <cstdlib>
#include <ctime>

#include "terminal/scripted.h"

// The moment a dialogue starts at: Fri Jan 02 03:04:05 2026, UTC.
constexpr std::time_t DIALOGUE_START = 1767323045;

// Times shown in UTC, whatever this machine's zone.
inline void use_utc()
{
    setenv("TZ", "UTC", 1);
    tzset();
}

// Times in UTC, and the scripted console and clock afresh at `now`.
inline void start_dialogue(std::time_t now = DIALOGUE_START)
{
    use_utc();
    script_reset(now);
}
