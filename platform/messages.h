// What a program writes for a person (messages.cpp): print, its one-line
// messages, the time as text. Not how text reaches a terminal (backend.h).
#pragma once

#include <ctime>

// printf-style output to standard output, with no limit short of a path's
// length.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line "<program>: <message>" on standard error.
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same, returning `status`.
int refuse(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The local date and time of `t` as "Sun Jan 02 03:04:05 2026\n" (25
// characters and its terminator).
inline constexpr int TIME_TEXT_LENGTH = 25;
using time_text_buffer = char[TIME_TEXT_LENGTH + 1];
void time_text(std::time_t t, time_text_buffer& text);

