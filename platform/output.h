// Standard output and standard error as every program writes them: the
// declarations the platform's messages use. Defined by the backend linked
// in: the real terminal (terminal/console_posix.cpp) or the scripted one
// (terminal/scripted.cpp). Not the rest of the terminal (terminal/backend.h).
#pragma once

#include <string_view>

// Writes text to standard output (or standard error) at once, in order.
// While the terminal can take no more for now (also on a non-blocking file)
// they wait until it can; what a write that fails otherwise does not take is
// lost.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Whether the terminal shows text as UTF-8 (the locale's character set), so
// that one character may take several bytes.
bool console_utf8();
