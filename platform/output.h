// Standard output and standard error as every program writes them, and
// the locale's character set. Defined by the platform: the real writes
// (platform/output_posix.cpp) for the programs, or, for the tests, writes
// kept in memory (platform/output_scripted.cpp, platform/scripted_output.h);
// each executable links one, with the backend of its terminal
// (terminal/CMakeLists.txt). Not the rest of the terminal
// (terminal/backend.h).
#pragma once

#include <cstddef>
#include <string_view>

// Writes text to standard output (or standard error) at once, in order.
// While the terminal can take no more for now (also on a non-blocking file)
// they wait until it can; what a write that fails otherwise does not take is
// lost.
void write_out(std::string_view text);
void write_err(std::string_view text);

// Whether output meant for standard output was lost since the last call (a
// write failed): the screen does not show all that was written.
bool output_lost();

// Writes all of `text` to `fd`: when it can take no more for now it waits
// until it can, at most `patience_ms` each time (-1: for ever), and goes
// on. False when a write failed otherwise, or nothing could be written in
// that time. Async-signal-safe: for the restore text of a program's end.
bool write_all(int fd, const char* text, std::size_t length, int patience_ms);

// Whether the terminal shows text as UTF-8 (the locale's character set), so
// that one character may take several bytes.
bool console_utf8();
