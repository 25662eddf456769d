// A program's own messages: a line on standard output, and the one line
// "<program>: <message>" on standard error that each refusal gives, under
// the name the program was run by (invoked_name()).
#pragma once

// printf to standard output, with no limit short of a path's length.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line "<program>: <message>" on standard error.
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same, returning `status`.
int refuse(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
