// The clock the dialogues keep to: real time in the programs
// (terminal/clock_posix.cpp), the scripted clock in the tests
// (terminal/scripted.cpp), each part of a backend of the terminal, as the
// scripted clock moves with the keys scripted. Not the monotonic clock of the waits on the
// kernel (platform/monotonic.h), which is real time under every backend.
#pragma once

#include <ctime>

// Returns after `ms` milliseconds of real time; 0 returns at once.
void sleep_ms(int ms);

// The calendar time now, in whole seconds.
std::time_t current_time();

// Milliseconds on a clock that only goes forward, from an arbitrary start:
// for pacing the saver (the scripted clock in tests).
long steady_ms();
