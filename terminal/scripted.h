// The scripted console and clock that tests link in place of the real ones.
//
// Keys are fed as bytes of a terminal, at the times the script says, and
// read by the programs' own reader (terminal/terminal_input.h) with its own
// timing; output is captured; the clock is fake and moves only when the
// program sleeps or waits for bytes. A program that waits for a key when the script has none left (and
// none to come) ends with script_exhausted, as a real one ends at the end of
// its input.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/scripted_output.h"  // what was written, the locale: the platform's scripted output

// Thrown where the real program would end at the end of its input.
struct script_exhausted {};

// Starts afresh: no keys, no output (script_output_clear), the clock at 0
// ms and at `now`.
void script_reset(std::time_t now = 1700000000);

// Whether the keyboard is a terminal where keys are typed (not until set
// after a reset: like a pipe, where nothing typed ahead is looked for).
void script_terminal(bool on);

// Bytes typed now, as a terminal would send them.
void script_type(std::string_view bytes);

// Bytes typed once the fake clock has reached `at_ms` milliseconds.
void script_type_at(long at_ms, std::string_view bytes);

// The console that set_restore_console was last given (-1 for none), and
// in `switching` whether its switching was taken over.
int script_restore_console(bool& switching);

// The framebuffer device that set_restore_blank was last given, -1 for none.
int script_restore_blank();

// Milliseconds the program has slept, and the number of sleeps.
long script_clock_ms();
int script_sleeps();

// How long the program may wait for keys with none left to come before the
// script is over (a day of fake time unless set).
void script_idle_limit(long ms);
